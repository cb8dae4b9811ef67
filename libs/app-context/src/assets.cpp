/*
 * Serves the application's bundled files: it finds the entry for a requested path, packs and
 * unpacks brotli data and names the content type. The table only indexes entries that belong to
 * the caller, and a request path is percent-decoded and tried in several spellings before the
 * lookup gives up. The codec and the content type test are free functions that share no state with
 * the table.
 */
#include "vantrel/app_context/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <stdexcept>

namespace vantrel::app_context {

AssetTable::AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {
    index_.reserve(entries.size());
    // The index holds pointers into the caller's array, so that array must outlive the table and
    // must not move.
    for (const AssetEntry& e : entries_) index_.emplace(e.path, &e);
}

const AssetEntry* AssetTable::find(std::string_view path) const {
    auto it = index_.find(path);
    return it == index_.end() ? nullptr : it->second;
}

// Decodes once only, so "%2541" becomes "%41" and not "A". A cut-off or non-hex escape fails the
// whole text, as does a NUL, raw or written as %00. '+' is left as it is.
std::optional<std::string> percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
            char decoded = static_cast<char>(hi * 16 + lo);
            if (decoded == '\0') return std::nullopt;
            out.push_back(decoded);
            i += 2;
        } else if (c == '\0') {
            return std::nullopt;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A request for "/docs/" loses its trailing slash and then tries "/docs", "/docs.html",
// "/docs/index.html" and at last "/index.html". An unknown path therefore yields the start page,
// and the entry is null only when the table has no "/index.html". The returned path is the
// spelling that matched.
ResolvedAsset AssetTable::resolve(std::string_view request_path) const {
    // Text that does not decode is looked up as it was written.
    std::string path = percent_decode(request_path).value_or(std::string(request_path));
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
        if (const AssetEntry* e = find(candidate)) return ResolvedAsset{e, candidate};
    }
    return ResolvedAsset{nullptr, path};
}

std::string brotli_decode(std::span<const std::uint8_t> compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) throw std::runtime_error("brotli: out of memory");
    std::string out;
    std::size_t avail_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    std::uint8_t buf[65536];
    BrotliDecoderResult r;
    // Each round drains up to 64 KiB; the decoder keeps its place in the input through avail_in
    // and next_in.
    do {
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // A truncated or empty stream ends the loop asking for more input and is refused here, as are
    // bytes left over after a complete stream.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
        throw std::runtime_error("brotli: the stream does not decode");
    return out;
}

std::string brotli_encode(std::string_view plain) {
    std::size_t cap = BrotliEncoderMaxCompressedSize(plain.size());
    // The library returns 0 when its bound would overflow, so a plain margin stands in for it.
    if (cap == 0) cap = plain.size() + 1024;
    std::string out(cap, '\0');
    std::size_t size = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli: compression failed");
    // The buffer was sized for the worst case; size now holds the length really written.
    out.resize(size);
    return out;
}

// The leading bytes win over the name, so a PNG stored as "a.jpg" is still image/png. Extensions
// are compared in lower case only.
std::string_view content_type_for(std::string_view path, std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("wOFF") || bytes.starts_with("wOF2")) return "application/font-woff";
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension and falls
    // through to the general type.
    std::string_view ext = (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
                               ? std::string_view{}
                               : path.substr(dot + 1);
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "png") return "image/png";
    if (ext == "woff" || ext == "woff2") return "application/font-woff";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "ico") return "image/x-icon";
    if (ext == "ogg" || ext == "oga") return "audio/ogg";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "wav") return "audio/wav";
    if (ext == "mp4" || ext == "m4v") return "video/mp4";
    if (ext == "webm") return "video/webm";
    if (ext == "txt" || ext == "md") return "text/plain";
    return "application/octet-stream";
}

}  // namespace vantrel::app_context
