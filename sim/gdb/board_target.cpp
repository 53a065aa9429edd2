#include "board_target.hpp"

namespace gdb {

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
