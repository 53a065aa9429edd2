#include <cstdint>
#include <vector>

#include "H_F4_RTC.h"
#include "board_cpu.hpp"
#include "native_cpu.hpp"

int firmware_main();

// The firmware's .data and .bss, gathered by vboard's link (fw_statics.ld). Weak: a link
// without that script leaves them null, and the native CPU then refuses a reset.
extern "C" {
extern std::uint8_t vboard_fw_statics_begin[] __attribute__((weak));
extern std::uint8_t vboard_fw_statics_end[] __attribute__((weak));
}

namespace vboard {

namespace {

void firmware_entry() {
    firmware_main();
}

// Byte by byte and out of the address sanitizer's sight: the block holds the firmware's
// globals with the sanitizer's red zones between them, which a checked copy would report.
__attribute__((no_sanitize("address"))) void copy_bytes(volatile std::uint8_t* to,
                                                        const volatile std::uint8_t* from,
                                                        std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

class NativeBoardCpu : public BoardCpu {
  public:
    explicit NativeBoardCpu(sim::Board& board) : board_(board), cpu_(board) {
        // The statics as the program's loader and constructors left them, before the
        // firmware ran: what the chip's start-up code sets them to on every reset.
        std::uint8_t* const begin = vboard_fw_statics_begin;
        const std::uint8_t* const end = vboard_fw_statics_end;
        if (begin != nullptr && end > begin) {
            initial_.resize(static_cast<std::size_t>(end - begin));
            copy_bytes(initial_.data(), begin, initial_.size());
        }
        cpu_.start(firmware_entry);
    }
    void run_until(sim::Time t) override { cpu_.run_until(t); }
    const std::optional<sim::Trapped>& trap() const override { return cpu_.trap(); }
    std::string description() const override { return "native CPU (host build)"; }
    // The firmware's thread waits while the board's runs: a plain read is a consistent one.
    std::optional<std::uint32_t> second_counter() override { return GLB_uint32_vCountRTC; }
    const char* kind() const override { return "native"; }
    std::string reset_refused() const override {
        return initial_.empty() ? "no reset: this vboard was linked without the firmware's "
                                  "statics in one block, so the host build cannot start again"
                                : "";
    }
    std::string system_reset() override {
        if (!reset_refused().empty()) return reset_refused();
        cpu_.stop();
        board_.system_reset();
        copy_bytes(vboard_fw_statics_begin, initial_.data(), initial_.size());
        cpu_.start(firmware_entry);
        return "system reset at board time " + sim::format_time(board_.now()) +
               ": core and every peripheral at their reset values, the firmware's data and "
               "bss set again as at start-up; the backup domain (RTC, RCC_BDCR with the LSE, "
               "backup registers) kept";
    }

  private:
    sim::Board& board_;
    sim::NativeCpu cpu_;
    std::vector<std::uint8_t> initial_;
};

}  // namespace

std::unique_ptr<BoardCpu> make_native_cpu(sim::Board& board) {
    return std::make_unique<NativeBoardCpu>(board);
}

}  // namespace vboard
