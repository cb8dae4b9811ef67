#pragma once
// The application's one HTTP transport, over libcurl: one connection per call, never through a
// proxy, no signals. A call names which addresses it may reach (each address actually connected
// to is checked, whatever form the host was written in), the protocols it admits, its time
// limits, a size cap on the body and its redirect rule. Callers keep their own caps and turn an
// HttpError into their own error texts.
//
// The loopback calls are the engines' local servers; the checked GETs are the update manifest
// and the addresses the page hands in. Verified downloads to a file go through libs/download.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sockaddr;

namespace vantrel::platform {

/// True for an address on the public internet: not loopback, private, link-local, shared,
/// documentation, benchmarking, multicast or reserved, for IPv4 and IPv6 (an IPv6 form that
/// carries an IPv4 address is judged by that address). Null or another family: false.
bool is_public_address(const sockaddr* address);
/// The same for an address written as text ("93.184.216.34", "::1"); false for anything that
/// is not an address.
bool is_public_address_text(std::string_view address);

/// Which addresses a call may connect to.
enum class HttpReach {
    Loopback,  // 127.0.0.0/8 and ::1 only (the engines' local servers)
    Public,    // public addresses only (see is_public_address)
    Any,
};

/// The parts of an absolute address; none when the text is not one.
struct HttpUrl {
    std::string scheme;  // lower case
    std::string host;    // as written; an IPv6 host keeps its brackets
    std::string origin;  // scheme://host:port, the port always written
};
std::optional<HttpUrl> parse_http_url(const std::string& text);

struct HttpRequest {
    /// Empty: GET, or POST when there is a body.
    std::string method;
    std::string url;
    /// Sent as the request body with `content_type`.
    std::optional<std::string_view> body;
    std::string content_type;
    /// The protocols the first address may use (a curl protocol list).
    std::string protocols = "http";
    HttpReach reach = HttpReach::Loopback;
    /// 0: a redirect is answered as is, with its status and `location`. Otherwise curl follows
    /// up to this many, each to a `redirect_protocols` address.
    int max_redirects = 0;
    std::string redirect_protocols = "https";
    /// The whole call, the connection alone, and the longest stretch under one byte a second;
    /// zero: no limit (curl's own default for the connection).
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::seconds idle{0};
    /// The most body bytes taken; 0: no cap. A longer body fails the call (TooLarge).
    std::uint64_t max_bytes = 0;
    /// Basic authentication when `user` is not empty.
    std::string user;
    std::string password;
    std::string user_agent;
};

struct HttpReply {
    long status = 0;
    std::string body;
    std::string location;  // a redirect's target when it was not followed
    bool success() const { return status >= 200 && status <= 299; }
};

class HttpError : public std::runtime_error {
public:
    enum class Kind {
        Refused,   // the address connected to is outside the call's reach
        TimedOut,
        TooLarge,  // the body passed max_bytes
        Transfer,  // anything else: no client, refused connection, broken reply
    };
    HttpError(Kind kind, std::string detail, std::string code_text, std::string address = {})
        : std::runtime_error(detail), kind_(kind), code_text_(std::move(code_text)), address_(std::move(address)) {}
    Kind kind() const { return kind_; }
    /// curl's account of the failure (its error buffer), or its code's text when it gave none.
    std::string detail() const { return what(); }
    /// The short text of curl's result code alone ("Couldn't connect to server").
    const std::string& code_text() const { return code_text_; }
    /// For Refused: the address that was not admitted, as text.
    const std::string& address() const { return address_; }

private:
    Kind kind_;
    std::string code_text_;
    std::string address_;
};

/// One call, the reply read whole. Any status is a reply; throws HttpError when there is none.
HttpReply http_call(const HttpRequest& request);

/// One call whose body is handed on in pieces as it arrives. `on_piece` returning false, or
/// `stop` (when set; asked at every arrival and while waiting) returning true, ends the call
/// without failure. When `error_body` is set, the body of a status outside 200-299 is collected
/// there instead. Returns the status; throws HttpError when the transfer fails.
long http_stream(const HttpRequest& request, const std::function<bool(std::string_view)>& on_piece,
                 const std::function<bool()>& stop = {}, std::string* error_body = nullptr);

}  // namespace vantrel::platform
