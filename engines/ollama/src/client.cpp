// The model server's HTTP calls, through the platform's loopback transport: bodies streamed to
// the reader, a stop check while waiting.
#include "vantrel/ollama/client.hpp"

#include <cmath>
#include <memory>
#include "vantrel/platform/http.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::ollama {

// Turns the engine's operations on the model server into loopback HTTP requests and reads their
// JSON replies. Short calls go through http_request, chat and pull through http_stream; both build
// the request with loopback() and turn transport errors into AssistantError, while an HTTP error
// status is handed back as a value. Streamed bodies arrive cut at arbitrary points, so feed()
// returns the complete lines and holds the unfinished tail, and finish() gives up that tail once
// the stream has ended. The streaming calls keep their progress in locals that their callbacks
// share.
std::vector<std::string> LineSplitter::feed(std::string_view piece) {
    std::vector<std::string> lines;
    held_.append(piece);
    std::size_t start = 0;
    // With "ab" held, the piece "c\r\nd" yields the line "abc" and leaves "d" for the next call.
    // Blank lines are dropped, so callers get only lines with text to parse.
    for (std::size_t nl; (nl = held_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = held_.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
    }
    // start is one past the last newline, or 0 when there was none, so exactly the unfinished tail
    // survives.
    held_.erase(0, start);
    return lines;
}

// Covers a body whose last line has no newline. The buffer is emptied, so a second call returns
// none.
std::optional<std::string> LineSplitter::finish() {
    std::string rest = std::move(held_);
    // A moved-from string has unspecified contents; clearing it makes the splitter reusable.
    held_.clear();
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    if (rest.empty()) return std::nullopt;
    return rest;
}

namespace {

// The model server is on the loopback: only its addresses are admitted, plain http, no proxy.
platform::HttpRequest loopback(const std::string& method, const std::string& url, const std::string* body,
                               const HttpOptions& options) {
    platform::HttpRequest req;
    req.method = method;
    req.url = url;
    // A null body means neither body nor content type is set; a pointer to an empty string still
    // marks the request as JSON.
    if (body) {
        req.body = *body;
        req.content_type = "application/json";
    }
    // Connecting has its own limit of 5 s, whatever overall and idle limits the caller passes.
    req.connect_timeout = std::chrono::milliseconds(5000);
    req.timeout = options.timeout;
    req.idle = options.idle;
    return req;
}

// Being noreturn lets the value-returning functions below end their catch blocks without a return
// statement.
[[noreturn]] void fail(const platform::HttpError& e) { throw AssistantError::http(e.code_text()); }

std::string reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// 404 becomes "404 Not Found"; a status without a listed phrase, such as 418, becomes just "418".
std::string status_text(long status) {
    std::string r = reason_phrase(status);
    return std::to_string(status) + (r.empty() ? "" : " " + r);
}

}  // namespace

// Only transport failures throw. A reply such as 404 is returned normally, so a caller that cares
// must look at success().
HttpReply http_request(const std::string& method, const std::string& url, const std::string* json_body,
                       const HttpOptions& options) {
    try {
        auto reply = platform::http_call(loopback(method, url, json_body, options));
        return HttpReply{reply.status, std::move(reply.body)};
    } catch (const platform::HttpError& e) {
        fail(e);
    }
}

long http_stream(const std::string& method, const std::string& url, const std::string& json_body,
                 const HttpOptions& options, const std::function<bool(std::string_view)>& on_piece,
                 const std::function<bool()>& stop, std::string* error_body) {
    try {
        return platform::http_stream(loopback(method, url, &json_body, options), on_piece, stop, error_body);
    } catch (const platform::HttpError& e) {
        fail(e);
    }
}

// An id without a tag also matches its ":latest" entry: "abc" matches "abc" and "abc:latest" but
// not "abc:8b", while "abc:8b" needs an exact match. Malformed entries are skipped rather than
// ending the search.
bool lists_model(const nlohmann::json& tags, const std::string& id) {
    if (!tags.is_object()) return false;
    auto it = tags.find("models");
    if (it == tags.end() || !it->is_array()) return false;
    const bool bare = id.find(':') == std::string::npos;
    for (const auto& m : *it) {
        if (!m.is_object()) continue;
        auto n = m.find("name");
        if (n == m.end() || !n->is_string()) continue;
        const auto& name = n->get_ref<const std::string&>();
        if (name == id || (bare && name == id + ":latest")) return true;
    }
    return false;
}

// Both a failed connection and a non-success status count as not alive, so the caller needs no
// error handling.
bool is_server_alive(const std::string& base_url, std::chrono::milliseconds timeout) {
    try {
        HttpOptions o;
        o.timeout = timeout;
        return http_request("GET", base_url + "/api/tags", nullptr, o).success();
    } catch (const AssistantError&) {
        return false;
    }
}

// False covers an unreachable server and an unreadable reply as well as a model that is not
// listed; use list_models where the difference matters.
bool has_model(const std::string& base_url, const std::string& id, std::chrono::milliseconds timeout) {
    try {
        HttpOptions o;
        o.timeout = timeout;
        auto reply = http_request("GET", base_url + "/api/tags", nullptr, o);
        // Parsing without exceptions: bad JSON comes back as a discarded value, which has to be
        // tested before use.
        auto j = platform::parse_json(reply.body, nullptr, false);
        return !j.is_discarded() && lists_model(j, id);
    } catch (const AssistantError&) {
        return false;
    }
}

// Unlike has_model, this lets transport errors through and throws on a reply that is not JSON.
// JSON without a "models" array gives an empty list.
std::vector<std::string> list_models(const std::string& base_url) {
    auto reply = http_request("GET", base_url + "/api/tags", nullptr, HttpOptions{});
    auto j = platform::parse_json(reply.body, nullptr, false);
    if (j.is_discarded()) throw AssistantError::http("the model list is not JSON");
    std::vector<std::string> names;
    if (!j.is_object() || !j.contains("models") || !j["models"].is_array()) return names;
    for (const auto& m : j["models"])
        if (m.is_object() && m.contains("name") && m["name"].is_string()) names.push_back(m["name"].get<std::string>());
    return names;
}

// A refused delete is thrown with kind InstallFailed and carries the server's reply body; a
// transport failure keeps kind Http.
void delete_model(const std::string& base_url, const std::string& id) {
    const std::string body = nlohmann::json{{"name", id}}.dump();
    auto reply = http_request("DELETE", base_url + "/api/delete", &body, HttpOptions{});
    if (reply.success()) return;
    throw AssistantError::install_failed("delete failed: " + reply.body);
}

// Sends the whole conversation and passes each reply line on as a chunk until one says done, the
// caller stops, or the stream ends. A status outside 200 to 299 is thrown as Internal with the
// error body in its text.
void chat_stream(const std::string& base_url, const std::string& model, const std::vector<ChatMessage>& messages,
                 std::uint32_t num_ctx, const std::function<void(const ChatChunk&)>& on_chunk,
                 const std::function<bool()>& stop) {
    nlohmann::ordered_json body;
    body["model"] = model;
    body["messages"] = nlohmann::ordered_json::array();
    for (const auto& m : messages) body["messages"].push_back({{"role", m.role}, {"content", m.content}});
    body["stream"] = true;
    body["options"] = {{"num_ctx", num_ctx}, {"keep_alive", "10m"}};

    LineSplitter lines;
    bool done = false;
    long status = 0;
    std::string error_body;
    bool stopped = false;
    // A line that is not JSON is ignored. The type checks keep an unexpected shape from throwing
    // inside the transport callback; such a line still produces a chunk, with empty text and done
    // false.
    auto handle = [&](const std::string& line) {
        auto j = platform::parse_json(line, nullptr, false);
        if (j.is_discarded()) return;
        ChatChunk chunk;
        if (j.is_object()) {
            auto m = j.find("message");
            if (m != j.end() && m->is_object()) {
                auto c = m->find("content");
                if (c != m->end() && c->is_string()) chunk.text = c->get<std::string>();
            }
            auto d = j.find("done");
            chunk.done = d != j.end() && d->is_boolean() && d->get<bool>();
        }
        on_chunk(chunk);
        if (chunk.done) done = true;
    };
    HttpOptions o;
    o.timeout = std::chrono::seconds(300);
    // Wraps the caller's check to record that it was the caller who ended the stream, which is
    // needed after http_stream returns. Testing stop first matters because calling an empty
    // std::function throws.
    auto stop_check = [&] {
        if (stop && stop()) {
            stopped = true;
            return true;
        }
        return false;
    };
    status = http_stream("POST", base_url + "/api/chat", body.dump(), o, [&](std::string_view piece) {
        for (const auto& line : lines.feed(piece)) {
            // One piece can hold several lines; those behind the done line are dropped so that
            // nothing follows the final chunk.
            if (done) break;
            handle(line);
        }
        return !done;
    }, stop_check, &error_body);
    if (status < 200 || status > 299)
        throw AssistantError::internal("Ollama chat error " + status_text(status) + ": " + error_body);
    // A stopped chat still gets a closing chunk, so the consumer sees done set just as after a
    // full answer.
    if (stopped) {
        on_chunk(ChatChunk{"", true});
        return;
    }
    // The last line may have come without a newline and still be held in the splitter.
    if (!done)
        if (auto rest = lines.finish()) handle(*rest);
}

// Every failure, whether transport, status or unreadable JSON, collapses to none, so the caller
// cannot tell them apart.
std::optional<nlohmann::json> tool_chat(const std::string& base_url, const nlohmann::json& body,
                                        std::chrono::milliseconds timeout) {
    try {
        HttpOptions o;
        o.timeout = timeout;
        const std::string text = body.dump();
        auto reply = http_request("POST", base_url + "/api/chat", &text, o);
        if (!reply.success()) return std::nullopt;
        auto j = platform::parse_json(reply.body, nullptr, false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    } catch (const AssistantError&) {
        return std::nullopt;
    }
}

// Values are read as double and narrowed to float. Elements that are not numbers are left out, so
// the vector can be shorter than the array; a non-array gives an empty one.
std::vector<float> embedding_from_json(const nlohmann::json& array) {
    std::vector<float> v;
    if (!array.is_array()) return v;
    v.reserve(array.size());
    for (const auto& e : array)
        if (e.is_number()) v.push_back(static_cast<float>(e.get<double>()));
    return v;
}

// A reply that is not JSON throws Http; JSON without an "embedding" array, such as an error
// object, throws Internal.
std::vector<float> embed(const std::string& base_url, const std::string& model, const std::string& prompt) {
    const std::string body = nlohmann::json{{"model", model}, {"prompt", prompt}}.dump();
    auto reply = http_request("POST", base_url + "/api/embeddings", &body, HttpOptions{});
    auto j = platform::parse_json(reply.body, nullptr, false);
    if (j.is_discarded()) throw AssistantError::http("the embedding reply is not JSON");
    if (!j.is_object() || !j.contains("embedding") || !j["embedding"].is_array())
        throw AssistantError::internal("missing embedding in response");
    return embedding_from_json(j["embedding"]);
}

// Returns false only when cancelled and true only after the server reported success. Transport
// failures throw Http, other failures ModelNotAvailable with the model id.
bool pull_model(const std::string& base_url, const std::string& id,
                const std::function<void(const PullProgress&)>& on_progress, const std::function<bool()>& cancelled) {
    const std::string body = nlohmann::json{{"name", id}, {"stream", true}}.dump();
    LineSplitter lines;
    bool success = false, was_cancelled = false;
    std::string error, error_body;
    auto handle = [&](const std::string& line) {
        auto j = platform::parse_json(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return;
        // An error can arrive inside a stream that began with a good status, so it is remembered
        // here and ends the transfer in the piece callback.
        if (auto e = j.find("error"); e != j.end()) {
            error = e->is_string() ? e->get<std::string>() : e->dump();
            return;
        }
        auto c = j.find("completed");
        // Only non-negative integers pass this test; total is filled in only when the line carries
        // one, since the size may not be known yet.
        if (c != j.end() && c->is_number_unsigned() && on_progress) {
            PullProgress p;
            p.completed = c->get<std::uint64_t>();
            auto t = j.find("total");
            if (t != j.end() && t->is_number_unsigned()) p.total = t->get<std::uint64_t>();
            on_progress(p);
        }
        auto s = j.find("status");
        if (s != j.end() && s->is_string() && *s == "success") success = true;
    };
    HttpOptions o;
    o.timeout = std::chrono::milliseconds(0);  // a large model takes its time; the idle limit guards it
    auto stop = [&] {
        if (cancelled && cancelled()) {
            was_cancelled = true;
            return true;
        }
        return false;
    };
    const long status = http_stream("POST", base_url + "/api/pull", body, o, [&](std::string_view piece) {
        for (const auto& line : lines.feed(piece)) {
            handle(line);
            if (success || !error.empty()) return false;
        }
        return true;
    }, stop, &error_body);
    // Must come before the success test: a cancelled pull has no success line and would otherwise
    // be reported as an unavailable model.
    if (was_cancelled) return false;
    if (!success && error.empty())
        if (auto rest = lines.finish()) handle(*rest);
    // A good status alone is not enough. A stream that breaks off before its "success" line also
    // counts as failed.
    if (status < 200 || status > 299 || !error.empty() || !success) throw AssistantError::model_not_available(id);
    return true;
}

}  // namespace vantrel::ollama
