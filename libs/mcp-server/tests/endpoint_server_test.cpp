// The endpoint over real HTTP on 127.0.0.1: guard, routes, bodies, sessions, events, limits, stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "loopback_http.hpp"
#include "test_helpers.hpp"
#include "vantrel/mcp_server/endpoint_file.hpp"
#include "vantrel/mcp_server/server.hpp"

using namespace vantrel::mcp_server;
using namespace std::chrono_literals;
using nlohmann::json;
using vantrel::test_support::Client;
using vantrel::test_support::Reply;

namespace {

// A host that answers "echo" with what it was given, "fail" with an error carrying data, and
// keeps "hold" calls until the test releases them.
class TestHost : public McpHost {
public:
    void call_tool(SessionInfo caller, std::string tool, json args, std::shared_ptr<AbandonSignal> abandoned,
                   std::function<void(ToolOutcome)> done) override {
        // The keys are given out of order on purpose: the answer is expected with them sorted, "a"
        // first and "z" last. These three tools answer before call_tool returns and without taking
        // mu.
        if (tool == "echo") return done(json{{"client", caller.client}, {"args", args}, {"z", 1}, {"a", 2}});
        if (tool == "fail")
            return done(std::unexpected(AgentError(AgentErrorKind::ambiguous, "twice", json{{"matches", 2}})));
        if (tool == "plain") return done(std::unexpected(AgentError(AgentErrorKind::declined, "no")));
        // Every other tool name ends up here, "hold" being the one the tests use. The call stays
        // open until a test invokes the stored callback.
        std::lock_guard lk(mu);
        held.push_back({std::move(done), abandoned});
        // The callback takes mu itself, because abandoned_count is read under that lock in
        // wait_for, and then wakes the waiting test.
        abandoned->on_fire([this] {
            std::lock_guard l(mu);
            ++abandoned_count;
            cv.notify_all();
        });
        cv.notify_all();
    }
    // Each list is appended instead of replacing the last one, so tests can check how often the
    // host was told as well as what it was told.
    void sessions_changed(std::vector<SessionInfo> list) override {
        std::lock_guard lk(mu);
        changes.push_back(std::move(list));
        cv.notify_all();
    }
    // Returns a copy made under the lock, so a test can inspect it while the server goes on
    // reporting changes.
    std::vector<std::vector<SessionInfo>> changes_snapshot() {
        std::lock_guard lk(mu);
        return changes;
    }
    // The predicate runs with mu held, so it may read held, changes and abandoned_count directly
    // but must not call changes_snapshot(), which would lock the same non-recursive mutex again.
    // The result is false if the predicate still fails when the limit runs out.
    template <class P>
    bool wait_for(P pred, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, pred);
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<SessionInfo>> changes;
    // The completion callback of each held call, paired with its abandon signal, in order of
    // arrival. Calling first answers the call.
    std::vector<std::pair<std::function<void(ToolOutcome)>, std::shared_ptr<AbandonSignal>>> held;
    int abandoned_count = 0;
};

class Endpoint : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    // Port 0 lets the system pick a free port, so tests can run side by side; helpers must ask
    // server->port() for the real one. The token in cfg is overwritten with the fixture's, which
    // the helpers send.
    void start(ServerConfig cfg = {}) {
        cfg.token = token;
        server = EndpointServer::start(cfg, host, table, 0);
    }
    // Builds a request head without the blank line that ends it, so the caller has to add "\r\n".
    // Whatever is passed as extra must consist of whole header lines, each with its own "\r\n".
    std::string head(const std::string& method, const std::string& path, const std::string& extra = "") const {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
               "\r\nAuthorization: Bearer " + token + "\r\nx-vantrel-mcp-protocol: 1\r\n" + extra;
    }
    // Unlike head(), this gives a complete request: the blank line and the body are included, and
    // Content-Length is taken from the body's byte count.
    std::string post(const std::string& path, const std::string& body,
                     const std::string& type = "application/json") const {
        return head("POST", path, "Content-Type: " + type + "\r\n") + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    // Opens a new connection for every request, so nothing carries over from one to the next
    // except what the server keeps in its session table.
    Reply request(const std::string& bytes) {
        Client c(server->port());
        c.send(bytes);
        return c.read();
    }
    // Opens a session and returns its id. If the answer is not the expected JSON, parse() or at()
    // throws, which fails the calling test.
    std::string hello(const std::string& client = "claude-code") {
        Reply r = request(post("/v1/hello", json{{"client", client}}.dump()));
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).at("session").get<std::string>();
    }
    // args is pasted in as raw text, so a test controls its exact bytes and nesting. An empty
    // string leaves the key out altogether, which is a different request from sending null.
    Reply call(const std::string& session, const std::string& tool, const std::string& args = "") {
        std::string body = "{\"session\":\"" + session + "\",\"tool\":\"" + tool + "\"" +
                           (args.empty() ? "" : ",\"args\":" + args) + "}";
        return request(post("/v1/call", body));
    }

    std::string token = new_token();
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    SessionTableHandle table = std::make_shared<SessionTable>();
    // Declared last and therefore destroyed first, while the host and the table are still held by
    // the fixture.
    std::unique_ptr<EndpointServer> server;
};

TEST_F(Endpoint, GuardWrapsRoutesAndFallbacks) {
    // A refusal wins over the route table; with credentials, unknown paths and methods get empty
    // 404 and 405 answers.
    std::string port = std::to_string(server->port());
    // Neither token nor protocol header is sent, so the answer is 401 even though the path does
    // not exist.
    Reply r = request("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":{"kind":"internal","message":"authentication failed"}})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("WWW-Authenticate"), "");
    // The credentials are right here; the Origin header alone turns the answer into 403.
    r = request(head("GET", "/v1/hello", "Origin: http://example.test\r\n") + "\r\n");
    EXPECT_EQ(r.status, 403);
    // The token is right and "localhost" passes as host name, so what is left to refuse is the
    // missing protocol header.
    r = request("GET /v1/events HTTP/1.1\r\nHost: localhost:" + port + "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    EXPECT_EQ(r.status, 426);
    EXPECT_EQ(json::parse(r.body)["error"]["kind"], "protocol_mismatch");

    struct {
        const char* method;
        const char* path;
        // A trailing slash makes a different path, hence 404 for /v1/hello/. A known path with the
        // wrong method gives 405.
        int status;
    } routes[] = {{"GET", "/nowhere", 404}, {"POST", "/v1/hello/", 404}, {"GET", "/v1/hello", 405},
                  {"POST", "/v1/events", 405}, {"GET", "/v1/call", 405}, {"PUT", "/v1/bye", 405}};
    for (const auto& c : routes) {
        Reply x = request(head(c.method, c.path) + "\r\n");
        EXPECT_EQ(x.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(x.body, "") << c.path;
    }
}

TEST_F(Endpoint, RefusedRequestIsAnsweredWithoutReadingItsBody) {
    Client c(server->port());
    // The head announces 1000000 bytes but a single one follows, so a server that read the body
    // first would not answer. The connection has to be closed afterwards, since on a kept-alive
    // one the remaining body bytes would be taken for the next request.
    c.send("POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
           "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{");
    Reply r = c.read();
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(c.closed_by_server());
}

// The status tells how far a body got: 415 for the wrong media type, 400 for text that is not
// JSON, 422 for JSON of the wrong shape. Parameters after the type and a "+json" suffix are
// accepted, while "jsonx" is not. As with tool arguments, a record may come as an array and
// unknown keys are skipped, but a repeated field is an error.
TEST_F(Endpoint, BodyReadingRefusals) {
    struct {
        const char* body;
        const char* type;
        int status;
        const char* text;  // prefix of the answer
    } cases[] = {
        {R"({"client":"x"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {R"({"client":"x"})", "application/jsonx", 415, "Expected request with `Content-Type: application/json`"},
        {R"({"client":"x"})", "application/json; charset=utf-8", 200, ""},
        {R"({"client":"x"})", "application/vnd.x+json", 200, ""},
        {R"(["x"])", "application/json", 200, ""},
        {R"({"client":"x","extra":1})", "application/json", 200, ""},
        {"{", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"({"client":"x"} x)", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"({"client":"x","client":"y"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `client`"},
        {"{}", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `client` at line 1 column 2"},
        {R"({"client":5})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: client: invalid type: integer `5`, expected a string"},
        {R"({"Client":"x"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `client`"},
        {"[]", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct HelloRequest with 1 element"},
        {"5", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected struct HelloRequest"},
    };
    for (const auto& c : cases) {
        Reply r = request(post("/v1/hello", c.body, c.type));
        EXPECT_EQ(r.status, c.status) << c.body << " " << c.type;
        if (c.status != 200) {
            // rfind with start position 0 can match only at the beginning, so this tests for a
            // prefix. Some answers go on with a position that the table leaves out.
            EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << r.body;
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        }
    }
    Reply r = request(post("/v1/hello", "{"));
    // The body is one byte long, and the error is placed just after it, at column 2.
    EXPECT_TRUE(r.body.ends_with(" at line 1 column 2")) << r.body;
    // Without a Content-Type the answer is 415. The body {} would have given 422 under the right
    // type, so the type is checked first.
    r = request(head("POST", "/v1/hello", "Content-Length: 2\r\n") + "\r\n{}");
    EXPECT_EQ(r.status, 415);
}

TEST_F(Endpoint, HelloAndByeTellTheHostTheSortedSessionList) {
    std::string a = hello("claude-code");
    std::string b = hello("claude-code");
    std::string empty = hello("");
    EXPECT_NE(a, b);
    // An id is 32 lowercase hexadecimal digits, whatever the client name, and an empty name is
    // accepted too.
    for (const auto& id : {a, b, empty}) {
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    auto changes = host->changes_snapshot();
    // One notification per hello, already recorded by the time the hello is answered.
    ASSERT_EQ(changes.size(), 3u);
    std::vector<SessionInfo> expected = {{a, "claude-code"}, {b, "claude-code"}, {empty, ""}};
    // The list is ordered by session id, not by order of arrival, so the expected list has to be
    // sorted before comparing.
    std::sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.session < y.session; });
    EXPECT_EQ(changes.back(), expected);

    Reply r = request(post("/v1/bye", json{{"session", a}}.dump()));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    ASSERT_EQ(host->changes_snapshot().size(), 4u);
    EXPECT_EQ(host->changes_snapshot().back().size(), 2u);
    // An unknown or repeated bye answers 204 and tells nobody.
    EXPECT_EQ(request(post("/v1/bye", json{{"session", a}}.dump())).status, 204);
    // The array form of the record works for bye as well.
    EXPECT_EQ(request(post("/v1/bye", R"(["nope"])")).status, 204);
    EXPECT_EQ(host->changes_snapshot().size(), 4u);
    // The ended session can no longer make calls.
    EXPECT_EQ(call(a, "echo").status, 404);
}

TEST_F(Endpoint, CallAnswersResultsAndErrorsWithStatus200) {
    std::string s = hello("desk");
    Reply r = call(s, "echo");
    EXPECT_EQ(r.status, 200);
    // Left-out args reach the host as null, so the next request, which sends null explicitly, must
    // get the same body.
    EXPECT_EQ(r.body, R"({"ok":{"a":2,"args":null,"client":"desk","z":1}})");
    EXPECT_EQ(call(s, "echo", "null").body, r.body);
    EXPECT_EQ(call(s, "echo", R"({"y":[1,{"b":0,"a":"\u00e9"}]})").body,
              "{\"ok\":{\"a\":2,\"args\":{\"y\":[1,{\"a\":\"\xc3\xa9\",\"b\":0}]},\"client\":\"desk\",\"z\":1}}");
    r = call(s, "fail");
    EXPECT_EQ(r.status, 200);
    // The error object has a fixed order of kind, message, data, where sorted keys would put data
    // first. When the error has no data, the key is left out, as the next check shows.
    EXPECT_EQ(r.body, R"({"error":{"kind":"ambiguous","message":"twice","data":{"matches":2}}})");
    EXPECT_EQ(call(s, "plain").body, R"({"error":{"kind":"declined","message":"no"}})");

    // args is the optional third element, so two elements are enough. With one, the message still
    // counts all 3.
    r = request(post("/v1/call", "[\"" + s + "\",\"echo\"]"));
    EXPECT_EQ(r.status, 200);
    r = request(post("/v1/call", "[\"" + s + "\"]"));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
                           "CallRequest with 3 elements",
                           0),
              0u);
    r = request(post("/v1/call", R"({"Session":"x","tool":"echo"})"));
    EXPECT_EQ(r.status, 422);
    // A tool's own failure is a 200 with an error body, but an unknown session is refused with 404
    // before the host is asked.
    r = request(post("/v1/call", R"({"session":"0000","tool":"echo"})"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":{"kind":"not_found","message":"session expired; say hello again"}})");
}

TEST_F(Endpoint, EventsDrainQueuedNoticesOrWaitForOne) {
    std::string s = hello();
    // Sends the poll without reading the answer, so the test can act while the server is still
    // waiting.
    auto poll = [&](Client& c, const std::string& q) { c.send(head("GET", "/v1/events?" + q) + "\r\n"); };
    // A notice already in the queue is not added again: three are queued here and two are
    // delivered, in order of first arrival.
    queue_notice(*table, "vantrel://binder");
    queue_notice(*table, "vantrel://document/Draft/One.md");
    queue_notice(*table, "vantrel://binder");
    Reply r = request(head("GET", "/v1/events?other=1&session=" + s) + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"events":[{"uri":"vantrel://binder"},{"uri":"vantrel://document/Draft/One.md"}]})");
    // The wake-up stored by those notices ends the next (empty) poll at once.
    r = request(head("GET", "/v1/events?session=" + s) + "\r\n");
    EXPECT_EQ(r.body, R"({"events":[]})");

    // A notice queued while a poll waits ends that wait and is delivered.
    Client waiting(server->port());
    poll(waiting, "session=" + s);
    // The table lock lasts only for this statement. Keeping it during the wait below would shut
    // the server out of the table.
    auto notifier = table->lock().sessions.at(s).notify;
    // Without this wait the notice could be queued before the poll begins, and waking a waiting
    // poll would go untested.
    ASSERT_TRUE(vantrel::test_support::eventually([&] { return notifier->has_waiters(); }));
    queue_notice(*table, "vantrel://project");
    r = waiting.read(5s);
    EXPECT_EQ(r.body, R"({"events":[{"uri":"vantrel://project"}]})");

    // Percent escapes are decoded before the lookup.
    char first[4];
    // Writes the first character of the id as a percent escape: 'a' becomes "%61". That is three
    // characters and the terminating NUL, which fills the buffer exactly.
    std::snprintf(first, sizeof first, "%%%02X", static_cast<unsigned char>(s[0]));
    std::string escaped = first + s.substr(1);
    // Gives the next poll something to deliver, so it does not sit out its full wait.
    queue_notice(*table, "vantrel://binder");
    r = request(head("GET", "/v1/events?session=" + escaped) + "\r\n");
    EXPECT_EQ(r.status, 200);

    // A parameter without "=" counts as present with an empty value, so "session" alone fails in
    // the session lookup with 404, not as a missing field with 400.
    struct {
        const char* query;
        int status;
        const char* body;
    } bad[] = {{"", 400, "Failed to deserialize query string: missing field `session`"},
               {"a=1&b", 400, "Failed to deserialize query string: missing field `session`"},
               {"session=a&session=b", 400, "Failed to deserialize query string: duplicate field `session`"},
               {"session", 404, R"({"error":{"kind":"not_found","message":"session expired; say hello again"}})"},
               {"session=never+issued", 404, R"({"error":{"kind":"not_found","message":"session expired; say hello again"}})"}};
    for (const auto& b : bad) {
        // The question mark is added only for a non-empty query, so the first row asks for the
        // bare path.
        Reply x = request(head("GET", std::string("/v1/events") + (*b.query ? "?" : "") + b.query) + "\r\n");
        EXPECT_EQ(x.status, b.status) << b.query;
        EXPECT_EQ(x.body, b.body) << b.query;
    }
}

TEST(EndpointTimers, PollTimesOutAndSessionsExpire) {
    auto host = std::make_shared<TestHost>();
    auto table = std::make_shared<SessionTable>();
    ServerConfig cfg;
    cfg.token = new_token();
    // The poll limit is shorter than the session lifetime, so the first poll times out with an
    // empty list instead of outliving its session.
    cfg.events_wait = 300ms;
    cfg.session_ttl = 400ms;
    auto server = EndpointServer::start(cfg, host, table, 0);
    // Unlike the fixture's head(), this one adds the closing blank line itself.
    auto head = [&](const std::string& m, const std::string& p, const std::string& extra) {
        return m + " " + p + " HTTP/1.1\r\nHost: localhost:" + std::to_string(server->port()) +
               "\r\nAuthorization: Bearer " + cfg.token + "\r\nx-vantrel-mcp-protocol: 1\r\n" + extra + "\r\n";
    };
    auto ask = [&](const std::string& bytes) {
        Client c(server->port());
        c.send(bytes);
        return c.read();
    };
    // This body is 14 bytes long, which the hard-coded Content-Length values have to match.
    std::string body = R"({"client":"a"})";
    Reply r = ask(head("POST", "/v1/hello", "Content-Type: application/json\r\nContent-Length: 14\r\n") + body);
    std::string s = json::parse(r.body)["session"];
    r = ask(head("GET", "/v1/events?session=" + s, ""));
    EXPECT_EQ(r.body, R"({"events":[]})");

    // A poll whose session is ended meanwhile answers 404 when its wait is over.
    Client waiting(server->port());
    waiting.send(head("GET", "/v1/events?session=" + s, ""));
    auto notifier = table->lock().sessions.at(s).notify;
    ASSERT_TRUE(vantrel::test_support::eventually([&] { return notifier->has_waiters(); }));
    std::string bye = "{\"session\":\"" + s + "\"}";
    // The bye goes over a connection of its own, because the polling one is still waiting for its
    // answer.
    ask(head("POST", "/v1/bye", "Content-Type: application/json\r\nContent-Length: " + std::to_string(bye.size()) + "\r\n") +
        bye);
    EXPECT_EQ(waiting.read().status, 404);

    // An idle session is swept, and the host told once.
    ask(head("POST", "/v1/hello", "Content-Type: application/json\r\nContent-Length: 14\r\n") + body);
    // Taken after the hello was answered, so its notification is already counted and the next one
    // must come from the sweep.
    std::size_t before = host->changes_snapshot().size();
    EXPECT_TRUE(host->wait_for([&] { return host->changes.size() > before; }));
    EXPECT_TRUE(host->changes_snapshot().back().empty());
    EXPECT_TRUE(table->lock().sessions.empty());
}

TEST_F(Endpoint, BoundedRequestsLeaveTheServerAnswering) {
    {
        Client c(server->port());
        // The filler pushes the head past 17000 bytes, which is refused with 431 before the
        // unknown session matters.
        c.send(head("GET", "/v1/events?session=x", "X-Filler: " + std::string(17000, 'a') + "\r\n") + "\r\n");
        EXPECT_EQ(c.read().status, 431);
        EXPECT_TRUE(c.closed_by_server());
    }
    {
        Client c(server->port());
        // 2097153 is 2 * 1024 * 1024 + 1, one byte over 2 MiB. No body follows, so the refusal
        // rests on the announced length alone.
        c.send(head("POST", "/v1/hello", "Content-Type: application/json\r\nContent-Length: 2097153\r\n") + "\r\n");
        Reply r = c.read();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
        EXPECT_TRUE(c.closed_by_server());
    }
    {
        // A chunked body counts against the same limit.
        Client c(server->port());
        c.send(head("POST", "/v1/hello", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + "\r\n");
        std::string chunk(1 << 20, ' ');
        // The chunk size is hexadecimal: 100000 is 1048576, the same as 1 << 20. Three chunks make
        // 3 MiB, and the final empty chunk is not sent, so the answer has to come before the body
        // ends.
        for (int i = 0; i < 3; ++i) c.send("100000\r\n" + chunk + "\r\n");
        EXPECT_EQ(c.read().status, 413);
    }
    // Keep-alive: two requests on one connection.
    Client c(server->port());
    c.send(post("/v1/hello", R"({"client":"k"})"));
    EXPECT_EQ(c.read().status, 200);
    c.send(post("/v1/hello", R"({"client":"k"})"));
    EXPECT_EQ(c.read().status, 200);
}

TEST_F(Endpoint, DeeplyNestedBodiesAreRefusedAndServingGoesOn) {
    // The same session is used after each refused body, which shows that neither the server nor
    // the session was lost.
    std::string s = hello();
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    // Objects and arrays are both tried, because the bound has to hold for either kind of nesting.
    // The closing brackets match, so depth is the sole reason for the refusal.
    for (const std::string& args : {objects, std::string(400000, '[') + std::string(400000, ']')}) {
        Reply r = call(s, "echo", args);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: nesting deeper than 512 levels at line 1 column ", 0), 0u)
            << r.body;
        EXPECT_EQ(call(s, "echo", "[1]").status, 200);
    }
    // As deep as the bound allows (the body's own object is the first level): passed on whole.
    Reply r = call(s, "echo", std::string(511, '[') + std::string(511, ']'));
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = json::parse(r.body);
    const json* v = &answer["ok"]["args"];
    int depth = 0;
    // The walk stops at the innermost array because it is empty and does not count it, so 511
    // nested arrays give a depth of 510.
    for (; v->is_array() && !v->empty(); v = &(*v)[0]) ++depth;
    EXPECT_EQ(depth, 510);
}

// A flood of connections that never present the token cannot crowd out the agents: beyond the
// cap the oldest stranger goes first, then the oldest idle agent connection; a call in progress
// is never cut off.
TEST(EndpointLimits, ConnectionsBeyondTheCapCloseTheOldestStrangersFirst) {
    auto host = std::make_shared<TestHost>();
    ServerConfig cfg;
    cfg.token = new_token();
    // Small enough that the caller, the idle agent and one stranger fill it.
    cfg.max_connections = 3;
    auto table = std::make_shared<SessionTable>();
    auto server = EndpointServer::start(cfg, host, table, 0);
    auto post = [&](const std::string& path, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
               "\r\nAuthorization: Bearer " + cfg.token +
               "\r\nx-vantrel-mcp-protocol: 1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto hello_on = [&](Client& c) {
        c.send(post("/v1/hello", R"({"client":"k"})"));
        Reply r = c.read();
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? json::parse(r.body)["session"].get<std::string>() : std::string();
    };
    Client caller(server->port());
    std::string session = hello_on(caller);
    // The answer is not read yet, so this connection has a call in progress until the host
    // releases it at the end.
    caller.send(post("/v1/call", "{\"session\":\"" + session + "\",\"tool\":\"hold\"}"));
    ASSERT_TRUE(host->wait_for([&] { return host->held.size() == 1; }));
    Client idle(server->port());
    // The answered hello makes this an agent connection without a request in progress.
    hello_on(idle);

    // Opens a connection that sends no token and no complete request. It is handed out by pointer
    // so that the test can close it at a chosen moment.
    auto stranger = [&] {
        auto c = std::make_unique<Client>(server->port());
        c->send("GET /v1/ev");  // a head that never ends
        return c;
    };
    auto first = stranger();  // the third connection: room for it
    // The fourth connection, one more than the cap, so the oldest stranger has to go.
    auto second = stranger();
    EXPECT_TRUE(first->closed_by_server(3s));
    auto third = stranger();
    EXPECT_TRUE(second->closed_by_server(3s));
    // The idle agent connection is older than the stranger, but the stranger goes first.
    auto fourth = stranger();
    EXPECT_TRUE(third->closed_by_server(3s));
    EXPECT_FALSE(idle.closed_by_server(200ms));
    // A second hello over the same connection proves that it still works, beyond not having been
    // closed within 200 ms.
    hello_on(idle);

    // No stranger left: the oldest idle connection goes, the call in progress stays.
    fourth.reset();
    // Caller, idle and this one make three. Should the server still count the stranger just
    // closed, that stranger is first in line to go, so idle is not at risk yet.
    Client newer(server->port());
    // Presenting the token matters here: without it this connection would itself be a stranger and
    // be closed ahead of idle.
    hello_on(newer);
    Client newest(server->port());
    EXPECT_TRUE(idle.closed_by_server(3s));
    hello_on(newest);
    hello_on(newer);
    // Releasing the call now shows that its connection outlasted all the closing above and still
    // delivers the answer.
    host->held[0].first(json("done"));
    Reply answered = caller.read();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, R"({"ok":"done"})");
}

TEST(EndpointLimits, NoConnectionEatsIntoTheDescriptorReserve) {
    auto host = std::make_shared<TestHost>();
    ServerConfig cfg;
    cfg.token = new_token();
    cfg.descriptor_reserve = std::size_t(1) << 40;  // more than any process may open
    auto server = EndpointServer::start(cfg, host, std::make_shared<SessionTable>(), 0);
    Client c(server->port());
    c.send("POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n");
    Reply r = c.read(3s);
    // The connection is closed without an HTTP answer, not even the 401 that this request would
    // otherwise get for its missing token. Status 0 means that no status line arrived.
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(server->running());
}

TEST(EndpointIdle, IdleConnectionsAreClosed) {
    auto host = std::make_shared<TestHost>();
    ServerConfig cfg;
    cfg.token = new_token();
    cfg.idle_timeout = 200ms;
    auto server = EndpointServer::start(cfg, host, std::make_shared<SessionTable>(), 0);
    Client c(server->port());
    c.send("GET /v1/ev");  // a head that never ends
    // The timeout of 200 ms also applies to a connection that has sent part of a head. The 3 s are
    // just the test's patience.
    EXPECT_TRUE(c.closed_by_server(3s));
}

TEST_F(Endpoint, AbandonedCallIsSignalledAndStopKeepsOtherServersSessions) {
    std::string s = hello("hold");
    {
        Client c(server->port());
        c.send(post("/v1/call", "{\"session\":\"" + s + "\",\"tool\":\"hold\"}"));
        // The host must have the call before the client hangs up; otherwise there would be nothing
        // to abandon.
        ASSERT_TRUE(host->wait_for([&] { return host->held.size() == 1; }));
        c.shutdown();
    }
    ASSERT_TRUE(host->wait_for([&] { return host->abandoned_count == 1; }, 2s));
    host->held[0].first(json(1));  // a late answer goes nowhere and breaks nothing

    // A second server on the same table: stopping the first removes only its own session.
    ServerConfig cfg;
    cfg.token = token;
    // Shares host, table and token with the first server and asks for the port the first one
    // occupies.
    auto second = EndpointServer::start(cfg, host, table, server->port());
    EXPECT_NE(second->port(), server->port());  // the preferred port is taken: another is chosen
    Client c(second->port());
    // Written out by hand because the fixture's helpers put the first server's port into the Host
    // header.
    c.send("POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(second->port()) + "\r\nAuthorization: Bearer " +
           token + "\r\nx-vantrel-mcp-protocol: 1\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n" +
           R"({"client":"b"})");
    std::string other = json::parse(c.read().body)["session"];
    server->stop();
    // stop() alone does not wait for the end, so running() is checked after wait() has returned.
    server->wait();
    EXPECT_FALSE(server->running());
    // The last list the host received must hold just the second server's session, although both
    // were in one table.
    auto last = host->changes_snapshot().back();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].session, other);
    EXPECT_TRUE(second->running());
}

TEST(EndpointStop, InProgressRequestsFinishAndEmptyTableIsReported) {
    auto host = std::make_shared<TestHost>();
    ServerConfig cfg;
    cfg.token = new_token();
    auto table = std::make_shared<SessionTable>();
    auto server = EndpointServer::start(cfg, host, table, 0);
    std::string hdr = "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                      "\r\nAuthorization: Bearer " + cfg.token +
                      "\r\nx-vantrel-mcp-protocol: 1\r\nContent-Type: application/json\r\n";
    Client c(server->port());
    c.send(hdr + "Content-Length: 14\r\n\r\n" + R"({"client":"a"})");
    std::string s = json::parse(c.read().body)["session"];
    std::string body = "{\"session\":\"" + s + "\",\"tool\":\"hold\"}";
    Client holding(server->port());
    // "POST /v1/hello" is 14 characters long, so substr(14) keeps the rest of the head, from "
    // HTTP/1.1" on, for use with another path.
    holding.send("POST /v1/call" + hdr.substr(14) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(host->wait_for([&] { return host->held.size() == 1; }));
    Client polling(server->port());
    polling.send("GET /v1/events?session=" + s + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                 "\r\nAuthorization: Bearer " + cfg.token + "\r\nx-vantrel-mcp-protocol: 1\r\n\r\n");
    auto notifier = table->lock().sessions.at(s).notify;
    // Both the held call and the poll must have reached the server before stop(), or the test
    // would not cover requests in progress.
    ASSERT_TRUE(vantrel::test_support::eventually([&] { return notifier->has_waiters(); }));
    server->stop();
    // A waiting poll is answered at once (its wait would otherwise hold up the exit for 20 s).
    Reply poll = polling.read(3s);
    EXPECT_EQ(poll.status, 200);
    EXPECT_EQ(poll.body, R"({"events":[]})");
    EXPECT_TRUE(server->running());  // the held call is still in progress
    // This has to come before wait(), which returns only when the server has finished, and the
    // held call keeps it running.
    host->held[0].first(json("late"));
    Reply r = holding.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":"late"})");
    server->wait();
    // The removal of the last session is reported as well, as an empty list.
    EXPECT_TRUE(host->changes_snapshot().back().empty());
    EXPECT_TRUE(table->lock().sessions.empty());
    // The port no longer accepts connections, so constructing a client fails.
    EXPECT_THROW(Client(server->port()), std::runtime_error);
}

}  // namespace
