// The network side of vboard's --web: HTTP for the page's own files and WebSockets for the
// channel, on 127.0.0.1, served by one thread of its own (Boost.Beast). It never touches the
// board: what clients send waits in a bounded inbox that the board's thread takes between
// slices, and what the board sends goes into each client's bounded queue, so that a slow or
// stalled page loses messages (and is told how many) instead of holding anything up.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vboard::web {

class Client;

struct Inbound {
    std::uint64_t client;  // 0: the message is the server's own (a client arrived or left)
    std::string text;
    bool opened = false;
    bool closed = false;
};

class Server {
  public:
    // Messages longer than this get an error reply and are dropped.
    static constexpr std::size_t kMaxMessage = std::size_t{16} * 1024;
    // Per client: messages waiting to be written before new ones are dropped (and counted).
    static constexpr std::size_t kMaxQueued = 256;
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{4} * 1024 * 1024;
    // Messages from all clients waiting for the board before new ones are refused.
    static constexpr std::size_t kMaxInbox = 256;

    // `root`: the directory with the page's files.
    explicit Server(std::string root);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1:`port` (0: any free port) and starts serving; false with `error`
    // set when it cannot.
    bool start(int port, std::string& error);
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // From the board's thread; none of these waits for the network.
    std::vector<Inbound> take();
    // `answer`: the reply to one of the client's messages, kept before any of the stream
    // (events, status, trace) when the client's queue is full.
    void send(std::uint64_t client, std::string message, bool answer = true);
    void broadcast(const std::string& message);
    std::size_t clients() const;
    struct ClientState {
        std::uint64_t id;
        std::size_t queued;
        std::uint64_t dropped;  // messages dropped for it so far
    };
    std::vector<ClientState> client_states() const;

    // Called on the server's thread.
    void opened(const std::shared_ptr<Client>& c);
    void closed(std::uint64_t id);
    void received(std::uint64_t id, std::string text);
    const std::string& root() const { return root_; }
    bool origin_allowed(const std::string& origin) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string root_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::map<std::uint64_t, std::shared_ptr<Client>> clients_;
    std::deque<Inbound> inbox_;
    // inbox_'s size, for take() to look at without the lock on every slice.
    std::atomic<std::size_t> inbox_size_{0};
    std::thread thread_;
};

// An error reply as the channel sends it.
std::string error_message(const std::string& text, const std::string& id_json = "null");

}  // namespace vboard::web
