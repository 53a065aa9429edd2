#include "board.hpp"

namespace sim {

void Model::warn(const std::string& what) const {
    board_.warn(name_ + ": " + what);
}
void Model::notice(const std::string& what) const {
    board_.notice(name_ + ": " + what);
}

Board::Board(BoardConfig cfg)
    : config(cfg),
      bus(*this),
      nvic(*this),
      scb(*this, nvic),
      systick(*this),
      rcc(*this),
      pwr(*this),
      flash(*this),
      exti(*this),
      rtc(*this),
      usart2(*this) {
    for (int p = 0; p < 8; ++p) gpio[p] = std::make_unique<Gpio>(*this, p);

    // Core private peripherals.
    bus.map(0xE000E010, 0x10, systick);
    bus.map(0xE000E100, 0x400, nvic);
    bus.map(0xE000ED00, 0x90, scb);

    // AHB1
    for (int p = 0; p < 8; ++p) {
        bus.map(0x40020000 + 0x400 * static_cast<std::uint32_t>(p), 0x400, *gpio[p],
                [this, p] { return rcc.gpio_clock(p); });
    }
    bus.map(0x40023800, 0x400, rcc);
    bus.map(0x40023C00, 0x400, flash);
    // APB1
    bus.map(0x40002800, 0x400, rtc);  // the RTC's interface needs no gate of its own
    bus.map(0x40004400, 0x400, usart2, [this] { return rcc.usart2_clock(); });
    bus.map(0x40007000, 0x400, pwr, [this] { return rcc.pwr_clock(); });
    // APB2
    bus.map(0x40013C00, 0x400, exti);

    rcc.on_clock_change([this] {
        systick.clock_changed();
        flash.check_latency();
        usart2.clock_changed();
        rtc.clock_changed();
    });
}

Board::~Board() = default;

void Board::system_reset(ResetCause cause) {
    ++system_resets_;
    // The interrupt sources drop their requests before the NVIC forgets what is pending, so
    // that nothing they raised before the reset is taken after it.
    usart2.system_reset();
    exti.system_reset();
    systick.system_reset();
    rtc.system_reset();
    for (auto& port : gpio) port->system_reset();
    flash.system_reset();
    pwr.system_reset();
    // Last of the peripherals: the clock change it announces finds the others at reset.
    rcc.system_reset(cause == ResetCause::software);
    scb.system_reset();
    nvic.system_reset();
}

void Board::warn(const std::string& text) {
    warnings_.push_back(Warning{now(), text});
    if (warning_sink_) warning_sink_(warnings_.back());
}

std::string Board::warnings_text() const {
    std::string s;
    for (const auto& w : warnings_) {
        s.append("[").append(format_time(w.time)).append("] ").append(w.text).append("\n");
    }
    return s;
}

void Board::signal(const std::string& name, bool level, Time at) {
    const SignalChange c{at, name, level};
    for (auto& sink : signal_sinks_) sink(c);
}

void Board::notice(const std::string& text) {
    for (auto& sink : notice_sinks_) sink(now(), text);
}

}  // namespace sim
