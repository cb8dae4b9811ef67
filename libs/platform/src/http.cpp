/*
 * Runs HTTP requests through libcurl and judges which addresses a connection may reach. http_call
 * and http_stream each fill a Transfer and hand it to perform, which sets the options, runs the
 * request and turns a failure into an HttpError. While it runs, libcurl calls back with that same
 * Transfer to open sockets, deliver body bytes and ask whether to stop. The flags those callbacks
 * leave there decide which error kind is thrown, or that an early end was wanted.
 */
#include "vantrel/platform/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

namespace vantrel::platform {

namespace {

bool public_v4(std::uint32_t a) {
    auto in = [&](std::uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) ||   // "this" network
             in(0x0A000000, 8) ||   // private
             in(0x64400000, 10) ||  // shared address space
             in(0x7F000000, 8) ||   // loopback
             in(0xA9FE0000, 16) ||  // link-local
             in(0xAC100000, 12) ||  // private
             in(0xC0000000, 24) ||  // protocol assignments
             in(0xC0000200, 24) ||  // documentation
             in(0xC0A80000, 16) ||  // private
             in(0xC6120000, 15) ||  // benchmarking
             in(0xC6336400, 24) ||  // documentation
             in(0xCB007100, 24) ||  // documentation
             in(0xE0000000, 4) ||   // multicast
             in(0xF0000000, 4));    // reserved and broadcast
}

// Network order to host order: the bytes C0 A8 00 01 give 0xC0A80001. The casts come before the
// shifts because a byte promoted to signed int could overflow when shifted by 24.
std::uint32_t v4_at(const std::uint8_t* b) {
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

bool public_v6(const std::uint8_t* b) {
    auto prefix = [&](std::initializer_list<std::uint8_t> bytes) {
        std::size_t i = 0;
        for (auto x : bytes)
            if (b[i++] != x) return false;
        return true;
    };
    static const std::uint8_t kZero10[10] = {};
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, which also covers :: and ::1).
    if (std::memcmp(b, kZero10, 10) == 0 && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0)))
        return public_v4(v4_at(b + 12));
    // 64:ff9b::/96 (NAT64) carries the IPv4 address it reaches.
    if (prefix({0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) return public_v4(v4_at(b + 12));
    // The mask drops the lowest bit, so both fc and fd match.
    if ((b[0] & 0xFE) == 0xFC) return false;                 // unique local
    // The top two bits of the second byte tell the ranges apart: fe80 to febf here, fec0 to feff
    // on the next line.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local
    if (b[0] == 0xFF) return false;                           // multicast
    if (prefix({0x20, 0x01, 0x0D, 0xB8})) return false;       // documentation
    if (prefix({0x20, 0x02})) return public_v4(v4_at(b + 2));  // 6to4 carries an IPv4 address
    return (b[0] & 0xE0) == 0x20;                              // global unicast 2000::/3
}

bool is_loopback_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const std::uint8_t* b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
        static const std::uint8_t kZero10[10] = {};
        if (std::memcmp(b, kZero10, 10) != 0) return false;
        if (b[10] == 0xFF && b[11] == 0xFF) return b[12] == 127;  // ::ffff:127.x.y.z
        static const std::uint8_t kOne[6] = {0, 0, 0, 0, 0, 1};
        return std::memcmp(b + 10, kOne, 6) == 0;  // ::1
    }
    return false;
}

std::string address_text(const curl_sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr, text, sizeof text);
    else if (address->family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr, text, sizeof text);
    return text;
}

// libcurl wants its global setup done before handles are used; call_once makes a concurrent first
// caller wait until it has finished.
void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One call's state, shared with curl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    HttpReach reach = HttpReach::Loopback;
    // Set when an address is turned down. perform needs it because libcurl itself reports just a
    // failed connection.
    std::optional<std::string> refused_address;
    std::uint64_t max_bytes = 0;
    std::uint64_t taken = 0;
    bool too_large = false;
    // Stays -1 until the first body piece arrives, when on_write asks for the code and keeps it.
    long status = -1;
    // Borrowed from the caller, like the two pointers below, so the targets must outlive perform.
    const std::function<bool(std::string_view)>* on_piece = nullptr;
    const std::function<bool()>* stop = nullptr;
    std::string* error_body = nullptr;
    bool stopped = false;  // the reader asked to stop: not a failure

    bool should_stop() const { return stop && *stop && (*stop)(); }
};

// libcurl calls this with the resolved address of each connection it tries, redirects included, so
// a host name that leads to a private address is caught here, where a look at the URL would miss
// it. Reach values other than Any and Loopback demand a public address. libcurl closes the socket
// returned.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const auto* addr = &address->addr;
    const bool admitted = t->reach == HttpReach::Any ||
                          (t->reach == HttpReach::Loopback ? is_loopback_address(addr) : is_public_address(addr));
    if (!admitted) {
        t->refused_address = address_text(address);
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
}

// Returning a count other than len makes libcurl abort the transfer; the flag set beforehand tells
// perform why.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t->status < 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    // The piece is refused whole before it is counted: with a limit of 100 and 90 taken, 10 more
    // bytes pass and 11 do not.
    if (t->max_bytes > 0 && t->taken + len > t->max_bytes) {
        t->too_large = true;
        return 0;
    }
    t->taken += len;
    // With error_body set, a reply outside 200 to 299 goes there and not to the reader. Its bytes
    // still count towards the limit.
    if (t->error_body && (t->status < 200 || t->status > 299)) {
        t->error_body->append(data, len);
        return len;
    }
    if (t->should_stop() || !(*t->on_piece)(std::string_view(data, len))) {
        t->stopped = true;
        return 0;
    }
    return len;
}

// on_write runs only when data arrive; this callback also runs on a quiet connection, so a stop
// request is noticed there too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->should_stop()) {
        t->stopped = true;
        return 1;
    }
    return 0;
}

struct Performed {
    long status = 0;
    std::string location;
};

// Fills in the handle, reach and limit itself; the caller sets the reader, stop and error_body
// beforehand. Blocks until the transfer ends, and the callbacks run on the calling thread.
Performed perform(const HttpRequest& req, Transfer& t) {
    curl_global();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw HttpError(HttpError::Kind::Transfer, "could not create an HTTP client", "could not create an HTTP client");
    CURL* c = h.get();
    t.handle = c;
    t.reach = req.reach;
    t.max_bytes = req.max_bytes;
    // Starts empty so that the error path can tell whether libcurl wrote a message.
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
    // Overrides proxy settings from the environment. Through a proxy, open_checked_socket would
    // see the proxy's address instead of the target's.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    if (req.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.redirect_protocols.c_str());
    }
    if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connect_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    // Gives up when less than one byte per second arrives for this long. The count is passed on
    // unconverted and libcurl reads it as seconds; the failure surfaces as TimedOut.
    if (req.idle.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.idle.count()));
    }
    // Lets libcurl refuse a reply whose announced length is too large. on_write does the counting
    // for replies that announce none.
    if (req.max_bytes > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_bytes));
    if (!req.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
    if (!req.user.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, req.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
    }
    // libcurl does not copy the header list, so this owner must keep it until the transfer is
    // over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    if (req.body) {
        curl_slist* list = nullptr;
        if (!req.content_type.empty()) list = curl_slist_append(list, ("Content-Type: " + req.content_type).c_str());
        list = curl_slist_append(list, "Expect:");  // the body goes at once, without waiting to be asked
        headers.reset(list);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        // The body is not copied either and must stay unchanged during the call. The explicit size
        // allows zero bytes inside it.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    // Replaces only the method word, and only when it differs from what libcurl would send: PUT
    // with a body is set here, GET without one is not.
    if (!req.method.empty() && req.method != (req.body ? "POST" : "GET"))
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (t.stop && *t.stop) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(c);
    // A stop asked for by the reader also ends in a libcurl error, but it falls through and
    // returns the status normally.
    if (rc != CURLE_OK && !t.stopped) {
        const std::string code_text = curl_easy_strerror(rc);
        const std::string detail = errbuf[0] ? std::string(errbuf) : code_text;
        // The specific causes come before the general ones, as libcurl's own code for a refused
        // socket or an oversized body names only a failed connection or write.
        if (t.refused_address)
            throw HttpError(HttpError::Kind::Refused, detail, code_text, *t.refused_address);
        if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw HttpError(HttpError::Kind::TooLarge, detail, code_text);
        if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpError(HttpError::Kind::TimedOut, detail, code_text);
        throw HttpError(HttpError::Kind::Transfer, detail, code_text);
    }
    Performed out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    if (out.status >= 300 && out.status < 400) {
        char* location = nullptr;
        // The string belongs to the handle, so it is copied before the handle is cleaned up.
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) out.location = location;
    }
    return out;
}

}  // namespace

bool is_public_address(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return public_v4(ntohl(in->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return public_v6(in6->sin6_addr.s6_addr);
    }
    return false;
}

// Accepts literal addresses only: a host name fails both parses and answers false without a
// lookup.
bool is_public_address_text(std::string_view address) {
    std::string text(address);
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return is_public_address(reinterpret_cast<const sockaddr*>(&v4));
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return is_public_address(reinterpret_cast<const sockaddr*>(&v6));
    }
    return false;
}

std::optional<HttpUrl> parse_http_url(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
        std::string out(v);
        // libcurl allocated the text, so its own free function must release it once copied.
        curl_free(v);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || host->empty()) return std::nullopt;
    return HttpUrl{*scheme, *host, *scheme + "://" + *host + ":" + *port};
}

// Holds the whole body in memory. An error status does not throw: with no error_body set, that
// reply's body is collected like any other.
HttpReply http_call(const HttpRequest& request) {
    HttpReply reply;
    const std::function<bool(std::string_view)> collect = [&](std::string_view piece) {
        reply.body.append(piece);
        return true;
    };
    Transfer t;
    t.on_piece = &collect;
    Performed done = perform(request, t);
    reply.status = done.status;
    reply.location = std::move(done.location);
    return reply;
}

// Returns the status even when the reader stopped early; it is 0 if that happened before a
// response came.
long http_stream(const HttpRequest& request, const std::function<bool(std::string_view)>& on_piece,
                 const std::function<bool()>& stop, std::string* error_body) {
    Transfer t;
    t.on_piece = &on_piece;
    t.stop = &stop;
    t.error_body = error_body;
    return perform(request, t).status;
}

}  // namespace vantrel::platform
