#include "vcd.hpp"

#include <algorithm>

namespace sim {

struct VcdWriter::State {
    Board* board = nullptr;
    std::FILE* file = nullptr;
    std::map<std::string, std::string> ids;  // signal name -> VCD identifier
    std::map<std::string, char> value;       // last value written or pending, per signal
    std::vector<SignalChange> pending;
    Time written_up_to = 0;  // time of the last "#t" written
    bool any_time_written = false;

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
        const Time t_ns = c.time / ns;
        if (!any_time_written || t_ns != written_up_to) {
            std::fprintf(file, "#%llu\n", static_cast<unsigned long long>(t_ns));
            written_up_to = t_ns;
            any_time_written = true;
        }
        std::fprintf(file, "%c%s\n", v, ids[c.name].c_str());
    }

    void close() {
        if (file == nullptr) return;
        std::stable_sort(
            pending.begin(), pending.end(),
            [](const SignalChange& a, const SignalChange& b) { return a.time < b.time; });
        for (const SignalChange& c : pending) write(c);
        pending.clear();
        // A last time stamp, so viewers show the trace up to the end of the run.
        const Time end_ns = board->now() / ns;
        if (!any_time_written || end_ns > written_up_to) {
            std::fprintf(file, "#%llu\n", static_cast<unsigned long long>(end_ns));
        }
        std::fclose(file);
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

VcdWriter::VcdWriter(Board& board, const std::string& path, const std::vector<std::string>& signals,
                     const std::map<std::string, char>& initial)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.board = &board;
    s.file = std::fopen(path.c_str(), "w");
    if (s.file == nullptr) return;
    std::fprintf(s.file,
                 "$version rtc board trace $end\n"
                 "$timescale 1 ns $end\n"
                 "$scope module board $end\n");
    for (std::size_t i = 0; i < signals.size(); ++i) {
        s.ids[signals[i]] = vcd_id(i);
        std::fprintf(s.file, "$var wire 1 %s %s $end\n", vcd_id(i).c_str(), signals[i].c_str());
    }
    std::fprintf(s.file, "$upscope $end\n$enddefinitions $end\n");
    std::fprintf(s.file, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(board.now() / ns));
    s.written_up_to = board.now() / ns;
    s.any_time_written = true;
    for (const std::string& name : signals) {
        const auto given = initial.find(name);
        const char v = given != initial.end() ? given->second : pin_level(board, name);
        s.value[name] = v;
        std::fprintf(s.file, "%c%s\n", v, s.ids[name].c_str());
    }
    std::fprintf(s.file, "$end\n");
    std::weak_ptr<State> weak = state_;
    board.on_signal([weak](const SignalChange& c) {
        if (auto st = weak.lock()) st->on_change(c);
    });
}

VcdWriter::~VcdWriter() {
    close();
}

bool VcdWriter::ok() const {
    return state_->file != nullptr;
}

void VcdWriter::close() {
    state_->close();
}

}  // namespace sim
