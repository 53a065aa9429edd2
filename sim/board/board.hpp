// The virtual board: one STM32F446RE with its crystal, LED and serial line, as
// register-level models on one bus, driven by one ordered event queue.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus.hpp"
#include "exti.hpp"
#include "flash.hpp"
#include "gpio.hpp"
#include "nvic.hpp"
#include "pwr.hpp"
#include "rcc.hpp"
#include "rtc.hpp"
#include "scb.hpp"
#include "scheduler.hpp"
#include "systick.hpp"
#include "time.hpp"
#include "usart.hpp"

namespace sim {

struct BoardConfig {
    bool lse_crystal = true;      // false: the 32.768 kHz oscillator never starts
    Time lse_startup = 500 * ms;  // crystal start-up, within the 0.3-2 s of real parts
    Time pll_lock = 100 * us;
    Time overdrive_step = 10 * us;  // ODRDY and ODSWRDY, each
    Time hse_startup = 2 * ms;
    std::uint64_t lse_hz = 32768;
};

// A change of a named signal (a pin, a line) at a board time, for traces and displays.
// Models may report changes ahead of time (the bits of a frame being sent).
struct SignalChange {
    Time time;
    std::string name;
    bool level;
};

struct Warning {
    Time time;
    std::string text;
};

class Board {
  public:
    explicit Board(BoardConfig config = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const BoardConfig config;
    Scheduler scheduler;
    Bus bus;

    Nvic nvic;
    Scb scb;
    SysTick systick;
    Rcc rcc;
    Pwr pwr;
    FlashIf flash;
    std::array<std::unique_ptr<Gpio>, 8> gpio;  // ports A .. H
    Exti exti;
    Rtc rtc;
    Usart usart2;

    Time now() const { return scheduler.now(); }

    // Every modelled peripheral with its register map, by base address.
    std::vector<PeripheralView> peripherals() const { return bus.peripherals(); }
    // A register's content with no side effect (USART2's DR keeps its byte, SysTick's
    // COUNTFLAG stays); nullopt where no model declares a register.
    std::optional<std::uint32_t> peek(std::uint32_t address) const { return bus.peek(address); }
    // The firmware's register accesses (and a debugger's), as they happen; free while
    // nobody listens. Returns a token for remove_register_listener().
    int on_register_access(std::function<void(const RegisterAccess&)> fn) {
        return bus.on_access(std::move(fn));
    }
    void remove_register_listener(int token) { bus.remove_access_listener(token); }

    // The chip's system reset, as from its NRST pin: every model back to its reset values
    // and whatever it had scheduled dropped, except the backup domain (RCC_BDCR with the
    // LSE, the RTC and its backup registers), which keeps its state and goes on counting.
    // Board time goes on. The pins and the serial line show the change as it happens;
    // whatever watches them (a pty, a display, a trace) stays attached. The core is the
    // CPU's to restart. A software reset (the core's AIRCR.SYSRESETREQ) is the same reset
    // with another flag in RCC_CSR.
    enum class ResetCause { pin, software };
    void system_reset(ResetCause cause = ResetCause::pin);
    std::uint64_t system_resets() const { return system_resets_; }

    void warn(const std::string& text);
    const std::vector<Warning>& warnings() const { return warnings_; }
    // All warnings as one text, for test failure messages.
    std::string warnings_text() const;
    void clear_warnings() { warnings_.clear(); }

    // Things a person watching the board cares about: clocks up, traps, pin changes.
    void notice(const std::string& text);
    void on_warning(std::function<void(const Warning&)> fn) { warning_sink_ = std::move(fn); }
    void on_notice(std::function<void(Time, const std::string&)> fn) {
        notice_sinks_.push_back(std::move(fn));
    }

    // Signals: "PA5", "PA2", "PA3" ... A trace or display subscribes.
    void signal(const std::string& name, bool level, Time at);
    void signal(const std::string& name, bool level) { signal(name, level, now()); }
    void on_signal(std::function<void(const SignalChange&)> fn) {
        signal_sinks_.push_back(std::move(fn));
    }

  private:
    std::uint64_t system_resets_ = 0;
    std::vector<std::function<void(const SignalChange&)>> signal_sinks_;
    std::vector<Warning> warnings_;
    std::function<void(const Warning&)> warning_sink_;
    std::vector<std::function<void(Time, const std::string&)>> notice_sinks_;
};

}  // namespace sim
