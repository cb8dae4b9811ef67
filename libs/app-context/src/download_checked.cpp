// The checked download of an address the page hands in: only https to public addresses (each
// address actually connected to is checked, whatever form the host was written in), redirects
// followed by hand so that each hop is checked again, a size cap and an overall time limit.
#include <fmt/format.h>

#include <chrono>

#include "vantrel/app_context/windows.hpp"
#include "vantrel/platform/http.hpp"

namespace vantrel::app_context {

namespace {

// Refusals are reported as invalid input, meaning the address itself was not acceptable; fail()
// below reports trouble met while fetching as an I/O error.
[[noreturn]] void refuse(const std::string& why) {
    throw WindowsError(WindowsError::Kind::InvalidInput, "download refused: " + why);
}
[[noreturn]] void fail(const std::string& why) { throw WindowsError(WindowsError::Kind::Io, "download failed: " + why); }

}  // namespace

std::string download_checked(const std::string& url, const std::optional<std::string>& test_origin,
                             const DownloadLimits& limits) {
    // Stays empty when no test origin is given or it does not parse, and then the https and
    // public-address rules hold for every hop.
    std::optional<std::string> admitted_origin;
    if (test_origin && !test_origin->empty()) {
        if (auto o = platform::parse_http_url(*test_origin)) admitted_origin = o->origin;
    }
    // One deadline covers the whole chain. Each hop gets only the time that is left, so a row of
    // slow redirects cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.timeout_ms);
    std::string current = url;
    bool from_test_origin = false;
    for (int hop = 0;; ++hop) {
        auto parsed = platform::parse_http_url(current);
        if (!parsed) refuse("not a valid address: " + current);
        const bool test = admitted_origin && parsed->origin == *admitted_origin;
        // Once on the test origin, a redirect may only stay there. This comes before the scheme
        // check so that the message names the origin that was left.
        if (hop > 0 && from_test_origin && !test) refuse("redirect leaves " + *admitted_origin + ": " + current);
        if (!test && parsed->scheme != "https") refuse("only https addresses are admitted: " + current);
        from_test_origin = test;

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("timed out");

        platform::HttpRequest req;
        req.url = current;
        req.protocols = "http,https";
        // The test origin may be a local server, so only its requests may reach addresses that are
        // not public.
        req.reach = test ? platform::HttpReach::Any : platform::HttpReach::Public;
        req.timeout = left;
        req.max_bytes = limits.max_bytes;
        platform::HttpReply reply;
        try {
            reply = platform::http_call(req);
        } catch (const platform::HttpError& e) {
            using Kind = platform::HttpError::Kind;
            // Every branch of this handler throws, so reply is filled in whenever the status check
            // below is reached.
            if (e.kind() == Kind::Refused) refuse("the address " + e.address() + " of " + parsed->host + " is not public");
            if (e.kind() == Kind::TooLarge) fail(fmt::format("larger than {} bytes", limits.max_bytes));
            if (e.kind() == Kind::TimedOut) fail("timed out");
            fail(e.detail());
        }
        const long status = reply.status;
        if (status >= 300 && status < 400) {
            if (reply.location.empty()) fail(fmt::format("HTTP status {} without a location", status));
            // With max_redirects at 3, hops 0 to 2 may redirect and hop 3 must deliver: at most
            // four requests.
            if (hop + 1 > limits.max_redirects) fail(fmt::format("more than {} redirects", limits.max_redirects));
            current = reply.location;
            continue;
        }
        if (status < 200 || status >= 300) fail(fmt::format("HTTP status {}", status));
        return std::move(reply.body);
    }
}

}  // namespace vantrel::app_context
