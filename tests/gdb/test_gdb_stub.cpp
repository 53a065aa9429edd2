// The gdb server without a socket: the protocol's framing byte by byte, and the stub's
// commands on small programs on the emulated core, where the exact instruction counts,
// addresses and board times can be checked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board.hpp"
#include "emu_cpu.hpp"
#include "emu_programs.hpp"
#include "gdb_stub.hpp"
#include "memory_map.hpp"
#include "rsp.hpp"
#include "thumb_asm.hpp"

using namespace sim;
using namespace emu_test;
using thumb::Asm;

namespace {

// ---- Framing ----

struct FrameCase {
    const char* name;
    std::string bytes;
    std::vector<gdb::Incoming::Kind> kinds;
    std::vector<std::string> payloads;  // of the kPacket items, in order
};

class Framing : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Framing, DecodesAsTheProtocolSays) {
    const FrameCase& c = GetParam();
    gdb::PacketDecoder d(64);
    std::vector<gdb::Incoming> out;
    // Byte by byte: a packet split anywhere by the network decodes the same.
    for (const char ch : c.bytes) d.feed(std::string_view(&ch, 1), out);
    std::vector<gdb::Incoming::Kind> kinds;
    std::vector<std::string> payloads;
    for (const auto& i : out) {
        kinds.push_back(i.kind);
        if (i.kind == gdb::Incoming::kPacket) payloads.push_back(i.payload);
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(payloads, c.payloads);
}

using K = gdb::Incoming::Kind;
const FrameCase kFrames[] = {
    {"good", "$g#67", {K::kPacket}, {"g"}},
    {"acks_and_interrupt", "+-\x03", {K::kAck, K::kNack, K::kInterrupt}, {}},
    {"bad_checksum", "$g#68", {K::kBadChecksum}, {}},
    {"checksum_not_hex", "$g#6z", {K::kBadChecksum}, {}},
    {"escaped", "$X}\x03}]#b2", {K::kPacket}, {"X#}"}},
    {"restart_drops_the_cut_packet", "$m0,4$g#67", {K::kPacket}, {"g"}},
    {"noise_between_packets", "xyz\n$g#67\r\n", {K::kPacket}, {"g"}},
    {"interrupt_byte_inside_a_packet_is_data",
     std::string("$a\x03#64"),
     {K::kPacket},
     {std::string("a\x03")}},
    {"empty_packet", "$#00", {K::kPacket}, {""}},
};
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rsp, Framing, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rsp, EncodedPacketsDecodeToWhatWasSent) {
    const std::string payloads[] = {"", "OK", "a#b$c}d*e", std::string(200, '}')};
    for (const std::string& p : payloads) {
        gdb::PacketDecoder d(1024);
        std::vector<gdb::Incoming> out;
        d.feed(gdb::encode_packet(p), out);
        ASSERT_EQ(out.size(), 1u) << p;
        EXPECT_EQ(out[0].kind, K::kPacket);
        EXPECT_EQ(out[0].payload, p);
    }
}

// A packet far over the limit is dropped as it comes: what is kept stays at the limit,
// and the next packet decodes.
TEST(Rsp, OversizedPacketIsRefusedWithoutBufferingIt) {
    gdb::PacketDecoder d(64);
    std::vector<gdb::Incoming> out;
    std::string body(1 << 20, 'A');
    std::uint8_t sum = 0;
    for (const char c : body) sum = static_cast<std::uint8_t>(sum + c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "#%02x", sum);
    d.feed("$", out);
    for (std::size_t at = 0; at < body.size(); at += 4096) {
        d.feed(std::string_view(body).substr(at, 4096), out);
        ASSERT_LE(d.buffered(), 64u);
    }
    d.feed(tail, out);
    d.feed("$g#67", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, K::kOversized);
    EXPECT_EQ(out[1].payload, "g");
}

TEST(Rsp, HexHelpersRefuseWhatIsNoHex) {
    std::uint64_t v = 0;
    EXPECT_TRUE(gdb::parse_hex("8000a1F", v));
    EXPECT_EQ(v, 0x8000a1Fu);
    EXPECT_FALSE(gdb::parse_hex("", v));
    EXPECT_FALSE(gdb::parse_hex("12g", v));
    EXPECT_FALSE(gdb::parse_hex("11112222333344445", v));  // over 64 bits
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(gdb::from_hex("abc", bytes));
    EXPECT_FALSE(gdb::from_hex("zz", bytes));
    EXPECT_EQ(gdb::le_hex(0x12345678, 4), "78563412");
    EXPECT_TRUE(gdb::parse_le_hex("78563412", 4, v));
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_FALSE(gdb::parse_le_hex("785634", 4, v));
}

// ---- The stub on small programs ----

class ProgramTarget : public gdb::Target {
  public:
    explicit ProgramTarget(ElfImage image) : image_(std::move(image)) { reset(); }
    EmuCpu& cpu() override { return *cpu_; }
    Board& board() { return *board_; }
    std::string reset() override {
        cpu_.reset();
        board_ = std::make_unique<Board>();
        cpu_ = std::make_unique<EmuCpu>(*board_, image_);
        ++resets;
        return "reset";
    }
    int resets = -1;

  private:
    ElfImage image_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<EmuCpu> cpu_;
};

// A debugger session on the stub: packets in, payloads out, the acks checked.
class Session {
  public:
    Session(gdb::Target& t, bool hold) : stub(t, hold) { stub.connect(); }
    // The reply's payload; "" for none (a continue) or an empty reply.
    std::string send(const std::string& payload) {
        std::string out;
        stub.receive(gdb::encode_packet(payload), out);
        EXPECT_FALSE(out.empty()) << payload;
        if (out.empty() || out[0] != '+') return "<no ack>";
        return payload_of(out.substr(1));
    }
    std::string raw(const std::string& bytes) {
        std::string out;
        stub.receive(bytes, out);
        return out;
    }
    static std::string payload_of(const std::string& framed) {
        gdb::PacketDecoder d(1 << 16);
        std::vector<gdb::Incoming> in;
        d.feed(framed, in);
        return in.empty() ? "" : in.back().payload;
    }
    // Continues and runs the core until it stops or `limit` of board time passed.
    std::string cont(Board& board, Time limit = 1 * sec) {
        EXPECT_EQ(send("c"), "");
        const Time end = board.now() + limit;
        std::string out;
        while (stub.core_runs() && board.now() < end) {
            target_cpu().run_until(std::min(end, board.now() + 1 * ms));
            stub.after_run(out);
        }
        return payload_of(out);
    }
    EmuCpu& target_cpu();
    gdb::Stub stub;
    gdb::Target* target = nullptr;
};

EmuCpu& Session::target_cpu() {
    return target->cpu();
}

std::uint32_t reg_of(const std::string& hex) {
    std::uint64_t v = 0;
    gdb::parse_le_hex(hex, 4, v);
    return static_cast<std::uint32_t>(v);
}

// r0 counts up in a loop of three adds and a branch.
Asm counting_loop() {
    Asm a(kCode);
    a.label("reset");
    a.movs(0, 0);
    a.label("loop");
    a.adds(0, 1);
    a.adds(0, 1);
    a.label("third");
    a.adds(0, 1);
    a.b("loop");
    default_handler(a);
    return a;
}

struct Fixture {
    explicit Fixture(Asm& a, bool hold = true, std::map<int, std::string> vectors = {})
        : target(thumb::image(a, kTop, vectors)), session(target, hold) {
        session.target = &target;
    }
    Board& board() { return target.board(); }
    EmuCpu& cpu() { return target.cpu(); }
    ProgramTarget target;
    Session session;
};

TEST(GdbStub, HeldCoreWaitsAtTheResetVectorWithBoardTimeStill) {
    Asm a = counting_loop();
    Fixture f(a);
    f.cpu().run_until(1 * sec);
    EXPECT_EQ(f.board().now(), 0u);
    EXPECT_EQ(f.cpu().instructions(), 0u);
    EXPECT_EQ(f.session.send("?"), "T05thread:1;");
    EXPECT_EQ(reg_of(f.session.send("pf")), a.addr("reset"));
}

// A breakpoint in the middle of a block stops before its instruction, with the ones
// before it counted and board time at exactly those instructions; resuming runs it.
TEST(GdbStub, BreakpointInsideABlockStopsBeforeItsInstruction) {
    Asm a = counting_loop();
    Fixture f(a);
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", a.addr("third"));
    EXPECT_EQ(f.session.send(z), "OK");
    EXPECT_EQ(f.session.cont(f.board()), "T05swbreak:;thread:1;");
    EXPECT_EQ(reg_of(f.session.send("pf")), a.addr("third"));
    EXPECT_EQ(reg_of(f.session.send("p0")), 2u);
    EXPECT_EQ(f.cpu().instructions(), 3u);
    EXPECT_EQ(f.board().now(), cycles_to_time(3, kResetHclk));
    // Once round the loop: adds, b, adds, adds.
    EXPECT_EQ(f.session.cont(f.board()), "T05swbreak:;thread:1;");
    EXPECT_EQ(reg_of(f.session.send("p0")), 5u);
    EXPECT_EQ(f.cpu().instructions(), 7u);
    std::snprintf(z, sizeof z, "z0,%x,2", a.addr("third"));
    EXPECT_EQ(f.session.send(z), "OK");
    EXPECT_EQ(f.session.cont(f.board(), 1 * ms), "");  // runs on: no stop within 1 ms
    EXPECT_TRUE(f.session.stub.core_runs());
}

// Each step runs one instruction: in line, across a branch, and the pc lands where the
// instruction leads.
TEST(GdbStub, StepRunsOneInstructionAtATime) {
    Asm a = counting_loop();
    Fixture f(a);
    const std::uint32_t expected[] = {a.addr("loop"), a.addr("loop") + 2, a.addr("third"),
                                      a.addr("third") + 2, a.addr("loop")};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(f.session.send("s"), "T05thread:1;");
        EXPECT_EQ(reg_of(f.session.send("pf")), expected[i]) << "step " << i;
        EXPECT_EQ(f.cpu().instructions(), i + 1);
    }
    EXPECT_EQ(reg_of(f.session.send("p0")), 3u);
}

// A pending interrupt waits while stepping and is taken once the core runs.
TEST(GdbStub, StepHoldsInterruptsOffContinueTakesThem) {
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(4, kIcsr);
    a.ldr_const(5, kPendStSet);
    a.str(5, 4);  // SysTick pends
    a.label("after");
    a.movs(0, 1);
    a.movs(0, 2);
    a.spin();
    a.pool();
    a.label("tick");
    a.movs(7, 9);
    a.bx_lr();
    default_handler(a);
    Fixture f(a, true, {{15, "tick"}});
    for (int i = 0; i < 5; ++i) f.session.send("s");
    EXPECT_EQ(reg_of(f.session.send("pf")), a.addr("after") + 4);
    EXPECT_EQ(reg_of(f.session.send("p7")), 0u);
    char z[32];
    std::snprintf(z, sizeof z, "Z1,%x,2", a.addr("tick") + 2);
    f.session.send(z);
    EXPECT_EQ(f.session.cont(f.board()), "T05hwbreak:;thread:1;");
    EXPECT_EQ(reg_of(f.session.send("p7")), 9u);
    EXPECT_EQ(reg_of(f.session.send("p10")) & 0x1FFu, 15u);  // IPSR: SysTick
}

// Watchpoints stop right after the instruction that made the access they watch, and say
// which kind and where; an access next to the range does not stop the core.
TEST(GdbStub, WatchpointsStopOnTheirKindOfAccessOnly) {
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(1, 0x20000100);
    a.movs(0, 7);
    a.str(0, 1, 4);  // next to the watched word
    a.b("one");
    a.label("one");
    a.ldr(2, 1);  // reads the watched word
    a.label("after_read");
    a.b("two");
    a.label("two");
    a.str(0, 1);  // writes it
    a.label("after_write");
    a.b("three");
    a.label("three");
    a.spin();
    a.pool();
    default_handler(a);
    struct Case {
        const char* z;
        const char* reply;
        const char* stopped_in;
    };
    const Case cases[] = {
        {"Z2,20000100,4", "T05watch:20000100;thread:1;", "after_write"},
        {"Z3,20000100,4", "T05rwatch:20000100;thread:1;", "after_read"},
        {"Z4,20000102,2", "T05awatch:20000102;thread:1;", "after_read"},
    };
    for (const Case& c : cases) {
        Fixture f(a);
        EXPECT_EQ(f.session.send(c.z), "OK");
        EXPECT_EQ(f.session.cont(f.board()), c.reply) << c.z;
        EXPECT_EQ(reg_of(f.session.send("pf")), a.addr(c.stopped_in)) << c.z;
    }
    Fixture f(a);
    EXPECT_EQ(f.session.send("Z2,8000000,4"), "E01");  // flash: not watchable
}

// While a range is watched its RAM stays the same bytes: what the core stores there the
// core and the debugger read back, during the watch and after it is removed, and a
// removed watchpoint stops nothing.
TEST(GdbStub, WatchedRamKeepsItsBytesDuringAndAfterTheWatch) {
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(1, 0x20000100);
    a.ldr_const(0, 0x11223344);
    a.str(0, 1);  // watched
    a.label("after_first");
    a.b("two");
    a.label("two");
    a.ldr(2, 1);
    a.ldr_const(0, 0x55667788);
    a.str(0, 1);  // the watch removed by now
    a.ldr(3, 1);
    a.label("done");
    a.b("done");
    a.pool();
    default_handler(a);
    Fixture f(a);
    EXPECT_EQ(f.session.send("M20000100,4:aabbccdd"), "OK");  // the debugger's, before
    EXPECT_EQ(f.session.send("Z2,20000100,4"), "OK");
    EXPECT_EQ(f.session.send("m20000100,4"), "aabbccdd");
    EXPECT_EQ(f.session.cont(f.board()), "T05watch:20000100;thread:1;");
    EXPECT_EQ(reg_of(f.session.send("pf")), a.addr("after_first"));
    EXPECT_EQ(f.session.send("m20000100,4"), "44332211");
    EXPECT_EQ(f.session.send("z2,20000100,4"), "OK");
    EXPECT_EQ(f.session.cont(f.board(), 1 * ms), "");  // runs on: nothing watched
    EXPECT_EQ(Session::payload_of(f.session.raw("\x03")), "T02thread:1;");
    EXPECT_EQ(reg_of(f.session.send("pf")), a.addr("done"));
    EXPECT_EQ(reg_of(f.session.send("p2")), 0x11223344u);
    EXPECT_EQ(reg_of(f.session.send("p3")), 0x55667788u);
    EXPECT_EQ(f.session.send("m20000100,4"), "88776655");
}

TEST(GdbStub, RegistersReadAndWriteAsTheDebuggerNumbersThem) {
    Asm a = counting_loop();
    Fixture f(a);
    f.session.send("?");
    const std::string g = f.session.send("g");
    ASSERT_EQ(g.size(), (17u * 4 + 16 * 8 + 7 * 4) * 2);
    EXPECT_EQ(reg_of(g.substr(13 * 8, 8)), kTop);                    // sp
    EXPECT_EQ(reg_of(g.substr(16 * 8, 8)) & 0x010001FFu, 1u << 24);  // xpsr: T, thread mode
    EXPECT_EQ(f.session.send("G" + g), "OK");  // the same values back: no change
    EXPECT_EQ(f.session.send("g"), g);
    // Flags through xpsr; a double through d3; control and primask.
    EXPECT_EQ(f.session.send("P10=00000060"), "OK");  // Z and C, T forced
    EXPECT_EQ(reg_of(f.session.send("p10")), 0x61000000u);
    EXPECT_EQ(f.session.send("P14=efcdab8967452301"), "OK");
    EXPECT_EQ(f.session.send("p14"), "efcdab8967452301");
    EXPECT_EQ(f.session.send("P24=01000000"), "OK");
    EXPECT_EQ(reg_of(f.session.send("p24")), 1u);
    EXPECT_EQ(f.session.send("p99"), "E01");
    EXPECT_EQ(f.session.send("P0=1234"), "E01");  // too short
}

// Memory: RAM and flash directly, peripheral registers through the board's models, which
// see the debugger's accesses as the chip's would.
TEST(GdbStub, MemoryReachesRamFlashAndTheModels) {
    Asm a = counting_loop();
    Fixture f(a);
    f.session.send("?");
    EXPECT_EQ(f.session.send("M20000010,3:a1b2c3"), "OK");
    EXPECT_EQ(f.session.send("m2000000f,5"), "00a1b2c300");
    EXPECT_EQ(f.session.send("X20000020,2:#}"), "OK");  // binary, escaped on the way
    EXPECT_EQ(f.session.send("m20000020,2"), "237d");
    char m[32];
    std::snprintf(m, sizeof m, "m%x,2", a.addr("reset"));
    EXPECT_EQ(f.session.send(m), "0020");  // movs r0, #0
    // RCC's CR as the model holds it; AHB1ENR written through the debugger opens GPIOA.
    const std::uint32_t cr = f.board().bus.read(0x40023800);
    EXPECT_EQ(reg_of(f.session.send("m40023800,4")), cr);
    EXPECT_FALSE(f.board().rcc.gpio_clock(0));
    EXPECT_EQ(f.session.send("M40023830,4:01000000"), "OK");
    EXPECT_TRUE(f.board().rcc.gpio_clock(0));
    EXPECT_EQ(f.session.send("M40023830,2:0100"), "E01");  // peripherals take whole words
    EXPECT_EQ(f.session.send("m60000000,4"), "E01");       // nothing there
    EXPECT_TRUE(f.board().warnings().empty()) << f.board().warnings_text();
}

// 0x03 halts the core only for a debugger that has attached; noise from anyone else does
// not, and a debugger that goes away without a word leaves the core running.
TEST(GdbStub, InterruptIsTheAttachedDebuggersOnly) {
    Asm a = counting_loop();
    Fixture f(a, false);
    EXPECT_EQ(f.session.raw("\x03"), "");
    EXPECT_TRUE(f.session.stub.core_runs());
    EXPECT_EQ(f.session.send("qC"), "QC1");
    EXPECT_TRUE(f.session.stub.core_runs());
    EXPECT_EQ(f.session.send("?"), "T05thread:1;");
    EXPECT_FALSE(f.session.stub.core_runs());
    EXPECT_EQ(f.session.send("c"), "");
    f.cpu().run_for(1 * ms);
    EXPECT_EQ(Session::payload_of(f.session.raw("\x03")), "T02thread:1;");
    const Time stopped = f.board().now();
    f.cpu().run_for(1 * ms);
    EXPECT_EQ(f.board().now(), stopped);  // halted: board time stands still
    f.session.send("Z0,8000204,2");
    f.session.stub.disconnect();
    EXPECT_TRUE(f.session.stub.core_runs());
    f.cpu().run_for(1 * ms);
    EXPECT_GT(f.board().now(), stopped);
}

TEST(GdbStub, NoAckModeDropsTheAcks) {
    Asm a = counting_loop();
    Fixture f(a);
    EXPECT_EQ(f.session.send("QStartNoAckMode"), "OK");
    const std::string out = f.session.raw(gdb::encode_packet("qAttached"));
    EXPECT_EQ(out, gdb::encode_packet("1"));
    EXPECT_EQ(f.session.raw("$qAttached#00"), "");  // a bad checksum: no '-' either
}

TEST(GdbStub, MonitorResetGivesAFreshCoreHeldAtResetWithTheBreakpointsKept) {
    Asm a = counting_loop();
    Fixture f(a);
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", a.addr("third"));
    f.session.send(z);
    f.session.cont(f.board());
    f.session.send("M20000000,4:55555555");
    const std::string r = f.session.send("qRcmd," + gdb::to_hex(std::string_view("reset")));
    std::vector<std::uint8_t> text;
    ASSERT_TRUE(gdb::from_hex(r, text));
    const std::string said(text.begin(), text.end());
    EXPECT_EQ(said.substr(0, 6), "reset\n");  // the target's own account first
    // then how to see the new registers: gdb keeps the ones it read before
    EXPECT_NE(said.find("maintenance flush register-cache"), std::string::npos) << said;
    EXPECT_EQ(f.target.resets, 1);
    EXPECT_FALSE(f.session.stub.core_runs());
    EXPECT_EQ(reg_of(f.session.send("pf")), a.addr("reset"));
    EXPECT_EQ(f.session.send("m20000000,4"), "00000000");
    EXPECT_EQ(f.session.cont(f.board()), "T05swbreak:;thread:1;");
    EXPECT_EQ(f.cpu().instructions(), 3u);
}

// A BKPT in the image: the attached debugger gets a breakpoint stop at it, with the BKPT
// not run and board time at the instructions before it; continuing meets it again. With
// no debugger in charge (before one attaches, after it detaches) it is a fault, as on the
// chip without halting debug: HardFault, here its trap loop.
Asm bkpt_program() {
    Asm a(kCode);
    a.label("reset");
    a.movs(0, 1);
    a.label("bkpt");
    a.raw(0xBE42);
    a.movs(0, 2);
    a.spin();
    default_handler(a);
    return a;
}

TEST(GdbStub, BkptStopsForTheAttachedDebuggerAndFaultsWithoutOne) {
    Asm a = bkpt_program();
    Fixture f(a);
    EXPECT_EQ(f.session.send("?"), "T05thread:1;");
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(f.session.cont(f.board()), "T05thread:1;") << pass;
        EXPECT_EQ(reg_of(f.session.send("pf")), a.addr("bkpt"));
        EXPECT_EQ(f.cpu().instructions(), 1u);
        EXPECT_EQ(f.board().now(), cycles_to_time(1, kResetHclk));
    }
    EXPECT_FALSE(f.cpu().halted());
    EXPECT_EQ(f.board().nvic.taken(3), 0u);

    f.session.send("D");
    f.cpu().run_for(1 * ms);
    ASSERT_TRUE(f.cpu().halted());
    EXPECT_EQ(f.cpu().trap()->handler, "Default_Handler");
    EXPECT_EQ(f.board().nvic.taken(3), 1u);
}

TEST(GdbStub, BkptBeforeADebuggerAttachesIsAFault) {
    Asm a = bkpt_program();
    Fixture f(a, false);
    f.cpu().run_for(1 * ms);
    ASSERT_TRUE(f.cpu().halted());
    EXPECT_EQ(f.cpu().trap()->handler, "Default_Handler");
    EXPECT_EQ(f.board().nvic.taken(3), 1u);
    EXPECT_FALSE(f.cpu().debug_stopped());
}

TEST(GdbStub, TargetDescriptionComesInPieces) {
    Asm a = counting_loop();
    Fixture f(a);
    std::string xml;
    for (;;) {
        char q[64];
        std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%zx,100", xml.size());
        const std::string part = f.session.send(q);
        ASSERT_FALSE(part.empty());
        xml += part.substr(1);
        if (part[0] == 'l') break;
        ASSERT_EQ(part[0], 'm');
    }
    EXPECT_EQ(xml, gdb::Stub::target_xml());
    EXPECT_EQ(f.session.send("qXfer:features:read:other.xml:0,100"), "E00");
    // A read of nothing: no data would say "end of the object", and 'm' needs a byte.
    EXPECT_EQ(f.session.send("qXfer:features:read:target.xml:0,0"), "E00");
    char end[64];
    std::snprintf(end, sizeof end, "qXfer:features:read:target.xml:%zx,0", xml.size());
    EXPECT_EQ(f.session.send(end), "l");
}

// gdb's load on a target whose memory map has flash: whole sectors erased to 0xFF, then
// written; ranges that are not whole sectors of flash refused, and nothing changed by them.
TEST(GdbStub, FlashIsErasedBySectorsAndWrittenByLoadsPackets) {
    Asm a = counting_loop();
    Fixture f(a);
    f.session.send("?");
    const std::string map = f.session.send("qXfer:memory-map:read::0,3fff");
    ASSERT_EQ(map.substr(0, 1), "l");
    EXPECT_EQ(map.substr(1), gdb::memory_map_xml());
    for (const char* region :
         {"type=\"flash\" start=\"0x08000000\" length=\"0x10000\">\n<property "
          "name=\"blocksize\">0x4000<",
          "type=\"flash\" start=\"0x08020000\" length=\"0x60000\">\n<property "
          "name=\"blocksize\">0x20000<",
          "type=\"rom\" start=\"0x00000000\"", "type=\"ram\" start=\"0x20000000\""}) {
        EXPECT_NE(map.find(region), std::string::npos) << region;
    }
    const std::string before = f.session.send("m8004000,8");
    for (const char* bad : {"vFlashErase:08000000,2000",     // half a sector
                            "vFlashErase:08002000,2000",     // not at a sector's start
                            "vFlashErase:0807c000,8000",     // past the end of flash
                            "vFlashErase:20000000,4000",     // RAM
                            "vFlashWrite:0807fffe:abcd"}) {  // past the end
        EXPECT_EQ(f.session.send(bad), "E01") << bad;
    }
    EXPECT_EQ(f.session.send("m8004000,8"), before);
    // An earlier load left bytes at both ends of sectors 1 to 3 and in sector 4: erasing
    // sectors 1 to 3 blanks them to their last byte and leaves sector 4 alone.
    EXPECT_EQ(f.session.send("vFlashErase:08004000,1c000"), "OK");  // sectors 1 to 4
    for (const char* load :
         {"vFlashWrite:08004000:abcd", "vFlashWrite:0800fffc:abcd", "vFlashWrite:08010000:ab"}) {
        EXPECT_EQ(f.session.send(load), "OK") << load;
    }
    EXPECT_EQ(f.session.send("vFlashDone"), "OK");
    EXPECT_EQ(f.session.send("m800fffc,4"), "61626364");
    EXPECT_EQ(f.session.send("vFlashErase:08004000,c000"), "OK");  // sectors 1 to 3
    EXPECT_EQ(f.session.send("m8004000,4"), "ffffffff");
    EXPECT_EQ(f.session.send("m800fffc,4"), "ffffffff");
    EXPECT_EQ(f.session.send("m8010000,2"), "6162");
    // Only what this load erased takes writes: not sector 4, not across its start.
    for (const char* bad :
         {"vFlashWrite:08010002:cd", "vFlashWrite:0800fffe:abcd", "vFlashWrite:08000000:ab"}) {
        EXPECT_EQ(f.session.send(bad), "E01") << bad;
    }
    EXPECT_EQ(f.session.send("m8010000,4"), "6162ffff");
    EXPECT_EQ(f.session.send("vFlashWrite:08004000:#}\x01"), "OK");  // binary, escaped
    EXPECT_EQ(f.session.send("vFlashDone"), "OK");
    EXPECT_EQ(f.session.send("m8004000,4"), "237d01ff");
    // The load has ended: the next one erases first, on this connection or another.
    EXPECT_EQ(f.session.send("vFlashWrite:08004004:ab"), "E01");
    EXPECT_EQ(f.session.send("vFlashErase:08004000,4000"), "OK");
    f.session.stub.disconnect();
    f.session.stub.connect();
    EXPECT_EQ(f.session.send("vFlashWrite:08004004:ab"), "E01");
    // The program at the start of flash is untouched and still runs.
    char m[32];
    std::snprintf(m, sizeof m, "m%x,2", a.addr("reset"));
    EXPECT_EQ(f.session.send(m), "0020");
}

// Whatever a connection set is undone when it goes, attached or not: its breakpoints and
// watchpoints go and a core it halted or held runs again. One that set nothing leaves a
// core held from the start held.
struct GoneCase {
    const char* name;
    bool hold;  // the core held from the start
    std::vector<std::string> packets;
    bool run_first;  // let the core run into what was set before the connection goes
    bool runs_after;
};

class ConnectionGoes : public ::testing::TestWithParam<GoneCase> {};

TEST_P(ConnectionGoes, UndoesWhatItSet) {
    const GoneCase& c = GetParam();
    Asm a = counting_loop();
    Fixture f(a, c.hold);
    for (std::string p : c.packets) {
        char buf[64];
        std::snprintf(buf, sizeof buf, p.c_str(), a.addr("third"));
        f.session.send(buf);
    }
    if (c.run_first) f.cpu().run_for(1 * ms);
    f.session.stub.disconnect();
    EXPECT_EQ(f.session.stub.core_runs(), c.runs_after);
    const Time before = f.board().now();
    f.cpu().run_for(1 * ms);
    if (!c.runs_after) {
        EXPECT_EQ(f.board().now(), before);
        return;
    }
    EXPECT_GE(f.board().now(), before + 1 * ms);
    // Nothing it set stops the core any more: the loop ran on past the breakpoint.
    EXPECT_GT(f.cpu().instructions(), 1000u);
    EXPECT_FALSE(f.cpu().debug_stopped());
}

const GoneCase kGone[] = {
    {"monitor_reset_without_attaching", false, {"qRcmd,7265736574"}, false, true},
    {"breakpoint_hit_without_attaching", false, {"Z0,%x,2"}, true, true},
    {"hardware_breakpoint_on_a_held_core", true, {"Z1,%x,2"}, false, true},
    {"watchpoint_hit_without_attaching", false, {"Z2,20000000,4", "Z0,%x,2"}, true, true},
    {"attached_and_halted", false, {"?"}, false, true},
    {"reads_only_on_a_held_core", true, {"g", "m20000000,4", "qSupported"}, false, false},
    {"memory_and_register_writes_on_a_held_core",
     true,
     {"M20000000,4:01020304", "P0=01000000"},
     false,
     false},
};
void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.name;
}
INSTANTIATE_TEST_SUITE_P(GdbStub, ConnectionGoes, ::testing::ValuesIn(kGone),
                         [](const auto& info) { return std::string(info.param.name); });

// A fault under an attached debugger stops the core at the HardFault handler's first
// instruction with SIGSEGV, as the chip's vector catch on HardFault does; a fault inside
// the handler locks the core up, and stops it there. The debugger reads the fault status,
// resets, and the image runs into the same fault again.
TEST(GdbStub, FaultsStopTheCoreWithSigsegvAndTheDebuggerCanReset) {
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(0, 0x60000000);  // nothing answers there
    a.b("bad");
    a.pool();
    a.label("bad");
    a.ldr(1, 0);
    a.spin();
    a.label("HardFault_Handler");
    a.ldr(1, 0);  // faults again, inside HardFault
    a.spin();
    default_handler(a);
    Fixture f(a, true, {{3, "HardFault_Handler"}});
    EXPECT_EQ(f.session.send("?"), "T05thread:1;");
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(f.session.cont(f.board()), "T0bthread:1;") << pass;
        EXPECT_EQ(reg_of(f.session.send("pf")), a.addr("HardFault_Handler"));
        EXPECT_EQ(reg_of(f.session.send("me000ed28,4")), 0x8200u);  // PRECISERR, BFARVALID
        EXPECT_EQ(reg_of(f.session.send("me000ed38,4")), 0x60000000u);
        EXPECT_EQ(f.session.cont(f.board()), "T0bthread:1;");  // the lockup
        EXPECT_TRUE(f.cpu().halted());
        EXPECT_EQ(f.cpu().trap()->handler.substr(0, 12), "a lockup at ");
        EXPECT_EQ(reg_of(f.session.send("pf")), a.addr("HardFault_Handler"));
        f.session.send("qRcmd," + gdb::to_hex(std::string_view("reset")));
        EXPECT_FALSE(f.cpu().halted());
        EXPECT_EQ(reg_of(f.session.send("pf")), a.addr("reset"));
    }
}

}  // namespace
