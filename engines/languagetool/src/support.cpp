#include "support.hpp"

#include "vantrel/languagetool/error.hpp"
#include "vantrel/platform/http.hpp"

namespace vantrel::languagetool::detail {

namespace {

// A null form leaves body and content type untouched, while an empty non-null form still sets
// both. The reply's status is handed back unjudged, so callers must check it.
HttpReply exchange(std::uint16_t port, const std::string& path, const std::string* form, long timeout_ms) {
    platform::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    if (form) {
        req.body = *form;
        req.content_type = "application/x-www-form-urlencoded";
    }
    req.timeout = std::chrono::milliseconds(timeout_ms);
    try {
        auto reply = platform::http_call(req);
        return HttpReply{reply.status, std::move(reply.body)};
    } catch (const platform::HttpError& e) {
        throw LtError::http(e.detail() + " (" + req.url + ")");
    }
}

}  // namespace

HttpReply loopback_get(std::uint16_t port, const std::string& path, long timeout_ms) {
    return exchange(port, path, nullptr, timeout_ms);
}

HttpReply loopback_post_form(std::uint16_t port, const std::string& path, const std::string& form, long timeout_ms) {
    return exchange(port, path, &form, timeout_ms);
}

}  // namespace vantrel::languagetool::detail
