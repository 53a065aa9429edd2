#include "injector.hpp"

#include <array>
#include <cstdint>

namespace vboard {

namespace {

// Data of the faulty frames: alternating bits, so every sample point sees an edge nearby.
constexpr std::uint8_t kFaultByte = 0x55;
constexpr std::array<std::uint8_t, 2> kOverrunBytes = {0x55, 0xAA};

}  // namespace

void schedule_injections(sim::Board& board, sim::LinePeer& peer,
                         const std::vector<Injection>& injections,
                         std::function<void(sim::Time, const std::string&)> report) {
    auto sink =
        std::make_shared<std::function<void(sim::Time, const std::string&)>>(std::move(report));
    for (const Injection& inj : injections) {
        board.scheduler.at(inj.at, [&board, &peer, inj, sink] {
            const sim::Time start = peer.line_free_at();
            std::string what;
            switch (inj.kind) {
                case FaultKind::framing:
                    peer.send_faulty(kFaultByte, sim::LineFault::framing);
                    what = "framing error on USART2's receiver (0x55 with a low stop bit)";
                    break;
                case FaultKind::noise:
                    peer.send_faulty(kFaultByte, sim::LineFault::noise);
                    what = "noise on USART2's receiver (0x55 with a glitch in data bit 3)";
                    break;
                case FaultKind::overrun:
                    peer.send_overrun(kOverrunBytes);
                    what =
                        "overrun on USART2's receiver (0x55 0xAA back to back while the core "
                        "cannot service USART2)";
                    break;
            }
            // Before the firmware first opens the port, or while it has it down after an
            // error: the frame passes unseen.
            if (!board.usart2.listening()) what += "; USART2's receiver is off";
            (*sink)(start, "injected " + what);
        });
    }
}

}  // namespace vboard
