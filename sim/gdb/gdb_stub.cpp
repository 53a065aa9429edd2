#include "gdb_stub.hpp"

#include <algorithm>
#include <cstdio>

#include "memory_map.hpp"

namespace gdb {

namespace {

using sim::EmuCpu;

// A fault the core took (HardFault entered, or a lockup), as gdb names it.
constexpr int kSigSegv = 11;

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// "addr,len" in hex; `rest` gets what follows a ':' when there is one.
bool parse_addr_len(std::string_view args, std::uint64_t& addr, std::uint64_t& len,
                    std::string_view* rest = nullptr) {
    if (rest != nullptr) {
        const auto colon = args.find(':');
        if (colon == std::string_view::npos) return false;
        *rest = args.substr(colon + 1);
        args = args.substr(0, colon);
    }
    const auto comma = args.find(',');
    if (comma == std::string_view::npos) return false;
    return parse_hex(args.substr(0, comma), addr) && parse_hex(args.substr(comma + 1), len) &&
           addr <= 0xFFFFFFFFu && len <= 0x100000000u - addr;
}

std::string build_target_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "<architecture>arm</architecture>\n"
        "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int i = 0; i <= 12; ++i) {
        x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" +
             std::to_string(i) + "\"/>\n";
    }
    x += "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
         "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
         "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
         "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
         "</feature>\n"
         "<feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (int i = 0; i < 16; ++i) {
        x += "<reg name=\"d" + std::to_string(i) +
             "\" bitsize=\"64\" type=\"ieee_double\" regnum=\"" +
             std::to_string(EmuCpu::kDbgD0 + i) + "\"/>\n";
    }
    x += "<reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\" regnum=\"33\"/>\n"
         "</feature>\n"
         "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
         "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"34\"/>\n"
         "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"35\"/>\n"
         "<reg name=\"primask\" bitsize=\"32\" regnum=\"36\"/>\n"
         "<reg name=\"basepri\" bitsize=\"32\" regnum=\"37\"/>\n"
         "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"38\"/>\n"
         "<reg name=\"control\" bitsize=\"32\" regnum=\"39\"/>\n"
         "</feature>\n"
         "</target>\n";
    return x;
}

constexpr char kMonitorHelp[] =
    "monitor reset  the chip's system reset, the core held at the reset vector; the RTC and\n"
    "               its backup domain keep their state, board time goes on\n"
    "monitor time   the board's time\n";

}  // namespace

const std::string& Stub::target_xml() {
    static const std::string xml = build_target_xml();
    return xml;
}

Stub::Stub(Target& target, bool hold) : target_(target) {
    if (hold) target_.cpu().debug_halt();
}

void Stub::set_attached(bool on) {
    attached_ = on;
    if (on) in_charge_ = true;
    target_.cpu().set_debugger_attached(on);
}

void Stub::after_reset() {
    target_.cpu().set_debugger_attached(attached_);
    for (const Point& p : points_) apply(p, true);
}

void Stub::connect() {
    decoder_ = PacketDecoder(kPacketSize);
    no_ack_ = false;
    set_attached(false);
    in_charge_ = false;
    packets_ = 0;
    waiting_ = false;
    close_ = false;
    last_sent_.clear();
}

void Stub::disconnect() {
    // A client that set nothing leaves everything as it was (a core held from the start
    // stays held).
    if (in_charge_) {
        release();
        log_.emplace_back(
            "gdb: debugger gone; its breakpoints and watchpoints removed, the core runs");
    }
    set_attached(false);
    in_charge_ = false;
    waiting_ = false;
    flash_.end();
}

void Stub::release() {
    for (const Point& p : points_) apply(p, false);
    points_.clear();
    set_attached(false);
    in_charge_ = false;
    waiting_ = false;
    if (!core_runs()) resume();
}

void Stub::send(std::string& out, const std::string& payload) {
    last_sent_ = encode_packet(payload);
    out += last_sent_;
}

void Stub::receive(std::span<const std::uint8_t> bytes, std::string& out) {
    incoming_.clear();
    decoder_.feed(bytes, incoming_);
    for (Incoming& in : incoming_) {
        if (close_) break;
        switch (in.kind) {
            case Incoming::kPacket: {
                ++packets_;
                if (!no_ack_) out += '+';
                bool reply = true;
                const std::string r = handle(in.payload, reply);
                if (reply) send(out, r);
                // The ack for QStartNoAckMode was the last one.
                break;
            }
            case Incoming::kBadChecksum:
                if (!no_ack_) out += '-';
                break;
            case Incoming::kOversized:
                if (!no_ack_) out += '+';
                send(out, "E01");
                break;
            case Incoming::kInterrupt:
                // Only a debugger in charge may halt the core: a stray 0x03 in noise does not.
                if (attached_ && core_runs()) {
                    halt(2);
                    if (waiting_) {
                        waiting_ = false;
                        send(out, stop_reply());
                    }
                }
                break;
            case Incoming::kNack:
                if (!no_ack_) out += last_sent_;
                break;
            case Incoming::kAck:
                break;
        }
    }
}

void Stub::after_run(std::string& out) {
    if (!waiting_ || core_runs()) return;
    waiting_ = false;
    signal_ = target_.cpu().debug_stop().why == EmuCpu::DebugStop::kFault ? kSigSegv : 5;
    send(out, stop_reply());
}

// Kill, for a board: it starts again from reset and runs, with no debugger in charge.
void Stub::kill() {
    log_.emplace_back("gdb: killed by the debugger: " + target_.reset() + "; the core runs");
    release();
}

void Stub::halt(int signal) {
    target_.cpu().debug_halt();
    signal_ = signal;
}

void Stub::resume() {
    target_.cpu().debug_resume();
    ++resumes_;
}

void Stub::step() {
    target_.cpu().debug_step();
    signal_ = target_.cpu().debug_stop().why == EmuCpu::DebugStop::kFault ? kSigSegv : 5;
}

std::string Stub::stop_reply() {
    char buf[64];
    const auto& s = target_.cpu().debug_stop();
    std::string r;
    std::snprintf(buf, sizeof buf, "T%02x", signal_);
    r = buf;
    // A BKPT of the image's own is a plain SIGTRAP: told "swbreak" at an address where it
    // has no breakpoint, gdb takes it for one of its own just removed and resumes.
    if (s.why == EmuCpu::DebugStop::kBreakpoint) {
        const bool hw = std::any_of(points_.begin(), points_.end(), [&](const Point& p) {
            return p.type == '1' && p.addr == s.addr;
        });
        r += hw ? "hwbreak:;" : "swbreak:;";
    } else if (s.why == EmuCpu::DebugStop::kWatchpoint) {
        const char* kind = s.watch == EmuCpu::WatchKind::kWrite  ? "watch"
                           : s.watch == EmuCpu::WatchKind::kRead ? "rwatch"
                                                                 : "awatch";
        std::snprintf(buf, sizeof buf, "%s:%08x;", kind, s.addr);
        r += buf;
    }
    r += "thread:1;";
    return r;
}

std::string Stub::handle(const std::string& packet, bool& reply) {
    if (packet.empty()) return "";
    EmuCpu& cpu = target_.cpu();
    const char c = packet[0];
    const std::string_view args = std::string_view(packet).substr(1);
    switch (c) {
        case '?':
            if (!attached_) log_.emplace_back("gdb: debugger attached; the core halts");
            set_attached(true);
            if (core_runs()) halt(5);
            return stop_reply();
        case 'q':
            return query(packet);
        case 'Q':
            if (packet == "QStartNoAckMode") {
                no_ack_ = true;
                return "OK";
            }
            return "";
        case 'H':
        case 'T':
        case '!':
            return "OK";
        case 'g':
            return read_registers();
        case 'G':
            return write_registers(args);
        case 'p': {
            std::uint64_t n = 0;
            if (!parse_hex(args, n) || n >= EmuCpu::kDbgRegs) return "E01";
            const int r = static_cast<int>(n);
            return le_hex(cpu.debug_reg(r), EmuCpu::debug_reg_size(r));
        }
        case 'P': {
            const auto eq = args.find('=');
            std::uint64_t n = 0, v = 0;
            if (eq == std::string_view::npos || !parse_hex(args.substr(0, eq), n) ||
                n >= EmuCpu::kDbgRegs) {
                return "E01";
            }
            const int r = static_cast<int>(n);
            if (!parse_le_hex(args.substr(eq + 1), EmuCpu::debug_reg_size(r), v)) return "E01";
            cpu.set_debug_reg(r, v);
            return "OK";
        }
        case 'm':
            return read_memory(args);
        case 'M':
            return write_memory(args, false);
        case 'X':
            return write_memory(args, true);
        case 'Z':
        case 'z':
            return point(packet, c == 'Z');
        case 'c':
        case 'C':
        case 's':
        case 'S': {
            // An address to resume at is taken; a signal to deliver is not (none exist here).
            if (c == 'c' || c == 's') {
                std::uint64_t addr = 0;
                if (!args.empty()) {
                    if (!parse_hex(args, addr)) return "E01";
                    cpu.set_debug_reg(EmuCpu::kDbgPc, addr);
                }
            }
            set_attached(true);
            if (c == 's' || c == 'S') {
                step();
                return stop_reply();
            }
            reply = false;
            waiting_ = true;
            if (!core_runs()) resume();
            return "";
        }
        case 'v': {
            if (packet == "vCont?") return "vCont;c;C;s;S";
            if (starts_with(packet, "vCont;")) {
                // One thread: the first action is the one for it.
                const char a = packet.size() > 6 ? packet[6] : '\0';
                set_attached(true);
                if (a == 's' || a == 'S') {
                    step();
                    return stop_reply();
                }
                if (a == 'c' || a == 'C') {
                    reply = false;
                    waiting_ = true;
                    if (!core_runs()) resume();
                    return "";
                }
                return "E01";
            }
            if (starts_with(packet, "vFlash")) return flash_.packet(packet, target_.cpu());
            if (starts_with(packet, "vKill")) {
                kill();
                return "OK";
            }
            if (starts_with(packet, "vRun")) {
                log_.emplace_back("gdb: " + target_.reset());
                set_attached(true);
                after_reset();
                halt(5);
                return stop_reply();
            }
            if (starts_with(packet, "vAttach")) {
                set_attached(true);
                if (core_runs()) halt(5);
                return stop_reply();
            }
            return "";
        }
        case 'D':
            release();
            log_.emplace_back("gdb: debugger detached; the core runs");
            close_ = true;
            return "OK";
        case 'k':
            kill();
            close_ = true;
            reply = false;
            return "";
        default:
            return "";
    }
}

std::string Stub::query(const std::string& packet) {
    if (starts_with(packet, "qSupported")) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;"
                      "QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+",
                      kPacketSize);
        return buf;
    }
    if (packet == "qAttached") return "1";
    if (packet == "qC") return "QC1";
    if (packet == "qfThreadInfo") return "m1";
    if (packet == "qsThreadInfo") return "l";
    if (starts_with(packet, "qThreadExtraInfo")) return to_hex(std::string_view("core"));
    if (starts_with(packet, "qSymbol")) return "OK";
    const bool features = starts_with(packet, "qXfer:features:read:");
    if (features || starts_with(packet, "qXfer:memory-map:read:")) {
        std::string_view rest = std::string_view(packet).substr(features ? 20 : 22);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return "E00";
        if (rest.substr(0, colon) != (features ? "target.xml" : "")) return "E00";
        std::uint64_t off = 0, len = 0;
        if (!parse_addr_len(rest.substr(colon + 1), off, len)) return "E00";
        const std::string& xml = features ? target_xml() : memory_map_xml();
        if (off >= xml.size()) return "l";
        // A reply with no data means the end of the object, and an 'm' reply must carry
        // at least one byte: a read of nothing short of the end has no valid answer.
        if (len == 0) return "E00";
        const std::size_t n = std::min<std::size_t>(len, kPacketSize - 1);
        const std::string chunk = xml.substr(off, n);
        return (off + chunk.size() >= xml.size() ? "l" : "m") + chunk;
    }
    if (starts_with(packet, "qRcmd,")) {
        std::vector<std::uint8_t> raw;
        if (!from_hex(std::string_view(packet).substr(6), raw)) return "E01";
        return monitor(std::string(raw.begin(), raw.end()));
    }
    return "";
}

std::string Stub::monitor(const std::string& command) {
    std::string text;
    if (command == "reset" || command == "reset halt") {
        text = target_.reset() + "\n" +
               "gdb still shows the registers it read before: `maintenance flush "
               "register-cache` (`reset` under make debug) shows the core at the reset "
               "vector\n";
        after_reset();
        halt(5);
        in_charge_ = true;  // the core it holds runs again when this connection goes
        log_.emplace_back("gdb: monitor reset: " + text.substr(0, text.find('\n')));
    } else if (command == "time") {
        text = "board time " + sim::format_time(target_.cpu().board().now()) + "\n";
    } else if (command == "help" || command.empty()) {
        text = kMonitorHelp;
    } else {
        text = "unknown monitor command '" + command + "'\n" + kMonitorHelp;
    }
    // The final reply may be the output itself, hex-encoded.
    return to_hex(text);
}

std::string Stub::read_registers() {
    EmuCpu& cpu = target_.cpu();
    std::string r;
    for (int i = 0; i < EmuCpu::kDbgRegs; ++i) {
        r += le_hex(cpu.debug_reg(i), EmuCpu::debug_reg_size(i));
    }
    return r;
}

std::string Stub::write_registers(std::string_view hex) {
    EmuCpu& cpu = target_.cpu();
    std::size_t at = 0;
    std::vector<std::uint64_t> values;
    for (int i = 0; i < EmuCpu::kDbgRegs && at < hex.size(); ++i) {
        const std::size_t n = EmuCpu::debug_reg_size(i);
        std::uint64_t v = 0;
        if (at + 2 * n > hex.size() ||
            !parse_le_hex(hex.substr(at, 2 * n), static_cast<unsigned>(n), v)) {
            return "E01";
        }
        values.push_back(v);
        at += 2 * n;
    }
    if (at != hex.size()) return "E01";
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int r = static_cast<int>(i);
        if (cpu.debug_reg(r) != values[i]) cpu.set_debug_reg(r, values[i]);
    }
    return "OK";
}

std::string Stub::read_memory(std::string_view args) {
    std::uint64_t addr = 0, len = 0;
    if (!parse_addr_len(args, addr, len)) return "E01";
    len = std::min<std::uint64_t>(len, kPacketSize / 2);
    std::vector<std::uint8_t> buf(len);
    if (!target_.cpu().debug_read(static_cast<std::uint32_t>(addr), buf.data(), buf.size())) {
        return "E01";
    }
    return to_hex(std::span<const std::uint8_t>(buf));
}

std::string Stub::write_memory(std::string_view args, bool binary) {
    std::uint64_t addr = 0, len = 0;
    std::string_view data;
    if (!parse_addr_len(args, addr, len, &data)) return "E01";
    std::vector<std::uint8_t> bytes;
    if (binary) {
        bytes.assign(data.begin(), data.end());
    } else if (!from_hex(data, bytes)) {
        return "E01";
    }
    if (bytes.size() != len) return "E01";
    return target_.cpu().debug_write(static_cast<std::uint32_t>(addr), bytes.data(), bytes.size())
               ? "OK"
               : "E01";
}

bool Stub::apply(const Point& p, bool insert) {
    EmuCpu& cpu = target_.cpu();
    using K = EmuCpu::WatchKind;
    switch (p.type) {
        case '0':
        case '1':
            return insert ? cpu.add_breakpoint(p.addr) : cpu.remove_breakpoint(p.addr);
        case '2':
        case '3':
        case '4': {
            const K k = p.type == '2' ? K::kWrite : p.type == '3' ? K::kRead : K::kAccess;
            return insert ? cpu.add_watchpoint(p.addr, p.len, k)
                          : cpu.remove_watchpoint(p.addr, p.len, k);
        }
        default:
            return false;
    }
}

std::string Stub::point(const std::string& packet, bool insert) {
    // Z<type>,<addr>,<kind>[;cond...]: conditions are gdb's to evaluate, not ours.
    if (packet.size() < 3 || packet[2] != ',' || packet[1] < '0' || packet[1] > '4') return "";
    std::string_view args = std::string_view(packet).substr(3);
    args = args.substr(0, args.find(';'));
    std::uint64_t addr = 0, kind = 0;
    if (!parse_addr_len(args, addr, kind)) return "E01";
    const char type = packet[1];
    // A breakpoint's kind is the instruction's size; a watchpoint's, the range's length.
    const auto len = static_cast<std::uint32_t>(type <= '1' ? 2 : kind);
    const Point p{type, static_cast<std::uint32_t>(type <= '1' ? addr & ~1u : addr), len};
    const auto it = std::find(points_.begin(), points_.end(), p);
    if (insert) {
        if (it != points_.end()) return "OK";
        // A software and a hardware breakpoint at one address share the core's hook.
        const bool shared =
            type <= '1' && std::any_of(points_.begin(), points_.end(), [&](const Point& q) {
                return q.type <= '1' && q.addr == p.addr;
            });
        if (!shared && !apply(p, true)) return "E01";
        points_.push_back(p);
        in_charge_ = true;
        return "OK";
    }
    if (it == points_.end()) return "OK";
    points_.erase(it);
    const bool shared =
        type <= '1' && std::any_of(points_.begin(), points_.end(), [&](const Point& q) {
            return q.type <= '1' && q.addr == p.addr;
        });
    if (!shared) apply(p, false);
    return "OK";
}

}  // namespace gdb
