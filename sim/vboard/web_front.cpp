/*
 * Turns JSON messages from web clients into actions on the board, and board activity into JSON for
 * those clients. serve() is the entry point for each slice: it empties the server's inbox, passes
 * each message through handle() to command(), and ends with flush(). Board callbacks collect into
 * events_ and trace_ in the meantime, and flush() sends what they gathered, followed by a status
 * when one is due. The watchers_ map holds the connected clients; it decides whether collected
 * activity is sent or thrown away, and whether register accesses are listened to.
 */
#include "web_front.hpp"

#include <cmath>

#include "injector.hpp"
#include "options.hpp"

namespace vboard {

namespace {

using json = nlohmann::json;

constexpr std::uint32_t kRtcBase = 0x40002800;
constexpr std::size_t kMaxSend = 4096;
constexpr double kMaxAdvance = 3600;
// Line time a client may queue ahead, as the pty may: about 4 KB at 115200.
constexpr sim::Time kMaxLineBacklog = 360 * sim::ms;

std::uint64_t ns(sim::Time t) {
    return t / sim::ns;
}

// Reads two decimal digits packed four bits each: 0x59 gives 5 * 10 + 9 = 59. The upper digit is
// not limited here, so callers mask off neighbouring bits first.
int bcd(std::uint32_t v) {
    return static_cast<int>((v >> 4) * 10 + (v & 0xF));
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// What the RTC's registers hold, as a date and a time.
json rtc_text(std::uint32_t tr, std::uint32_t dr) {
    // Each field is shifted down and masked to its own width before bcd(), so a tr of 0x123456
    // reads as 12:34:56. The month mask is 0x1F because the three bits above it hold the weekday.
    char date[16], time[16];
    std::snprintf(date, sizeof date, "20%02d/%02d/%02d", bcd((dr >> 16) & 0xFF),
                  bcd((dr >> 8) & 0x1F), bcd(dr & 0x3F));
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", bcd((tr >> 16) & 0x3F),
                  bcd((tr >> 8) & 0x7F), bcd(tr & 0x7F));
    return {{"tr", tr}, {"dr", dr}, {"date", date}, {"time", time}, {"weekday", (dr >> 13) & 7}};
}

// Thrown anywhere below command() to refuse a request. handle() catches it and sends the text to
// the client as it stands, so the text should make sense to the person who sent the message.
struct Failure {
    std::string text;
};

// The result refers into `m`, so it must not outlive the message. handle() makes sure the message
// is an object before any lookup gets here.
const json& need(const json& m, const char* key) {
    const auto it = m.find(key);
    if (it == m.end()) throw Failure{std::string("\"") + key + "\" is missing"};
    return *it;
}

double number(const json& m, const char* key) {
    const json& v = need(m, key);
    if (!v.is_number()) throw Failure{std::string("\"") + key + "\" must be a number"};
    return v.get<double>();
}

// Shown to a client that sends an unknown op. The list is kept by hand, so a new branch in
// command() needs its name added here too.
constexpr const char* kOps =
    "hello, status, registers, peek, pins, send, pause, resume, advance, speed, reset, inject, "
    "trace, clients";

}  // namespace

WebFront::WebFront(sim::Board& board, BoardCpu& cpu, PtyBridge& pty, web::Server& server, Say say)
    : board_(board),
      cpu_(cpu),
      pty_(pty),
      server_(server),
      say_(std::move(say)),
      index_(board.peripherals()),
      events_(std::make_shared<Events>()) {
    // declarations() reads index_, so this can run only once the members above are initialised.
    // addresses_ also fixes the order in which status() walks the registers: last_values_ is
    // matched to it by position.
    declarations_text_ = declarations().dump();
    for (const sim::PeripheralView& p : index_.peripherals()) {
        for (const sim::RegisterDecl& r : p.registers) addresses_.push_back(p.base + r.offset);
    }
    // The board keeps its sinks for its whole life; they hold the buffer, not this front.
    auto events = events_;
    // Keeps the same three pins that the pins op reports, so other signals never fill the buffer.
    // Each entry is an array of the time in ns, the name, and 0 or 1.
    board_.on_signal([events](const sim::SignalChange& c) {
        if (c.name != "PA5" && c.name != "PA2" && c.name != "PA3") return;
        events->signals.push_back(json::array({ns(c.time), c.name, c.level ? 1 : 0}));
    });
    board_.on_notice([events](sim::Time t, const std::string& text) {
        events->notices.push_back(json{{"t", ns(t)}, {"text", text}});
    });
    // The receivers decode at a fixed 115200 8N1, whatever format the program on the board has set
    // up for its own USART.
    const auto line = [] { return std::optional<sim::LineFormat>(sim::format_8n1(115200)); };
    // Makes the handler for one direction. `dir` is captured as a bare pointer, which holds
    // because both calls pass string literals. The framing and noise keys are added only when set,
    // so an ordinary byte carries just d, t, end and b.
    const auto byte = [events](const char* dir) {
        return [events, dir](const sim::LineByte& b) {
            json e = {{"d", dir}, {"t", ns(b.start)}, {"end", ns(b.time)}, {"b", b.data & 0xFF}};
            if (b.framing) e["framing"] = true;
            if (b.noise) e["noise"] = true;
            events->bytes.push_back(std::move(e));
        };
    };
    to_board_ =
        std::make_unique<sim::LineReceiver>(board_, board_.usart2.rx_wire(), line, byte("in"));
    to_host_ =
        std::make_unique<sim::LineReceiver>(board_, board_.usart2.tx_wire(), line, byte("out"));
    to_board_->restart();
    to_host_->restart();
}

WebFront::~WebFront() {
    // The listener captures `this`, so it must be gone before the front is. A token of 0 means
    // none is registered.
    if (trace_token_ != 0) board_.remove_register_listener(trace_token_);
}

void WebFront::attach(Session& session) {
    session.add_slice_hook([this](Session& s) { serve(s); });
}

// A new client gets the hello first, then a status with every register, which gives it a full base
// for the later statuses that list only changes. When a client leaves, its Watcher goes before the
// listener is reconsidered, so the departure of the last tracing client ends the register
// listening.
void WebFront::serve(Session& s) {
    for (web::Inbound& in : server_.take()) {
        if (in.opened) {
            watchers_[in.client] = Watcher{};
            server_.send(in.client, hello_text(s));
            server_.send(in.client, status(s, true).dump());
        } else if (in.closed) {
            watchers_.erase(in.client);
            update_trace_listener();
        } else {
            handle(s, in.client, in.text);
        }
    }
    flush(s, false);
}

// Parsing is done without exceptions: bad text gives a discarded value, answered with an error
// that quotes at most 80 characters of it. Later refusals, whether a Failure or a JSON type error,
// become error messages here too and carry the id, so one bad request does not end the slice hook.
void WebFront::handle(Session& s, std::uint64_t client, const std::string& text) {
    const json m = json::parse(text, nullptr, false);
    if (m.is_discarded()) {
        server_.send(client, web::error_message("not JSON: " + text.substr(0, 80)));
        return;
    }
    // The id can be any JSON value and is echoed unchanged. The contains() test matters because []
    // on a const object requires the key to exist.
    const std::string id = m.is_object() && m.contains("id") ? m["id"].dump() : "null";
    try {
        if (!m.is_object()) throw Failure{"a message is a JSON object with an \"op\""};
        const json& op = need(m, "op");
        if (!op.is_string()) throw Failure{"\"op\" must be a string"};
        json reply = command(s, client, m);
        // The replies to hello and status already have a type of their own; it is replaced here,
        // so a client can tell an answer from the same content sent unasked.
        reply["type"] = "reply";
        reply["op"] = op;
        reply["id"] = m.contains("id") ? m["id"] : json(nullptr);
        if (!reply.contains("ok")) reply["ok"] = true;
        // Whatever the command did shows in the next events and status before the reply.
        flush(s, true);
        server_.send(client, reply.dump());
    } catch (const Failure& f) {
        server_.send(client, web::error_message(f.text, id));
    } catch (const json::exception& e) {
        server_.send(client, web::error_message(std::string("bad message: ") + e.what(), id));
    }
}

// Returns the fields of the reply, or throws Failure to refuse. handle() has already checked that
// op is a string and adds type, op, id and ok afterwards.
json WebFront::command(Session& s, std::uint64_t client, const json& m) {
    const std::string op = m["op"];
    if (op == "hello") {
        json h = hello(s);
        h["peripherals"] = declarations();
        return h;
    }
    if (op == "status") return status(s, false);
    if (op == "registers") return status(s, true);
    if (op == "peek") {
        // The address is taken as a double so that negative, fractional and too large values can
        // be refused before the cast. 16.5, for example, differs from its floor of 16 and is
        // turned down.
        const double a = number(m, "address");
        if (a < 0 || a > 0xFFFFFFFF || a != std::floor(a)) throw Failure{"no such address"};
        const auto addr = static_cast<std::uint32_t>(a);
        const auto v = board_.peek(addr);
        if (!v) throw Failure{"no register is declared at " + hex(addr)};
        json r = {{"address", addr}, {"value", *v}};
        if (const auto e = index_.find(addr)) {
            r["peripheral"] = std::string(e->peripheral->name);
            r["register"] = std::string(e->reg->name);
        }
        return r;
    }
    if (op == "clients") {
        json list = json::array();
        for (const auto& c : server_.client_states()) {
            list.push_back({{"id", c.id},
                            {"queued", c.queued},
                            {"dropped", c.dropped},
                            {"you", c.id == client}});
        }
        return {{"clients", list}};
    }
    if (op == "pins") {
        return {{"time", ns(board_.now())},
                {"pins",
                 {{"PA5", board_.gpio[0]->level(5) ? 1 : 0},
                  {"PA2", board_.usart2.tx_wire().level(board_.now()) ? 1 : 0},
                  {"PA3", board_.usart2.rx_wire().level(board_.now()) ? 1 : 0}}}};
    }
    if (op == "send") {
        // Text and bytes may be given together; the text goes first. "A" with [13] sends 65, 13.
        // Everything is checked before pty_.send(), so a refused request puts nothing on the line.
        std::vector<std::uint8_t> bytes;
        if (m.contains("text")) {
            if (!m["text"].is_string()) throw Failure{"\"text\" must be a string"};
            const std::string t = m["text"];
            bytes.assign(t.begin(), t.end());
        }
        if (m.contains("bytes")) {
            if (!m["bytes"].is_array()) throw Failure{"\"bytes\" must be an array of 0..255"};
            for (const json& b : m["bytes"]) {
                if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255) {
                    throw Failure{"\"bytes\" must be an array of 0..255"};
                }
                bytes.push_back(static_cast<std::uint8_t>(b.get<int>()));
            }
        }
        if (bytes.empty()) throw Failure{"nothing to send: give \"text\" or \"bytes\""};
        if (bytes.size() > kMaxSend) {
            throw Failure{"at most " + std::to_string(kMaxSend) + " bytes at a time"};
        }
        // The limit applies to when these bytes would start, not when they would end. At ten bits
        // a byte, 4096 bytes take about 356 ms, so after one full send on an idle line a second
        // still starts within the 360 ms, and a third right behind it is refused.
        const sim::Time start = pty_.line_free_at();
        if (start > board_.now() + kMaxLineBacklog) {
            throw Failure{"the line is busy with what was sent before; send again later"};
        }
        pty_.send(std::span<const std::uint8_t>(bytes));
        return {{"bytes", bytes.size()}, {"starts", ns(start)}};
    }
    if (op == "pause" || op == "resume") {
        s.pause(op == "pause");
        changed_ = true;
        return {{"time", ns(board_.now())}, {"paused", s.paused()}};
    }
    if (op == "advance") {
        if (!s.paused()) throw Failure{"advance moves a paused board: pause first"};
        const double secs = number(m, "seconds");
        if (!(secs > 0) || secs > kMaxAdvance) {
            throw Failure{"\"seconds\" must be above 0 and at most 3600"};
        }
        // Board time counts 1e12 to the second, so 0.5 s adds 500,000,000,000. Even the 3600 s
        // limit gives 3.6e15, which fits easily in 64 bits. The run happens here and now, so the
        // reply already carries the time reached.
        const sim::Time target = board_.now() + static_cast<sim::Time>(std::llround(secs * 1e12));
        cpu_.run_until(target);
        changed_ = true;
        return {{"time", ns(board_.now())}};
    }
    if (op == "speed") {
        const json& v = need(m, "value");
        std::string text;
        if (v.is_string()) {
            text = v.get<std::string>();
        } else if (v.is_number()) {
            // A number is turned into text so that both forms go through the one parser: 0.5
            // becomes "0.5" and 10 becomes "10", without trailing zeros.
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.6g", v.get<double>());
            text = buf;
        } else {
            throw Failure{std::string("\"value\" is one of ") + kSpeedForms};
        }
        std::string error;
        const auto speed = parse_speed(text, error);
        if (!speed) throw Failure{"speed " + text + ": the accepted forms are " + kSpeedForms};
        s.set_speed(*speed);
        changed_ = true;
        return {{"speed", *speed}};
    }
    if (op == "reset") {
        // An empty string means that a reset is possible; otherwise the string is the reason and
        // goes back to the client.
        if (const std::string why = cpu_.reset_refused(); !why.empty()) throw Failure{why};
        const std::string what = cpu_.system_reset();
        say_(board_.now(), "system reset from the page: " + what);
        changed_ = true;
        return {{"time", ns(board_.now())}, {"text", what}};
    }
    if (op == "inject") {
        const json& k = need(m, "kind");
        std::string error;
        // "@0" completes the form that parse_injection() reads. Only the kind is used from the
        // result; the time is replaced by the board's present time below.
        const auto inj =
            k.is_string() ? parse_injection(k.get<std::string>() + "@0", error) : std::nullopt;
        if (!inj) throw Failure{"\"kind\" is framing, noise or overrun"};
        const sim::Time start = pty_.line_free_at();
        auto events = events_;
        schedule_injections(board_, pty_, {Injection{inj->kind, board_.now()}},
                            [this, events](sim::Time t, const std::string& text) {
                                say_(t, text);
                                events->notices.push_back(json{{"t", ns(t)}, {"text", text}});
                            });
        return {{"kind", fault_name(inj->kind)}, {"starts", ns(start)}};
    }
    if (op == "trace") {
        Watcher& w = watchers_[client];
        // A missing "on" counts as true, and so does one that is not a boolean. The peripheral
        // list is rebuilt with every trace request, so a new request replaces the old choice and
        // does not add to it.
        w.trace = !m.contains("on") || m["on"].is_boolean() ? m.value("on", true) : true;
        w.trace_bases.clear();
        if (m.contains("peripherals")) {
            if (!m["peripherals"].is_array())
                throw Failure{"\"peripherals\" must be a list of names"};
            for (const json& n : m["peripherals"]) {
                const sim::PeripheralView* p =
                    n.is_string() ? index_.peripheral(n.get<std::string>()) : nullptr;
                if (p == nullptr) {
                    std::string names;
                    for (const auto& q : index_.peripherals()) names += " " + std::string(q.name);
                    // Tracing is switched off before the refusal. Otherwise a bad first name would
                    // leave the set empty, which stands for every peripheral.
                    w.trace = false;
                    update_trace_listener();
                    throw Failure{"no such peripheral " + n.dump() + "; the board has" + names};
                }
                w.trace_bases.insert(p->base);
            }
        }
        update_trace_listener();
        return {{"on", w.trace}};
    }
    throw Failure{"unknown op \"" + op + "\"; the ops are " + kOps};
}

json WebFront::declarations() const {
    json periphs = json::array();
    for (const sim::PeripheralView& p : index_.peripherals()) {
        json regs = json::array();
        for (const sim::RegisterDecl& r : p.registers) {
            json fields = json::array();
            for (const sim::FieldDecl& f : r.fields) {
                fields.push_back(json::array({std::string(f.name), f.lsb, f.width}));
            }
            regs.push_back(
                {{"name", std::string(r.name)}, {"offset", r.offset}, {"fields", fields}});
        }
        periphs.push_back({{"name", std::string(p.name)}, {"base", p.base}, {"registers", regs}});
    }
    return periphs;
}

json WebFront::hello(Session& s) const {
    return {{"type", "hello"},          {"protocol", 1},
            {"cpu", cpu_.kind()},       {"description", cpu_.description()},
            {"time", ns(board_.now())}, {"speed", s.pacer().factor()},
            {"paused", s.paused()},     {"reset_refused", cpu_.reset_refused()}};
}

// Drops the closing brace of the hello and splices the ready-made list in: {"a":1} becomes
// {"a":1,"peripherals":[...]}. This relies on the hello having at least one field, since the added
// text starts with a comma.
std::string WebFront::hello_text(Session& s) const {
    // The declarations never change: serialised once, they go in after the fields that do.
    std::string text = hello(s).dump();
    text.pop_back();
    return text + ",\"peripherals\":" + declarations_text_ + "}";
}

json WebFront::status(Session& s, bool all_registers) {
    json regs = json::array();
    // This must be decided before the resize, because an empty last_values_ is what marks the
    // first status. After the resize the zeros would pass for known values, and registers that
    // read 0 would be left out.
    const bool all = all_registers || last_values_.empty();
    last_values_.resize(addresses_.size());
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
        const std::uint32_t v = board_.peek(addresses_[i]).value_or(0);
        if (all || last_values_[i] != v) regs.push_back(json::array({addresses_[i], v}));
        last_values_[i] = v;
    }
    // How far the board trails its pace, in wall seconds. One board second behind at factor 2 is
    // 1e12 / 1e12 / 2 = 0.5. It stays 0 when the board is ahead, unpaced, paused or held, where
    // there is no pace to fall behind.
    double lag = 0;
    if (s.pacer().paced() && !s.paused() && !s.held()) {
        const sim::Time wall = s.pacer().board_at(WallClock::now());
        if (wall > board_.now()) {
            lag = static_cast<double>(wall - board_.now()) / 1e12 / s.pacer().factor();
        }
    }
    json clocked = json::array();
    for (const sim::PeripheralView& p : index_.peripherals()) {
        if (board_.bus.clocked(p.base)) clocked.push_back(std::string(p.name));
    }
    const auto counter = cpu_.second_counter();
    json j = {
        {"type", "status"},
        {"time", ns(board_.now())},
        {"speed", s.pacer().factor()},
        {"paused", s.paused()},
        {"held", s.held()},
        {"lag", lag},
        {"led", board_.gpio[0]->level(5) ? 1 : 0},
        {"rtc", rtc_text(board_.peek(kRtcBase).value_or(0), board_.peek(kRtcBase + 4).value_or(0))},
        {"counter", counter ? json(*counter) : json(nullptr)},
        {"warnings", board_.warnings().size()},
        {"resets", board_.system_resets()},
        {"halted", cpu_.halted() ? json(cpu_.trap()->handler) : json(nullptr)},
        {"clocked", clocked},
        {"events", events_sent_},
        {"registers", regs}};
    last_status_ = std::chrono::steady_clock::now();
    changed_ = false;
    return j;
}

// Sends gathered activity at most once per kFlushEvery, and a status once per kStatusEvery.
// `force` skips both waits and is used ahead of a command's reply.
void WebFront::flush(Session& s, bool force) {
    if (watchers_.empty()) {
        // Nobody to tell: what happened is not kept for later.
        events_->clear();
        trace_.clear();
        trace_missed_ = 0;
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    Events& e = *events_;
    const bool any =
        !e.signals.empty() || !e.bytes.empty() || !e.notices.empty() || !trace_.empty();
    if (any && (force || now - last_flush_ >= kFlushEvery)) {
        last_flush_ = now;
        if (!e.signals.empty() || !e.bytes.empty() || !e.notices.empty()) {
            events_sent_ += e.signals.size() + e.bytes.size() + e.notices.size();
            // Where the wall clock stands in board time as this goes out, so that a page can
            // tell how long after its board time each change reached it.
            const double wall_ms = std::chrono::duration<double, std::milli>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
            const bool paced = s.pacer().paced() && !s.paused() && !s.held();
            const json j = {
                {"type", "events"},
                {"time", ns(board_.now())},
                {"wall", wall_ms},
                {"due", paced ? json(ns(s.pacer().board_at(WallClock::now()))) : json(nullptr)},
                {"factor", s.pacer().factor()},
                {"signals", std::move(e.signals)},
                {"bytes", std::move(e.bytes)},
                {"notices", std::move(e.notices)}};
            server_.broadcast(j.dump());
            // The three lists were moved from above. clear() makes them empty arrays again, ready
            // for the callbacks to append to. changed_ then lets a status follow even on a paused
            // board.
            e.clear();
            changed_ = true;
        }
        if (!trace_.empty()) {
            for (const auto& [client, w] : watchers_) {
                if (!w.trace) continue;
                json lines = json::array();
                for (const auto& [base, line] : trace_) {
                    if (w.trace_bases.empty() || w.trace_bases.count(base) > 0)
                        lines.push_back(line);
                }
                // A client whose chosen peripherals have no lines here is still told when lines
                // were dropped, since some of those may have been its own.
                if (!lines.empty() || trace_missed_ > 0) {
                    // How many lines, of any peripheral, were dropped before these.
                    server_.send(
                        client,
                        json{{"type", "trace"}, {"lines", lines}, {"missed", trace_missed_}}.dump(),
                        false);
                }
            }
            events_sent_ += trace_.size();
            trace_.clear();
            trace_missed_ = 0;
        }
    }
    // A paused or held board does not move, so its status is repeated only after a change or when
    // forced.
    const bool moving = !s.paused() && !s.held();
    if (force || now - last_status_ >= kStatusEvery) {
        if (moving || changed_ || force) server_.broadcast(status(s, false).dump());
    }
}

// Call this after any change to watchers_ or a trace flag. It keeps one listener for all clients,
// and none when nobody traces, because each access to a declared register builds a JSON line.
// Calling it with nothing changed does nothing.
void WebFront::update_trace_listener() {
    bool wanted = false;
    for (const auto& [client, w] : watchers_) wanted = wanted || w.trace;
    if (wanted && trace_token_ == 0) {
        trace_token_ =
            board_.on_register_access([this](const sim::RegisterAccess& a) { on_access(a); });
    } else if (!wanted && trace_token_ != 0) {
        board_.remove_register_listener(trace_token_);
        trace_token_ = 0;
    }
}

void WebFront::on_access(const sim::RegisterAccess& a) {
    // Bounded: a board that runs far ahead between two flushes keeps the latest.
    constexpr std::size_t kMaxLines = 20000;
    const auto e = index_.find(a.address);
    if (!e) return;
    // Half the buffer is dropped in one go, so the costly shift of the remaining lines comes once
    // per 10000 new ones and not with each. The count goes into trace_missed_, which the next
    // flush reports.
    if (trace_.size() >= kMaxLines) {
        trace_.erase(trace_.begin(), trace_.begin() + kMaxLines / 2);
        trace_missed_ += kMaxLines / 2;
    }
    trace_.emplace_back(e->peripheral->base,
                        json{{"t", ns(a.time)},
                             {"pc", a.pc},
                             {"w", a.write},
                             {"p", std::string(e->peripheral->name)},
                             {"r", std::string(e->reg->name)},
                             {"a", a.address},
                             {"v", a.value},
                             {"c", sim::changed_fields(*e->reg, a.before, a.after)}});
}

}  // namespace vboard
