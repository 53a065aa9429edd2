// The debugger's side of the emulated chip: the GDB remote protocol's commands against
// the emulated core, as a probe on the chip's debug port serves them. Bytes in, bytes out;
// the socket is someone else's (gdb_server.hpp), so the protocol can be tested alone.
//
// All-stop, one thread. The core halts when a debugger asks why it stopped ('?', which gdb
// sends on attaching), on a 0x03 from an attached debugger, at a breakpoint, watchpoint,
// step, or a BKPT instruction in the image (SIGTRAP at the BKPT), or on a fault (SIGSEGV, at the
// HardFault handler's first instruction or where the core locked up). Until it is resumed, board
// time stands still. A client that never asks ('?') never halts the core: noise, unknown packets
// and bad checksums change nothing.
//
// Any connection may do what a probe on the debug port may (read and write memory and
// registers, set breakpoints, reset, kill). Whatever it set that holds the core back is its
// own and is undone when it goes, attached or not, as a detach does: its breakpoints and
// watchpoints are removed and a core it halted (or held after a reset) runs. What it wrote to
// memory or registers stays, as on the chip. A core held from the start (`hold`) stays held
// until a connection lets it run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emu_cpu.hpp"
#include "memory_map.hpp"
#include "rsp.hpp"

namespace gdb {

// What the stub debugs: a core on a board, and a way to start both afresh.
class Target {
  public:
    virtual ~Target() = default;
    virtual sim::EmuCpu& cpu() = 0;
    // A fresh board and core from reset. Returns what was reset, for the debugger's user.
    virtual std::string reset() = 0;
};

class Stub {
  public:
    static constexpr std::size_t kPacketSize = 0x4000;  // the longest payload taken

    // `hold`: the core waits at the reset vector until a debugger lets it run.
    Stub(Target& target, bool hold);

    // A debugger connected, or its connection ended. Ending it without a detach undoes what
    // the connection set, as a detach does (see above).
    void connect();
    void disconnect();
    // Bytes from the debugger; what to send back is appended to `out`.
    void receive(std::span<const std::uint8_t> bytes, std::string& out);
    void receive(std::string_view bytes, std::string& out) {
        receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
    }
    // After the core has run: the stop reply, if it stopped while the debugger waited.
    void after_run(std::string& out);

    // False while the core is halted for the debugger.
    bool core_runs() { return !target_.cpu().debug_stopped(); }
    // The debugger said goodbye (detach or kill): close the connection once `out` is sent.
    bool wants_close() const { return close_; }
    bool attached() const { return attached_; }
    // The connection set something that its end undoes (it attached, halted or reset the
    // core, or set a breakpoint or watchpoint).
    bool in_charge() const { return in_charge_; }
    // Whole packets received on this connection (acks and noise are not counted).
    std::uint64_t packets() const { return packets_; }
    // Counts the times the core was let run again after a halt.
    std::uint64_t resumes() const { return resumes_; }
    // Lines for the person running the board: attached, detached, reset.
    std::vector<std::string> take_log() { return std::exchange(log_, {}); }

    // The target description gdb reads (qXfer:features:read:target.xml).
    static const std::string& target_xml();

  private:
    struct Point {
        char type;  // '0'..'4' as in Z packets
        std::uint32_t addr, len;
        bool operator==(const Point&) const = default;
    };

    // Empty string: no reply now (the core runs; the stop reply comes later).
    std::string handle(const std::string& packet, bool& reply);
    std::string query(const std::string& packet);
    std::string monitor(const std::string& command);
    std::string stop_reply();
    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string point(const std::string& packet, bool insert);
    bool apply(const Point& p, bool insert);
    void resume();
    void step();
    void halt(int signal);
    void kill();
    void release();  // breakpoints gone, the core runs, nobody attached
    // A debugger takes charge (or lets go): BKPT in the image halts the core for it.
    void set_attached(bool on);
    // After the target's reset: the core may be a new one.
    void after_reset();
    void send(std::string& out, const std::string& payload);

    Target& target_;
    PacketDecoder decoder_{kPacketSize};
    std::vector<Incoming> incoming_;
    bool no_ack_ = false;
    bool attached_ = false;
    bool in_charge_ = false;
    std::uint64_t packets_ = 0;
    bool waiting_ = false;  // a continue is outstanding: the stop reply is owed
    bool close_ = false;
    int signal_ = 5;
    std::string last_sent_;
    std::vector<Point> points_;
    std::uint64_t resumes_ = 0;
    std::vector<std::string> log_;
    FlashLoad flash_;
};

}  // namespace gdb
