#include "vantrel/mcp_server/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <limits>
#include <set>
#include <thread>
#include <variant>

#include "body_reading.hpp"
#include "vantrel/mcp_server/endpoint_file.hpp"
#include "vantrel/mcp_server/guard.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace vantrel::mcp_server {

// Callbacks are swapped out under the lock and run after it is released, so a callback may itself
// call fired() or on_fire(). A second fire() finds fired_ set and does nothing, so each callback
// runs once.
void AbandonSignal::fire() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lk(mu_);
        if (fired_) return;
        fired_ = true;
        run.swap(callbacks_);
    }
    for (auto& fn : run) fn();
}

bool AbandonSignal::fired() {
    std::lock_guard lk(mu_);
    return fired_;
}

// A callback that comes after the signal has fired runs at once on the caller's thread. Checking
// fired_ and storing the callback under one lock means that a fire() on another thread cannot slip
// in between and miss it.
void AbandonSignal::on_fire(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        if (!fired_) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

namespace {
class Connection;
}

// Held by shared_ptr because the pending handlers, the connections and the thread each keep a
// reference; the EndpointServer object is only one of the owners.
struct EndpointServer::Impl : std::enable_shared_from_this<EndpointServer::Impl> {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer sweep_timer{ioc};
    asio::steady_timer accept_backoff{ioc};
    // Keeps ioc.run() from returning for want of work. maybe_finish() releases it once the server
    // is stopping and no connection is left.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    ServerConfig config;
    std::shared_ptr<McpHost> host;
    SessionTableHandle table;
    std::vector<std::string> allowed;
    std::uint16_t port = 0;
    std::thread thread;

    // Touched on the server's thread only.
    bool stopping = false;
    // Plain pointers that own nothing: a connection adds itself in start() and is erased from
    // close(), while its pending handler still keeps it alive.
    std::set<Connection*> connections;
    std::uint64_t accepted = 0;
    // The timers of the event polls now waiting: a stop ends them at once, so that quitting the
    // application never waits out a poll.
    std::set<std::shared_ptr<asio::steady_timer>> poll_timers;

    // Sessions this server handed out: only these are removed when it ends.
    std::mutex own_mu;
    std::set<std::string> own_sessions;

    // Guards `serving`, `failure` and `failure_fn`, which callers' threads share with the server's
    // thread.
    mutable std::mutex state_mu;
    std::condition_variable state_cv;
    bool serving = true;
    std::string failure;
    std::function<void(std::string)> failure_fn;

    void accept();
    bool make_room();
    void schedule_sweep();
    void begin_stop();
    void maybe_finish();
    void connection_closed(Connection* c);
    void run();
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One client socket, handling one request at a time. The object lives as long as some pending
// handler, or a host call still to be answered, holds its shared_ptr. It must therefore be made
// with make_shared, and start() called after construction, because shared_from_this() does not
// work inside the constructor.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<EndpointServer::Impl> srv, tcp::socket socket)
        : srv_(std::move(srv)), stream_(std::move(socket)), serial_(++srv_->accepted) {}

    void start() {
        srv_->connections.insert(this);
        read_head();
    }

    bool busy() const { return busy_; }
    /// Whether a request on this connection has passed the guard.
    bool admitted() const { return admitted_; }
    /// Accept order: the oldest connection has the smallest.
    std::uint64_t serial() const { return serial_; }
    // Only the socket is closed here. The pending head read then fails, and on_head() calls
    // close(), which takes the connection out of the server's set.
    void close_idle() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }
    /// Closed to make room for a newer connection: gone from the server's count at once.
    void evict() { close(); }

private:
    std::shared_ptr<EndpointServer::Impl> srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::uint64_t serial_;
    // False only while waiting for a request head; reading a body, running a call, polling and
    // writing an answer all count as busy.
    bool busy_ = false;
    bool closed_ = false;
    // Never reset, so a connection that passed the guard once keeps its standing in make_room()
    // for later requests.
    bool admitted_ = false;

    void read_head() {
        busy_ = false;
        // A stop may have begun while the last answer was being written, after its keep-alive had
        // been decided.
        if (srv_->stopping) return close();
        // A parser handles a single message, so each request gets a new one. buffer_ is kept, as
        // it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
        // No limit until the guard has admitted the request and the route is known (an unset
        // limit compares as exceeded in this Beast version, so the largest value stands for none).
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        // Limits the wait for the whole head, so a kept-alive connection with no new request is
        // closed after this time.
        stream_.expires_after(srv_->config.idle_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        busy_ = true;
        // The rest of the oversized head is still unread, so the connection cannot be used again
        // and `keep` is false.
        if (ec == http::error::header_limit) return respond_plain(http::status::request_header_fields_too_large, "", false);
        if (ec) return close();
        // The deadline was for the head alone. Calls and polls may run longer; body reads and
        // writes set their own.
        stream_.expires_never();
        const auto& req = parser_->get();
        GuardHeaders h;
        // The views point into the parser's request, so they are good only until read_head()
        // replaces the parser. check_request uses them at once and keeps none.
        auto first = [&](http::field f) -> std::optional<std::string_view> {
            auto it = req.find(f);
            if (it == req.end()) return std::nullopt;
            return std::string_view(it->value().data(), it->value().size());
        };
        h.origin = first(http::field::origin);
        h.host = first(http::field::host);
        h.authorization = first(http::field::authorization);
        {
            auto it = req.find("x-vantrel-mcp-protocol");
            if (it != req.end()) h.protocol = std::string_view(it->value().data(), it->value().size());
        }
        // A refused request keeps its connection only if no body is outstanding; unread body bytes
        // would otherwise be taken for the next request's head.
        if (auto refusal = check_request(h, srv_->config.token, srv_->allowed))
            return respond_json(static_cast<http::status>(refusal->status), error_body(refusal->error), body_done());
        admitted_ = true;

        std::string_view target(req.target().data(), req.target().size());
        // "/v1/events?a=b" splits into "/v1/events" and "a=b". With no '?', find gives npos, so
        // path is the whole target and query is empty.
        std::string_view path = target.substr(0, target.find('?'));
        std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
        bool is_post = req.method() == http::verb::post, is_get = req.method() == http::verb::get;
        if (path == "/v1/events") {
            if (!is_get) return respond_plain(http::status::method_not_allowed, "", body_done());
            return events(query);
        }
        if (path == "/v1/hello" || path == "/v1/call" || path == "/v1/bye") {
            if (!is_post) return respond_plain(http::status::method_not_allowed, "", body_done());
            return read_json_body(std::string(path));
        }
        respond_plain(http::status::not_found, "", body_done());
    }

    // Whether the request's body has been read (or it has none), so the connection can carry on.
    bool body_done() const { return parser_->is_done(); }

    // Both checks here run before the body is read: first the content type, then the declared
    // length. A chunked body declares no length, so for it the parser's limit has to stop the
    // read, and on_body() answers.
    void read_json_body(std::string route) {
        const auto& req = parser_->get();
        auto ct = req.find(http::field::content_type);
        if (ct == req.end() || !detail::is_json_content_type(std::string_view(ct->value().data(), ct->value().size())))
            return respond_plain(http::status::unsupported_media_type,
                                 "Expected request with `Content-Type: application/json`", body_done());
        if (auto len = parser_->content_length(); len && *len > kBodyLimit)
            return respond_plain(http::status::payload_too_large,
                                 "Failed to buffer the request body: length limit exceeded", false);
        // Replaces the unlimited setting from read_head(), now that the request is admitted and
        // its route takes a body.
        parser_->body_limit(kBodyLimit);
        stream_.expires_after(srv_->config.idle_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this(), route = std::move(route)](beast::error_code ec, std::size_t) {
                             self->on_body(ec, route);
                         });
    }

    void on_body(beast::error_code ec, const std::string& route) {
        stream_.expires_never();
        if (ec == http::error::body_limit)
            return respond_plain(http::status::payload_too_large,
                                 "Failed to buffer the request body: length limit exceeded", false);
        // After a timeout, a cut connection or a cancelled read no answer is tried. Other failures
        // get a 400 and then a close, since the place in the byte stream where a next request
        // would begin is unknown.
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            return close();
        if (ec) return respond_plain(http::status::bad_request, "Failed to buffer the request body: " + ec.message(), false);
        std::string body = std::move(parser_->get().body());
        if (route == "/v1/hello") return hello(body);
        if (route == "/v1/bye") return bye(body);
        call(body);
    }

    // Returns the values in the order of `fields`, which is why callers index the result by
    // position. On nullopt the refusal has already been sent, so the caller must return without
    // answering again. `keep` can be true because the body has been read in full.
    template <class Fields>
    std::optional<std::vector<nlohmann::json>> read_record(const std::string& body, std::string_view name,
                                                           const Fields& fields) {
        auto r = detail::read_body_record(body, name, fields);
        if (auto* refusal = std::get_if<detail::BodyRefusal>(&r)) {
            respond_plain(static_cast<http::status>(refusal->status), refusal->text, true);
            return std::nullopt;
        }
        return std::move(std::get<0>(r));
    }

    void hello(const std::string& body) {
        auto rec = read_record(body, "HelloRequest", std::vector<detail::RecordField>{{"client", true, false}});
        if (!rec) return;
        // The first 32 hex characters of a new token, so 16 random bytes; this id has nothing to
        // do with the server's own token.
        std::string id = new_token().substr(0, 32);
        {
            auto t = srv_->table->lock();
            McpSession s;
            s.client = (*rec)[0].get<std::string>();
            s.last_seen = SteadyClock::now();
            t.sessions.emplace(id, std::move(s));
        }
        {
            std::lock_guard lk(srv_->own_mu);
            srv_->own_sessions.insert(id);
        }
        srv_->host->sessions_changed(session_list(*srv_->table));
        respond_json(http::status::ok, "{\"session\":" + to_wire_json(id) + "}", true);
    }

    // An unknown session gets the same 204 as a known one, so a repeated bye does no harm. The
    // host is told only when an entry really went away.
    void bye(const std::string& body) {
        auto rec = read_record(body, "SessionRequest", std::vector<detail::RecordField>{{"session", true, false}});
        if (!rec) return;
        std::string id = (*rec)[0].get<std::string>();
        bool removed;
        {
            auto t = srv_->table->lock();
            removed = t.sessions.erase(id) > 0;
        }
        if (removed) {
            {
                std::lock_guard lk(srv_->own_mu);
                srv_->own_sessions.erase(id);
            }
            srv_->host->sessions_changed(session_list(*srv_->table));
        }
        respond_plain(http::status::no_content, "", true);
    }

    // Starts the tool call and returns; the answer is written later, when the host delivers the
    // outcome. session_lookup() also renews the session's last_seen, so a call counts as activity.
    // The connection stays busy throughout, which protects it from make_room() and makes a stop
    // wait for it.
    void call(const std::string& body) {
        auto rec = read_record(body, "CallRequest",
                               std::vector<detail::RecordField>{{"session", true, false}, {"tool", true, false}, {"args", false, true}});
        if (!rec) return;
        std::string id = (*rec)[0].get<std::string>();
        auto info = session_lookup(*srv_->table, id);
        if (!info) return session_expired();
        auto abandoned = std::make_shared<AbandonSignal>();
        // Shared by the watcher and the outcome handler, and touched on the server's thread only,
        // so a plain bool will do.
        auto finished = std::make_shared<bool>(false);
        watch_for_close(abandoned, finished);
        auto self = shared_from_this();
        srv_->host->call_tool(std::move(*info), (*rec)[1].get<std::string>(), std::move((*rec)[2]), abandoned,
                              [self, id, finished](ToolOutcome outcome) {
                                  // The host may deliver the outcome on another thread. Posting
                                  // brings the work back to the server's thread, the only one that
                                  // may use the stream, and `self` keeps the connection alive
                                  // until then.
                                  asio::post(self->srv_->ioc, [self, id, finished, outcome = std::move(outcome)] {
                                      *finished = true;
                                      beast::error_code ec;
                                      // Ends the pending wait from watch_for_close(). This has to
                                      // come before the answer is sent, because cancel() would
                                      // abort the write as well.
                                      self->stream_.socket().cancel(ec);
                                      // Called for its renewal of last_seen, so the idle time
                                      // counts from the end of the call; the result is not needed.
                                      session_lookup(*self->srv_->table, id);
                                      std::string body = outcome ? "{\"ok\":" + to_wire_json(*outcome) + "}"
                                                                 : error_body(outcome.error());
                                      self->respond_json(http::status::ok, std::move(body), true);
                                  });
                              });
    }

    // While a call runs, a closed connection means the caller went away: the host is told so it
    // can release whatever the call waits for.
    void watch_for_close(std::shared_ptr<AbandonSignal> abandoned, std::shared_ptr<bool> finished) {
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), abandoned,
                                                             finished](beast::error_code ec) {
            // The wait may have completed just before it was cancelled, with its handler already
            // queued and no error to show; `finished` covers that case.
            if (*finished || ec == asio::error::operation_aborted) return;
            char byte;
            // The socket turns readable both for data and for a close, and the peek tells them
            // apart: 0 is an orderly close, a positive count is data, which stays in the socket
            // for the next read. EAGAIN means nothing is there after all.
            ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) abandoned->fire();
            // Data means a pipelined request: it is read once this call has been answered.
        });
    }

    // A long poll. Notices already pending are answered at once; otherwise the request waits on
    // the session's notifier, with a timer as its upper limit. Timeout, wake-up and server stop
    // all end in finish_events(), and an answer with an empty list is a normal result.
    void events(std::string_view query) {
        auto q = detail::read_session_query(query);
        if (q.index() == 1)
            return respond_plain(http::status::bad_request, "Failed to deserialize query string: " + std::get<1>(q),
                                 body_done());
        std::string id = std::get<0>(q);
        std::shared_ptr<Notifier> notifier;
        {
            auto t = srv_->table->lock();
            auto it = t.sessions.find(id);
            if (it == t.sessions.end()) {
                t.lock.unlock();
                return session_expired();
            }
            it->second.last_seen = SteadyClock::now();
            if (!it->second.pending.empty()) {
                std::string body = events_body(take_pending(it->second));
                t.lock.unlock();
                return respond_json(http::status::ok, std::move(body), body_done());
            }
            // The shared pointer keeps the notifier usable after the table lock is released, even
            // if the session is removed during the wait. A notice queued between the unlock and
            // add_waiter() is not lost: wake() stores it, and add_waiter() then returns 0.
            notifier = it->second.notify;
        }
        auto timer = std::make_shared<asio::steady_timer>(srv_->ioc);
        auto ex = srv_->ioc.get_executor();
        // wake() runs this on the notifying thread while holding the notifier's lock, so it only
        // posts. The cancel then runs on the server's thread after this function has returned,
        // when async_wait is already in place; a cancel before that would have had nothing to end.
        std::uint64_t waiter = notifier->add_waiter([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
        auto self = shared_from_this();
        if (waiter == 0) {
            asio::post(srv_->ioc, [self, id] { self->finish_events(id); });
            return;
        }
        timer->expires_after(srv_->config.events_wait);
        srv_->poll_timers.insert(timer);
        // The error code is ignored on purpose: expiry and cancellation are handled alike. The
        // waiter is removed so that, after a timeout, a later wake() does not spend itself on a
        // poll that has ended.
        timer->async_wait([self, id, timer, notifier, waiter](beast::error_code) {
            self->srv_->poll_timers.erase(timer);
            notifier->remove_waiter(waiter);
            self->finish_events(id);
        });
    }

    // Looks the session up again, since it may have been swept or ended by a bye during the wait.
    // Renewing last_seen here makes the idle time start from the end of the poll.
    void finish_events(const std::string& id) {
        std::string body;
        {
            auto t = srv_->table->lock();
            auto it = t.sessions.find(id);
            if (it == t.sessions.end()) {
                t.lock.unlock();
                return session_expired();
            }
            it->second.last_seen = SteadyClock::now();
            body = events_body(take_pending(it->second));
        }
        respond_json(http::status::ok, std::move(body), body_done());
    }

    // For the uris a and b this gives {"events":[{"uri":"a"},{"uri":"b"}]}; for none,
    // {"events":[]}.
    static std::string events_body(const std::vector<std::string>& uris) {
        std::string out = "{\"events\":[";
        for (std::size_t i = 0; i < uris.size(); ++i) {
            if (i) out += ',';
            out += "{\"uri\":" + to_wire_json(uris[i]) + "}";
        }
        return out + "]}";
    }

    void session_expired() {
        respond_json(http::status::not_found,
                     error_body(AgentError(AgentErrorKind::not_found, "session expired; say hello again")), body_done());
    }

    void respond_plain(http::status status, std::string text, bool keep) {
        const char* type = text.empty() ? "" : "text/plain; charset=utf-8";
        respond(status, std::move(text), type, keep);
    }
    void respond_json(http::status status, std::string body, bool keep) {
        respond(status, std::move(body), "application/json", keep);
    }

    // The single way out for answers. When the write is done it either closes the connection or
    // goes back to read_head() for the next request. A connection evicted in the meantime is left
    // alone.
    void respond(http::status status, std::string body, const char* content_type, bool keep) {
        if (closed_) return;
        // async_write uses the message until it completes, so the handler holds `res` to keep it
        // alive.
        auto res = std::make_shared<Response>(status, parser_ ? parser_->get().version() : 11);
        if (*content_type && status != http::status::no_content) res->set(http::field::content_type, content_type);
        res->body() = std::move(body);
        // Staying open takes all of these: the caller knows the body is consumed, no stop has
        // begun, and the client's version and Connection header allow it.
        bool keep_alive = keep && !srv_->stopping && parser_ && parser_->get().keep_alive();
        res->keep_alive(keep_alive);
        res->prepare_payload();
        stream_.expires_after(srv_->config.idle_timeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
            if (ec || !keep_alive) return self->close();
            self->read_head();
        });
    }

    // Runs its steps once, however many handlers end up here. It does not free the object; the
    // handler that is running still holds it.
    void close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
        srv_->connection_closed(this);
    }
};

// Whether descriptor `fd` leaves `reserve` free below the process's limit. Descriptors are handed
// out lowest first, so every one below `fd` is in use.
bool descriptor_room(int fd, std::size_t reserve) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    // With a limit of 1024 and a reserve of 50, fd 900 passes (950 < 1024) and fd 1000 does not
    // (1050). If the limit cannot be read, or there is none, there is taken to be room.
    return static_cast<rlim_t>(fd) + reserve < limit.rlim_cur;
}

}  // namespace

// One accept is pending at a time, and each outcome arms the next one, after a pause if it failed.
// Only a stop breaks the chain.
void EndpointServer::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (self->stopping) return;
        if (ec) {
            // A failed accept (out of descriptors, say) does not end serving: try again shortly.
            self->accept_backoff.expires_after(std::chrono::milliseconds(50));
            self->accept_backoff.async_wait([self](beast::error_code e) {
                if (!e && !self->stopping) self->accept();
            });
            return;
        }
        // Room is made first, because an eviction frees a place in the set; a socket that still
        // does not fit is closed unanswered, and accepting goes on.
        if (!self->make_room() || !descriptor_room(socket.native_handle(), self->config.descriptor_reserve)) {
            beast::error_code ignored;
            socket.close(ignored);
            return self->accept();
        }
        socket.set_option(tcp::no_delay(true));
        std::make_shared<Connection>(self, std::move(socket))->start();
        self->accept();
    });
}

// Connections that never passed the guard go first, even in mid-request, and then admitted ones
// that are idle, the oldest first in both groups. With an idle admitted connection 3 and strangers
// 5 and 7, number 5 is closed. False means that all are admitted and busy: none of those is cut
// off for a newcomer.
bool EndpointServer::Impl::make_room() {
    if (connections.size() < config.max_connections) return true;
    Connection* oldest_stranger = nullptr;
    Connection* oldest_idle = nullptr;
    for (Connection* c : connections) {
        if (!c->admitted()) {
            if (!oldest_stranger || c->serial() < oldest_stranger->serial()) oldest_stranger = c;
        } else if (!c->busy()) {
            if (!oldest_idle || c->serial() < oldest_idle->serial()) oldest_idle = c;
        }
    }
    Connection* victim = oldest_stranger ? oldest_stranger : oldest_idle;
    if (!victim) return false;
    // Done after the loop, because evict() erases from the set that the loop walks.
    victim->evict();
    return true;
}

// Each sweep arms the next only when it is done, so sweeps never overlap. The host hears of a
// sweep only if it removed something.
void EndpointServer::Impl::schedule_sweep() {
    sweep_timer.expires_after(sweep_period(config.session_ttl));
    sweep_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->stopping) return;
        if (sweep_sessions(*self->table, self->config.session_ttl, SteadyClock::now()) > 0)
            self->host->sessions_changed(session_list(*self->table));
        self->schedule_sweep();
    });
}

// Runs on the server's thread. It ends accepting, both timers, idle connections and waiting polls;
// busy connections finish their answer and then close, because respond() sees `stopping`.
void EndpointServer::Impl::begin_stop() {
    if (stopping) return;
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    sweep_timer.cancel();
    accept_backoff.cancel();
    std::vector<Connection*> idle;
    for (Connection* c : connections)
        if (!c->busy()) idle.push_back(c);
    for (Connection* c : idle) c->close_idle();
    for (const auto& t : poll_timers) t->cancel();
    // Needed for the case with no connections, where no close would come to release the work
    // guard.
    maybe_finish();
}

void EndpointServer::Impl::connection_closed(Connection* c) {
    connections.erase(c);
    maybe_finish();
}

// Dropping the guard does not cut handlers short: run() returns once those still outstanding have
// completed.
void EndpointServer::Impl::maybe_finish() {
    if (stopping && connections.empty()) work.reset();
}

// The body of the server's thread. An exception that escapes a handler ends serving, and its text
// becomes the failure. Clean-up comes before `serving` turns false, so when wait() returns, this
// server's sessions are gone and the host has been told.
void EndpointServer::Impl::run() {
    std::string error;
    try {
        ioc.run();
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Serving has ended: this server's sessions go, and the host hears the list that remains.
    std::set<std::string> mine;
    {
        std::lock_guard lk(own_mu);
        mine.swap(own_sessions);
    }
    {
        auto t = table->lock();
        // An id that was already swept is simply not found. Sessions that others put in a shared
        // table stay.
        for (const auto& id : mine) t.sessions.erase(id);
    }
    host->sessions_changed(session_list(*table));
    std::function<void(std::string)> fn;
    {
        std::lock_guard lk(state_mu);
        serving = false;
        failure = error;
        // Copied under the lock and called after it, so the callback may use running() or
        // failure(). An error during a requested stop is recorded but not reported.
        if (!error.empty() && !stopping) fn = failure_fn;
    }
    state_cv.notify_all();
    if (fn) fn(error);
}

EndpointServer::EndpointServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// wait() returns as soon as `serving` is false, while the thread may still be leaving run(), so
// the join is needed as well.
EndpointServer::~EndpointServer() {
    stop();
    wait();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<EndpointServer> EndpointServer::start(ServerConfig config, std::shared_ptr<McpHost> host,
                                                      SessionTableHandle sessions, std::uint16_t preferred_port) {
    auto impl = std::make_shared<Impl>();
    impl->config = std::move(config);
    impl->host = std::move(host);
    impl->table = std::move(sessions);
    auto loopback = asio::ip::make_address_v4("127.0.0.1");
    beast::error_code ec;
    // Closes the acceptor first, so that the second attempt starts afresh after a failed bind.
    auto try_bind = [&](std::uint16_t port) {
        ec.clear();
        impl->acceptor.close(ec);
        ec.clear();
        impl->acceptor.open(tcp::v4(), ec);
        if (ec) return false;
        impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        impl->acceptor.bind(tcp::endpoint(loopback, port), ec);
        if (ec) return false;
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        return !ec;
    };
    // Port 0 lets the system choose a free port when the preferred one cannot be had.
    if (!try_bind(preferred_port) && !try_bind(0)) throw std::system_error(ec, "could not bind 127.0.0.1");
    // The real port is read back because it may have been chosen by the system; the allowed Host
    // values depend on it and must be ready before the first accept.
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) throw std::system_error(ec, "could not read the listener's address");
    impl->allowed = allowed_hosts(impl->port);
    impl->work.emplace(impl->ioc.get_executor());
    // These two run on the caller's thread, which is harmless only because the server's thread
    // does not exist yet. Keep them ahead of its creation.
    impl->accept();
    impl->schedule_sweep();
    impl->thread = std::thread([impl] { impl->run(); });
    return std::unique_ptr<EndpointServer>(new EndpointServer(impl));
}

// Port and token are set before the thread starts and do not change afterwards, so they are read
// without a lock.
std::uint16_t EndpointServer::port() const { return impl_->port; }
const std::string& EndpointServer::token() const { return impl_->config.token; }

// Only posts the request and returns; wait() is what blocks until serving has ended. Repeated
// calls do nothing more, since begin_stop() checks `stopping`.
void EndpointServer::stop() {
    asio::post(impl_->ioc, [impl = impl_] { impl->begin_stop(); });
}

void EndpointServer::wait() {
    std::unique_lock lk(impl_->state_mu);
    impl_->state_cv.wait(lk, [&] { return !impl_->serving; });
}

bool EndpointServer::running() const {
    std::lock_guard lk(impl_->state_mu);
    return impl_->serving;
}

std::string EndpointServer::failure() const {
    std::lock_guard lk(impl_->state_mu);
    return impl_->failure;
}

// The callback is picked up when serving ends, so one that is set later is not called; failure()
// still gives the text.
void EndpointServer::on_failure(std::function<void(std::string)> fn) {
    std::lock_guard lk(impl_->state_mu);
    impl_->failure_fn = std::move(fn);
}

}  // namespace vantrel::mcp_server
