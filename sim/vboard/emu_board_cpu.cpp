#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "board_cpu.hpp"
#include "board_target.hpp"
#include "emu_cpu.hpp"
#include "image_check.hpp"
#include "stack_use.hpp"

namespace vboard {

namespace {

constexpr const char* kHowToBuild = "build the chip image with `make firmware`";

class EmuBoardCpu : public BoardCpu {
  public:
    EmuBoardCpu(sim::Board& board, const sim::ElfImage& image, std::string path)
        : board_(board), cpu_(board, image), path_(std::move(path)) {
        try {
            stack_ = std::make_unique<sim::StackGauge>(cpu_);
            stack_->paint();
        } catch (const std::runtime_error&) {
            // An image without the linker's symbols runs, without the stack figure.
        }
        try {
            stack_reserve_ = cpu_.symbol("_Min_Stack_Size");
        } catch (const std::runtime_error&) {
        }
    }
    void run_until(sim::Time t) override { cpu_.run_until(t); }
    const std::optional<sim::Trapped>& trap() const override { return cpu_.trap(); }
    std::string description() const override {
        return "emulated " + cpu_.cpu_model() + " running " + path_;
    }
    void summary(std::FILE* out) override {
        std::fprintf(out, "vboard: %llu instructions emulated, %llu exceptions taken\n",
                     static_cast<unsigned long long>(cpu_.instructions()),
                     static_cast<unsigned long long>(cpu_.exceptions_taken()));
        if (!stack_) {
            std::fprintf(out, "vboard: no stack figure: the image names no _end or _estack\n");
            return;
        }
        // The worst of the whole run decides whether the reserve is enough: a reset does
        // not make an earlier excursion go away. The figure since the last reset is the
        // run a person debugging after a `monitor reset` is looking at.
        const std::uint32_t deepest = stack_->deepest_overall();
        std::fprintf(out, "vboard: deepest stack use %u bytes", deepest);
        if (stack_->resets() > 0) {
            std::fprintf(out, " over the whole run (%u reset%s), %u since the last reset at %s",
                         stack_->resets(), stack_->resets() == 1 ? "" : "s", stack_->deepest(),
                         sim::format_time(last_reset_).c_str());
        }
        if (stack_reserve_ != 0) {
            std::fprintf(out, " (the linker reserves %u)%s", stack_reserve_,
                         deepest > stack_reserve_ ? ", MORE THAN RESERVED" : "");
        }
        std::fprintf(out, "\n");
    }
    std::string trap_detail() override {
        if (!cpu_.halted()) return "";
        using R = sim::EmuCpu;
        const auto reg = [this](int r) { return static_cast<std::uint32_t>(cpu_.debug_reg(r)); };
        char buf[192];
        std::snprintf(buf, sizeof buf, " at pc 0x%08X", reg(R::kDbgPc));
        std::string text = buf;
        const std::uint32_t exception = reg(R::kDbgXpsr) & 0x1FFu;
        if (exception == 0) {  // a trap loop in thread mode (Error_Handler): who called it
            std::snprintf(buf, sizeof buf, ", lr 0x%08X", reg(R::kDbgLr));
            return text + buf;
        }
        const sim::Scb& scb = board_.scb;
        std::snprintf(buf, sizeof buf,
                      " in exception %u; CFSR 0x%08X HFSR 0x%08X MMFAR 0x%08X BFAR 0x%08X",
                      exception, scb.cfsr(), scb.hfsr(), scb.mmfar(), scb.bfar());
        text += buf;
        // The interrupted code's pc, from the frame the core stacked, where there is one.
        std::uint32_t stacked = 0;
        const std::uint32_t lr = reg(R::kDbgLr);
        const std::uint32_t sp = (lr & 4u) != 0 ? reg(R::kDbgPsp) : reg(R::kDbgMsp);
        if ((lr >> 24) == 0xFF && sp >= R::kRamBase && sp - R::kRamBase <= R::kRamSize - 32 &&
            cpu_.debug_read(sp + 24, reinterpret_cast<std::uint8_t*>(&stacked), 4)) {
            std::snprintf(buf, sizeof buf, ", stacked pc 0x%08X", stacked);
            text += buf;
        }
        return text;
    }
    sim::EmuCpu* emu() override { return &cpu_; }
    std::optional<std::uint32_t> second_counter() override {
        try {
            return cpu_.read_word(cpu_.symbol("GLB_uint32_vCountRTC"));
        } catch (const std::exception&) {
            return std::nullopt;  // an image of another program
        }
    }
    const char* kind() const override { return "emu"; }
    std::string system_reset() override {
        if (stack_) stack_->note_reset();
        std::string what = gdb::system_reset(board_, cpu_);
        if (stack_) stack_->paint();
        last_reset_ = board_.now();
        return what;
    }

  private:
    sim::Board& board_;
    sim::EmuCpu cpu_;
    std::string path_;
    std::unique_ptr<sim::StackGauge> stack_;
    std::uint32_t stack_reserve_ = 0;
    sim::Time last_reset_ = 0;
};

}  // namespace

std::unique_ptr<BoardCpu> make_emu_cpu(sim::Board& board, const std::string& elf_path, bool named,
                                       std::string& error) {
    // The repository's own image is missing or stale until it is built; a file the user
    // named is the one to look at, and `make firmware` only says where a good one comes from.
    const std::string advice =
        named ? std::string(
                    "give --elf an image linked for this chip (`make firmware` builds "
                    "one)")
              : kHowToBuild;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(elf_path, ec)) {
        if (!named) {
            error = "no chip image at " + elf_path + "; " + advice;
        } else if (!std::filesystem::exists(elf_path, ec)) {
            error = "no chip image at " + elf_path + ": no such file";
        } else {
            error = "no chip image at " + elf_path + ": not a regular file";
        }
        return nullptr;
    }
    sim::ElfImage image;
    try {
        image = sim::ElfImage::load(elf_path);
    } catch (const std::runtime_error& e) {
        // The loader names the file.
        error = std::string(e.what()) + ", not an STM32F446RE image; " + advice;
        return nullptr;
    }
    if (const std::string problem = chip_image_problem(image); !problem.empty()) {
        error = elf_path + ": " + problem + ", not an STM32F446RE image; " + advice;
        return nullptr;
    }
    try {
        return std::make_unique<EmuBoardCpu>(board, image, elf_path);
    } catch (const std::runtime_error& e) {
        error = elf_path + ": " + e.what();
        return nullptr;
    }
}

}  // namespace vboard
