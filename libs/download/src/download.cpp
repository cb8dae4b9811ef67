/*
 * Downloads one URL with libcurl into a part file beside the destination, hashing the bytes as
 * they arrive, and renames it once the checks hold. fetch keeps a Transfer on its stack and blocks
 * in curl_easy_perform, which calls on_header, on_body and on_tick with a pointer to it. A
 * callback can only tell curl to stop, so it leaves the reason in Transfer::failure, which fetch
 * reads before curl's own code. From the transfer on, failures pass through one lambda that closes
 * and deletes the part file before the throw.
 */
#include "vantrel/download/download.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/version.hpp"

namespace vantrel::download {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "download";
constexpr std::uint64_t kReportBytes = 64 * 1024;
constexpr auto kReportInterval = std::chrono::milliseconds(100);

const std::string kUserAgent = std::string("Vantrel/") + platform::kAppVersion;

std::string kind_text(DownloadError::Kind k) {
    switch (k) {
        case DownloadError::Kind::Network: return "download failed: ";
        case DownloadError::Kind::Stalled: return "download stalled: ";
        case DownloadError::Kind::Io: return "download could not be written: ";
        case DownloadError::Kind::TooLarge: return "download too large: ";
        case DownloadError::Kind::ChecksumMismatch: return "checksum mismatch: ";
        case DownloadError::Kind::Cancelled: return "download cancelled: ";
    }
    return "";
}

// "HTTP 404 Not Found": the server's reason phrase, else the standard one (HTTP/2 sends none).
std::string status_text(long code, const std::string& reason) {
    static const std::pair<long, const char*> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {204, "No Content"}, {300, "Multiple Choices"},
        {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
        {410, "Gone"}, {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    std::string phrase = reason;
    // A code missing from the table with no phrase from the server gives just the number, as in
    // "HTTP 418".
    if (phrase.empty())
        for (const auto& [c, text] : kReasons)
            if (c == code) phrase = text;
    return phrase.empty() ? fmt::format("HTTP {}", code) : fmt::format("HTTP {} {}", code, phrase);
}

// Reads errno as it stands now, so call it before another library call can overwrite it.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// The error_code overload does not throw, and a missing file is no error, so this also works when
// the part file was never opened.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// One transfer's state, shared with curl's callbacks.
struct Transfer {
    const Request* req = nullptr;
    CURL* curl = nullptr;
    fs::path part;
    std::FILE* out = nullptr;
    platform::Sha256 sha;
    Progress progress;
    // Set by the first start(), even one that fails. fetch also reads it to tell a stall from a
    // timeout that came before the body.
    bool started = false;
    std::uint64_t reported_bytes = 0;
    std::chrono::steady_clock::time_point reported_at;
    std::optional<DownloadError> failure;  // set by a callback that ended the transfer
    std::string reason;                    // the last status line's reason phrase

    // Closes the file if it is still open. Code that closes it earlier must set out to null, or it
    // would be closed twice here.
    ~Transfer() {
        if (out) std::fclose(out);
    }

    // Resets both baselines before calling out, so the next byte and time thresholds count from
    // this report.
    void report() {
        reported_bytes = progress.downloaded;
        reported_at = std::chrono::steady_clock::now();
        if (req->on_progress) req->on_progress(progress);
    }

    // The part file is created only once the body starts, so a refused request leaves nothing.
    bool start() {
        if (started) return true;
        started = true;
        if (req->success_status_only) {
            long code = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            // Redirects are already followed, so this is the last response's code. A 304 is
            // refused here like a 404, before the file is opened.
            if (code < 200 || code > 299) {
                failure = DownloadError(DownloadError::Kind::Network, status_text(code, reason));
                return false;
            }
        }
        // curl gives -1 when the server names no length, as with a chunked answer; progress.total
        // then stays unset.
        curl_off_t len = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
            progress.total = static_cast<std::uint64_t>(len);
        // Mode "wb" truncates a part file left by an earlier run, so old bytes cannot mix with new
        // ones.
        out = std::fopen(part.c_str(), "wb");
        if (!out) {
            failure = DownloadError(DownloadError::Kind::Io, errno_text() + ": " + part.string());
            return false;
        }
        report();
        return true;
    }

    bool is_cancelled() {
        if (req->cancelled && req->cancelled()) {
            failure = DownloadError(DownloadError::Kind::Cancelled, "the download was cancelled");
            return true;
        }
        return false;
    }
};

// Keeps the reason phrase of each status line (the last one is the final response's).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        std::size_t p = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the first space is at 8 and the second at 12, so the phrase
        // starts at 13. An HTTP/2 line leaves nothing after trimming, and status_text then uses
        // its table.
        p = p == std::string_view::npos ? line.size() : line.find(' ', p + 1);
        std::string_view reason = p == std::string_view::npos ? std::string_view() : line.substr(p + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
            reason.remove_suffix(1);
        t->reason = std::string(reason);
    }
    // Any other count would make curl abort the transfer.
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Returning 0 for a non-empty chunk makes curl stop with a write error; the real cause is
    // already in failure.
    if (!t->start() || t->is_cancelled()) return 0;
    // Checked before writing, so the file never outgrows the cap. With a cap of 2999, a 3000-byte
    // chunk is refused whole, while exactly 2999 bytes pass; 0 means no cap.
    if (t->req->max_bytes && t->progress.downloaded + n > t->req->max_bytes) {
        t->failure = DownloadError(DownloadError::Kind::TooLarge,
                                   fmt::format("{} is larger than {} bytes", t->req->url, t->req->max_bytes));
        return 0;
    }
    if (n && std::fwrite(data, 1, n, t->out) != n) {
        t->failure = DownloadError(DownloadError::Kind::Io, errno_text() + ": " + t->part.string());
        return 0;
    }
    t->sha.update(data, n);
    t->progress.downloaded += n;
    // Either threshold is enough: with 16 KiB chunks in quick succession, the fourth after a
    // report reaches 65536 bytes and triggers the next.
    if (t->progress.downloaded - t->reported_bytes >= kReportBytes ||
        std::chrono::steady_clock::now() - t->reported_at >= kReportInterval)
        t->report();
    return n;
}

// curl calls this while no bytes arrive too, so a cancel is noticed during a stall. A nonzero
// return aborts the transfer.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->is_cancelled() ? 1 : 0;
}

// The static local runs the global set-up once per process, even when several threads make their
// first fetch together.
void curl_global() {
    static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)inited;
}

}  // namespace

// The base class is initialised before the members, so detail is still intact when the message is
// built and is moved from afterwards.
DownloadError::DownloadError(Kind kind, std::string detail, std::string expected, std::string actual)
    : std::runtime_error(kind_text(kind) + detail),
      kind_(kind),
      detail_(std::move(detail)),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

std::string file_url(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Works on bytes, not characters: "ñ" in UTF-8 is C3 B1 and becomes "%C3%B1". The unsigned
    // type keeps isalnum and the shift correct for bytes above 127.
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

fs::path part_path(const fs::path& destination) {
    fs::path p = destination;
    // Appends to the file name instead of adding a component: "file.bin" becomes "file.bin.part".
    // Staying in the same folder lets the later rename be a plain move.
    p += ".part";
    return p;
}

Result fetch(const Request& req) {
    curl_global();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw DownloadError(DownloadError::Kind::Network, "could not start an HTTP client");

    Transfer t;
    t.req = &req;
    t.curl = curl.get();
    t.part = part_path(req.destination);
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.redirect_protocols.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // With success_status_only, curl must not fail on 400 and above by itself, or start() could
    // not report the status text. With both flags off, an error page is downloaded like any body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, req.fail_on_http_error && !req.success_status_only ? 1L : 0L);
    if (req.success_status_only) {
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(req.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_tick);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // curl leaves progress calls off by default; without this line on_tick would never run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    // Returns the error for the caller to throw. The destination is not touched, so a file already
    // there survives.
    auto fail = [&](DownloadError e) -> DownloadError {
        if (t.out) {
            std::fclose(t.out);
            t.out = nullptr;
        }
        remove_quietly(t.part);
        logging::warn(kLog, "fetch {}: {}", req.url, e.what());
        return e;
    };

    logging::info(kLog, "fetch {} into {}", req.url, t.part.string());
    const CURLcode rc = curl_easy_perform(c);
    // Must come first: a refusal in on_body reaches rc as a mere write error and would be reported
    // as Network.
    if (t.failure) throw fail(*t.failure);
    if (rc == CURLE_ABORTED_BY_CALLBACK)  // the tick saw the cancel between body chunks
        throw fail(DownloadError(DownloadError::Kind::Cancelled, "the download was cancelled"));
    // A timeout counts as a stall only once the body has begun; while connecting or waiting for
    // headers it falls through to Network.
    if (rc == CURLE_OPERATION_TIMEDOUT && t.started)
        throw fail(DownloadError(DownloadError::Kind::Stalled, errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
    if (rc != CURLE_OK)
        throw fail(DownloadError(DownloadError::Kind::Network, errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
    // on_body does not run for an empty body, so this call also makes the status check for such
    // answers.
    if (!t.start()) throw fail(*t.failure);  // an empty body still creates its (empty) file
    // Reports the tail below the thresholds, and skips it when the last report already had the
    // final count.
    if (t.reported_bytes != t.progress.downloaded) t.report();

    Result r;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.http_status);
    r.bytes = t.progress.downloaded;
    r.sha256 = t.sha.hex();
    // The bytes are pushed to disk before the rename, so the final name does not appear ahead of
    // its content. Buffered write errors such as a full disk may first show here.
    const bool flushed = std::fflush(t.out) == 0 && ::fsync(fileno(t.out)) == 0;
    // Saved now because fclose may change errno.
    const std::string why = flushed ? std::string() : errno_text();
    const bool closed = std::fclose(t.out) == 0;
    t.out = nullptr;
    if (!flushed || !closed)
        throw fail(DownloadError(DownloadError::Kind::Io, (flushed ? errno_text() : why) + ": " + t.part.string()));

    // A plain text comparison: an empty expected digest skips the check, and one in capitals does
    // not match.
    if (!req.expected_sha256.empty() && r.sha256 != req.expected_sha256)
        throw fail(DownloadError(DownloadError::Kind::ChecksumMismatch,
                                 fmt::format("expected {}, got {}", req.expected_sha256, r.sha256),
                                 req.expected_sha256, r.sha256));
    // The part file stays on disk and becomes the caller's to move or delete.
    if (!req.rename_into_place) {
        r.path = t.part;
        return r;
    }
    std::error_code ec;
    // Replaces an existing destination in one step, so readers see either the old file or the
    // complete new one.
    fs::rename(t.part, req.destination, ec);
    if (ec) throw fail(DownloadError(DownloadError::Kind::Io, ec.message() + ": " + req.destination.string()));
    r.path = req.destination;
    logging::info(kLog, "fetch {}: {} bytes verified into {}", req.url, r.bytes, r.path.string());
    return r;
}

}  // namespace vantrel::download
