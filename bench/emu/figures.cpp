// The figures bench_emu reports, and how they are shown and written.
#include "emu_bench.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace emu_bench {

int host_runs = 5;
int long_host_runs = 3;

std::vector<Figure> figures;

void put(const std::string& key, double value, const std::string& kind, const std::string& unit,
         const std::string& label, const std::string& note) {
    figures.push_back({key, value, kind, unit, label, note});
}

void put_text(const std::string& key, const std::string& label, const std::string& text) {
    figures.push_back({key, 0, "text", "", label, text});
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string runs_note(int n) {
    return "median of " + std::to_string(n) + " runs";
}

void put_runs(const std::string& key, const std::vector<double>& runs, const std::string& unit,
              const std::string& label, const std::string& what) {
    std::string note = runs_note(static_cast<int>(runs.size())) + what;
    if (runs.size() > 1) {
        const auto [lo, hi] = std::minmax_element(runs.begin(), runs.end());
        const std::string low = shown(Figure{key, *lo, "host", unit, label, ""});
        note += " (" + low.substr(0, low.find(' ')) + " to " +
                shown(Figure{key, *hi, "host", unit, label, ""}) + ")";
    }
    put(key, median(runs), "host", unit, label, note);
}

std::string shown(const Figure& f) {
    if (f.kind == "text") return f.note;
    char buf[64];
    const double a = f.value < 0 ? -f.value : f.value;
    if (f.unit == "instructions/s") {
        std::snprintf(buf, sizeof buf, "%.1f M/s", f.value / 1e6);
    } else if (a >= 100 || (f.kind == "count" &&
                            f.value == static_cast<double>(static_cast<long long>(f.value)))) {
        std::snprintf(buf, sizeof buf, "%.0f %s", f.value, f.unit.c_str());
    } else {
        std::snprintf(buf, sizeof buf, "%.2f %s", f.value, f.unit.c_str());
    }
    return buf;
}

void write_tsv(const std::string& path) {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    const auto clean = [](std::string s) {
        std::replace(s.begin(), s.end(), '\t', ' ');
        std::replace(s.begin(), s.end(), '\n', ' ');
        return s;
    };
    char num[64];
    for (const Figure& f : figures) {
        std::snprintf(num, sizeof num, "%.17g", f.value);
        out << f.key << '\t' << num << '\t' << f.kind << '\t' << clean(f.unit) << '\t'
            << clean(f.label) << '\t' << clean(f.note) << '\n';
    }
}

}  // namespace emu_bench
