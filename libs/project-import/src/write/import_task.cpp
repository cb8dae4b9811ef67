// The blocking body of a project import, with the destination checks and the per-destination lock.
#include "vantrel/project_import/import_task.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "vantrel/db_index/index_db.hpp"
#include "vantrel/doc_import/single_import.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/project_import/project_import.hpp"
#include "vantrel/project_import/tree_writer.hpp"
#include "vantrel/project_lifecycle/errors.hpp"
#include "vantrel/project_lifecycle/open.hpp"
#include "vantrel/project_lifecycle/rebuild.hpp"
#include "vantrel/project_manager/errors.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

namespace vantrel::project_import {
namespace fs = std::filesystem;
namespace pl = project_lifecycle;
namespace pm = project_manager;

namespace {

// The absolute, lexically normal form of a path, without a trailing separator.
fs::path normal_absolute(const fs::path& p) {
    // Rebuilding from the components drops the empty last one that a trailing separator leaves, so
    // "/a/b/" and "/a/b" compare equal.
    fs::path out;
    for (const auto& c : p.lexically_normal())
        if (!c.empty()) out /= c;
    return out;
}

// The same, with every link in the part that exists resolved (falls back to the lexical form).
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist yet, which is the normal case for
    // a new project folder.
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? normal_absolute(p) : normal_absolute(r);
}

// g_locked holds the resolved destinations now being imported into. It is read and changed only
// under g_locks_mu, and g_locks_cv wakes the waiting imports when an entry leaves it.
std::mutex g_locks_mu;
std::condition_variable g_locks_cv;
std::set<std::string> g_locked;

}  // namespace

// Returns normally only for a destination that is new or an empty folder, and throws
// DestinationRefused otherwise. Root and home are compared in resolved form, so a link to either,
// or a spelling such as "/tmp/..", is refused as well.
void check_import_destination(const std::string& dest) {
    if (dest.empty() || !fs::path(dest).is_absolute())
        throw DestinationRefused("The project folder must be an absolute path: \"" + dest + "\"");
    const fs::path target = resolved(fs::path(dest));
    if (target == fs::path("/"))
        throw DestinationRefused("Refusing to import into the root folder \"/\"; choose a new, empty folder");
    // With HOME unset, empty or relative there is nothing reliable to compare with, so the check
    // is skipped.
    if (const char* home = std::getenv("HOME"); home && *home && fs::path(home).is_absolute()) {
        if (target == resolved(fs::path(home)))
            throw DestinationRefused("Refusing to import into the home folder itself; choose a new, empty folder");
    }
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling one counts as existing. The status call
    // below does follow it, finds no folder and refuses it.
    const fs::file_status st = fs::symlink_status(fs::path(dest), ec);
    if (ec || !fs::exists(st)) return;  // a new folder: created by the import
    if (!fs::is_directory(fs::status(fs::path(dest), ec)))
        throw DestinationRefused("The import destination \"" + dest + "\" exists and is not a folder");
    fs::directory_iterator it(fs::path(dest), ec);
    if (ec) throw DestinationRefused("The import destination \"" + dest + "\" cannot be read: " + ec.message());
    // A fresh iterator equals the end only for an empty folder; a single hidden file is enough to
    // refuse.
    if (it != fs::directory_iterator())
        throw DestinationRefused("The import destination \"" + dest +
                                 "\" is not empty; an import only creates a new project in a new or empty folder");
}

// Blocks until no other import in this process holds the same resolved path; imports into
// different folders run side by side. A thread must not take a second lock on a destination it
// already holds, as it would wait for itself.
DestinationLock::DestinationLock(const std::string& dest) : key_(resolved(fs::path(dest)).string()) {
    std::unique_lock lk(g_locks_mu);
    g_locks_cv.wait(lk, [&] { return !g_locked.contains(key_); });
    g_locked.insert(key_);
}

DestinationLock::~DestinationLock() {
    {
        std::lock_guard lk(g_locks_mu);
        g_locked.erase(key_);
    }
    // Waiters share one condition variable but wait for different paths. Waking just one could
    // pick an import whose destination is still locked and leave the right one asleep.
    g_locks_cv.notify_all();
}

// Uses the largest unit with a whole part of at least 1 and drops trailing zeros: 1,500,000 ns
// gives "1.5ms" and 2,000,000,000 ns gives "2s". A negative duration counts as zero.
std::string format_duration(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
        std::string out = std::to_string(whole);
        if (frac != 0) {
            std::string f = std::to_string(frac);
            // Restores the leading zeros lost in the number: for 1,050 ns the rest is 50, padded
            // to "050" and then cut to "05", which gives 1.05 and not 1.5.
            f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += "." + f;
        }
        return out + unit;
    };
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
    return std::to_string(ns) + "ns";
}

namespace {

// Visits every depth, because a placeholder may stand in the body of any node.
void link_node_images(ImportNode& node, const doc_import::ImageLinks& links) {
    doc_import::link_images(node.body, links);
    for (ImportNode& child : node.children) link_node_images(child, links);
}

}  // namespace

// Runs lock, check, parse, create, pictures, tree, layout and index in that order. A failure up to
// the layout is thrown to the caller; one while building the index is only logged, and the import
// still succeeds.
std::string run_import_task(const std::string& source, const std::string& dest, const std::string& name,
                            const std::optional<std::string>& language, LeftOut* left_out) {
    const auto start = std::chrono::steady_clock::now();
    // One import at a time per destination; the emptiness check runs under the lock, so a second
    // import into the same folder finds the first one's project and is refused.
    DestinationLock lock(dest);
    check_import_destination(dest);

    // Parsed before anything is created, so a source that cannot be read leaves the destination
    // untouched.
    ImportedProject parsed = parse_import_source(fs::path(source));

    const fs::path root(dest);
    std::optional<std::string> lang;
    // An empty language is passed on as none.
    if (language && !language->empty()) lang = language;
    pl::OpenedProject created;
    try {
        created = pl::create_project(root, name, lang, std::nullopt);
    } catch (const pl::ProjectError& e) {
        throw ImportError::assemble(e.what());
    }
    // The source's author becomes the project's; its title came in as the suggested name.
    if (!parsed.author.empty() && created.settings.author.empty()) {
        created.settings.author = parsed.author;
        try {
            pm::save_settings(root, created.settings);
        } catch (const std::exception& e) {
            throw ImportError::assemble(e.what());
        }
    }
    // The pictures go where the single-document import puts them, and the bodies link them there.
    if (!parsed.images.empty()) {
        std::vector<fs::path> written;
        doc_import::ImageLinks links;
        if (auto err = doc_import::store_image_files(root, parsed.images, written, links)) throw ImportError::io(err->message);
        // The bodies are changed in memory, so this has to happen before write_import_tree is
        // given the nodes.
        for (ImportNode& node : parsed.nodes) link_node_images(node, links);
        parsed.images.clear();
    }
    // Handed over before the tree is written, so the caller has the counts even if a later step
    // throws. The pointer may be null.
    if (left_out) *left_out = parsed.left_out;

    std::vector<pm::ProjectNode> nodes;
    nodes.reserve(parsed.nodes.size());
    TakenNames taken;
    // Nodes are collected in source order, and that is the order the layout stores.
    for (const ImportNode& node : parsed.nodes) nodes.push_back(write_import_tree(root, "", node, taken));

    pm::ProjectLayout layout = pm::default_project_layout();
    // Only the nodes are replaced; the rest of the layout keeps its defaults.
    layout.nodes = std::move(nodes);
    try {
        pm::save_project_layout(root, layout);
    } catch (const pm::FileError& e) {
        throw ImportError::assemble(e.what());
    }
    logging::info(kImportLogTarget,
                  "import parsed+assembled in {} (slow imports are usually cloud-storage placeholders being "
                  "downloaded on first read)",
                  format_duration(std::chrono::steady_clock::now() - start));

    const auto index_start = std::chrono::steady_clock::now();
    try {
        // Thrown inside the try so that a missing index takes the same path as a failed rebuild: a
        // warning in the log, and no version stamp.
        if (!created.index) throw pl::RebuildError::db("the index is not open");
        pl::rebuild_index(*created.index, root);
        // Built whole by the current indexer: stamped, so the open that follows does not build it
        // a second time.
        db_index::set_schema_version(*created.index);
    } catch (const std::exception& e) {
        logging::warn(kImportLogTarget, "import index rebuild failed: {}", e.what());
    }
    logging::info(kImportLogTarget, "import index rebuilt in {}",
                  format_duration(std::chrono::steady_clock::now() - index_start));
    created.index.reset();
    return dest;
}

}  // namespace vantrel::project_import
