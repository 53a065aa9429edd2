#include "vcd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace sim {

struct VcdWriter::State {
    Board* board = nullptr;
    std::FILE* file = nullptr;
    std::string path;
    std::string error;  // the first failure; nothing is written after it
    Time unit = ns;
    std::map<std::string, std::string> ids;  // signal name -> VCD identifier
    std::map<std::string, char> value;       // last value written or pending, per signal
    std::vector<SignalChange> pending;
    Time written_up_to = 0;  // time of the last "#t" written
    bool any_time_written = false;

    // Records the first failure with the system's reason, and writes nothing more.
    void failed(int err) {
        if (error.empty()) error = "cannot write " + path + ": " + std::strerror(err);
    }

    [[gnu::format(printf, 2, 3)]] void put(const char* format, ...) {
        if (file == nullptr || !error.empty()) return;
        std::va_list args;
        va_start(args, format);
        const int n = std::vfprintf(file, format, args);
        va_end(args);
        if (n < 0) failed(errno);
    }

    void on_change(const SignalChange& c) {
        if (file == nullptr || ids.find(c.name) == ids.end()) return;
        pending.push_back(c);
        flush_before(board->now());
    }

    // Writes every held-back change that happened strictly before `t`: nothing reported
    // from now on can be older than the board's time.
    void flush_before(Time t) {
        std::stable_sort(
            pending.begin(), pending.end(),
            [](const SignalChange& a, const SignalChange& b) { return a.time < b.time; });
        std::size_t n = 0;
        while (n < pending.size() && pending[n].time < t) {
            write(pending[n]);
            ++n;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    }

    void write(const SignalChange& c) {
        const char v = c.level ? '1' : '0';
        if (value[c.name] == v) return;
        value[c.name] = v;
        const Time t = c.time / unit;
        if (!any_time_written || t != written_up_to) {
            put("#%llu\n", static_cast<unsigned long long>(t));
            written_up_to = t;
            any_time_written = true;
        }
        put("%c%s\n", v, ids[c.name].c_str());
    }

    void flush() {
        if (file == nullptr) return;
        flush_before(board->now());
        if (error.empty() && std::fflush(file) != 0) failed(errno);
    }

    void close() {
        if (file == nullptr) return;
        std::stable_sort(
            pending.begin(), pending.end(),
            [](const SignalChange& a, const SignalChange& b) { return a.time < b.time; });
        for (const SignalChange& c : pending) write(c);
        pending.clear();
        // A last time stamp, so viewers show the trace up to the end of the run.
        const Time end = board->now() / unit;
        if (!any_time_written || end > written_up_to) {
            put("#%llu\n", static_cast<unsigned long long>(end));
        }
        // Buffered bytes that cannot be written show up here at the latest.
        if (error.empty() && std::fflush(file) != 0) failed(errno);
        if (std::fclose(file) != 0) failed(errno);
        file = nullptr;
    }
};

namespace {

// Short identifiers from the printable range the format allows.
std::string vcd_id(std::size_t n) {
    std::string s;
    do {
        s += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n != 0);
    return s;
}

char pin_level(Board& board, const std::string& name) {
    if (name.size() < 3 || name[0] != 'P' || name[1] < 'A' || name[1] > 'H') return 'x';
    int pin = 0;
    for (std::size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 'x';
        pin = pin * 10 + (name[i] - '0');
    }
    if (pin >= Gpio::kPins) return 'x';
    return board.gpio[static_cast<std::size_t>(name[1] - 'A')]->level(pin) ? '1' : '0';
}

}  // namespace

std::string VcdWriter::timescale_text(Time timescale) {
    static const struct {
        Time unit;
        const char* name;
    } kUnits[] = {{ms, "ms"}, {us, "us"}, {ns, "ns"}, {ps, "ps"}};
    for (const auto& u : kUnits) {
        if (timescale % u.unit == 0) return std::to_string(timescale / u.unit) + " " + u.name;
    }
    return std::to_string(timescale) + " ps";
}

VcdWriter::VcdWriter(Board& board, const std::string& path, const std::vector<std::string>& signals,
                     const std::map<std::string, char>& initial, Time timescale)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.board = &board;
    s.path = path;
    s.unit = timescale;
    s.file = std::fopen(path.c_str(), "w");
    if (s.file == nullptr) {
        s.failed(errno);
        return;
    }
    s.put(
        "$version rtc board trace $end\n"
        "$comment board time; %s $end\n"
        "$timescale %s $end\n"
        "$scope module board $end\n",
        "each pin is named with what the firmware uses it for", timescale_text(timescale).c_str());
    for (std::size_t i = 0; i < signals.size(); ++i) {
        s.ids[signals[i]] = vcd_id(i);
        const auto label = kNames.find(signals[i]);
        s.put("$var wire 1 %s %s $end\n", vcd_id(i).c_str(),
              label != kNames.end() ? label->second.c_str() : signals[i].c_str());
    }
    s.put("$upscope $end\n$enddefinitions $end\n");
    s.put("#%llu\n$dumpvars\n", static_cast<unsigned long long>(board.now() / timescale));
    s.written_up_to = board.now() / timescale;
    s.any_time_written = true;
    for (const std::string& name : signals) {
        const auto given = initial.find(name);
        const char v = given != initial.end() ? given->second : pin_level(board, name);
        s.value[name] = v;
        s.put("%c%s\n", v, s.ids[name].c_str());
    }
    s.put("$end\n");
    std::weak_ptr<State> weak = state_;
    board.on_signal([weak](const SignalChange& c) {
        if (auto st = weak.lock()) st->on_change(c);
    });
}

VcdWriter::~VcdWriter() {
    close();
}

bool VcdWriter::ok() const {
    return state_->error.empty();
}

const std::string& VcdWriter::error() const {
    return state_->error;
}

bool VcdWriter::flush() {
    state_->flush();
    return ok();
}

bool VcdWriter::close() {
    state_->close();
    return ok();
}

}  // namespace sim
