#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/project_manager/layout.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "vantrel/platform/parallel.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;

namespace {

template <class F>
void for_each_component(std::string_view path, F&& f) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        f(path.substr(start, end - start));
        start = end + 1;
    }
}

// The root with symbolic links resolved as far as they exist; the root as given on failure.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path out = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : out;
}

// Answers without resolving anything when `path` is `root` followed by plain names of which none
// is a symbolic link: whatever the root resolves to, such a path resolves to the place right below
// it, and the root's own links need not be read at all. The names are looked at with lstat up to
// the first one that does not exist (the rest stays as written, as weakly_canonical keeps it).
// None when the path does not have that form (a "." or ".." name, a link, a name lstat cannot look
// at): the caller resolves both paths then.
std::optional<bool> plainly_below(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), re = root.end();
    auto p = path.begin(), pe = path.end();
    for (; r != re; ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == pe || *p != *r) return std::nullopt;
    }
    fs::path at = root;
    bool named = false, exists = true;
    for (; p != pe; ++p) {
        if (p->empty()) continue;
        if (*p == "." || *p == "..") return std::nullopt;
        named = true;
        at /= *p;
        if (!exists) continue;
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(at, ec);
        if (st.type() == fs::file_type::not_found) exists = false;
        else if (ec || st.type() == fs::file_type::symlink) return std::nullopt;
    }
    if (!named) return std::nullopt;
    return true;
}

}  // namespace

namespace {

// Whether normalize_rel_path gives `path` back as it is: names joined by single "/", none of
// them empty or a "." but the first.
bool already_normal(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') {
            if (path[i] == '\\') return false;
            continue;
        }
        const std::size_t len = i - start;
        if (len == 0 || (len == 1 && start > 0 && path[start] == '.')) return false;
        start = i + 1;
    }
    return true;
}

}  // namespace

bool is_normal_rel_path(std::string_view path) { return already_normal(path) || normalize_rel_path(path) == path; }

std::string normalize_rel_path(std::string_view path) {
    if (already_normal(path)) return std::string(path);
    std::string out;
    bool first = true;
    for_each_component(path, [&](std::string_view c) {
        if (c.empty()) return;
        if (c == "." && !first) return;
        if (!out.empty()) out += '/';
        out.append(c);
        first = false;
    });
    return out;
}

std::optional<std::string> folder_part(std::string_view normalized) {
    std::size_t slash = normalized.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(normalized.substr(0, slash));
}

bool is_excluded_path(std::string_view path) {
    bool excluded = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view c = path.substr(start, end - start);
        if (!c.empty() && (c.front() == '.' || c == "Trash" || c == "conflicts")) excluded = true;
        start = end + 1;
    }
    return excluded;
}

bool is_safe_layout_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;
    // No ".." between separators (a slash or a backslash), in one pass; most paths hold no ".."
    // at all, which one search tells.
    if (path.find("..") == std::string_view::npos) return true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
        if (i - start == 2 && path[start] == '.' && path[start + 1] == '.') return false;
        start = i + 1;
    }
    return true;
}

bool is_inside_root(const fs::path& root, const fs::path& path) {
    if (const std::optional<bool> below = plainly_below(root, path)) return *below;
    return platform::is_within(resolved(path), resolved(root), platform::RootItself::Outside);
}

bool own_folder_inside(const fs::path& root) {
    std::error_code ec;
    const fs::path own = root / ".vantrel";
    if (!fs::exists(fs::symlink_status(own, ec))) return true;
    return is_inside_root(root, own);
}

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view rel) {
    if (!is_safe_layout_path(rel)) return std::nullopt;
    fs::path p = root / fs::path(std::string(rel));
    if (!is_inside_root(root, p)) return std::nullopt;
    return p;
}

namespace {

struct Walk {
    PlainTree& out;
    bool stamps;
    WalkListing* listing;                           // none when the caller asked for the tree alone
    std::set<std::pair<dev_t, ino_t>> folders_seen;  // kept only for a listing
    void not_plain() {
        if (listing) listing->plain = false;
    }
    // Whether the folder open at `fd` is met for the first time (always, without a listing).
    bool first_visit(int fd) {
        if (!listing) return true;
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            not_plain();
            return true;
        }
        if (folders_seen.insert({st.st_dev, st.st_ino}).second) return true;
        not_plain();
        return false;
    }
};

// Adds what the folder `dir` (an open descriptor, closed here) holds to the walk's tree, below `rel_dir`.
void walk_folder(Walk& w, int dir, const std::string& rel_dir, int depth) {
    if (!w.first_visit(dir)) {
        ::close(dir);
        return;
    }
    DIR* d = ::fdopendir(dir);
    if (d == nullptr) {
        ::close(dir);
        w.not_plain();
        return;
    }
    const int fd = ::dirfd(d);
    // The folder's entries first, in listing order; then what each is, by one look at it apiece
    // (spread over a few threads in a large folder, where those looks are most of the walk);
    // then each in listing order.
    struct Entry {
        std::string name;
        unsigned char type;
        struct stat st {};
        bool looked = false, seen = false;
    };
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) w.not_plain();
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_LNK) {
            w.not_plain();
            continue;
        }
        entries.push_back({std::string(name), e->d_type});
    }
    const auto look = [&](std::size_t i, unsigned) {
        Entry& e = entries[i];
        if (!w.stamps && e.type != DT_UNKNOWN) return;
        e.looked = true;
        e.seen = ::fstatat(fd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    // Without stamps only the entries the listing gave no kind are looked at: threads only for those.
    const std::size_t to_look =
        w.stamps ? entries.size()
                 : static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                          [](const Entry& e) { return e.type == DT_UNKNOWN; }));
    platform::for_each_index(entries.size(), platform::threads_for(to_look, 512), look);
    // Room for what a large folder adds, grown at least twofold so that many folders do not each
    // make the tree rehash.
    if (const std::size_t want = w.out.size() + entries.size(); want > w.out.bucket_count() * w.out.max_load_factor())
        w.out.reserve(std::max(want, 2 * w.out.size()));
    if (w.listing)
        if (std::vector<std::string>& files = w.listing->files; files.size() + entries.size() > files.capacity())
            files.reserve(std::max(files.size() + entries.size(), 2 * files.capacity()));
    for (Entry& e : entries) {
        const std::string_view name = e.name;
        if (w.listing && name.find('\\') != std::string_view::npos) w.not_plain();
        struct stat& st = e.st;
        if (e.looked) {
            if (!e.seen) {
                w.not_plain();
                continue;
            }
        } else {
            st.st_mode = e.type == DT_REG ? S_IFREG : e.type == DT_DIR ? S_IFDIR : 0;
        }
        std::string rel;
        rel.reserve(rel_dir.size() + 1 + name.size());
        if (!rel_dir.empty()) rel.append(rel_dir).push_back('/');
        rel.append(name);
        if (S_ISREG(st.st_mode)) {
            const util_io::FileStamp stamp{static_cast<std::int64_t>(st.st_size),
                                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
            if (w.listing) w.listing->files.push_back(rel);
            w.out.emplace(std::move(rel), PlainEntry{false, stamp});
        } else if (S_ISDIR(st.st_mode)) {
            if (name.front() == '.' || (rel_dir.empty() && name == "Trash")) continue;
            if (depth >= 64) {
                w.not_plain();
                continue;
            }
            const int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            w.out.emplace(rel, PlainEntry{true, {}});
            if (sub >= 0) walk_folder(w, sub, rel, depth + 1);
            else w.not_plain();
        } else {
            w.not_plain();  // a link (a listing without kinds), a pipe, a socket, a device
        }
    }
    ::closedir(d);
}

PlainTree walk(const fs::path& root, bool stamps, WalkListing* listing) {
    PlainTree out;
    Walk w{out, stamps, listing, {}};
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) walk_folder(w, dir, "", 0);
    else w.not_plain();
    return out;
}

}  // namespace

PlainTree walk_plain_tree(const fs::path& root, bool stamps) { return walk(root, stamps, nullptr); }

PlainTree walk_plain_tree(const fs::path& root, bool stamps, WalkListing& listing) {
    listing = WalkListing{};
    return walk(root, stamps, &listing);
}

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view rel, const PlainTree& walked) {
    // A path the walk reached through real folders, itself no link, is plainly inside.
    if (is_safe_layout_path(rel) && walked.contains(std::string(rel))) return root / fs::path(std::string(rel));
    return resolve_inside(root, rel);
}

std::string rel_text(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), re = root.end();
    auto p = path.begin(), pe = path.end();
    bool below = true;
    for (; r != re; ++r) {
        if (r->empty()) continue;
        if (p == pe || *p != *r) {
            below = false;
            break;
        }
        ++p;
    }
    if (!below) return platform::path_to_text(path);
    std::string out;
    for (; p != pe; ++p) {
        if (p->empty() || *p == ".") continue;
        if (!out.empty()) out += '/';
        out += platform::path_to_text(*p);
    }
    return out;
}

const char* scope_of_rel(std::string_view rel) {
    return project_manager::scope_of(rel);
}

std::string name_text(const fs::path& name) { return platform::path_to_text(name); }

bool same_path(const fs::path& a, const fs::path& b) {
    auto clean = [](const fs::path& p) {
        fs::path out;
        for (const auto& c : p)
            if (!c.empty() && c != ".") out /= c;
        return out;
    };
    return clean(a) == clean(b);
}

std::expected<ProjectDocument, std::string> resolve_project_document(const fs::path& root, const std::string& path,
                                                                     bool bible) {
    auto refuse = [&](const char* why) { return std::unexpected(std::string(why) + ": " + path); };
    if (!is_safe_layout_path(path)) return refuse("invalid path");
    std::string rel = normalize_rel_path(path);
    while (rel.starts_with("./")) rel.erase(0, 2);
    if (rel.empty()) return refuse("invalid path");
    if (fs::path(rel).extension() != ".md") return refuse("not a Markdown document");
    if (bible && !rel.starts_with("StoryBible/")) return refuse("not a story-bible entry");
    auto file = resolve_inside(root, rel);
    if (!file) return refuse("path outside the project");
    if (bible && !is_inside_root(root / "StoryBible", *file)) return refuse("not a story-bible entry");
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return refuse("no such document");
    return ProjectDocument{rel, *file};
}

bool names_project(const fs::path& root, const std::string& project_id) {
    std::error_code ec1, ec2;
    const fs::path a = fs::weakly_canonical(root, ec1), b = fs::weakly_canonical(fs::path(project_id), ec2);
    return !project_id.empty() && !ec1 && !ec2 && a == b;
}

Removal remove_within(const fs::path& guard, const fs::path& target) {
    Removal out;
    out.judged = target;
    std::error_code ec;
    fs::path canonical_target = fs::canonical(target, ec);
    const bool resolved = !ec;
    if (resolved) out.judged = canonical_target;
    fs::path compare_guard = guard;
    if (resolved) {
        fs::path canonical_guard = fs::canonical(guard, ec);
        if (!ec) compare_guard = canonical_guard;
    }
    if (!platform::is_within(out.judged, compare_guard, platform::RootItself::Within)) {
        out.refused = true;
        return out;
    }
    if (!fs::exists(fs::symlink_status(out.judged, ec))) return out;
    fs::remove_all(out.judged, out.error);
    return out;
}

}  // namespace vantrel::project_lifecycle
