/*
 * Sends commands to the local rclone daemon over HTTP and holds the text helpers around those
 * calls. A call runs from post, which serialises the JSON body and judges the reply, to post_raw,
 * which adds the port and credentials of the endpoint; a refused call passes through rc_error_text
 * on its way into an RcloneError. The client keeps its own copy of the endpoint, so after a daemon
 * restart a new client is needed to reach the new port.
 */
#include "vantrel/rclone/client.hpp"

#include "vantrel/platform/http.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/rclone/calls.hpp"

namespace vantrel::rclone {

// Sorts rules by their sign, which counts when a space follows it: "+ *.jpg" includes "*.jpg", "-
// tmp/" excludes "tmp/", and a bare "*.bak" is excluded as it stands. Order is kept within each
// list, but not between the two.
FilterRules filter_rules_split(const std::vector<std::string>& rules) {
    FilterRules out;
    for (const auto& raw : rules) {
        std::string r(platform::trim_ascii_space(raw));
        if (r.empty()) continue;
        if (r.size() >= 2 && r[0] == '+' && r[1] == ' ') {
            out.include_rule.emplace_back(platform::trim_ascii_space(std::string_view(r).substr(2)));
        } else if (r.size() >= 2 && r[0] == '-' && r[1] == ' ') {
            out.exclude_rule.emplace_back(platform::trim_ascii_space(std::string_view(r).substr(2)));
        } else {
            out.exclude_rule.push_back(r);
        }
    }
    return out;
}

nlohmann::ordered_json to_json(const FilterRules& rules) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // An empty list is left out altogether, so no rules at all give {}.
    if (!rules.include_rule.empty()) j["IncludeRule"] = rules.include_rule;
    if (!rules.exclude_rule.empty()) j["ExcludeRule"] = rules.exclude_rule;
    return j;
}

// Removes ESC [ sequences up to their final byte: "\x1b[31mred" becomes "red". An ESC without "["
// loses just itself, and a sequence cut off by the end of the text takes the rest with it.
std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\x1b') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && !(static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7e))
                ++j;
            i = j;  // the final byte (or the end) is dropped too
        }
    }
    return out;
}

// Makes a name match literally when used as a filter pattern: "a[1].txt" becomes "a\[1\].txt".
std::string escape_filter_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// An object with a string "error" gives that string, and an object without one gives an empty
// text. Everything else, valid JSON that is no object included, is returned whole.
std::string rc_error_text(const std::string& body) {
    try {
        auto j = platform::parse_json(body);
        if (j.is_object()) {
            auto it = j.find("error");
            if (it != j.end() && it->is_string()) return it->get<std::string>();
            return "";
        }
    } catch (const nlohmann::json::exception&) {
        // Not JSON: the reply's body is the error text, below.
    }
    return body;
}

RcClient RcClient::from_engine(const RcloneEngine& engine) {
    auto ep = engine.endpoint();
    if (!ep) throw RcloneError::not_started();
    return RcClient(*ep);
}

RcClient::RcClient(DaemonEndpoint endpoint, long timeout_ms)
    : endpoint_(std::move(endpoint)), timeout_ms_(timeout_ms) {}

RcClient::~RcClient() = default;
RcClient::RcClient(RcClient&&) noexcept = default;
RcClient& RcClient::operator=(RcClient&&) noexcept = default;

// Returns the status unjudged, because post and the engine's readiness probe each decide what it
// means. The URL can be quoted in the error since the credentials travel in fields of their own.
std::pair<long, std::string> RcClient::post_raw(std::string_view path, const std::string& body) {
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint_.port) + "/" + std::string(path);
    platform::HttpRequest req;
    req.url = url;
    req.body = body;
    req.content_type = "application/json";
    req.timeout = std::chrono::milliseconds(timeout_ms_);
    req.user = endpoint_.user;
    req.password = endpoint_.password;
    try {
        auto reply = platform::http_call(req);
        return {reply.status, std::move(reply.body)};
    } catch (const platform::HttpError& e) {
        throw RcloneError::http("error sending request for url (" + url + "): " + e.detail());
    }
}

nlohmann::json RcClient::post(std::string_view path, const nlohmann::ordered_json& body) {
    auto [status, reply] = post_raw(path, body.dump());
    if (status < 200 || status > 299)
        throw RcloneError::rc("rc/" + std::string(path) + " HTTP error: " + rc_error_text(reply));
    try {
        return platform::parse_json(reply);
    } catch (const nlohmann::json::exception& e) {
        // A 2xx reply that is not JSON is reported as Http, which keeps Rc for calls the daemon
        // answered with an error status.
        throw RcloneError::http(std::string("error decoding response body: ") + e.what());
    }
}

}  // namespace vantrel::rclone
