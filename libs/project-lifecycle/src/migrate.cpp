/*
 * Moves a project's cache data out of the `.vantrel` folder in its root into a separate cache
 * folder. The index, the sync-base entries and the baseline marker are handled one after another,
 * and a failure in one does not stop the next. Each is copied, checked, and only then removed from
 * the old place, so a failed copy leaves the original where it was. Leftover staging data is
 * deleted, not moved. Outcomes are gathered in a report and logged; file errors in these steps are
 * turned into text or outcomes so that the run can go on.
 */
#include "vantrel/project_lifecycle/migrate.hpp"

#include "vantrel/project_lifecycle/paths.hpp"

#include <fmt/format.h>
#include <system_error>
#include <vector>

#include "text.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMigrateTarget = "project_manager";
using Kind = MigrationOutcome::Kind;

// Follows links, so a link whose target is gone counts as absent. The error code is dropped on
// purpose: it only selects the overload that does not throw.
bool exists_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

std::string txt(const fs::path& p) { return platform::path_to_text(p); }

std::string escape_debug(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where char is signed: the bytes of non-ASCII UTF-8 text would
                // be negative there, compare below 0x20 and be escaped instead of passed through.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else out += c;
        }
    }
    return out;
}

// Copies one index file and checks the sizes; answers the error text or none.
std::optional<std::string> copy_sized(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return ec.message();
    std::uintmax_t want = fs::file_size(from, ec);
    if (ec) return ec.message();
    std::uintmax_t got = fs::file_size(to, ec);
    if (ec) return ec.message();
    // With 4096 bytes in the source and 1024 at the destination, the text is "short copy: 1024
    // bytes at the destination, 4096 expected". Only sizes are compared, not contents.
    if (got != want) return fmt::format("short copy: {} bytes at the destination, {} expected", got, want);
    return std::nullopt;
}

// Treats the database and its two companion files as one unit: either all those present are
// copied, or the copies are taken back and the originals stay.
MigrationOutcome migrate_index(const fs::path& legacy, const fs::path& cache) {
    static const char* names[] = {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"};
    std::vector<std::string> present;
    for (const char* n : names)
        if (exists_follow(legacy / n)) present.push_back(n);
    // The names are tested in order, so the database is first whenever it exists. With only
    // index.sqlite-wal there, that name is in front and nothing is migrated, since the companions
    // are of no use alone.
    if (present.empty() || present.front() != "index.sqlite") return {Kind::NothingToDo, {}};
    // One of the three in the cache is enough to stop, so files of two different databases are
    // never mixed or overwritten.
    for (const char* n : names)
        if (exists_follow(cache / n)) return {Kind::TargetExists, {}};
    std::vector<fs::path> made;
    for (const auto& n : present) {
        // Noted before the copy is tried, so that a file left half written by a failure is removed
        // with the others.
        made.push_back(cache / n);
        if (auto err = copy_sized(legacy / n, cache / n)) {
            for (const auto& m : made) {
                std::error_code ec;
                fs::remove(m, ec);
            }
            return {Kind::Failed, n + ": " + *err};
        }
    }
    // Originals go only after every copy has succeeded. One that cannot be removed is logged, and
    // the outcome is still Migrated.
    for (const auto& n : present) {
        std::error_code ec;
        fs::remove(legacy / n, ec);
        if (ec) logging::warn(kMigrateTarget, "project-cache: migrated {} but could not remove the original: {}", n, ec.message());
    }
    return {Kind::Migrated, {}};
}

// verify_copy answering the failure's text instead of throwing.
std::optional<std::string> try_verify_copy(const fs::path& source, const fs::path& destination) {
    std::string original, copy;
    try {
        original = detail::read_file(source.string());
    } catch (const std::system_error& e) {
        return e.code().message();
    }
    std::error_code ec;
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return ec.message();
    try {
        copy = detail::read_file(destination.string());
    } catch (const std::system_error& e) {
        return e.code().message();
    }
    if (copy != original) return std::string("the copy does not match the original");
    return std::nullopt;
}

}  // namespace

// An empty outcome reads None. A failure's text is escaped, so quotes or line breaks in it cannot
// end the quoted part early.
std::string describe_outcome(const std::optional<MigrationOutcome>& outcome) {
    if (!outcome) return "None";
    switch (outcome->kind) {
        case Kind::NothingToDo: return "Some(NothingToDo)";
        case Kind::TargetExists: return "Some(TargetExists)";
        case Kind::Migrated: return "Some(Migrated)";
        case Kind::Failed: return "Some(Failed(\"" + escape_debug(outcome->text) + "\"))";
    }
    return "None";
}

void verify_copy(const fs::path& source, const fs::path& destination) {
    if (auto err = try_verify_copy(source, destination)) throw std::runtime_error(*err);
}

MigrationReport migrate_legacy_cache(const fs::path& root, const fs::path& cache) {
    MigrationReport report;
    const fs::path legacy = root / ".vantrel";
    std::error_code ec;
    // Status follows links, so a `.vantrel` that links to a folder elsewhere gets past this test;
    // the next one is there to stop it.
    if (!fs::is_directory(fs::status(legacy, ec))) return report;
    // The migration moves and deletes what it finds: never in a folder outside the project.
    if (!own_folder_inside(root)) {
        logging::warn(kMigrateTarget, "project-cache: {} leads outside the project folder; nothing migrated", txt(legacy));
        return report;
    }
    fs::create_directories(cache, ec);
    if (ec) {
        logging::warn(kMigrateTarget, "project-cache: cannot create {}, skipping migration: {}", txt(cache), ec.message());
        return report;
    }
    report.index = migrate_index(legacy, cache);

    const fs::path legacy_base = legacy / "sync-base";
    if (fs::is_directory(fs::status(legacy_base, ec))) {
        fs::directory_iterator it(legacy_base, ec), end;
        if (ec) {
            logging::warn(kMigrateTarget, "project-cache: cannot list {}; ancestor store left in place", txt(legacy_base));
        } else {
            const fs::path cache_base = cache / "sync-base";
            std::error_code mk;
            fs::create_directories(cache_base, mk);
            if (mk) {
                logging::warn(kMigrateTarget, "project-cache: cannot create {}: {}", txt(cache_base), mk.message());
            } else {
                for (; it != end; it.increment(ec)) {
                    if (ec) break;
                    std::error_code fe;
                    if (!fs::is_regular_file(fs::status(it->path(), fe))) continue;
                    const fs::path target = cache_base / it->path().filename();
                    std::error_code rm;
                    // The entry already in the cache wins: the old one is deleted without a
                    // comparison and counted neither as moved nor as left.
                    if (exists_follow(target)) {
                        fs::remove(it->path(), rm);
                        continue;
                    }
                    if (auto err = try_verify_copy(it->path(), target)) {
                        // A bad copy must not stay: the next run would take it for a finished
                        // entry and delete the good original.
                        fs::remove(target, rm);
                        logging::warn(kMigrateTarget, "project-cache: ancestor entry {} left in place: {}", txt(it->path()), *err);
                        ++report.sync_base_left;
                        continue;
                    }
                    // A failed removal is ignored and the entry still counts as moved; a later run
                    // finds the target in place and tries the removal again.
                    fs::remove(it->path(), rm);
                    ++report.sync_base_moved;
                }
            }
        }
    }

    const fs::path legacy_marker = legacy / ".bisync-baseline";
    if (!exists_follow(legacy_marker)) {
        report.baseline = MigrationOutcome{Kind::NothingToDo, {}};
    } else if (exists_follow(cache / ".bisync-baseline")) {
        report.baseline = MigrationOutcome{Kind::TargetExists, {}};
    } else {
        if (auto err = try_verify_copy(legacy_marker, cache / ".bisync-baseline")) {
            std::error_code rm;
            // Without this, a later run would find the failed copy, answer TargetExists and never
            // try the marker again.
            fs::remove(cache / ".bisync-baseline", rm);
            report.baseline = MigrationOutcome{Kind::Failed, *err};
        } else {
            std::error_code rm;
            fs::remove(legacy_marker, rm);
            if (rm)
                logging::warn(kMigrateTarget,
                              "project-cache: baseline marker copied but the original could not be removed (harmless — "
                              "both copies agree): {}",
                              rm.message());
            report.baseline = MigrationOutcome{Kind::Migrated, {}};
        }
    }

    const fs::path staging = legacy / "sync-staging";
    if (exists_follow(staging)) {
        std::error_code rm;
        fs::remove_all(staging, rm);
        if (rm) logging::warn(kMigrateTarget, "project-cache: could not remove transient {}: {}", txt(staging), rm.message());
        else report.staging_removed = true;
    }

    // Runs that changed nothing stay out of the info log. In the line below, three entries moved
    // and one left read as sync-base=3/4.
    const bool moved = (report.index && report.index->kind == Kind::Migrated) ||
                       (report.baseline && report.baseline->kind == Kind::Migrated) || report.sync_base_moved > 0 ||
                       report.staging_removed;
    if (moved)
        logging::info(kMigrateTarget, "project-cache: migrated {} -> {}: index={} sync-base={}/{} baseline={} staging_removed={}",
                      txt(root), txt(cache), describe_outcome(report.index), report.sync_base_moved,
                      report.sync_base_moved + report.sync_base_left, describe_outcome(report.baseline),
                      report.staging_removed ? "true" : "false");
    if (report.baseline && report.baseline->kind == Kind::Failed)
        logging::warn(kMigrateTarget,
                      "project-cache: the bisync baseline marker for {} could not be migrated and has been LEFT IN PLACE. "
                      "Sync still works from the old location; report this rather than deleting it by hand — losing it "
                      "forces a resync, which can resurrect deleted files.",
                      txt(root));
    return report;
}

}  // namespace vantrel::project_lifecycle
