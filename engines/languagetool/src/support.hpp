#pragma once
// The engine's small helpers: plain HTTP exchanges with the loopback server, and running the
// outside programs it waits for (the Java version probe, tar).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

/// Runs a program (looked up on PATH when bare) with `args`, standard input from /dev/null.
/// `capture` collects standard error followed by standard output. Answers the exit code (-1 for
/// a program ended by a signal), or none when it could not be started (`why` says why).
std::optional<int> run_program(const std::string& program, const std::vector<std::string>& args, std::string* capture,
                               std::string& why);

}  // namespace vantrel::languagetool::detail
