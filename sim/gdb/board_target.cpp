#include "board_target.hpp"

namespace gdb {

std::string reset_core(sim::Board& board, sim::EmuCpu& cpu) {
    while (board.nvic.current() != 0) board.nvic.exit(board.nvic.current());
    cpu.restart(false);
    auto& bus = board.bus;
    for (std::uint32_t n = 0; n < 8; ++n) {
        bus.write(0xE000E180 + 4 * n, 0xFFFFFFFF);  // ICER: every interrupt disabled
        bus.write(0xE000E280 + 4 * n, 0xFFFFFFFF);  // ICPR: none pending
    }
    for (std::uint32_t a = 0xE000E400; a < 0xE000E4F0; a += 4) bus.write(a, 0);  // IPR
    bus.write(0xE000ED04, (1u << 27) | (1u << 25));  // ICSR: PendSV, SysTick unpended
    bus.write(0xE000ED08, 0);                        // VTOR
    bus.write(0xE000ED0C, 0x05FA0000);               // AIRCR: PRIGROUP 0
    for (std::uint32_t a = 0xE000ED18; a <= 0xE000ED20; a += 4) bus.write(a, 0);  // SHPR1-3
    bus.write(0xE000E010, 0);                                                     // SysTick CTRL
    bus.write(0xE000E014, 0);                                                     // LOAD
    bus.write(0xE000E018, 0);                                                     // VAL
    return "core reset at board time " + sim::format_time(board.now()) +
           ": core, RAM (cleared), NVIC, SCB and SysTick; the peripherals keep their state";
}

BoardTarget::BoardTarget(sim::BoardConfig config, sim::ElfImage image)
    : config_(config),
      image_(std::move(image)),
      board_(std::make_unique<sim::Board>(config_)),
      cpu_(std::make_unique<sim::EmuCpu>(*board_, image_)) {}

BoardTarget::~BoardTarget() = default;

std::string BoardTarget::reset() {
    const sim::Time now = board_->now();
    if (before_reset_) before_reset_();
    cpu_.reset();
    board_ = std::make_unique<sim::Board>(config_);
    board_->scheduler.advance_to(now);
    cpu_ = std::make_unique<sim::EmuCpu>(*board_, image_);
    if (after_reset_) after_reset_(*board_);
    return "reset at board time " + sim::format_time(now) +
           ": core, RAM (cleared), every peripheral and the RTC's backup domain as at power-on";
}

}  // namespace gdb
