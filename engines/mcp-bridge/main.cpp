// vantrel-mcp: an MCP server over standard input and output (one JSON-RPC message per line) that
// forwards every tool call to the running Vantrel through its loopback endpoint. The endpoint's
// port and token are read from <data>/mcp/endpoint.json at every (re)connection. Log lines go to
// standard error only, and never carry the token.
//
// Each call runs on a thread of its own, so the client's next messages are read meanwhile: a
// cancelled request (or a client that went away) closes its call's connection, which the
// endpoint takes as the end of the call (a change waiting for the writer is withdrawn), and a
// call given a progress token is reported in progress while it waits.
#include <condition_variable>
#include <csignal>
#include <variant>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "endpoint_client.hpp"
#include "vantrel/mcp_server/agent_error.hpp"
#include "vantrel/mcp_server/catalog.hpp"
#include "vantrel/mcp_server/endpoint_file.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/paths.hpp"

using nlohmann::json;
using vantrel::mcp_bridge::Cancelled;
using vantrel::mcp_bridge::Endpoint;
using vantrel::mcp_bridge::HttpAnswer;
using vantrel::mcp_bridge::Method;
using vantrel::mcp_bridge::request;
using vantrel::mcp_server::to_wire_json;
using vantrel::platform::parse_json;

namespace {

// Newest first: entry 0 is the answer to a client that asks for a version not listed. A client
// asking for "2024-11-05" gets just that; one asking for "2020-01-01" gets "2025-11-25".
const char* const kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
const char* const kNotRunning = "Vantrel is not running, or agent access (MCP) is off in its settings.";

void log_line(const std::string& text) { std::fprintf(stderr, "vantrel-mcp: %s\n", text.c_str()); }

std::mutex g_out;
// Callable from any thread. The text and its newline go out under one lock, so messages of
// different threads cannot mix within a line, and the flush is needed because standard output to a
// pipe is buffered in blocks.
void send(const json& message) {
    std::string line = to_wire_json(message);
    std::lock_guard lk(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A missing folder or file, malformed JSON and an absent field all give nullopt, which callers
// treat as Vantrel not running.
std::optional<Endpoint> read_endpoint() {
    std::filesystem::path file;
    try {
        file = vantrel::mcp_server::endpoint_file_path(vantrel::platform::app_data_dir());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    try {
        json j = parse_json(ss.str());
        Endpoint e;
        e.port = j.at("port").get<std::uint16_t>();
        e.token = j.at("token").get<std::string>();
        return e;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// How often a call given a progress token is reported in progress while it waits.
constexpr auto kProgressEvery = std::chrono::seconds(5);

// One call of the client's in progress. Cancelling it shuts its connection down (the endpoint
// sees the connection close), and it is neither tried again nor answered.
struct InFlight : vantrel::mcp_bridge::Cancellable {
    // Guarded, like the two fields below, by the inherited mu. Once it is true, report_progress()
    // leaves the call alone.
    bool finished = false;
    // Null when the client gave no progress token; such a call is not reported.
    json progress_token;
    // Raised before each report, so the values the client sees run 1, 2, 3 and so on.
    std::uint64_t progress = 0;
};

// Joins four kinds of thread: the reader in run(), one thread per call, the progress reporter and
// the event poller. They share the session under mu_ and the table of calls under flights_mu_.
// Where locks nest, flights_mu_ is taken before a flight's own mu, and the output lock inside
// send() comes last; keep that order to avoid a deadlock.
class Bridge {
public:
    // Reads messages until standard input ends, then shuts down in order: raise done_, cancel the
    // open calls, say goodbye to the endpoint, and wait for the progress thread.
    void run() {
        std::thread events([this] { poll_events(); });
        std::thread progress([this] { report_progress(); });
        std::string line;
        while (std::getline(std::cin, line)) {
            // Blank lines are skipped without a parse error; "\r" is included so that an empty
            // line ending in CRLF counts as blank.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            json msg;
            try {
                msg = parse_json(line);
            } catch (const std::exception&) {
                // The id could not be read from a line that does not parse, so the error carries a
                // null one, as JSON-RPC requires.
                send({{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}});
                continue;
            }
            if (msg.is_array()) {
                // The messages of a batch are handled one by one, and each request among them gets
                // a line of its own as answer.
                for (const auto& m : msg) handle(m);
            } else {
                handle(msg);
            }
        }
        {
            // Set under the mutex the waiting threads test it with; a change between their test
            // and their sleep would otherwise go unnoticed until the time-out.
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        // The client went away: its calls still in progress end with it.
        {
            std::lock_guard lk(flights_mu_);
            // Calls cancelled here find the flag set when they end and send no answer.
            for (auto& [id, flight] : flights_) flight->cancel();
        }
        bye();
        progress.join();
        // The poll may be waiting on the endpoint; the process ends without waiting for it.
        events.detach();
    }

private:
    // Guards the connection state below: done_, the client's name, initialized_, endpoint_,
    // session_ and subscribed_. It stays locked during the hello and goodbye exchanges, but not
    // during tool calls or event polls.
    std::mutex mu_;
    // Signalled when a session opens, which wakes the event poller, and when done_ is set, which
    // wakes both background threads.
    std::condition_variable cv_;
    bool done_ = false;
    std::string client_name_;
    // Holds back the poller's own hello until the client's initialize has had the chance to supply
    // its name.
    bool initialized_ = false;
    // Has a value whenever session_ is not empty, since hello_locked() sets it first; the code
    // that dereferences it relies on this.
    std::optional<Endpoint> endpoint_;
    // Empty means not connected. Clearing it is how a failure asks for a new hello: the next call
    // or poll round that finds it empty says hello again.
    std::string session_;
    std::set<std::string> subscribed_;
    // The client's requests in progress, by their id as JSON text.
    std::mutex flights_mu_;
    // Shared ownership lets a canceller or the progress thread keep using a flight after its call
    // has removed it from here. As JSON text, the number 1 and the string "1" are different keys,
    // so their calls stay apart.
    std::map<std::string, std::shared_ptr<InFlight>> flights_;

    // Says hello with the endpoint file as it is now; answers false when nothing answers.
    bool hello_locked() {
        // The caller must hold mu_, and it stays held during the exchange, so threads that find no
        // session wait for this hello instead of opening sessions of their own.
        endpoint_ = read_endpoint();
        session_.clear();
        if (!endpoint_) return false;
        try {
            HttpAnswer a = request(*endpoint_, Method::post, "/v1/hello", to_wire_json(json{{"client", client_name_}}));
            if (a.status != 200) return false;
            session_ = parse_json(a.body).at("session").get<std::string>();
            // Lets the event poller start on the new session at once instead of sleeping out its
            // second.
            cv_.notify_all();
            return true;
        } catch (const std::exception& e) {
            log_line(std::string("could not reach Vantrel: ") + e.what());
            return false;
        }
    }

    // Best effort: a failed goodbye is ignored, and the session is forgotten either way.
    void bye() {
        std::lock_guard lk(mu_);
        if (!endpoint_ || session_.empty()) return;
        try {
            request(*endpoint_, Method::post, "/v1/bye", to_wire_json(json{{"session", session_}}));
        } catch (const std::exception&) {
        }
        session_.clear();
    }

    static json tool_error(const std::string& kind, const std::string& message) {
        json e = {{"kind", kind}, {"message", message}};
        return {{"content", json::array({{{"type", "text"}, {"text", to_wire_json(e)}}})}, {"isError", true}};
    }

    // Forwards one call; says hello again once when the session has expired. A cancelled call is
    // not tried again.
    std::variant<json, json> call_endpoint(const std::string& tool, const json& args, InFlight* flight = nullptr) {
        // The first round uses the session at hand. If that fails, session_ is cleared, so the
        // second round must say hello first and picks up a changed port or token. When both rounds
        // fail, the loop falls through to "not_running".
        for (int attempt = 0; attempt < 2; ++attempt) {
            Endpoint ep;
            std::string session;
            {
                std::lock_guard lk(mu_);
                if (session_.empty() && !hello_locked()) break;
                // Copies are taken so that the call, which may last long, runs without mu_ and
                // other calls can go on beside it.
                ep = *endpoint_;
                session = session_;
            }
            HttpAnswer a;
            try {
                a = request(ep, Method::post, "/v1/call",
                            to_wire_json(json{{"session", session}, {"tool", tool}, {"args", args}}), flight);
            } catch (const Cancelled&) {
                return std::variant<json, json>(std::in_place_index<1>,
                                                json{{"kind", "cancelled"}, {"message", "the call was cancelled"}});
            } catch (const std::exception&) {
                std::lock_guard lk(mu_);
                session_.clear();
                continue;
            }
            // An expired session, or an endpoint restarted with a new token: the endpoint file is
            // read again and the call tried once more.
            if (a.status == 404 || a.status == 401) {
                std::lock_guard lk(mu_);
                session_.clear();
                continue;
            }
            // A protocol mismatch would not be cured by another hello, so it is reported at once
            // with the endpoint's own message, or an empty one if the body cannot be read.
            if (a.status == 426) {
                std::string message;
                try {
                    message = parse_json(a.body).at("error").at("message").get<std::string>();
                } catch (const std::exception&) {
                }
                return std::variant<json, json>(std::in_place_index<1>, json{{"kind", "protocol_mismatch"}, {"message", message}});
            }
            try {
                json body = parse_json(a.body);
                // Index 0 carries a result and index 1 an error. Both alternatives are json, so
                // the index alone tells them apart and each return has to name it. An "ok" counts
                // only with status 200, while an "error" is passed on under other statuses too.
                if (a.status == 200 && body.contains("ok")) return std::variant<json, json>(std::in_place_index<0>, body["ok"]);
                if (body.contains("error")) return std::variant<json, json>(std::in_place_index<1>, body["error"]);
            } catch (const std::exception&) {
            }
            return std::variant<json, json>(std::in_place_index<1>,
                                            json{{"kind", "internal"}, {"message", "unexpected answer " + std::to_string(a.status)}});
        }
        return std::variant<json, json>(std::in_place_index<1>, json{{"kind", "not_running"}, {"message", kNotRunning}});
    }

    // A failed call still gives a normal result, marked isError, so the model behind the client
    // can read the reason; a JSON-RPC error would be a protocol failure. Missing arguments are
    // forwarded as null.
    json call_tool(const json& params, InFlight* flight) {
        std::string name = params.value("name", "");
        json args = params.contains("arguments") ? params["arguments"] : json();
        auto r = call_endpoint(name, args, flight);
        if (r.index() == 1) {
            const json& e = std::get<1>(r);
            return {{"content", json::array({{{"type", "text"}, {"text", to_wire_json(e)}}})}, {"isError", true}};
        }
        const json& v = std::get<0>(r);
        json out = {{"content", json::array({{{"type", "text"}, {"text", to_wire_json(v)}}})}, {"isError", false}};
        // MCP allows only an object as structured content, so a result that is, say, an array
        // travels as text alone.
        if (v.is_object()) out["structuredContent"] = v;
        return out;
    }

    // Built from the catalog linked into the bridge, so the list can be answered even while
    // Vantrel is not running.
    static json tools_list() {
        json tools = json::array();
        for (const auto& t : vantrel::mcp_server::tool_catalog())
            tools.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
        return {{"tools", tools}};
    }

    std::optional<std::pair<std::string, json>> resource_tool(const std::string& uri) {
        if (uri == "vantrel://project") return std::make_pair(std::string("vantrel_status"), json());
        if (uri == "vantrel://binder") return std::make_pair(std::string("list_binder"), json());
        const std::string doc = "vantrel://document/", bible = "vantrel://bible/";
        // rfind with position 0 tests for the prefix only. The size check rejects the bare prefix,
        // which would name no item.
        if (uri.rfind(doc, 0) == 0 && uri.size() > doc.size())
            return std::make_pair(std::string("read_document"), json{{"item", uri.substr(doc.size())}});
        if (uri.rfind(bible, 0) == 0 && uri.size() > bible.size())
            return std::make_pair(std::string("read_bible_entry"), json{{"item", uri.substr(bible.size())}});
        return std::nullopt;
    }

    // Runs on the reading thread, so whatever may wait long for the endpoint goes to start_call();
    // otherwise a cancellation could not be read in time.
    void handle(const json& msg) {
        if (!msg.is_object()) return;
        // A message without an id is a notification: reply and fail then send nothing, whatever
        // the method.
        const bool is_request = msg.contains("id");
        json id = is_request ? msg["id"] : json();
        std::string method = msg.value("method", "");
        // Params that are absent or not an object become an empty object, so the look-ups below
        // can rely on one.
        json params = msg.contains("params") && msg["params"].is_object() ? msg["params"] : json::object();
        auto reply = [&](json result) {
            if (is_request) send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
        };
        auto fail = [&](int code, const std::string& message) {
            if (is_request) send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
        };
        if (method == "initialize") {
            std::string asked = params.value("protocolVersion", "");
            std::string version = kVersions[0];
            for (const char* v : kVersions)
                if (asked == v) version = v;
            {
                std::lock_guard lk(mu_);
                if (params.contains("clientInfo") && params["clientInfo"].is_object() &&
                    params["clientInfo"].contains("name") && params["clientInfo"]["name"].is_string())
                    client_name_ = params["clientInfo"]["name"].get<std::string>();
                initialized_ = true;
            }
            // Answered before the hello, so the client's handshake does not wait on the endpoint
            // or depend on Vantrel running.
            reply({{"protocolVersion", version},
                   {"capabilities", {{"tools", json::object()}, {"resources", {{"subscribe", true}, {"listChanged", true}}}}},
                   {"serverInfo", {{"name", "vantrel"}, {"version", "0.1.0"}}}});
            std::lock_guard lk(mu_);
            // The outcome is ignored on purpose: without a session, the event poller says hello
            // again about once a second.
            hello_locked();
            return;
        }
        if (method == "ping") return reply(json::object());
        if (method == "tools/list") return reply(tools_list());
        if (method == "tools/call" || method == "resources/read") return start_call(method, is_request, id, params);
        if (method == "notifications/cancelled") {
            if (!params.contains("requestId")) return;
            std::shared_ptr<InFlight> flight;
            {
                std::lock_guard lk(flights_mu_);
                auto it = flights_.find(to_wire_json(params["requestId"]));
                // An id that is not found is ignored, since the call may have ended just before
                // the cancellation arrived.
                if (it != flights_.end()) flight = it->second;
            }
            if (flight) flight->cancel();
            return;
        }
        if (method == "resources/list")
            return reply({{"resources", json::array({{{"uri", "vantrel://project"}, {"name", "project"}, {"mimeType", "application/json"}},
                                                     {{"uri", "vantrel://binder"}, {"name", "binder"}, {"mimeType", "application/json"}}})}});
        if (method == "resources/templates/list")
            return reply({{"resourceTemplates",
                           json::array({{{"uriTemplate", "vantrel://document/{path}"}, {"name", "document"}, {"mimeType", "application/json"}},
                                        {{"uriTemplate", "vantrel://bible/{path}"}, {"name", "bible"}, {"mimeType", "application/json"}}})}});
        // Subscriptions are kept in the bridge alone: poll_events() looks them up for each event,
        // and they outlast a lost session.
        if (method == "resources/subscribe" || method == "resources/unsubscribe") {
            std::string uri = params.value("uri", "");
            std::lock_guard lk(mu_);
            if (method == "resources/subscribe")
                subscribed_.insert(uri);
            else
                subscribed_.erase(uri);
            return reply(json::object());
        }
        if (!is_request) return;  // notifications need no answer
        fail(-32601, "Method not found");
    }

    // A tools/call or resources/read, answered from a thread of its own so the client's next
    // messages (a cancellation above all) are read while it runs.
    void start_call(const std::string& method, bool is_request, const json& id, const json& params) {
        auto flight = std::make_shared<InFlight>();
        if (params.contains("_meta") && params["_meta"].is_object() && params["_meta"].contains("progressToken"))
            flight->progress_token = params["_meta"]["progressToken"];
        std::string key = is_request ? to_wire_json(id) : std::string();
        if (is_request) {
            // Registered before the thread starts, so a cancellation on the very next line already
            // finds the call.
            std::lock_guard lk(flights_mu_);
            flights_[key] = flight;
        }
        // Everything is captured by value because start_call() returns while the thread still
        // runs. The detached thread also uses the bridge itself, which main() keeps alive until
        // the process exits.
        std::thread([this, method, is_request, id, params, flight, key] {
            json message;
            if (method == "tools/call") {
                message = {{"jsonrpc", "2.0"}, {"id", id}, {"result", call_tool(params, flight.get())}};
            } else {
                std::string uri = params.value("uri", "");
                auto t = resource_tool(uri);
                if (!t) {
                    message = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32602}, {"message", "unknown resource " + uri}}}};
                } else if (auto r = call_endpoint(t->first, t->second, flight.get()); r.index() == 1) {
                    message = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32603}, {"message", to_wire_json(std::get<1>(r))}}}};
                } else {
                    message = {{"jsonrpc", "2.0"},
                               {"id", id},
                               {"result", {{"contents", json::array({{{"uri", uri}, {"mimeType", "application/json"},
                                                                       {"text", to_wire_json(std::get<0>(r))}}})}}}};
                }
            }
            bool answer;
            {
                // After this no progress is reported for the call.
                std::lock_guard lk(flight->mu);
                flight->finished = true;
                // Decided under the same lock as finished: a cancellation that comes first
                // suppresses the answer, and one that comes later has no effect on it.
                answer = is_request && !flight->cancelled;
            }
            if (is_request) {
                std::lock_guard lk(flights_mu_);
                // A client that reuses an id while the first call runs replaces its entry, so only
                // an entry that still holds this flight is removed.
                if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
            }
            if (answer) send(message);
        }).detach();
    }

    // Every kProgressEvery, each call that was given a progress token and is still waiting is
    // reported in progress, so a client that restarts its time-out on progress keeps waiting
    // (for the writer's answer above all).
    void report_progress() {
        while (true) {
            {
                std::unique_lock lk(mu_);
                // True only once done_ is set, which ends the thread promptly so that run() can
                // join it. The ticks are common to all calls: one that starts 3 s after a tick is
                // first reported about 2 s later.
                if (cv_.wait_for(lk, kProgressEvery, [&] { return done_; })) return;
            }
            std::vector<std::shared_ptr<InFlight>> flights;
            {
                // Copied so that flights_mu_ is free while messages are written; a client slow to
                // read would otherwise block new calls and cancellations.
                std::lock_guard lk(flights_mu_);
                for (auto& [id, flight] : flights_) flights.push_back(flight);
            }
            for (auto& flight : flights) {
                // Held across the send: the call's thread needs this lock to mark itself finished,
                // so no progress message can follow the call's answer.
                std::lock_guard lk(flight->mu);
                if (flight->finished || flight->cancelled || flight->progress_token.is_null()) continue;
                ++flight->progress;
                send({{"jsonrpc", "2.0"},
                      {"method", "notifications/progress"},
                      {"params", {{"progressToken", flight->progress_token},
                                  {"progress", flight->progress},
                                  {"message", "Waiting for Vantrel"}}}});
            }
        }
    }

    // While connected, waits for change notices and passes them on to the client.
    void poll_events() {
        while (true) {
            Endpoint ep;
            std::string session;
            {
                std::unique_lock lk(mu_);
                // Returns early when a session opens or the bridge ends. If the second passes
                // without either, the code below tries a hello itself, which reconnects after
                // Vantrel starts or restarts.
                cv_.wait_for(lk, std::chrono::seconds(1), [&] { return done_ || !session_.empty(); });
                if (done_) return;
                if (session_.empty()) {
                    if (initialized_) hello_locked();
                    continue;
                }
                ep = *endpoint_;
                session = session_;
            }
            HttpAnswer a;
            try {
                // Runs without mu_ and without a flight, so calls go on meanwhile, but nothing can
                // cancel it; that is why run() detaches this thread.
                a = request(ep, Method::get, "/v1/events?session=" + session, "");
            } catch (const std::exception&) {
                std::lock_guard lk(mu_);
                // A call may have opened a new session while this request waited. Only the session
                // that failed is dropped, not its successor.
                if (session_ == session) session_.clear();
                continue;
            }
            if (a.status == 404 || a.status == 401) {
                std::lock_guard lk(mu_);
                if (session_ == session) session_.clear();
                continue;
            }
            if (a.status != 200) {
                std::unique_lock lk(mu_);
                // Pauses for a second so that an endpoint answering errors at once is not asked in
                // a tight loop; the end of the bridge cuts the pause short.
                cv_.wait_for(lk, std::chrono::seconds(1), [&] { return done_; });
                continue;
            }
            json events;
            try {
                events = parse_json(a.body).at("events");
            } catch (const std::exception&) {
                continue;
            }
            for (const auto& e : events) {
                std::string uri = e.value("uri", "");
                bool subscribed;
                {
                    // Looked up afresh for each event and released before sending, so a
                    // subscription changed meanwhile counts and output does not hold up other
                    // threads.
                    std::lock_guard lk(mu_);
                    subscribed = subscribed_.count(uri) > 0;
                }
                if (subscribed) send({{"jsonrpc", "2.0"}, {"method", "notifications/resources/updated"}, {"params", {{"uri", uri}}}});
                // A change of the binder also announces a changed resource list, whether or not
                // the client subscribed to that address.
                if (uri == "vantrel://binder")
                    send({{"jsonrpc", "2.0"}, {"method", "notifications/resources/list_changed"}});
            }
        }
    }
};

}  // namespace

int main() {
    // Writing to a pipe or connection whose other end is gone then returns an error instead of
    // killing the process, so run() can still end in order.
    std::signal(SIGPIPE, SIG_IGN);
    Bridge bridge;
    bridge.run();
    std::fflush(stdout);
    // Ends at once without running destructors, because detached threads may still be using the
    // bridge. It need not write out buffered output, hence the flush before it.
    std::_Exit(0);
}
