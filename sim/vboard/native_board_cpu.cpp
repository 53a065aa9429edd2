#include "H_F4_RTC.h"
#include "board_cpu.hpp"
#include "native_cpu.hpp"

int firmware_main();

namespace vboard {

namespace {

void firmware_entry() {
    firmware_main();
}

class NativeBoardCpu : public BoardCpu {
  public:
    explicit NativeBoardCpu(sim::Board& board) : cpu_(board) { cpu_.start(firmware_entry); }
    void run_until(sim::Time t) override { cpu_.run_until(t); }
    const std::optional<sim::Trapped>& trap() const override { return cpu_.trap(); }
    std::string description() const override { return "native CPU (host build)"; }
    // The firmware's thread waits while the board's runs: a plain read is a consistent one.
    std::optional<std::uint32_t> second_counter() override { return GLB_uint32_vCountRTC; }
    const char* kind() const override { return "native"; }

  private:
    sim::NativeCpu cpu_;
};

}  // namespace

std::unique_ptr<BoardCpu> make_native_cpu(sim::Board& board) {
    return std::make_unique<NativeBoardCpu>(board);
}

}  // namespace vboard
