/*
 * Decides which files on disk the asset scheme may serve, and reads the addresses and Range
 * headers of its requests. An address is first turned into an absolute path, which says nothing
 * yet about permission; the scope then judges that path against its files, folders and patterns.
 * Grants are stored both as written and with links resolved, because a path is judged in both
 * forms. One mutex guards the three lists, so grants may be added while requests are being
 * checked.
 */
#include "vantrel/app_context/scope.hpp"

#include <charconv>

#include "vantrel/app_context/assets.hpp"
#include "vantrel/app_context/config.hpp"
#include "glob.hpp"

namespace vantrel::app_context {
namespace fs = std::filesystem;

namespace {

// '*' matches any run of characters other than '/'.
bool path_glob(std::string_view pattern, std::string_view text) { return detail::glob(pattern, text, true); }

// The size test keeps the root "/" from becoming empty.
std::string without_trailing_slash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The folder in its resolved form (links followed as far as it exists), for comparisons with
// resolved paths.
std::string resolved_text(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    // If the path cannot be resolved, the result falls back to the purely textual form.
    return without_trailing_slash(ec ? p.lexically_normal().string() : r.string());
}

// A folder as written and as resolved: a path may reach the scope in either form.
std::vector<std::string> both_forms(const fs::path& p) {
    std::vector<std::string> out{without_trailing_slash(p.lexically_normal().string())};
    std::string r = resolved_text(p);
    if (r != out.front()) out.push_back(std::move(r));
    return out;
}

}  // namespace

// Refuses "." and ".." parts and doubled slashes, so "/a/../b" and "/a//b" fail, while one
// trailing slash, as in "/a/", is fine.
bool is_plain_absolute_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t i = 1;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        bool last = j == path.size();
        if (part == "." || part == ".." || (part.empty() && !last)) return false;
        i = j + 1;
    }
    return true;
}

AssetScope::AssetScope(const fs::path& app_data_dir) {
    // Each default pattern is stored once per form of the folder, which makes six patterns instead
    // of three when the folder is reached through a link.
    for (const auto& base : both_forms(app_data_dir)) {
        for (const auto& p : default_asset_scope()) {
            std::string pattern = p;
            if (pattern.starts_with("$APPDATA")) pattern = base + pattern.substr(8);
            patterns_.push_back(std::move(pattern));
        }
    }
}

// Stored as given. is_allowed also tests the resolved path, so a pattern under a linked folder
// needs its resolved spelling as well.
void AssetScope::allow_pattern(std::string pattern) {
    std::lock_guard lock(mu_);
    patterns_.push_back(std::move(pattern));
}

void AssetScope::allow_file(const fs::path& file) {
    // Resolving reads the disk, so it is done before the lock is taken.
    auto forms = both_forms(file);
    std::lock_guard lock(mu_);
    for (auto& f : forms) files_.push_back(std::move(f));
}

void AssetScope::allow_directory(const fs::path& dir) {
    auto forms = both_forms(dir);
    std::lock_guard lock(mu_);
    for (auto& d : forms) dirs_.push_back(std::move(d));
}

// The caller must hold mu_. Folders admit everything below them at any depth, whereas '*' in a
// pattern stops at '/'.
bool AssetScope::matches(const std::string& path) const {
    for (const auto& f : files_)
        if (path == f) return true;
    for (const auto& d : dirs_) {
        // The character after the folder must be '/', so "/data/art" admits "/data/art/x" but not
        // "/data/artful". The root is tested apart, as it already ends in that slash.
        if (d == "/" || path == d || (path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/'))
            return true;
    }
    for (const auto& p : patterns_)
        if (path_glob(p, path)) return true;
    return false;
}

bool AssetScope::is_allowed(const fs::path& path) const {
    std::string given = path.string();
    if (!is_plain_absolute_path(given)) return false;
    given = without_trailing_slash(given);
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    std::lock_guard lock(mu_);
    if (!matches(given)) return false;
    if (ec) return true;  // nothing on disk to resolve: judged as given
    // A link inside an allowed folder that points outside it passes the first test and fails this
    // one.
    return matches(real.string());
}

std::optional<std::string> asset_url_to_path(std::string_view url) {
    std::string prefix = std::string(kAssetOrigin);
    if (!url.starts_with(prefix)) return std::nullopt;
    url.remove_prefix(prefix.size());
    if (!url.empty() && url.front() != '/') return std::nullopt;  // another host (asset://localhostx)
    // Query and fragment are cut before decoding, so a %3F in a file name stays part of the name.
    auto cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) url = url.substr(0, cut);
    if (!url.empty()) url.remove_prefix(1);
    auto decoded = percent_decode(url);
    if (!decoded) return std::nullopt;
    // After the origin, "/%2Fhome%2Fa.png" and "/home/a.png" both give "/home/a.png".
    std::string path = decoded->starts_with('/') ? std::move(*decoded) : "/" + *decoded;
    // Checked after decoding, so that an encoded ".." is caught too.
    if (!is_plain_absolute_path(path)) return std::nullopt;
    return path;
}

// Both ends of a range are inclusive. With size 1000, "bytes=900-5000" gives 900 to 999 and
// "bytes=1000-" is unsatisfiable. A header that is malformed or lists several ranges is ignored
// and yields whole.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
    RangeRequest whole;
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    header = trim(header);
    if (!header.starts_with("bytes=")) return whole;
    std::string_view spec = trim(header.substr(6));
    if (spec.find(',') != std::string_view::npos) return whole;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    auto number = [](std::string_view s, std::uint64_t& out) {
        if (s.empty()) return false;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be digits; "12x" or a number beyond 64 bits fails.
        return ec == std::errc() && ptr == s.data() + s.size();
    };
    RangeRequest r;
    r.kind = RangeRequest::Kind::Partial;
    if (a.empty()) {
        std::uint64_t n = 0;
        if (!number(b, n)) return whole;
        if (n == 0 || size == 0) return RangeRequest{RangeRequest::Kind::Unsatisfiable, {}};
        // A suffix counts from the end: "bytes=-200" of 1000 starts at 800, and one longer than
        // the file starts at 0.
        r.range.first = n >= size ? 0 : size - n;
        r.range.last = size - 1;
        return r;
    }
    std::uint64_t first = 0, last = 0;
    if (!number(a, first)) return whole;
    if (b.empty()) {
        // Avoids wrapping below zero for an empty file, which the check on first then reports as
        // unsatisfiable.
        last = size == 0 ? 0 : size - 1;
    } else {
        if (!number(b, last)) return whole;
        if (last < first) return whole;
        if (size > 0 && last >= size) last = size - 1;
    }
    if (first >= size) return RangeRequest{RangeRequest::Kind::Unsatisfiable, {}};
    r.range = ByteRange{first, last};
    return r;
}

}  // namespace vantrel::app_context
