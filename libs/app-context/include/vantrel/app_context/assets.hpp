#pragma once
// The embedded front-end: a table from absolute path ("/index.html", "/assets/...") to the file's
// Brotli-compressed bytes, generated at build time, and the lookup the application scheme uses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel::app_context {

struct AssetEntry {
    std::string_view path;                // "/index.html", "/assets/index-AbC123_-.js"
    const std::uint8_t* compressed;       // plain Brotli stream
    std::size_t compressed_size;
};

/// The asset a request resolved to: the table entry and the path it was found under.
struct ResolvedAsset {
    const AssetEntry* entry = nullptr;
    std::string path;
};

class AssetTable {
public:
    explicit AssetTable(std::span<const AssetEntry> entries);
    /// Exact, case-sensitive lookup; nullptr when absent.
    const AssetEntry* find(std::string_view path) const;
    /// Resolves a request path (the URL's path, still percent-encoded, without query or
    /// fragment): the decoded path without a trailing '/', an empty path standing for
    /// "index.html"; then tries the path, the path + ".html", the path + "/index.html", and
    /// last "/index.html". `entry` is null only when even that is absent.
    ResolvedAsset resolve(std::string_view request_path) const;
    std::size_t size() const { return entries_.size(); }
    std::span<const AssetEntry> entries() const { return entries_; }

private:
    std::span<const AssetEntry> entries_;
    std::unordered_map<std::string_view, const AssetEntry*> index_;
};

/// The table compiled into this executable (defined by the generated source; a build without a
/// front-end gets a one-page table).
std::span<const AssetEntry> embedded_assets();

/// Decodes a plain Brotli stream. Throws std::runtime_error when it does not decode.
std::string brotli_decode(std::span<const std::uint8_t> compressed);
/// Compresses with Brotli at the highest quality (the table generator and tests).
std::string brotli_encode(std::string_view plain);

/// The content type served for a file: first from its bytes (PNG, WOFF/WOFF2 signatures, HTML),
/// then from the extension; "application/octet-stream" when neither says.
std::string_view content_type_for(std::string_view path, std::string_view bytes);

/// Percent-decodes a URL component. Nothing for a malformed escape or an encoded NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vantrel::app_context
