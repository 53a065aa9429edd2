// The board's side of vboard's --web channel. Runs only on the board's thread, in the
// session's slice hook: takes what clients sent (commands, as JSON), does it between two
// slices, and sends what happened on the board (pin changes, line bytes in both directions,
// register accesses, notices) batched, with a status (clocks, LED, changed registers) a few
// times a second. The protocol is described in the README (The channel).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.hpp"
#include "board_cpu.hpp"
#include "pty_bridge.hpp"
#include "registers.hpp"
#include "session.hpp"
#include "usart.hpp"
#include "web_server.hpp"

namespace vboard {

class WebFront {
  public:
    // How often the status goes out, in wall time; and the longest a board event waits.
    static constexpr std::chrono::milliseconds kStatusEvery{100};
    static constexpr std::chrono::milliseconds kFlushEvery{5};

    // `say` prints a line for the person at the terminal (an injected fault, a reset).
    using Say = std::function<void(sim::Time, const std::string&)>;
    WebFront(sim::Board& board, BoardCpu& cpu, PtyBridge& pty, web::Server& server, Say say);
    ~WebFront();
    WebFront(const WebFront&) = delete;
    WebFront& operator=(const WebFront&) = delete;

    void attach(Session& session);

  private:
    struct Events {
        nlohmann::json signals = nlohmann::json::array();
        nlohmann::json bytes = nlohmann::json::array();
        nlohmann::json notices = nlohmann::json::array();
        void clear() {
            signals = nlohmann::json::array();
            bytes = nlohmann::json::array();
            notices = nlohmann::json::array();
        }
    };
    struct Watcher {
        bool trace = false;
        std::set<std::uint32_t> trace_bases;  // empty: every peripheral
    };
    void serve(Session& s);
    void handle(Session& s, std::uint64_t client, const std::string& text);
    nlohmann::json command(Session& s, std::uint64_t client, const nlohmann::json& m);
    // The hello without the register declarations, which declarations() gives.
    nlohmann::json hello(Session& s) const;
    std::string hello_text(Session& s) const;
    nlohmann::json declarations() const;
    nlohmann::json status(Session& s, bool all_registers);
    void flush(Session& s, bool force);
    void update_trace_listener();
    void on_access(const sim::RegisterAccess& a);

    sim::Board& board_;
    BoardCpu& cpu_;
    PtyBridge& pty_;
    web::Server& server_;
    Say say_;
    sim::RegisterIndex index_;
    std::map<std::uint64_t, Watcher> watchers_;
    int trace_token_ = 0;

    // Board events since the last flush.
    std::shared_ptr<Events> events_;
    std::vector<std::pair<std::uint32_t, nlohmann::json>> trace_;  // peripheral base, line
    std::uint64_t trace_missed_ = 0;  // lines dropped since the last trace message
    std::uint64_t events_sent_ = 0;

    std::unique_ptr<sim::LineReceiver> to_board_;
    std::unique_ptr<sim::LineReceiver> to_host_;
    std::string declarations_text_;
    // Every declared register's address, and its value in the last status (empty: none yet).
    std::vector<std::uint32_t> addresses_;
    std::vector<std::uint32_t> last_values_;
    std::chrono::steady_clock::time_point last_flush_{};
    std::chrono::steady_clock::time_point last_status_{};
    bool changed_ = true;  // something a status shows changed since the last one
};

}  // namespace vboard
