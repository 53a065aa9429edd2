// vboard's console: USART2 on vboard's own terminal, beside the pty. A line mode, since the
// firmware takes a request as one burst ended by silence and a person types slower than
// that: what is typed is kept on the indicator's line until Enter, which sends it with the
// firmware's 0 byte as one burst; each reply, which carries no line end of its own, is shown
// on a line of its own once the line has been quiet for a while. Ctrl-] (or Ctrl-D on an
// empty line) quits; Ctrl-C still stops vboard as ever.
//
// The terminal is put in non-canonical mode without echo (signals kept) and restored when
// the console goes.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "led_view.hpp"
#include "pty_bridge.hpp"

// The parser's types by name only: its header is heavy, and main.cpp alone defines what
// uses it.
namespace CLI {
class App;
}  // namespace CLI

namespace vboard {

struct ConsoleOptions {
    bool on = false;
    bool off = false;
    void add_to(CLI::App& app);
    // Whether to open the console: asked for, or by default when stdin and stdout are
    // both terminals. Empty `problem` unless asked for where it cannot be.
    bool wanted(std::string& problem) const;
};

class Console {
  public:
    // The line is quiet this long (board time) after a reply's last byte: the reply is whole.
    static constexpr sim::Time kReplyEnd = 2 * sim::ms;
    static constexpr char kQuitKey = 0x1d;  // Ctrl-]

    Console(PtyBridge& pty, LedView& led, std::atomic<bool>& stop);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Takes over the terminal on stdin; false with `error` set if it cannot.
    bool start(std::string& error);
    // From the main loop between slices: takes the keys typed so far, sends a finished
    // line, shows a finished reply.
    void poll(sim::Time now);

    // The text a reply shows as: printable ASCII as it is, the rest escaped (\0, \r, \xNN).
    static std::string shown(const std::vector<std::uint8_t>& bytes);

  private:
    void key(std::uint8_t c);
    void send_line();
    void show_prompt();

    PtyBridge& pty_;
    LedView& led_;
    std::atomic<bool>& stop_;
    termios saved_{};
    bool started_ = false;
    std::string line_;
    int escape_ =
        0;  // inside a terminal's escape sequence (arrow keys): 1 after ESC, 2 after ESC [
    std::vector<std::uint8_t> reply_;
    sim::Time reply_last_ = 0;
};

}  // namespace vboard
