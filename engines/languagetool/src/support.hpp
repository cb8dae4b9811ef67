#pragma once
// The engine's small helpers: plain HTTP exchanges with the loopback server.
#include <cstdint>
#include <string>

namespace vantrel::languagetool::detail {

struct HttpReply {
    long status = 0;
    std::string body;
};
/// One request to http://127.0.0.1:<port><path>, never through a proxy, limited to `timeout_ms`
/// from start to the end of the body. A POST sends `form` as application/x-www-form-urlencoded.
/// Throws LtError::http with the transfer's text when no answer arrives.
HttpReply loopback_get(std::uint16_t port, const std::string& path, long timeout_ms);
HttpReply loopback_post_form(std::uint16_t port, const std::string& path, const std::string& form, long timeout_ms);

}  // namespace vantrel::languagetool::detail
