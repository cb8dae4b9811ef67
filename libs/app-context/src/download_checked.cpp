// The checked download of an address the page hands in: only https to public addresses (each
// address actually connected to is checked, whatever form the host was written in), redirects
// followed by hand so that each hop is checked again, a size cap and an overall time limit.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "vantrel/app_context/windows.hpp"

namespace vantrel::app_context {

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

bool public_v6(const std::uint8_t* b) {
    auto prefix = [&](std::initializer_list<std::uint8_t> bytes) {
        std::size_t i = 0;
        for (auto x : bytes)
            if (b[i++] != x) return false;
        return true;
    };
    auto v4_at_12 = [&] { return (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) | (std::uint32_t(b[14]) << 8) | b[15]; };
    static const std::uint8_t kZero10[10] = {};
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, which also covers :: and ::1).
    if (std::memcmp(b, kZero10, 10) == 0 && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0)))
        return public_v4(v4_at_12());
    // 64:ff9b::/96 (NAT64) carries the IPv4 address it reaches.
    if (prefix({0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) return public_v4(v4_at_12());
    if ((b[0] & 0xFE) == 0xFC) return false;                 // unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local
    if (b[0] == 0xFF) return false;                           // multicast
    if (prefix({0x20, 0x01, 0x0D, 0xB8})) return false;       // documentation
    if (prefix({0x20, 0x02})) {                                // 6to4 carries an IPv4 address
        std::uint32_t a = (std::uint32_t(b[2]) << 24) | (std::uint32_t(b[3]) << 16) | (std::uint32_t(b[4]) << 8) | b[5];
        return public_v4(a);
    }
    return (b[0] & 0xE0) == 0x20;  // global unicast 2000::/3
}

struct Url {
    std::string scheme;
    std::string host;
    std::string origin;  // scheme://host:port, port always written
};

std::optional<Url> parse_url(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
        std::string out(v);
        curl_free(v);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || host->empty()) return std::nullopt;
    return Url{*scheme, *host, fmt::format("{}://{}:{}", *scheme, *host, *port)};
}

[[noreturn]] void refuse(const std::string& why) {
    throw WindowsError(WindowsError::Kind::InvalidInput, "download refused: " + why);
}
[[noreturn]] void fail(const std::string& why) { throw WindowsError(WindowsError::Kind::Io, "download failed: " + why); }

struct Transfer {
    bool any_address = false;  // the test origin: loopback and private addresses admitted
    bool refused_address = false;
    std::string refused_text;
    std::string body;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
};

curl_socket_t open_checked_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (!t->any_address && !is_public_address(&address->addr)) {
        char text[INET6_ADDRSTRLEN] = "?";
        if (address->family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address->addr)->sin_addr, text, sizeof text);
        else if (address->family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_addr, text, sizeof text);
        t->refused_address = true;
        t->refused_text = text;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t n = size * count;
    if (t->body.size() + n > t->max_bytes) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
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

std::string download_checked(const std::string& url, const std::optional<std::string>& test_origin,
                             const DownloadLimits& limits) {
    std::optional<std::string> admitted_origin;
    if (test_origin && !test_origin->empty()) {
        if (auto o = parse_url(*test_origin)) admitted_origin = o->origin;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.timeout_ms);
    std::string current = url;
    bool from_test_origin = false;
    for (int hop = 0;; ++hop) {
        auto parsed = parse_url(current);
        if (!parsed) refuse("not a valid address: " + current);
        const bool test = admitted_origin && parsed->origin == *admitted_origin;
        if (hop > 0 && from_test_origin && !test) refuse("redirect leaves " + *admitted_origin + ": " + current);
        if (!test && parsed->scheme != "https") refuse("only https addresses are admitted: " + current);
        from_test_origin = test;

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("timed out");

        Transfer t;
        t.any_address = test;
        t.max_bytes = limits.max_bytes;
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) fail("could not start the transfer");
        char errbuf[CURL_ERROR_SIZE] = "";
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
        const CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK && t.refused_address) refuse("the address " + t.refused_text + " of " + parsed->host + " is not public");
        if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) fail(fmt::format("larger than {} bytes", limits.max_bytes));
        if (rc == CURLE_OPERATION_TIMEDOUT) fail("timed out");
        if (rc != CURLE_OK) fail(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            char* location = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
            if (!location) fail(fmt::format("HTTP status {} without a location", status));
            if (hop + 1 > limits.max_redirects) fail(fmt::format("more than {} redirects", limits.max_redirects));
            current = location;
            continue;
        }
        if (status < 200 || status >= 300) fail(fmt::format("HTTP status {}", status));
        return std::move(t.body);
    }
}

}  // namespace vantrel::app_context
