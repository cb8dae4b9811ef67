/*
 * Turns paths given as text into places under a project root and refuses those that would leave
 * it. The text is checked component by component first; then links are resolved and the real
 * locations compared, because a path without ".." can still lead elsewhere through a link.
 * Choosing a folder for an entry is a separate step that does no such check, so its result still
 * has to pass one.
 */
#include "vantrel/story_bible/paths.hpp"

#include <algorithm>
#include <system_error>

#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/story_bible/error.hpp"

namespace vantrel::story_bible {
namespace fs = std::filesystem;

namespace {

bool ends_with_md(std::string_view p) {
    if (p.size() < 3) return false;
    std::string_view ext = p.substr(p.size() - 3);
    return ext[0] == '.' && (ext[1] == 'm' || ext[1] == 'M') && (ext[2] == 'd' || ext[2] == 'D');
}

// The existing part of a path resolved through its links, the rest appended as it is.
fs::path resolved(const fs::path& p) {
    // With an error code, a file system failure does not throw; the path is then only normalised
    // as text, its links unresolved.
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : out;
}

}  // namespace

// Splits at both kinds of slash and drops empty segments, but keeps ".." for the callers to
// refuse. For example, "./a//b/./c" gives ".", "a", "b", "c".
std::vector<std::string> relative_components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = path.size();
        std::string seg(path.substr(i, j - i));
        // "." counts only as the very first segment.
        if (!seg.empty() && (seg != "." || i == 0)) out.push_back(std::move(seg));
        i = j + 1;
    }
    return out;
}

// The parent may name an entry instead of a folder, in which case the folder holding it is meant:
// "StoryBible/Cast/Ana.md" gives "StoryBible/Cast", and a bare "Ana.md" gives the story bible
// itself. The ".md" ending is enough, even when no such file exists.
std::string resolve_entry_folder(const fs::path& root, const std::optional<std::string>& parent_path) {
    if (!parent_path) return kBibleFolder;
    std::string_view whole = *parent_path;
    if (platform::trim_ascii_space(whole).empty()) return kBibleFolder;
    std::string p(whole);
    while (!p.empty() && p.back() == '/') p.pop_back();
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.find('\0') == std::string::npos) {
        std::error_code ec;
        bool file = !p.empty() && fs::is_regular_file(root / p, ec);
        if (file || ends_with_md(p)) {
            std::size_t slash = p.rfind('/');
            if (slash == std::string::npos || slash == 0) return kBibleFolder;
            return p.substr(0, slash);
        }
    }
    return p.empty() ? std::string(kBibleFolder) : p;
}

void check_bible_folder(const fs::path& root, std::string_view folder, const std::string& message) {
    auto refuse = [&] { throw StoryBibleError::invalid_input(message); };
    if (folder.find('\0') != std::string_view::npos) refuse();
    if (!folder.empty() && (folder.front() == '/' || folder.front() == '\\')) refuse();
    // A leading "." is kept as a component of its own, so "./StoryBible" is refused here too.
    std::vector<std::string> parts = relative_components(folder);
    if (parts.empty() || parts.front() != kBibleFolder) refuse();
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) refuse();
    fs::path target = root;
    for (const auto& part : parts) target /= part;
    // An existing part of the folder must not lead out of the story bible through a link.
    fs::path bible = resolved(root / kBibleFolder);
    // The story bible is compared with the project as well, since it may itself be a link. The
    // target may be the story bible folder itself.
    if (!platform::is_within(bible, resolved(root), platform::RootItself::Within) || !platform::is_within(resolved(target), bible, platform::RootItself::Within))
        refuse();
}

// Returns the path in two forms built from the same components, and throws when it is refused:
// "./StoryBible//a.md" gives the relative form "StoryBible/a.md".
ConfinedPath confine_path(const fs::path& root, std::string_view path, bool bible_only) {
    std::string shown(path);
    auto refuse = [&]() {
        throw StoryBibleError::invalid_input(bible_only ? "path is not inside StoryBible/: " + shown
                                                        : "path is not inside the project: " + shown);
    };
    if (path.empty() || path.find('\0') != std::string_view::npos) refuse();
    // Splitting drops the empty segment before a leading slash, so without this test "/a" would
    // pass as "a".
    if (path.front() == '/' || path.front() == '\\') refuse();
    std::vector<std::string> parts;
    for (auto& part : relative_components(path)) {
        // Refused wherever it stands, even in "a/../b", which would stay inside.
        if (part == "..") refuse();
        if (part == ".") continue;
        parts.push_back(std::move(part));
    }
    if (parts.empty()) refuse();
    if (bible_only && parts.front() != kBibleFolder) refuse();
    ConfinedPath out;
    out.absolute = root;
    for (const auto& part : parts) {
        out.absolute /= part;
        if (!out.relative.empty()) out.relative += '/';
        out.relative += part;
    }
    // The resolved paths serve only the comparison; the caller gets the absolute path with its
    // links as they are.
    fs::path base = resolved(root);
    fs::path real = resolved(out.absolute);
    if (!platform::is_within(real, base, platform::RootItself::Outside)) refuse();
    if (bible_only) {
        fs::path bible = resolved(root / kBibleFolder);
        if (!platform::is_within(bible, base, platform::RootItself::Within) || !platform::is_within(real, bible, platform::RootItself::Outside)) refuse();
    }
    return out;
}

// Gives a refused path as no value, so that code walking index rows can skip it instead of
// failing.
std::optional<fs::path> index_path_file(const fs::path& root, std::string_view disk_path) {
    try {
        return confine_path(root, disk_path, false).absolute;
    } catch (const StoryBibleError&) {
        return std::nullopt;
    }
}

}  // namespace vantrel::story_bible
