// The whole firmware from reset on a fresh board, on either CPU: the host build under the
// native CPU, or the chip image under the emulated one. A scenario written against Target
// runs unchanged on both.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "board.hpp"
#include "emu_cpu.hpp"
#include "native_cpu.hpp"

int firmware_main();

namespace dual {

using sim::Time;

enum class Cpu { native, emulated };
inline const char* name(Cpu c) {
    return c == Cpu::native ? "native" : "emulated";
}

class Target {
  public:
    virtual ~Target() = default;
    sim::Board& board() { return *board_; }
    virtual void run_until(Time t) = 0;
    virtual bool halted() const = 0;
    virtual std::string trap_text() const = 0;
    void run_for(Time d) { run_until(board_->now() + d); }
    template <class Pred>
    bool run_until_true(Pred pred, Time limit, Time step = 1 * sim::ms) {
        const Time end = board_->now() + limit;
        while (!pred()) {
            if (board_->now() >= end) return false;
            run_until(std::min(end, board_->now() + step));
        }
        return true;
    }

  protected:
    // The board is made before the CPU that runs on it and outlives it.
    std::unique_ptr<sim::Board> board_ = std::make_unique<sim::Board>();
};

class NativeTarget : public Target {
  public:
    NativeTarget() {
        // The host build's variables are this process's globals: a second boot would
        // start from what the first one left.
        static bool booted = false;
        if (booted) throw std::logic_error("the host firmware boots once per process");
        booted = true;
        cpu_ = std::make_unique<sim::NativeCpu>(*board_);
        cpu_->start([] { firmware_main(); });
    }
    ~NativeTarget() override { cpu_.reset(); }
    void run_until(Time t) override { cpu_->run_until(t); }
    bool halted() const override { return cpu_->halted(); }
    std::string trap_text() const override {
        return cpu_->trap() ? cpu_->trap()->handler + " at " + sim::format_time(cpu_->trap()->time)
                            : std::string("running");
    }

  private:
    std::unique_ptr<sim::NativeCpu> cpu_;
};

class EmulatedTarget : public Target {
  public:
    EmulatedTarget() : cpu_(std::make_unique<sim::EmuCpu>(*board_, FIRMWARE_ELF)) {}
    ~EmulatedTarget() override { cpu_.reset(); }
    void run_until(Time t) override { cpu_->run_until(t); }
    bool halted() const override { return cpu_->halted(); }
    std::string trap_text() const override {
        return cpu_->trap() ? cpu_->trap()->handler + " at " + sim::format_time(cpu_->trap()->time)
                            : std::string("running");
    }
    sim::EmuCpu& cpu() { return *cpu_; }

  private:
    std::unique_ptr<sim::EmuCpu> cpu_;
};

inline std::unique_ptr<Target> boot(Cpu c) {
    if (c == Cpu::native) return std::make_unique<NativeTarget>();
    return std::make_unique<EmulatedTarget>();
}

}  // namespace dual
