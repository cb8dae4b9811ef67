// The two URI schemes: vantrel://app serves the embedded front-end, asset:// the files the
// asset scope allows, with byte ranges.
#include "shell.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "shell_callbacks.hpp"
#include "vantrel/app_context/scope.hpp"

namespace vantrel::shell {
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// 32 MiB, or 33554432 bytes: the longest part of a file serve_asset reads into memory for one
// answer.
constexpr std::uint64_t kMaxBoundedRange = std::uint64_t(32) << 20;

GQuark scheme_error_quark() { return g_quark_from_static_string("vantrel-scheme-error"); }

}  // namespace

bool is_app_url(std::string_view uri) {
    constexpr std::string_view origin = "vantrel://app";
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                       uri[origin.size()] == '?' || uri[origin.size()] == '#');
}

void finish_error(WebKitURISchemeRequest* request, int code, const std::string& message) {
    GError* err = g_error_new_literal(scheme_error_quark(), code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

void Shell::serve_app(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    logging::debug(kLog, "serve: {}", uri);
    if (!is_app_url(uri)) {
        finish_error(request, 404, "asset not found: " + uri);
        return;
    }
    std::string path = uri.substr(std::string_view("vantrel://app").size());
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    app_context::ResolvedAsset found = assets_.resolve(path);
    if (!found.entry) {
        finish_error(request, 404, "asset not found: " + found.path);
        return;
    }
    std::string plain;
    try {
        // The asset is decompressed afresh for each request. A failure becomes a 500 answer here,
        // since an exception must not travel up into the C code that called the handler.
        plain = app_context::brotli_decode({found.entry->compressed, found.entry->compressed_size});
    } catch (const std::exception& e) {
        finish_error(request, 500, fmt::format("asset {} does not decode: {}", found.path, e.what()));
        return;
    }
    std::string type(app_context::content_type_for(found.path, plain));
    gsize size = plain.size();
    // g_memdup2 makes a copy that the GBytes owns, so `plain` may go at the end of the call. The
    // stream and then the response hold references of their own, hence the unrefs right after.
    GBytes* bytes = g_bytes_new_take(g_memdup2(plain.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (type == "text/html")
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    std::string(app_context::content_security_policy()).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, so they aren't released here.
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
}

void Shell::serve_asset(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto path = app_context::asset_url_to_path(uri);
    auto refuse = [&](const std::string& shown) {
        logging::error(kLog, "asset protocol not configured to allow the path: {}", shown);
        finish_error(request, 403, "asset protocol not configured to allow the path: " + shown);
    };
    if (!path) {
        refuse(uri);
        return;
    }
    auto& scope = app_.context->asset_scope;
    // Tested on the name before anything is opened; the same scope is asked again below about the
    // file the descriptor really refers to.
    if (!scope.is_allowed(*path)) {
        refuse(*path);
        return;
    }
    // Opened without blocking: a pipe in the project would otherwise stall the window's main
    // thread in open() until some writer appeared. Only a regular file gets past the check below.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        finish_error(request, 404, fmt::format("could not open {}: {}", *path, std::strerror(errno)));
        return;
    }
    // Judge the file actually opened, so that a link swapped in after the check leads nowhere.
    std::error_code ec;
    // The link under /proc/self/fd names the file after symlinks were followed: an allowed a.png
    // that links to /srv/b.png yields /srv/b.png, and that path has to be in scope too.
    auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    struct stat st {};
    if (ec || !scope.is_allowed(real) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(*path);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const char* range_header = nullptr;
    if (SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request))
        range_header = soup_message_headers_get_one(req_headers, "Range");
    app_context::RangeRequest range = app_context::parse_range(range_header ? range_header : "", size);

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_context::kAppOrigin).c_str());
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
    std::string type(app_context::content_type_for(*path, {}));
    GInputStream* stream = nullptr;
    std::uint64_t length = 0;
    int status = 200;
    if (range.kind == app_context::RangeRequest::Kind::Unsatisfiable) {
        ::close(fd);
        status = 416;
        soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
        stream = g_memory_input_stream_new();
    } else {
        // Both ends are inclusive. An empty file gets last = 0 because size - 1 would wrap round
        // to a huge number; the length below tests for it again.
        std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
        if (range.kind == app_context::RangeRequest::Kind::Partial) {
            status = 206;
            first = range.range.first;
            last = range.range.last;
            // A long range that stops short of the end is cut to 32 MiB: for bytes 0-49999999 of
            // 100000000, last becomes 33554431, and Content-Range tells the client so. One that
            // reaches the end isn't cut, because it is streamed.
            if (last + 1 < size && last - first + 1 > kMaxBoundedRange) last = first + kMaxBoundedRange - 1;
            soup_message_headers_append(headers, "Content-Range",
                                        fmt::format("bytes {}-{}/{}", first, last, size).c_str());
        }
        length = size == 0 ? 0 : last - first + 1;
        if (last + 1 >= size) {
            // Up to the end of the file: the stream reads the file itself from `first` on.
            ::lseek(fd, static_cast<off_t>(first), SEEK_SET);
            // TRUE hands the descriptor to the stream, which closes it; closing it here as well
            // would close it twice.
            stream = g_unix_input_stream_new(fd, TRUE);
        } else {
            // A stream over the descriptor would run on past `last`, so a bounded part is read
            // into memory instead.
            std::string buf(length, '\0');
            std::size_t got = 0;
            while (got < buf.size()) {
                ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(first + got));
                if (n < 0 && errno == EINTR) continue;
                // pread may return fewer bytes than asked, hence the loop. End of file or an error
                // ends it, and the length then follows what was read, so that it agrees with the
                // body.
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            ::close(fd);
            buf.resize(got);
            length = got;
            GBytes* bytes = g_bytes_new(buf.data(), buf.size());
            stream = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
        }
    }
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
}

}  // namespace vantrel::shell
