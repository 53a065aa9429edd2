// The whole receive path under libFuzzer: the firmware's own main loop on the virtual
// board, a host on the line sending what the input says, when it says (the silence
// between bytes, 0 to 128 ms, most often about the 50 ms that ends a request), and line
// errors among the bytes (framing, noise, overrun). Every reply is checked by an oracle
// (receive_oracle.hpp); so are the board's warnings, the port coming back, and time: the
// board must settle within a bound after the host stops. The input's format and the run
// are receive_run.hpp's, shared with the emulated CPU's replay of it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board.hpp"
#include "native_cpu.hpp"
#include "receive_run.hpp"

int firmware_main();

namespace {

using namespace sim;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "receive path: %s\n", what.c_str());
    std::abort();
}

void firmware_entry() {
    firmware_main();
}

struct Rig {
    Board board;
    NativeCpu cpu{board};
    fuzz::ReceiveRun<NativeCpu> run{board, cpu};
    Rig() {
        cpu.start(firmware_entry);
        if (const std::string p = run.boot(); !p.empty()) fail(p);
    }
};

Rig& rig() {
    static Rig* r = [] {
        auto* made = new Rig;  // lives for the process, like the firmware's globals
        std::atexit([] { std::fprintf(stderr, "receive path: %s\n", r->run.summary().c_str()); });
        return made;
    }();
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const std::string p = rig().run.run(data, size); !p.empty()) fail(p);
    return 0;
}
