/*
 * Serves a directory of page files over HTTP and turns upgrade requests on /ws into WebSocket
 * clients, with the network work done by one io_context thread. accept_loop gives each connection
 * to an HttpSession, which answers requests in turn or hands its socket to a Client. Incoming text
 * passes from Client::read through Server::received into inbox_, which take() empties; outgoing
 * text passes from send or broadcast into a client's queue, which write_next drains one write at a
 * time. Server::mu_ guards the client map and the inbox, and each Client's mu_ guards its queue.
 * The two are not held together: shared_ptrs are copied out of the map before a client's send or
 * state is called.
 */
#include "web_server.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vboard::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string error_message(const std::string& text, const std::string& id_json) {
    nlohmann::json j = {{"type", "error"}, {"message", text}};
    // Parsing with exceptions off gives a discarded value for malformed JSON, which becomes null
    // below. An id_json of 7 thus comes back as the number 7, and a lone { as null.
    j["id"] = nlohmann::json::parse(id_json, nullptr, false);
    if (j["id"].is_discarded()) j["id"] = nullptr;
    return j.dump();
}

namespace {

// Ids count up from 1 and are not reused, so a late send to a client that has left finds no map
// entry instead of reaching somebody else.
std::atomic<std::uint64_t> g_next_client{1};

// The page's own files, by name; nothing else under the root is served.
const char* content_type(const std::string& name) {
    const auto ends = [&](const char* ext) {
        const std::string e(ext);
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // name shorter than the extension. For "app.js" and ".js" the comparison starts at 6 - 3 =
        // 3.
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".md")) return "text/markdown; charset=utf-8";
    // Null makes handle() answer 404, so a new kind of page file needs its extension added here.
    return nullptr;
}

// Slashes and percent signs are refused, so only files directly in the root can be named, and no
// percent-decoding is done. The cast matters: isalnum is undefined for a negative char.
bool plain_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) {
            return false;
        }
    }
    return name.find("..") == std::string::npos && name[0] != '.';
}

}  // namespace

// One WebSocket. Its writes go one at a time from a queue that the board's thread fills.
class Client : public std::enable_shared_from_this<Client> {
  public:
    Client(Server& server, tcp::socket socket)
        : server_(server), ws_(std::move(socket)), id_(g_next_client++) {}
    std::uint64_t id() const { return id_; }

    void accept(http::request<http::string_body>&& req) {
        upgrade_ = std::move(req);
        // These timeouts belong to the WebSocket stream and replace the HTTP deadline that
        // handle() switched off before handing over the socket.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Well above the channel's own limit, so that an oversized message is read whole and
        // answered; beyond this the connection is closed as too big.
        ws_.read_message_max(std::size_t{1024} * 1024);
        // A small kernel buffer towards the client, so that a client that stops reading is
        // bounded by the queue here, which counts what it drops.
        beast::error_code ignored;
        ws_.next_layer().socket().set_option(net::socket_base::send_buffer_size(64 * 1024),
                                             ignored);
        auto self = shared_from_this();
        ws_.async_accept(upgrade_, [self](beast::error_code ec) {
            if (ec) return;
            // Registering before the first read puts the arrival in the inbox ahead of the
            // client's messages. A failed handshake returns above, so such a client never enters
            // the map.
            self->server_.opened(self);
            self->read();
        });
    }

    // Any thread. Never waits: a full queue drops a message and counts it. An `answer` (to
    // one of the client's own messages) is never the one dropped while the queue holds a
    // message of the stream to drop in its place: a client that reads slowly loses events,
    // never the reply it waits for. Only a client that reads none of its answers loses them.
    void send(std::string message, bool answer) {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // Reads message.size(), so it must be evaluated before the message is moved into the
        // queue.
        const auto full = [&] {
            return queue_.size() >= Server::kMaxQueued ||
                   queued_bytes_ + message.size() > Server::kMaxQueuedBytes;
        };
        // Evicts the oldest stream message until the answer fits. With 256 queued, one eviction
        // leaves 255 and the answer makes it 256 again; under the byte limit a large answer may
        // need several. If only answers remain, the loop stops and the new one is dropped below.
        while (full() && answer) {
            const auto it = std::find_if(queue_.begin(), queue_.end(),
                                         [](const Queued& q) { return !q.answer; });
            if (it == queue_.end()) break;
            queued_bytes_ -= it->text.size();
            queue_.erase(it);
            ++missed_;
        }
        if (full()) {
            ++missed_;
            return;
        }
        queued_bytes_ += message.size();
        queue_.push_back(Queued{std::move(message), answer});
        // Beast allows one outstanding write per stream, so writing_ marks that a write chain
        // exists and a second is not started. The post moves the work to the server's thread,
        // since send may be called from another.
        if (!writing_) {
            writing_ = true;
            net::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
        }
    }

    Server::ClientState state() {
        std::lock_guard lock(mu_);
        // missed_ holds drops the client has not been told of and missed_total_ those already
        // announced, so the sum counts each drop once.
        return {id_, queue_.size(), missed_total_ + missed_};
    }

    // Closing the TCP socket makes the pending read or write complete with an error, and that
    // handler calls gone(). The post keeps the stream in use by one thread only.
    void close() {
        auto self = shared_from_this();
        net::post(ws_.get_executor(), [self] {
            beast::error_code ec;
            self->ws_.next_layer().socket().close(ec);
        });
    }

  private:
    void read() {
        auto self = shared_from_this();
        ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
            if (ec) {
                self->gone();
                return;
            }
            std::string text = beast::buffers_to_string(self->buffer_.data());
            // async_read appends to the buffer, so without this the next message would arrive
            // glued to this one.
            self->buffer_.consume(self->buffer_.size());
            // Refusals are queued as answers and carry a null id, because the message is not
            // parsed here. A text of 16384 bytes is passed on; one of 16385 is refused.
            if (!self->ws_.got_text()) {
                self->send(error_message("messages are JSON text, not binary"), true);
            } else if (text.size() > Server::kMaxMessage) {
                self->send(
                    error_message("message of " + std::to_string(text.size()) +
                                  " bytes: the limit is " + std::to_string(Server::kMaxMessage)),
                    true);
            } else {
                self->server_.received(self->id_, std::move(text));
            }
            self->read();
        });
    }

    // Each completed write calls this again, until nothing is queued and no drop is unannounced.
    // The notice takes a turn of its own: with 3 new drops after 5 announced ones it says count 3,
    // total 8, and the next queued message follows.
    void write_next() {
        {
            std::lock_guard lock(mu_);
            if (missed_ > 0) {
                // Told before the next message, so the page knows where its view has gaps.
                missed_total_ += missed_;
                nlohmann::json j = {
                    {"type", "missed"}, {"count", missed_}, {"total", missed_total_}};
                missed_ = 0;
                current_ = j.dump();
            } else if (queue_.empty()) {
                // Cleared under the same lock as the check for an empty queue: a concurrent send
                // is either seen here or finds writing_ false and starts a new chain.
                writing_ = false;
                return;
            } else {
                current_ = std::move(queue_.front().text);
                queue_.pop_front();
                queued_bytes_ -= current_.size();
            }
        }
        ws_.text(true);
        auto self = shared_from_this();
        // The buffer only refers to current_, so that string must stay unchanged until the handler
        // runs.
        ws_.async_write(net::buffer(current_), [self](beast::error_code ec, std::size_t) {
            if (ec) {
                self->gone();
                return;
            }
            self->write_next();
        });
    }

    // A read and a write can both fail on one connection; closed_ lets only the first report it,
    // so the inbox gets one departure. The lock is released before the server takes its own.
    void gone() {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            queue_.clear();
        }
        server_.closed(id_);
    }

    Server& server_;
    websocket::stream<beast::tcp_stream> ws_;
    std::uint64_t id_;
    beast::flat_buffer buffer_;
    std::mutex mu_;
    struct Queued {
        std::string text;
        bool answer;
    };
    std::deque<Queued> queue_;
    // Bytes of the texts in queue_; the one being written, in current_, is no longer counted.
    std::size_t queued_bytes_ = 0;
    std::uint64_t missed_ = 0;
    std::uint64_t missed_total_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    std::string current_;
    http::request<http::string_body> upgrade_;
};

namespace {

// One HTTP connection: a file of the page, or the upgrade to the channel.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    void run() { read(); }

  private:
    void read() {
        // Starts each keep-alive request from an empty message, and the deadline below is renewed
        // with it, so a connection idle for 30 s is dropped.
        req_ = {};
        stream_.expires_after(std::chrono::seconds(30));
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, req_, [self](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->handle();
        });
    }

    void handle() {
        if (websocket::is_upgrade(req_)) {
            const std::string origin(req_[http::field::origin]);
            if (req_.target() != "/ws") return reply(http::status::not_found, "the channel is /ws");
            // Browsers send Origin with a WebSocket handshake, so a page from elsewhere gets 403.
            // A client that sends none, such as a script, is let in.
            if (!origin.empty() && !server_.origin_allowed(origin)) {
                return reply(http::status::forbidden,
                             "a page from " + origin + " may not drive this board");
            }
            stream_.expires_never();
            // After the socket is released this session starts no further operation and ends when
            // its handler returns; the Client owns the connection from here.
            auto client = std::make_shared<Client>(server_, stream_.release_socket());
            client->accept(std::move(req_));
            return;
        }
        if (req_.method() != http::verb::get && req_.method() != http::verb::head) {
            return reply(http::status::method_not_allowed, "GET only");
        }
        std::string target(req_.target());
        // "/app.js?v=2" is looked up as "app.js".
        if (const auto q = target.find('?'); q != std::string::npos) target.resize(q);
        std::string name = target == "/" ? "index.html" : target.substr(1);
        const char* type = plain_name(name) ? content_type(name) : nullptr;
        std::ifstream in(server_.root() + "/" + name, std::ios::binary);
        if (type == nullptr || !in) return reply(http::status::not_found, "no such file");
        std::ostringstream body;
        body << in.rdbuf();
        reply(http::status::ok, body.str(), type);
    }

    void reply(http::status status, std::string body,
               const char* type = "text/plain; charset=utf-8") {
        auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
        res->set(http::field::server, "vboard");
        res->set(http::field::content_type, type);
        res->set(http::field::cache_control, "no-store");
        res->keep_alive(req_.keep_alive());
        res->body() = std::move(body);
        // Derives Content-Length from the body, so it has to follow the body's assignment.
        res->prepare_payload();
        auto self = shared_from_this();
        // async_write keeps a reference to the response, so the handler holds res until the write
        // is over.
        http::async_write(stream_, *res, [self, res](beast::error_code ec, std::size_t) {
            if (ec || !res->keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    Server& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
};

}  // namespace

struct Server::Impl {
    // The hint 1 says that a single thread runs this context. The acceptor is declared after it
    // and so is destroyed first.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> work;
};

Server::Server(std::string root) : impl_(std::make_unique<Impl>()), root_(std::move(root)) {}

Server::~Server() {
    if (thread_.joinable()) {
        net::post(impl_->ioc, [this] {
            beast::error_code ec;
            impl_->acceptor.close(ec);
            std::lock_guard lock(mu_);
            for (auto& [id, c] : clients_) c->close();
        });
        impl_->work.reset();
        // Makes run() return even with operations pending; the join then waits out a handler still
        // in progress before the members go away.
        impl_->ioc.stop();
        thread_.join();
    }
}

namespace {

void accept_loop(Server& server, tcp::acceptor& acceptor) {
    acceptor.async_accept([&server, &acceptor](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) std::make_shared<HttpSession>(server, std::move(socket))->run();
        accept_loop(server, acceptor);
    });
}

}  // namespace

bool Server::start(int port, std::string& error) {
    beast::error_code ec;
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    auto& a = impl_->acceptor;
    // Each step runs only if the one before succeeded, so ec holds the first failure.
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        if (ec == net::error::address_in_use) {
            error = "--web " + std::to_string(port) + ": port " + std::to_string(port) +
                    " on 127.0.0.1 is in use; --web 0 picks a free one";
        } else {
            error =
                "--web " + std::to_string(port) + ": cannot listen on 127.0.0.1: " + ec.message();
        }
        return false;
    }
    // Asks the socket, since port 0 lets the system choose. It is set before the thread starts
    // because origin_allowed() compares against it there.
    port_ = a.local_endpoint().port();
    // Keeps run() from returning whenever no operation is outstanding.
    impl_->work = std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(
        impl_->ioc.get_executor());
    accept_loop(*this, a);
    thread_ = std::thread([this] { impl_->ioc.run(); });
    return true;
}

bool Server::origin_allowed(const std::string& origin) const {
    const std::string p = std::to_string(port_);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

void Server::opened(const std::shared_ptr<Client>& c) {
    std::lock_guard lock(mu_);
    clients_[c->id()] = c;
    // Arrivals and departures are queued without the kMaxInbox check, so a full inbox does not
    // hide them from the board; the inbox can therefore exceed 256 entries.
    inbox_.push_back(Inbound{c->id(), {}, true, false});
    inbox_size_.store(inbox_.size(), std::memory_order_release);
}

void Server::closed(std::uint64_t id) {
    std::lock_guard lock(mu_);
    clients_.erase(id);
    // Queued behind the client's earlier messages, so the board takes those first.
    inbox_.push_back(Inbound{id, {}, false, true});
    inbox_size_.store(inbox_.size(), std::memory_order_release);
}

void Server::received(std::uint64_t id, std::string text) {
    std::shared_ptr<Client> c;
    {
        std::lock_guard lock(mu_);
        // The text is moved only when there is room. Otherwise the sender is looked up under the
        // lock and told to retry after the lock is released.
        if (inbox_.size() < kMaxInbox) {
            inbox_.push_back(Inbound{id, std::move(text)});
            inbox_size_.store(inbox_.size(), std::memory_order_release);
            return;
        }
        const auto it = clients_.find(id);
        if (it != clients_.end()) c = it->second;
    }
    if (c) {
        c->send(error_message("the board has not taken the previous messages yet; send again"),
                true);
    }
}

// Takes the whole inbox in arrival order. The size is stored under mu_ wherever the inbox changes,
// so the unlocked look costs one atomic load when nothing waits.
std::vector<Inbound> Server::take() {
    // A message that lands just after this look waits for the next slice.
    if (inbox_size_.load(std::memory_order_acquire) == 0) return {};
    std::lock_guard lock(mu_);
    std::vector<Inbound> v(std::make_move_iterator(inbox_.begin()),
                           std::make_move_iterator(inbox_.end()));
    inbox_.clear();
    inbox_size_.store(0, std::memory_order_release);
    return v;
}

void Server::send(std::uint64_t client, std::string message, bool answer) {
    std::shared_ptr<Client> c;
    {
        std::lock_guard lock(mu_);
        const auto it = clients_.find(client);
        // The client may have left since the board took its message; the reply is then discarded.
        if (it == clients_.end()) return;
        c = it->second;
    }
    c->send(std::move(message), answer);
}

void Server::broadcast(const std::string& message) {
    std::vector<std::shared_ptr<Client>> all;
    {
        std::lock_guard lock(mu_);
        for (auto& [id, c] : clients_) all.push_back(c);
    }
    // Sent as stream messages, which a client with a full queue may lose.
    for (auto& c : all) c->send(message, false);
}

std::vector<Server::ClientState> Server::client_states() const {
    std::vector<std::shared_ptr<Client>> all;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, c] : clients_) all.push_back(c);
    }
    std::vector<ClientState> v;
    v.reserve(all.size());
    // Each state is read under its client's own lock, one after another, so the list is not a
    // single instant across clients.
    for (auto& c : all) v.push_back(c->state());
    return v;
}

std::size_t Server::clients() const {
    std::lock_guard lock(mu_);
    return clients_.size();
}

}  // namespace vboard::web
