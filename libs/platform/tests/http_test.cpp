/*
 * Exercises the HTTP client's whole-reply and streaming calls, and its URL parser, against servers
 * run on the loopback interface by the test itself. Most tests build a `Fixture`, whose handler
 * answers a few special paths and leaves the others to bodies stored beforehand. Expected failures
 * go through `failure_of`, which turns the exception into a kind that can be compared. Time limits
 * are proved by elapsed time: a stalled path would answer only after ten seconds, so a call that
 * ends clearly sooner was ended by the client.
 */
#include "vantrel/platform/http.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "file_server.hpp"
#include "loopback_http.hpp"

using vantrel::platform::http_call;
using vantrel::platform::http_stream;
using vantrel::platform::HttpError;
using vantrel::platform::HttpReach;
using vantrel::platform::HttpRequest;
using vantrel::test_support::FileServer;

namespace {

// A reply where a failure was expected is recorded through `ADD_FAILURE`, so the returned
// `Transfer` cannot make the test pass even when the caller expects that kind. The caught error is
// copied to `out` for checks on its text or address.
HttpError::Kind failure_of(const HttpRequest& req, HttpError* out = nullptr) {
    try {
        http_call(req);
    } catch (const HttpError& e) {
        if (out) *out = e;
        return e.kind();
    }
    ADD_FAILURE() << req.url << " answered";
    return HttpError::Kind::Transfer;
}

// A server whose "/stall" answers only once the test lets it go (or after ten seconds), and
// whose other paths are fixed answers.
struct Fixture {
    // The handler uses these three members from the server's side. They are declared before
    // `server`, so they are destroyed after it and outlive the handler.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    // Returning true means the request was answered here; false leaves it to the bodies set with
    // `put`.
    FileServer server{[this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/stall") {
            std::unique_lock lk(mu);
            // The predicate covers a release that came before the wait as well as spurious
            // wake-ups. The lock is given up while waiting, so the destructor can take it.
            cv.wait_for(lk, std::chrono::seconds(10), [&] { return released; });
            res.set_content("late", "text/plain");
        } else if (req.path == "/hop") {
            res.status = 302;
            res.set_header("Location", "/x");
        } else if (req.path == "/fail") {
            res.status = 503;
            res.set_content("busy", "text/plain");
        } else {
            return false;
        }
        return true;
    }};
    Fixture() {
        server.put("/x", "hello");
        server.put("/big", std::string(2000, 'B'));
        // The third argument sends the body without a stated length, so a client learns its size
        // only as it arrives.
        server.put("/big-chunked", std::string(20000, 'C'), true);
    }
    ~Fixture() {
        {
            // Setting the flag under the lock keeps a handler from missing the notification
            // between its check and its sleep. A stalled handler then returns at once instead of
            // sitting out its ten seconds while the server is destroyed.
            std::lock_guard lk(mu);
            released = true;
        }
        cv.notify_all();
    }
    std::string url(const std::string& path) const { return server.url(path); }
};

}  // namespace

TEST(Http, AnyStatusIsAReplyWithItsBody) {
    Fixture f;
    struct Row {
        std::string path;
        long status;
        std::string body;
        bool success;
    } rows[] = {
        {"/x", 200, "hello", true},
        {"/fail", 503, "busy", false},
        {"/missing", 404, "404: Not Found", false},
        {"/hop", 302, "", false},  // not followed: answered as is
    };
    for (const auto& r : rows) {
        auto reply = http_call({.url = f.url(r.path)});
        EXPECT_EQ(reply.status, r.status) << r.path;
        EXPECT_EQ(reply.body, r.body) << r.path;
        EXPECT_EQ(reply.success(), r.success) << r.path;
    }
    // The server sent only "/x"; the reply gives it resolved against the request's URL.
    EXPECT_EQ(http_call({.url = f.url("/hop")}).location, f.url("/x"));
    // Followed when the call allows it, to the admitted protocols only.
    EXPECT_EQ(http_call({.url = f.url("/hop"), .max_redirects = 3, .redirect_protocols = "http"}).body, "hello");
    // Redirects are allowed but no protocols are named for them, and the default does not admit
    // plain http. The call fails instead of handing back the 302.
    EXPECT_EQ(failure_of({.url = f.url("/hop"), .max_redirects = 3}), HttpError::Kind::Transfer);
}

TEST(Http, BodyMethodTypeAndCredentialsAreSent) {
    httplib::Server server;
    // The reply lists method, content type, body, credentials and `Expect`, split by "|". An empty
    // last field shows that the client did not send an `Expect` header.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        const std::string body = req.body.size() > 100 ? std::to_string(req.body.size()) + " bytes" : req.body;
        res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" + body + "|" +
                            req.get_header_value("Authorization") + "|" + req.get_header_value("Expect"),
                        "text/plain");
    };
    server.Get("/echo", echo);
    server.Post("/echo", echo);
    server.Delete("/echo", echo);
    // Binding before the thread starts makes the port known for the URL, and the loop below holds
    // requests back until the server runs.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    // A large body goes at once, without waiting for the server to ask for it.
    const std::string large(2 << 20, 'x');
    // Without a method given, a request with no body goes as GET and one with a body as POST; a
    // named method such as DELETE is kept. "dTpw" is the base64 form of "u:p", and 2 << 20 is the
    // 2097152 in the last answer.
    struct Row {
        HttpRequest req;
        std::string answer;
    } rows[] = {
        {{.url = url}, "GET||||"},
        {{.url = url, .user = "u", .password = "p"}, "GET|||Basic dTpw|"},
        {{.url = url, .body = "a=1&b=2", .content_type = "application/x-www-form-urlencoded"},
         "POST|application/x-www-form-urlencoded|a=1&b=2||"},
        {{.method = "DELETE", .url = url, .body = "{\"name\":\"m\"}", .content_type = "application/json"},
         "DELETE|application/json|{\"name\":\"m\"}||"},
        {{.url = url, .body = large, .content_type = "text/plain"}, "POST|text/plain|2097152 bytes||"},
    };
    for (const auto& r : rows) EXPECT_EQ(http_call(r.req).body, r.answer);
    // `stop` makes `listen_after_bind` return, without which the join would never end. The thread
    // must be joined before it and the server go out of scope.
    server.stop();
    thread.join();
}

TEST(Http, RefusedConnectionTimeOutAndOverSizeBodyFail) {
    Fixture f;
    // A starting value only; `failure_of` overwrites it with the error it catches.
    HttpError e(HttpError::Kind::Transfer, "", "");
    EXPECT_EQ(failure_of({.url = "http://127.0.0.1:" + std::to_string(vantrel::test_support::free_loopback_port()) + "/x"}, &e),
              HttpError::Kind::Transfer);
    EXPECT_EQ(e.code_text(), "Couldn't connect to server");
    EXPECT_NE(e.detail().find("127.0.0.1"), std::string::npos) << e.detail();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of({.url = f.url("/stall"), .timeout = std::chrono::milliseconds(300)}, &e),
              HttpError::Kind::TimedOut);
    // The limit lies well above the 300 ms timeout, to allow for a slow machine, and below the ten
    // seconds after which the server would answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));

    // Over the cap with a stated length and without one.
    EXPECT_EQ(failure_of({.url = f.url("/big"), .max_bytes = 1024}), HttpError::Kind::TooLarge);
    // No length is announced here, so the cap can only be noticed by counting the bytes received.
    EXPECT_EQ(failure_of({.url = f.url("/big-chunked"), .max_bytes = 1024}), HttpError::Kind::TooLarge);
    // At the cap exactly it is taken whole.
    EXPECT_EQ(http_call({.url = f.url("/big"), .max_bytes = 2000}).body.size(), 2000u);
}

TEST(Http, EachAddressConnectedToIsCheckedAgainstTheReach) {
    Fixture f;
    std::string port = f.server.base();
    port = port.substr(port.rfind(':') + 1);
    port.pop_back();
    EXPECT_EQ(http_call({.url = "http://localhost:" + port + "/x", .reach = HttpReach::Loopback}).body, "hello");
    EXPECT_EQ(http_call({.url = f.url("/x"), .reach = HttpReach::Any}).body, "hello");
    for (const std::string host : {"127.0.0.1", "2130706433", "0x7f.1", "localhost"}) {
        HttpError e(HttpError::Kind::Transfer, "", "");
        EXPECT_EQ(failure_of({.url = "http://" + host + ":" + port + "/x", .reach = HttpReach::Public}, &e),
                  HttpError::Kind::Refused)
            << host;
        // "localhost" may resolve to the IPv6 address first, so both forms are accepted.
        EXPECT_TRUE(e.address() == "127.0.0.1" || e.address() == "::1") << e.address();
    }
    // Only the loopback requests reached the server.
    EXPECT_EQ(f.server.requests().size(), 2u);
    // Outside the admitted protocols nothing is sent.
    EXPECT_EQ(failure_of({.url = "https://127.0.0.1:" + port + "/x", .protocols = "http"}), HttpError::Kind::Transfer);
    EXPECT_EQ(failure_of({.url = "file:///etc/hostname"}), HttpError::Kind::Transfer);
}

TEST(Http, StreamHandsOnPiecesAndStopsWithoutFailure) {
    Fixture f;
    std::string got;
    long status = http_stream({.url = f.url("/big-chunked")}, [&](std::string_view p) {
        got.append(p);
        return true;
    });
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got, std::string(20000, 'C'));

    // The reader stops after its first piece: the call ends, not failed.
    int pieces = 0;
    // The first call makes `pieces` 1, and 1 < 1 is false, so the reader asks to stop at once. A
    // count still at 1 afterwards shows it was not called again.
    status = http_stream({.url = f.url("/big-chunked")}, [&](std::string_view) { return ++pieces < 1; });
    EXPECT_EQ(status, 200);
    EXPECT_EQ(pieces, 1);

    // A stop asked while the server has not answered ends the wait.
    const auto started = std::chrono::steady_clock::now();
    // The stop condition is polled and turns true after 200 ms. No piece has arrived by then, so
    // the reader's return value could not end this call.
    status = http_stream({.url = f.url("/stall")}, [](std::string_view) { return true; },
                         [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(200); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));

    // An error status's body goes to the error text, not to the reader.
    std::string error_body;
    // Clears the 20000 bytes left from the first stream, so the empty check below speaks of this
    // call alone.
    got.clear();
    status = http_stream({.url = f.url("/fail")}, [&](std::string_view p) {
        got.append(p);
        return true;
    }, {}, &error_body);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(error_body, "busy");
    EXPECT_EQ(got, "");
}

TEST(Http, UrlParts) {
    auto u = vantrel::platform::parse_http_url("HTTPS://Example.org/a?b");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    // The scheme is lowercased and the default port filled in, so the origin always names a port.
    EXPECT_EQ(u->origin, "https://Example.org:443");  // the host as written
    u = vantrel::platform::parse_http_url("http://[::1]:8080/");
    ASSERT_TRUE(u);
    // The brackets stay part of the host, which keeps the address's own colons apart from the one
    // before the port.
    EXPECT_EQ(u->host, "[::1]");
    EXPECT_EQ(u->origin, "http://[::1]:8080");
    EXPECT_FALSE(vantrel::platform::parse_http_url("not a url"));
    EXPECT_FALSE(vantrel::platform::parse_http_url(""));
}
