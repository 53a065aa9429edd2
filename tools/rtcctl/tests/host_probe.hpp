// Whether the host itself kept time while a test ran: a thread of the test's own process
// wakes every 2 ms and times its own wake-ups, and the kernel's CPU pressure is read at
// both ends. A test of real time uses it to tell a late host from a late program: the
// same limits as tests/support/host_timing.py.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace rtcctl::testing {

class HostProbe {
  public:
    static constexpr std::chrono::microseconds kPeriod{2000};
    static constexpr double kLateMs = 0.5;      // a wake-up later than this is late
    static constexpr double kLateShare = 0.01;  // at most this share of them late
    static constexpr double kWorstMs = 2.0;     // and none later than this
    static constexpr double kPressurePct = 10.0;
    // The host accounts for a miss only where it was itself late by this share of it.
    static constexpr double kAccountShare = 0.1;

    HostProbe() : pressure_before_(cpu_pressure()), thread_([this] { run(); }) {}
    ~HostProbe() { stop(); }
    HostProbe(const HostProbe&) = delete;
    HostProbe& operator=(const HostProbe&) = delete;

    // Ends the probe; then kept() and text() say how the host did over its life.
    void stop() {
        if (!thread_.joinable()) return;
        done_ = true;
        thread_.join();
        pressure_after_ = cpu_pressure();
    }

    bool kept() {
        stop();
        return why().empty();
    }

    // Whether the host's own delays can account for a miss of `miss_ms`: it did not keep
    // time, and was itself late by at least kAccountShare of the miss.
    bool excuses(double miss_ms) {
        stop();
        return !why().empty() && worst_ms_ >= kAccountShare * miss_ms;
    }

    std::string text() {
        stop();
        char buf[160];
        std::snprintf(
            buf, sizeof buf,
            "%ld wake-ups, %ld of them over %.1f ms late, the latest %.2f ms; CPU pressure %s",
            samples_, late_, kLateMs, worst_ms_, pressure_text().c_str());
        const std::string w = why();
        return std::string(buf) + ": " + (w.empty() ? "kept time" : w);
    }

  private:
    static std::optional<double> cpu_pressure() {
        // "some avg10=1.23 ...": the share of the last 10 s in which a task waited for a CPU.
        std::ifstream f("/proc/pressure/cpu");
        std::string word;
        if (!(f >> word) || word != "some" || !(f >> word)) return std::nullopt;
        const auto eq = word.find('=');
        if (eq == std::string::npos) return std::nullopt;
        try {
            return std::stod(word.substr(eq + 1));
        } catch (...) {
            return std::nullopt;
        }
    }

    std::optional<double> pressure() const {
        if (pressure_before_ && pressure_after_)
            return std::max(*pressure_before_, *pressure_after_);
        return pressure_before_ ? pressure_before_ : pressure_after_;
    }

    std::string pressure_text() const {
        const auto p = pressure();
        if (!p) return "n/a";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f %%", *p);
        return buf;
    }

    std::string why() const {
        std::string w;
        const auto add = [&](const std::string& s) { w += (w.empty() ? "" : "; ") + s; };
        if (samples_ == 0) add("the probe took no samples");
        if (samples_ > 0 && static_cast<double>(late_) > kLateShare * static_cast<double>(samples_))
            add("its own wake-ups late too often");
        if (worst_ms_ > kWorstMs) add("its own wake-up late by more than 2 ms");
        if (const auto p = pressure(); p && *p > kPressurePct) add("tasks waited for a CPU");
        return w;
    }

    void run() {
        using clock = std::chrono::steady_clock;
        auto next = clock::now();
        while (!done_) {
            next += kPeriod;
            std::this_thread::sleep_until(next);
            const double late =
                std::chrono::duration<double, std::milli>(clock::now() - next).count();
            ++samples_;
            if (late > kLateMs) ++late_;
            worst_ms_ = std::max(worst_ms_, late);
            next = std::max(next, clock::now() - kPeriod);
        }
    }

    std::optional<double> pressure_before_;
    std::optional<double> pressure_after_;
    std::atomic<bool> done_{false};
    long samples_ = 0;
    long late_ = 0;
    double worst_ms_ = 0.0;
    std::thread thread_;
};

}  // namespace rtcctl::testing
