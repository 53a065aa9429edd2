// The whole firmware from reset on a fresh board, on either CPU: the host build under the
// native CPU, or the chip image under the emulated one. A scenario written against Target
// runs unchanged on both, and reads the firmware's variables by name on either.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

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
inline void PrintTo(Cpu c, std::ostream* os) {
    *os << name(c);
}

// A variable of the firmware: its name in the image, and the host build's own copy.
template <class T>
struct Var {
    const char* name;
    const volatile T* native;
};
template <class T>
Var<std::remove_cv_t<T>> var(const char* name, T& native) {
    return {name, &native};
}
// FW_VAR(GLB_uint32_vCountRTC): the firmware's variable of that name, on either CPU.
#define FW_VAR(v) ::dual::var(#v, v)

class Target {
  public:
    virtual ~Target() = default;
    virtual Cpu cpu() const = 0;
    sim::Board& board() { return *board_; }
    virtual void run_until(Time t) = 0;
    void run_for(Time d) { run_until(board_->now() + d); }
    virtual const std::optional<sim::Trapped>& trap() const = 0;
    bool halted() const { return trap().has_value(); }
    std::string trap_text() const {
        return trap() ? trap()->handler + " at " + sim::format_time(trap()->time)
                      : std::string("running");
    }
    template <class Pred>
    bool run_until_true(Pred pred, Time limit, Time step = 1 * sim::ms) {
        const Time end = board_->now() + limit;
        while (!pred()) {
            if (board_->now() >= end) return false;
            run_until(std::min(end, board_->now() + step));
        }
        return true;
    }

    // The variable's value now: the host build's global, or the image's RAM at its symbol.
    // Only scalars: a struct's layout differs between the two builds.
    template <class T>
    T get(const Var<T>& v) {
        static_assert(std::is_arithmetic_v<T>);
        T out{};
        read_var(v.name, const_cast<const void*>(static_cast<const volatile void*>(v.native)), &out,
                 sizeof out);
        return out;
    }

  protected:
    virtual void read_var(const char* name, const void* native, void* out, std::size_t n) = 0;
    // The board is made before the CPU that runs on it and outlives it.
    explicit Target(const sim::BoardConfig& config)
        : board_(std::make_unique<sim::Board>(config)) {}
    std::unique_ptr<sim::Board> board_;
};

class NativeTarget : public Target {
  public:
    explicit NativeTarget(const sim::BoardConfig& config = {}) : Target(config) {
        // The host build's variables are this process's globals: a second boot would
        // start from what the first one left.
        static bool booted = false;
        if (booted) {
            throw std::logic_error(
                "the host firmware boots once per process: run tests through ctest, or one at "
                "a time with --gtest_filter");
        }
        booted = true;
        cpu_ = std::make_unique<sim::NativeCpu>(*board_);
        cpu_->start([] { firmware_main(); });
    }
    ~NativeTarget() override { cpu_.reset(); }
    Cpu cpu() const override { return Cpu::native; }
    void run_until(Time t) override { cpu_->run_until(t); }
    const std::optional<sim::Trapped>& trap() const override { return cpu_->trap(); }

  protected:
    // The firmware's thread waits while the test's runs: a plain copy is a consistent one.
    void read_var(const char*, const void* native, void* out, std::size_t n) override {
        std::memcpy(out, native, n);
    }

  private:
    std::unique_ptr<sim::NativeCpu> cpu_;
};

class EmulatedTarget : public Target {
  public:
    explicit EmulatedTarget(const sim::BoardConfig& config = {})
        : Target(config), cpu_(std::make_unique<sim::EmuCpu>(*board_, FIRMWARE_ELF)) {}
    ~EmulatedTarget() override { cpu_.reset(); }
    Cpu cpu() const override { return Cpu::emulated; }
    void run_until(Time t) override { cpu_->run_until(t); }
    const std::optional<sim::Trapped>& trap() const override { return cpu_->trap(); }
    sim::EmuCpu& emu() { return *cpu_; }

  protected:
    void read_var(const char* name, const void*, void* out, std::size_t n) override {
        cpu_->read_memory(cpu_->symbol(name), out, n);
    }

  private:
    std::unique_ptr<sim::EmuCpu> cpu_;
};

inline std::unique_ptr<Target> boot(Cpu c, const sim::BoardConfig& config = {}) {
    if (c == Cpu::native) return std::make_unique<NativeTarget>(config);
    return std::make_unique<EmulatedTarget>(config);
}

// For suites parameterised over the CPU alone: INSTANTIATE_TEST_SUITE_P(X, Suite, kBothCpus,
// cpu_name).
inline const auto kBothCpus = ::testing::Values(Cpu::native, Cpu::emulated);
inline std::string cpu_name(const ::testing::TestParamInfo<Cpu>& info) {
    return name(info.param);
}

}  // namespace dual
