#include "vantrel/platform/text.hpp"
#include "vantrel/rclone/client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "vantrel/rclone/calls.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::rclone {

namespace {

std::once_flag g_curl_once;

void curl_global() {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

}  // namespace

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
    if (!rules.include_rule.empty()) j["IncludeRule"] = rules.include_rule;
    if (!rules.exclude_rule.empty()) j["ExcludeRule"] = rules.exclude_rule;
    return j;
}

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

std::string escape_filter_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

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

struct RcClient::Curl {
    CURL* handle = nullptr;
    ~Curl() {
        if (handle) curl_easy_cleanup(handle);
    }
};

RcClient RcClient::from_engine(const RcloneEngine& engine) {
    auto ep = engine.endpoint();
    if (!ep) throw RcloneError::not_started();
    return RcClient(*ep);
}

RcClient::RcClient(DaemonEndpoint endpoint, long timeout_ms)
    : endpoint_(std::move(endpoint)), timeout_ms_(timeout_ms), curl_(std::make_unique<Curl>()) {
    curl_global();
    curl_->handle = curl_easy_init();
    if (!curl_->handle) throw RcloneError::http("could not create the HTTP client");
}

RcClient::~RcClient() = default;
RcClient::RcClient(RcClient&&) noexcept = default;
RcClient& RcClient::operator=(RcClient&&) noexcept = default;

std::pair<long, std::string> RcClient::post_raw(std::string_view path, const std::string& body) {
    CURL* h = curl_->handle;
    curl_easy_reset(h);
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint_.port) + "/" + std::string(path);
    std::string reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (!endpoint_.user.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, endpoint_.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, endpoint_.password.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw RcloneError::http("error sending request for url (" + url + "): " + why);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return {status, std::move(reply)};
}

nlohmann::json RcClient::post(std::string_view path, const nlohmann::ordered_json& body) {
    auto [status, reply] = post_raw(path, body.dump());
    if (status < 200 || status > 299)
        throw RcloneError::rc("rc/" + std::string(path) + " HTTP error: " + rc_error_text(reply));
    try {
        return platform::parse_json(reply);
    } catch (const nlohmann::json::exception& e) {
        throw RcloneError::http(std::string("error decoding response body: ") + e.what());
    }
}

}  // namespace vantrel::rclone
