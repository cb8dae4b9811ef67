/*
 * Turns the conflicts of a finished two-way sync into settled files or into entries that wait for
 * the writer. Reported copies are classified first, then a sweep of the project picks up copies
 * left on disk without a report, and both feed one list kept in the shared CloudSyncState.
 * Markdown documents are merged against a common ancestor, settings and folder metadata key by
 * key; otherwise the local version returns to its place while the copies go under conflicts/.
 * Merges read the copies beside the document, so they must run before archiving moves them. The
 * writer's commands later work on the stored entries and the archived files.
 */
#include "vantrel/cloud_sync/conflicts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "vantrel/cloud_sync/layout.hpp"
#include "vantrel/cloud_sync/rules.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/merge.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/project_lifecycle/sync_base.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/project_manager/settings.hpp"
#include "vantrel/rclone/client.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/platform/json.hpp"

namespace fs = std::filesystem;
namespace dio = vantrel::document_io;
namespace pl = vantrel::project_lifecycle;

namespace vantrel::cloud_sync {

namespace {

std::string text(const fs::path& p) { return platform::path_to_text(p); }

// Looks at the link itself, not at what it points to, so a dangling symlink still counts as
// present. A path that cannot be examined counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The error code is dropped: callers treat an empty optional as a file that could not be had,
// whatever the cause.
std::optional<std::string> read_bytes(const fs::path& p) {
    std::error_code ec;
    return util_io::read_whole_file(p, ec);
}

// Purely textual, with forward slashes and no disk access: root /p and file /p/notes/a.md give
// notes/a.md. Entries and events carry this form.
std::string rel_text(const fs::path& root, const fs::path& p) {
    return fs::path(p.lexically_relative(root)).generic_string();
}

// Compares the text after normalising, so /p/./a.md equals /p/a.md; symlinks are not followed, and
// neither file needs to exist.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// JSON equality that keeps integers and floating-point numbers apart (1 and 1.0 differ).
bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
    // The library calls unsigned numbers integers too, so these flags separate whole numbers from
    // floating-point ones, not signed from unsigned.
    const bool ai = a.is_number_integer(), bi = b.is_number_integer();
    if (a.is_number() || b.is_number()) {
        if (!a.is_number() || !b.is_number()) return false;
        if (ai != bi) return false;
        if (ai) {
            // The same whole number can be stored signed or unsigned depending on how it was made.
            // With mixed storage the signed side must be non-negative before the cast; otherwise
            // -1 would wrap and equal 18446744073709551615.
            if (a.is_number_unsigned() || b.is_number_unsigned()) {
                if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
                const auto& s = a.is_number_unsigned() ? b : a;
                const auto& u = a.is_number_unsigned() ? a : b;
                return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
            }
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        }
        return a.get<double>() == b.get<double>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of one object in the other is enough; no second pass
        // in the other direction is needed.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(*it, *other)) return false;
        }
        return true;
    }
    // Numbers, arrays and objects are dealt with above, so the library's own equality handles the
    // remaining types, such as strings, booleans and null.
    return a == b;
}

}  // namespace

// ---- outcome ----

std::vector<BisyncConflict> parse_bisync_conflicts(const std::string& output, const std::string& local) {
    std::vector<BisyncConflict> out;
    // Trailing separators are dropped so that /p/ and /p give the same prefix for the boundary
    // check below.
    std::string root = local;
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    std::size_t start = 0;
    // The last line may lack a newline; start then becomes size + 1, which ends the loop. Empty
    // output passes once with an empty line and yields nothing.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? output.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = rclone::strip_ansi(line);
        // One line per conflict is used, the one renaming the Path1 copy. With root /p, a line
        // ending in "Renaming Path1 copy - /p/notes/a.md.conflict1" gives path notes/a.md and
        // copies a.md.conflict1 and a.md.conflict2. The second name is derived, not read from the
        // output.
        if (line.find("conflict1") == std::string::npos) continue;
        auto marker = line.find("Renaming Path1 copy");
        if (marker == std::string::npos) continue;
        std::string after = line.substr(marker + std::strlen("Renaming Path1 copy"));
        // The first dash after the marker separates the path, so a file name that itself contains
        // " - " stays whole.
        auto dash = after.find(" - ");
        if (dash == std::string::npos) continue;
        std::string candidate(platform::trim_ascii_space(after.substr(dash + 3)));
        // Searching from the end removes just the last suffix: x.conflict1.md.conflict1 becomes
        // x.conflict1.md.
        auto last = candidate.rfind(".conflict1");
        if (last == std::string::npos) continue;
        candidate = candidate.substr(0, last);
        auto norm = [](std::string s) {
            for (char& c : s)
                if (c == '\\') c = '/';
            return s;
        };
        const std::string nc = norm(candidate), nr = norm(root);
        // The character after the root must be a separator: with root /p, the path /p2/a.md shares
        // the prefix but is turned away. A candidate equal to the root passes with an empty path,
        // which classify_reported_conflict then refuses.
        if (!(nc.starts_with(nr) && (nc.size() == nr.size() || nc[nr.size()] == '/'))) {
            logging::warn(kLogTarget, "bisync reported a conflict outside {}: {}", local, candidate);
            continue;
        }
        // Slashes were swapped one character for one, so an offset measured on the normalised text
        // also fits the original, whose backslashes are kept in the result.
        std::string rel = candidate.substr(nr.size());
        while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.erase(rel.begin());
        fs::path rp(rel);
        std::string fname = rp.has_filename() ? rp.filename().string() : rel;
        // A file name that is not valid UTF-8 is replaced by the whole relative path, so the copy
        // names are then built from that.
        if (!platform::is_valid_utf8(fname) || fname.empty()) fname = rel;
        out.push_back({rel, fname + ".conflict1", fname + ".conflict2"});
    }
    return out;
}

// ---- automatic resolution ----

std::optional<dio::Document> find_merge_base(const fs::path& root, const fs::path& cache, const std::string& id,
                                             const dio::RevVector& local, const dio::RevVector& remote) {
    // The recorded sync base is taken without comparing revisions, and the snapshots are searched
    // when it is missing or does not parse. An empty answer is normal and makes the caller merge
    // without an ancestor.
    if (auto copy = pl::read_sync_base_document(cache, id)) {
        try {
            return dio::parse_document_bytes(*copy);
        } catch (const std::exception&) {
            // A damaged sync-base copy: the snapshots below may still hold the common ancestor.
        }
    }
    // The common ancestor's vector is the smaller count per installation, with zeros left out.
    // Local {a:3, b:1} and remote {a:2, c:4} give {a:2}: b is unknown to the remote, and c is
    // never visited because the loop runs over the local side.
    dio::RevVector ancestor;
    for (const auto& [k, v] : local) {
        auto it = remote.find(k);
        std::uint64_t m = it == remote.end() ? 0 : std::min(v, it->second);
        if (m > 0) ancestor[k] = m;
    }
    std::vector<snapshot_service::SnapshotEntry> entries;
    try {
        entries = snapshot_service::load_snapshot_entries(snapshot_service::snapshots_dir(root));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A snapshot counts as the ancestor only when its vector equals the computed one; the first
    // match in the order of the entries is returned.
    for (const auto* e : snapshot_service::entries_for_node(entries, id)) {
        try {
            auto doc = dio::parse_document_bytes(snapshot_service::read_snapshot_body(root, e->id));
            if (document_revision::rev_equal(doc.meta.rev, ancestor)) return doc;
        } catch (const std::exception&) {
            // An unreadable snapshot is not the ancestor; the next one is tried.
        }
    }
    return std::nullopt;
}

// Three outcomes: resolved with the hash of the written document, unresolved with a merged text
// for the writer to look at, or unresolved with nothing. The copies are left where they are in
// each case; archiving them is the caller's job.
AutoResolution auto_resolve_by_revision(const fs::path& root, const fs::path& cache, const fs::path& document,
                                        const fs::path& local_copy, const fs::path& remote_copy,
                                        const std::string& installation_id) {
    AutoResolution none;
    if (document.extension() != ".md") return none;
    dio::Document local, remote;
    try {
        local = dio::read_document(local_copy);
        remote = dio::read_document(remote_copy);
    } catch (const std::exception&) {
        return none;
    }
    // Different ids mean two separate documents that happen to share a path, and merging their
    // texts would mix unrelated work.
    if (local.meta.id != remote.meta.id) return none;
    auto base = find_merge_base(root, cache, local.meta.id, local.meta.rev, remote.meta.rev);
    auto outcome = dio::merge_documents(base ? &*base : nullptr, local, remote, installation_id);
    // The hash the document is expected to have when it is written. If the document is itself the
    // local copy, the hash from the read above serves; otherwise the bytes now on disk are hashed,
    // and the value stays empty when there are none to read.
    std::string expected;
    if (same_path(document, local_copy)) {
        expected = local.hash;
    } else if (auto now = read_bytes(document)) {
        expected = util_io::content_hash(*now);
    }
    std::string hash;
    try {
        switch (outcome.kind) {
            // Unchanged still writes: the callers here pass a .conflict1 file as the local copy,
            // so the local text has to be put at the document's own path.
            case dio::DocumentMergeOutcome::Kind::Unchanged:
                hash = dio::write_document_with_vector(document, local.meta, local.body, local.meta.rev, expected);
                break;
            // A winner keeps its own revision vector, since its text is taken over as it stands. A
            // merge is a new text and takes merged_rev instead.
            case dio::DocumentMergeOutcome::Kind::Winner:
                hash = dio::write_document_with_vector(document, outcome.winner.meta, outcome.winner.body,
                                                       outcome.winner.meta.rev, expected);
                break;
            case dio::DocumentMergeOutcome::Kind::Merged:
                hash = dio::write_document_with_vector(document, outcome.meta, outcome.body, outcome.merged_rev, expected);
                break;
            // Nothing is written for a real conflict. The text travels back so that the entry can
            // carry it as merged_body.
            case dio::DocumentMergeOutcome::Kind::Conflict: {
                AutoResolution r;
                r.merged_text = outcome.conflict_body;
                return r;
            }
        }
    } catch (const std::exception&) {
        // A failed write looks the same as "could not resolve", so callers go on to archive the
        // copies and put the local one back.
        return none;
    }
    // The document is read again so that the recorded base matches what is on disk;
    // find_merge_base will take it as the ancestor next time. A failure here is only logged,
    // because the document is already written and the conflict is settled.
    try {
        auto written = dio::read_document(document);
        pl::write_sync_base_document(cache, written.meta.id, dio::render_front_matter(written.meta, written.body));
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "cloud-sync: could not record the sync base of {}: {}", platform::path_to_text(document), e.what());
    }
    AutoResolution r;
    r.resolved = true;
    r.new_hash = hash;
    return r;
}

// ---- settings field merge ----

FlatMerge merge_flat_json(const nlohmann::json* base, const nlohmann::json& local, const nlohmann::json& remote) {
    // The union of the three key sets is walked, so a key that both sides deleted is visited too;
    // no branch below puts it, and it drops out of the result.
    std::set<std::string> keys;
    if (base && base->is_object())
        for (auto it = base->begin(); it != base->end(); ++it) keys.insert(it.key());
    for (auto it = local.begin(); it != local.end(); ++it) keys.insert(it.key());
    for (auto it = remote.begin(); it != remote.end(); ++it) keys.insert(it.key());
    FlatMerge out;
    out.merged = nlohmann::json::object();
    for (const auto& k : keys) {
        // A null pointer means the key is absent, which differs from a key whose value is JSON
        // null. The contains check must come first, because indexing a const object with a missing
        // key is undefined behaviour.
        const nlohmann::json* B = base && base->is_object() && base->contains(k) ? &(*base)[k] : nullptr;
        const nlohmann::json* L = local.contains(k) ? &local[k] : nullptr;
        const nlohmann::json* R = remote.contains(k) ? &remote[k] : nullptr;
        auto put = [&](const nlohmann::json* v) { out.merged[k] = *v; };
        auto flag = [&] { out.conflicting_keys.push_back(k); };
        // Without a base value a deletion cannot be told from an addition, so a key found on one
        // side is kept. When both sides have it and differ, the local value stays and the key is
        // flagged.
        if (!B) {
            if (L && !R) put(L);
            else if (!L && R) put(R);
            else if (L && R) {
                put(L);
                if (!json_equal(*L, *R)) flag();
            }
            continue;
        }
        // Traced with base 1: local 2, remote 1 gives 2; local 1, remote 3 gives 3; local 2,
        // remote 2 gives 2 without a flag; local 2, remote 3 gives 2 and a flag.
        const bool l_changed = L && !json_equal(*L, *B);
        const bool r_changed = R && !json_equal(*R, *B);
        if (L && R) {
            if (!l_changed && !r_changed) put(L);
            else if (!l_changed && r_changed) put(R);
            else if (l_changed && !r_changed) put(L);
            else {
                put(L);
                if (!json_equal(*L, *R)) flag();
            }
        } else if (L && !R) {
            // One side deleted the key. If the other left it alone, the deletion wins and the key
            // disappears; if the other changed it, the changed value survives and is flagged. With
            // base 1, a remote deletion drops local 1 but keeps local 2.
            if (l_changed) {
                put(L);
                flag();
            }
        } else if (!L && R) {
            if (r_changed) {
                put(R);
                flag();
            }
        }
    }
    return out;
}

// An empty optional means nothing was merged and the caller must treat the file as a whole. A list
// means the merged file is on disk: an empty one is fully settled, otherwise it names the keys
// where both sides disagree. The two copies are only read.
std::optional<std::vector<std::string>> merge_settings_fields(SyncHost& host, const fs::path& root, const fs::path& cache,
                                                              const std::string& reported_path, bool folder,
                                                              const fs::path& local_copy, const fs::path& remote_copy) {
    auto lb = read_bytes(local_copy);
    auto rb = read_bytes(remote_copy);
    if (!lb || !rb) return std::nullopt;
    std::string rel = reported_path;
    while (rel.starts_with("./")) rel.erase(0, 2);
    // The base of a folder's metadata is stored per folder: notes/.folder.json has the key
    // "notes", and the project's top-level .folder.json has an empty key.
    std::string folder_key;
    if (folder) {
        auto slash = rel.rfind('/');
        folder_key = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    }
    const fs::path base_path =
        folder ? pl::sync_base_folder_path(cache, folder_key) : pl::sync_base_settings_path(cache);
    nlohmann::json local, remote, base;
    bool have_base = false;
    try {
        local = platform::parse_json(*lb);
        remote = platform::parse_json(*rb);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // The merge works by key, so a file holding an array or a plain value cannot take part.
    if (!local.is_object() || !remote.is_object()) return std::nullopt;
    if (auto bb = read_bytes(base_path)) {
        try {
            base = platform::parse_json(*bb);
            have_base = base.is_object();
        } catch (const nlohmann::json::exception&) {
            // A damaged base is no base: the merge goes on as a two-way one.
        }
    }
    FlatMerge m = merge_flat_json(have_base ? &base : nullptr, local, remote);
    // These exact bytes are checked, hashed and written, so the hash announced below matches the
    // file.
    const std::string bytes = m.merged.dump(2);
    // Fields taken from two sides can form a combination that neither side held, so the result
    // must parse as its own type before anything on disk is touched.
    try {
        if (folder)
            (void)project_manager::deserialize_folder_meta(bytes);
        else
            (void)project_manager::deserialize_project_settings(bytes);
    } catch (const std::exception&) {
        logging::warn(kLogTarget,
                      "cloud-sync: the field-merged {} does not deserialize as its own type \u2014 refusing to write it, "
                      "falling back to whole-file arbitration",
                      reported_path);
        return std::nullopt;
    }
    const fs::path target = root / rel;
    // Announced before the write, so that the watcher already knows the hash when it notices the
    // change.
    host.record_own_write(target, util_io::content_hash(bytes));
    try {
        util_io::atomic_write(target, bytes);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "cloud-sync: could not write the field-merged {}: {}", reported_path, e.what());
        return std::nullopt;
    }
    // Disputed keys stay out of the agreed base. Suppose local 2 and remote 3 clash and 2 is
    // written: had 2 been recorded as agreed, the next merge would see local as unchanged and
    // silently take 3. Without a base value the two are compared again and flagged again.
    nlohmann::json agreed = m.merged;
    for (const auto& k : m.conflicting_keys) agreed.erase(k);
    try {
        if (folder)
            pl::write_sync_base_folder(cache, folder_key, agreed.dump(2));
        else
            pl::write_sync_base_settings(cache, agreed.dump(2));
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "cloud-sync: could not record the agreed {}: {}", reported_path, e.what());
    }
    // Reached even when the base could not be recorded, since the merged file is already in place.
    // Folder metadata sends no event here.
    if (!folder) host.emit_event("project-meta-changed", nullptr);
    return m.conflicting_keys;
}

// ---- archive and orphans ----

fs::path archive_conflict_file(const fs::path& root, const fs::path& file) {
    // The answer is where the file can be found afterwards: its new place under conflicts/, or the
    // given path if it was missing, lies outside the project or could not be moved. Callers can
    // therefore read from the returned path without asking whether the move worked.
    if (!present(file)) return file;
    fs::path rel = file.lexically_relative(root);
    // A file outside the project gives a relative path that starts with "..", for example
    // ../q/a.md for /q/a.md seen from /p, and would leave the conflicts folder when joined to it.
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return file;
    const fs::path target = root / "conflicts" / rel;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (!ec) fs::rename(file, target, ec);
    if (ec) {
        logging::warn(kLogTarget, "cloud-sync: could not archive conflict file {}: {}", text(file), ec.message());
        return file;
    }
    return target;
}

// Fills an empty place and never replaces a file: the answer is the hash of the written bytes, or
// none when the target exists or something fails. Callers report a restored document just when
// they get a hash.
std::optional<std::string> put_back_from_copy(const fs::path& target, const fs::path& source) {
    auto bytes = read_bytes(source);
    if (!bytes) return std::nullopt;
    // O_EXCL makes the check and the creation one step, so a document saved at the same moment is
    // not overwritten. A separate existence test beforehand would leave a gap between the two.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        // An existing target is an expected outcome and passes without a warning.
        if (errno == EEXIST) return std::nullopt;
        logging::warn(kLogTarget, "cloud-sync: could not put {} back from {}: {}", text(target), text(source),
                      std::strerror(errno));
        return std::nullopt;
    }
    std::size_t done = 0;
    // A write may take only part of the data, so the loop continues from what is done, retries
    // after an interrupting signal and treats zero progress as a failure. An empty source skips
    // the loop and leaves an empty file.
    while (done < bytes->size()) {
        ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            logging::warn(kLogTarget, "cloud-sync: could not put {} back from {}: {}", text(target), text(source),
                          n < 0 ? std::strerror(errno) : "write made no progress");
            ::close(fd);
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return util_io::content_hash(*bytes);
}

namespace {

// Collects the documents that are missing while a conflict copy lies beside their place. The list
// holds the paths of the missing originals, not of the copies; `top` is true for the project root
// alone.
void find_orphans(const fs::path& folder, bool top, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        std::error_code sec;
        // A symlink to a folder is not entered, which keeps the walk inside the project and free
        // of loops. The same test guards lives_elsewhere.
        const bool is_dir = it->is_directory(sec) && !it->is_symlink(sec);
        if (!is_dir) {
            // The suffix is 10 characters long, so 11 leaves at least one for the original's name:
            // a.md.conflict1 gives a.md, while a file called just .conflict1 is passed over.
            if (name.size() >= 11 && (name.ends_with(".conflict1") || name.ends_with(".conflict2"))) {
                fs::path original = p.parent_path() / name.substr(0, name.size() - 10);
                if (!present(original)) {
                    bool dup = false;
                    // Both copies of a document lead to the same original, which must be handled
                    // once.
                    for (const auto& o : out) dup = dup || same_path(o, original);
                    if (!dup) out.push_back(original);
                }
            }
            continue;
        }
        // Hidden folders, .vantrel among them, are not searched. Hidden files were handled above,
        // so a copy of .folder.json is still found.
        if (name.starts_with(".")) continue;
        // These two names are special directly under the root only; a deeper folder called
        // conflicts is the writer's own and is searched. Entering the top one would find copies
        // that are already archived.
        if (top && (name == "Trash" || name == "conflicts")) continue;
        find_orphans(p, false, out);
    }
}

// Looks for a markdown file that carries this id. Unlike find_orphans it also enters Trash, so a
// document the writer threw away counts as found and is not brought back.
bool lives_elsewhere(const fs::path& folder, bool top, const std::string& id) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        std::error_code sec;
        const bool is_dir = it->is_directory(sec) && !it->is_symlink(sec);
        if (!is_dir) {
            // A conflict copy ends in .conflict1 or .conflict2, not .md, so the leftovers being
            // examined cannot pass for the living document.
            if (!name.ends_with(".md")) continue;
            auto bytes = read_bytes(p);
            if (!bytes || !platform::is_valid_utf8(*bytes)) continue;
            if (dio::quick_id(*bytes) == id) return true;
            continue;
        }
        if (name.starts_with(".")) continue;
        if (top && name == "conflicts") continue;
        if (lives_elsewhere(p, false, id)) return true;
    }
    return false;
}

std::string file_name_text(const fs::path& p) { return p.has_filename() ? text(p.filename()) : std::string(); }

}  // namespace

// Handles conflict copies whose document is gone from its path. The orphans are gathered before
// the first move, so the walk does not run over folders that are being changed. Restored files
// come back with their hashes, so that the caller can announce them, and unsettled pairs come back
// as entries.
OrphanSweepResult sweep_orphaned_conflict_copies(const fs::path& root, const fs::path& cache,
                                                 const std::string& installation_id) {
    OrphanSweepResult result;
    std::vector<fs::path> orphans;
    find_orphans(root, true, orphans);
    for (const auto& o : orphans) {
        const std::string rel = rel_text(root, o);
        const fs::path c1 = o.parent_path() / (o.filename().string() + ".conflict1");
        const fs::path c2 = o.parent_path() / (o.filename().string() + ".conflict2");
        // Either copy can supply the id; the local one is asked first and the remote one when that
        // gives none.
        std::optional<std::string> id;
        for (const auto& c : {c1, c2}) {
            auto bytes = read_bytes(c);
            if (!bytes) continue;
            id = dio::quick_id(*bytes);
            if (id) break;
        }
        // A document that was moved or renamed still exists under its id. Restoring the old path
        // would give the project two documents with one id, so the copies are just filed away.
        if (id && lives_elsewhere(root, true, *id)) {
            logging::info(kLogTarget, "cloud-sync: {} has leftover conflict copies but document {} lives elsewhere; archiving them",
                          rel, *id);
            archive_conflict_file(root, c1);
            archive_conflict_file(root, c2);
            continue;
        }
        logging::warn(kLogTarget, "cloud-sync: {} is missing but its sync conflict copies are on disk; restoring it", rel);
        if (present(c1) && present(c2)) {
            auto r = auto_resolve_by_revision(root, cache, o, c1, c2, installation_id);
            if (r.resolved) {
                logging::info(kLogTarget, "cloud-sync: restored {} via revision classification", rel);
                archive_conflict_file(root, c1);
                archive_conflict_file(root, c2);
                result.restored.emplace_back(o, r.new_hash);
            } else {
                // The local copy is archived first and then read from wherever it ended up, so the
                // document returns even if the move failed. The writer sees the local version
                // until the entry is resolved.
                fs::path a1 = archive_conflict_file(root, c1);
                archive_conflict_file(root, c2);
                if (auto h = put_back_from_copy(o, a1)) result.restored.emplace_back(o, *h);
                ConflictEntry e;
                e.path = rel;
                // Bare file names suffice: resolve_conflict looks for them under conflicts/ in the
                // folder taken from the entry's path.
                e.local_version = file_name_text(c1);
                e.remote_version = file_name_text(c2);
                e.kind = "document";
                e.merged_body = r.merged_text;
                result.entries.push_back(std::move(e));
            }
        } else {
            // With a single copy there is nothing to compare, so it becomes the document again and
            // no entry is made.
            const fs::path survivor = present(c1) ? c1 : c2;
            fs::path a = archive_conflict_file(root, survivor);
            if (auto h = put_back_from_copy(o, a)) result.restored.emplace_back(o, *h);
        }
    }
    return result;
}

// ---- classification of reported conflicts ----

std::optional<ConflictEntry> classify_reported_conflict(ReportedConflictContext& ctx, const BisyncConflict& c) {
    // The reported path must stay inside the project.
    bool inside = !c.path.empty() && c.path.front() != '/' && c.path.front() != '\\';
    if (inside) {
        fs::path p(c.path);
        for (const auto& part : p) {
            // A second character ':' catches drive forms such as C:, which count as ordinary names
            // on this platform.
            const std::string s = part.string();
            if (s == ".." || (s.size() >= 2 && s[1] == ':')) inside = false;
        }
        // Backslashes do not separate path parts here, so the loop above would see ..\x as one
        // name; the raw text is searched instead.
        if (c.path.find("..\\") != std::string::npos || c.path.starts_with("\\\\")) inside = false;
    }
    if (!inside) {
        logging::warn(kLogTarget,
                      "cloud-sync: rclone reported a conflict at {}, which is not inside the project; leaving it to the "
                      "orphaned-copy sweep",
                      nlohmann::json(c.path).dump());
        // Clearing this flag keeps process_bisync_conflicts from recording a baseline for the run.
        ctx.archived_ok = false;
        return std::nullopt;
    }
    std::string rel = c.path;
    while (rel.starts_with("./")) rel.erase(0, 2);
    // Conflicts in the program's own files are archived below but neither merged nor shown to the
    // writer.
    const bool internal = rel.starts_with(".vantrel/") || rel.starts_with(".vantrel-id-");
    const bool settings_merge = !internal && rel == "settings.json";
    const bool folder_merge = !internal && (rel == ".folder.json" || rel.ends_with("/.folder.json"));
    const fs::path full = ctx.project_root / c.path;
    const fs::path dir = full.parent_path();
    const fs::path local_copy = dir / c.path1_copy;
    const fs::path remote_copy = dir / c.path2_copy;
    std::optional<std::vector<std::string>> merged_keys;
    std::optional<std::string> merged_text;
    const std::string installation = ctx.host ? ctx.host->installation_id() : std::string();
    if (!internal) {
        const bool both = present(local_copy) && present(remote_copy);
        // The field merge announces its write through the host, so without one the file goes
        // straight to the whole-file path.
        if ((settings_merge || folder_merge) && both && ctx.host) {
            merged_keys = merge_settings_fields(*ctx.host, ctx.project_root, ctx.cache_dir, c.path, folder_merge,
                                                local_copy, remote_copy);
            if (merged_keys)
                logging::info(kLogTarget, "cloud-sync: field-merged {} ({} key(s) needing attention)", c.path,
                              merged_keys->size());
            else
                logging::warn(kLogTarget, "cloud-sync: {} could not be field-merged; falling back to whole-file arbitration",
                              c.path);
        }
        // This also runs for settings files, but auto_resolve_by_revision turns away anything
        // other than .md, so it has no effect on them.
        if (both) {
            auto r = auto_resolve_by_revision(ctx.project_root, ctx.cache_dir, full, local_copy, remote_copy, installation);
            if (r.resolved) {
                logging::info(kLogTarget, "cloud-sync: auto-resolved conflict via revision classification: {}", c.path);
                ctx.resolved_documents.emplace_back(full, r.new_hash);
            } else {
                merged_text = r.merged_text;
            }
        }
    }
    bool already = false;
    // The list covers the whole run, so a document settled by an earlier report counts here as
    // well.
    for (const auto& [p, h] : ctx.resolved_documents) already = already || same_path(p, full);
    const fs::path rel_dir = fs::path(rel).parent_path();
    // Tracks where the local version is after the loop: the archive, its old place when it could
    // not be moved, or nowhere when it was not on disk.
    std::optional<fs::path> local_final;
    // The sides are handled independently, so trouble with one does not stop the other from being
    // archived. Any failure clears archived_ok, and the run then gets no baseline.
    for (int side = 0; side < 2; ++side) {
        const fs::path src = side == 0 ? local_copy : remote_copy;
        const fs::path target = ctx.project_root / "conflicts" / rel_dir / (side == 0 ? c.path1_copy : c.path2_copy);
        if (!present(src)) {
            logging::warn(kLogTarget, "cloud-sync: reported conflict copy {} is not on disk", text(src));
            ctx.archived_ok = false;
            continue;
        }
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            logging::warn(kLogTarget, "cloud-sync: could not create conflict archive dir {}: {}", text(target.parent_path()),
                          ec.message());
            ctx.archived_ok = false;
            if (side == 0) local_final = src;
            continue;
        }
        fs::rename(src, target, ec);
        if (ec) {
            logging::warn(kLogTarget, "cloud-sync: could not archive conflict file {}: {}", text(src), ec.message());
            ctx.archived_ok = false;
            if (side == 0) local_final = src;
            continue;
        }
        if (side == 0) local_final = target;
    }
    if (internal) {
        logging::info(kLogTarget, "cloud-sync: archived internal-file conflict (not surfaced): {}", c.path);
        return std::nullopt;
    }
    if (already) return std::nullopt;
    if (merged_keys) {
        // The merged file is already written, so a clean merge needs no entry, and a disputed one
        // lists its keys without putting the local copy back.
        if (merged_keys->empty()) return std::nullopt;
        ConflictEntry e;
        e.path = c.path;
        e.local_version = c.path1_copy;
        e.remote_version = c.path2_copy;
        e.kind = "settings";
        e.conflicting_keys = *merged_keys;
        return e;
    }
    if (!local_final) return std::nullopt;
    // The sync renamed both versions away, so the local one is placed at the original path for the
    // writer to go on with. If a file is already there it stays, and the entry is still made.
    if (auto h = put_back_from_copy(full, *local_final)) ctx.restored_documents.emplace_back(full, *h);
    ConflictEntry e;
    e.path = c.path;
    e.local_version = c.path1_copy;
    e.remote_version = c.path2_copy;
    e.kind = "document";
    e.merged_body = merged_text;
    return e;
}

// ---- after a two-way job ----

void process_bisync_conflicts(const BisyncOutcome& outcome, const std::string& local, const fs::path& cache,
                              const std::string& remote, const CloudSyncState& state, SyncHost& host) {
    // A plain failure only reports: no file is touched and the stored conflicts stay. A safety
    // abort goes on, because its conflict copies may need sorting, but it ends in the error status
    // and records no baseline.
    if (!outcome.ok && !outcome.safety_abort) {
        if (classify_network_error(outcome.message))
            emit_cloud_sync_status(host, CloudSyncStatus::offline(local));
        else
            emit_cloud_sync_status(host, CloudSyncStatus::error(local, outcome.message));
        return;
    }
    ReportedConflictContext ctx;
    ctx.project_root = fs::path(local);
    ctx.cache_dir = cache;
    ctx.host = &host;
    std::vector<ConflictEntry> fresh;
    for (const auto& c : outcome.conflicts)
        if (auto e = classify_reported_conflict(ctx, c)) fresh.push_back(std::move(*e));
    // Runs after the reported conflicts, whose copies have by then normally moved under
    // conflicts/. A copy that could not be moved may turn up in both lists; the loop below then
    // keeps the reported entry.
    auto sweep = sweep_orphaned_conflict_copies(ctx.project_root, cache, host.installation_id());
    std::vector<std::pair<fs::path, std::string>> changed = ctx.resolved_documents;
    changed.insert(changed.end(), ctx.restored_documents.begin(), ctx.restored_documents.end());
    changed.insert(changed.end(), sweep.restored.begin(), sweep.restored.end());
    for (auto& e : sweep.entries) {
        bool dup = false;
        for (const auto& f : fresh) dup = dup || f.path == e.path;
        if (!dup) fresh.push_back(std::move(e));
    }
    if (!changed.empty()) {
        // All hashes go to the watcher before the first event goes out, so a front-end reaction
        // cannot overtake the record of a later file.
        for (const auto& [p, h] : changed) host.record_own_write(p, h);
        for (const auto& [p, h] : changed) {
            nlohmann::ordered_json payload = nlohmann::ordered_json::object();
            payload["path"] = rel_text(ctx.project_root, p);
            payload["new_hash"] = h;
            host.emit_event("document-changed", std::move(payload));
        }
    }
    // A run that finds conflicts replaces the project's document and settings entries; structural
    // and copy entries stay, as they come from elsewhere. A run that finds none leaves the list
    // alone, so conflicts still waiting are not forgotten.
    if (!fresh.empty()) {
        auto g = state.lock();
        auto& list = g->pending_conflicts[local];
        std::erase_if(list, [](const ConflictEntry& e) { return e.kind == "document" || e.kind == "settings"; });
        list.insert(list.end(), fresh.begin(), fresh.end());
    }
    // The baseline tells later runs that this pair has been synced in both directions, so it
    // requires a good run with its copies archived. The lock is released before the disk is
    // touched, and if the marker cannot be written the in-memory key still serves while the
    // program runs.
    if (outcome.ok && ctx.archived_ok) {
        const std::string key = baseline_key(local, remote);
        {
            auto g = state.lock();
            g->baseline_keys.insert(key);
        }
        std::error_code ec;
        fs::create_directories(cache, ec);
        try {
            util_io::atomic_write(cache / ".bisync-baseline", key);
        } catch (const std::exception& e) {
            logging::warn(kLogTarget, "cloud-sync: failed to persist bisync baseline marker: {}", e.what());
        }
    }
    // The layout of project.json is decided by the reconcile, not by choosing between copies, so
    // leftovers at the root are deleted.
    for (const char* name : {"project.json.conflict1", "project.json.conflict2"}) {
        std::error_code ec;
        fs::remove(ctx.project_root / name, ec);
    }
    host.reload_binder(ctx.project_root);
    // An incomplete archive takes precedence over the usual results: new conflicts are still
    // listed, but the status asks for attention.
    if (outcome.ok && !ctx.archived_ok) {
        if (!fresh.empty()) emit_conflicts_updated(host, fresh);
        emit_cloud_sync_status(host, CloudSyncStatus::needs_attention(
                                         local, "Sync completed but could not fully archive a conflicting file; it will "
                                                "be retried on the next sync"));
    } else if (outcome.ok && fresh.empty()) {
        emit_cloud_sync_status(host, CloudSyncStatus::idle(local, now_timestamp()));
    } else if (outcome.ok) {
        // The count covers the conflicts found in this run, not older entries of other kinds that
        // remain in the stored list.
        emit_cloud_sync_status(host, CloudSyncStatus::conflicts_pending(local, fresh.size()));
        emit_conflicts_updated(host, fresh);
    } else {
        // Ordinary failures returned at the top, so only a safety abort arrives here; it may come
        // without a message.
        emit_cloud_sync_status(host, CloudSyncStatus::error(
                                         local, outcome.message.empty() ? "bisync aborted (no baseline established)"
                                                                        : outcome.message));
    }
}

// ---- the writer's commands ----

namespace {

void settle_after_resolution(SyncHost& host, const CloudSyncState& state, const std::string& root, const std::string& path) {
    // The entry must go first, because the status and the list sent next are built from what is
    // left. With none left the project is reported idle.
    const std::size_t left = state.remove_conflicts_for_path(root, path);
    emit_settled_status(host, root, left);
    emit_conflicts_updated(host, state.conflicts_for_project(root));
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // An error from creating the folder is overwritten by the rename, which then fails itself if
    // the folder is missing; that error is the one thrown.
    fs::create_directories(to.parent_path(), ec);
    fs::rename(from, to, ec);
    if (ec) throw std::runtime_error("I/O error: " + ec.message());
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

// Carries out the writer's choice for a document or copy conflict. Settling is the last step, so
// any exception leaves the entry pending and the choice can be made again. The entry is a copy, so
// the state is not locked while files move.
void resolve_conflict(SyncHost& host, const CloudSyncState& state, const std::string& project_root,
                      const std::string& conflict_path, const std::string& keep) {
    const fs::path root(project_root);
    std::optional<ConflictEntry> entry;
    for (const auto& e : state.conflicts_for_project(project_root))
        if (e.path == conflict_path) {
            entry = e;
            break;
        }
    if (!entry) throw std::runtime_error("conflict not found: " + conflict_path);
    if (entry->kind == "structural" || entry->kind == "settings")
        throw std::runtime_error(conflict_path +
                                 " is already merged on disk; it is acknowledged (or resolved per key), not resolved by "
                                 "keeping one whole version");
    // Paths from the record stay inside the project.
    auto confined = [&](const std::string& rel) {
        // Whole path parts are compared, so a/../../x is refused while a name like a..b.md is
        // accepted.
        fs::path p(rel);
        if (p.is_absolute()) return false;
        for (const auto& part : p)
            if (part == "..") return false;
        return true;
    };
    if (!confined(entry->path) || !confined(entry->remote_version) || !confined(entry->local_version))
        throw std::runtime_error("conflict not found: " + conflict_path);
    const fs::path doc = root / entry->path;
    // For this kind remote_version is a path from the project root, and the copy still lies where
    // it was found. Document entries instead hold bare names of files under conflicts/.
    if (entry->kind == "copy") {
        const fs::path copy = root / entry->remote_version;
        if (keep == "both")
            throw std::runtime_error(
                "keeping both versions of a sync app's conflict copy is not supported yet \u2014 keep one, and the other "
                "is filed under conflicts/");
        if (keep != "local" && keep != "remote") throw std::runtime_error("unknown keep value: " + keep);
        // Checked before the first move, so a copy that has disappeared leaves the document where
        // it is.
        if (!present(copy))
            throw std::runtime_error("the conflict copy is no longer at " + entry->remote_version +
                                     " \u2014 it may already have been moved");
        if (keep == "local") {
            rename_or_throw(copy, root / "conflicts" / entry->remote_version);
        } else {
            // The document is filed away first, because renaming the copy onto it would replace
            // it.
            if (present(doc)) rename_or_throw(doc, root / "conflicts" / entry->path);
            rename_or_throw(copy, doc);
            if (auto bytes = read_bytes(doc)) {
                const std::string h = util_io::content_hash(*bytes);
                host.record_own_write(doc, h);
                nlohmann::ordered_json payload = nlohmann::ordered_json::object();
                payload["path"] = entry->path;
                payload["new_hash"] = h;
                host.emit_event("document-changed", std::move(payload));
            }
        }
        settle_after_resolution(host, state, project_root, entry->path);
        return;
    }
    // Mirrors the layout used when archiving: the local copy of notes/a.md is
    // conflicts/notes/a.md.conflict1.
    const fs::path folder_part = fs::path(conflict_path).parent_path();
    const fs::path dir = folder_part.empty() ? root / "conflicts" : root / "conflicts" / folder_part;
    const fs::path local_archived = dir / entry->local_version;
    const fs::path remote_archived = dir / entry->remote_version;
    // Read once before any move, so the branches below go by the state at the start even after a
    // rename has created the document.
    const bool doc_exists = present(doc);
    const std::string ext = fs::path(conflict_path).has_extension() ? fs::path(conflict_path).extension().string() : "";
    // Names for keeping both sides: notes/a.md gives notes/a.remote.md and notes/a.local.md. A
    // repeated extension is stripped completely, so a.md.md gives a.remote.md. The check for an
    // empty extension is essential, since any text ends with an empty one and the loop would never
    // stop.
    std::string stem = conflict_path;
    while (!ext.empty() && stem.ends_with(ext)) stem.erase(stem.size() - ext.size());
    const fs::path remote_keep = root / (stem + ".remote" + ext);
    const fs::path local_keep = root / (stem + ".local" + ext);
    if (keep == "local") {
        // The document on disk is the version to keep, so the archived copy is needed only when
        // the document has disappeared in the meantime.
        if (!doc_exists && present(local_archived)) rename_or_throw(local_archived, doc);
        if (doc_exists) remove_quietly(local_archived);
        remove_quietly(remote_archived);
    } else if (keep == "remote") {
        if (present(remote_archived)) {
            if (doc_exists) {
                // The current document is copied to a free name under conflicts/ before the remote
                // version replaces it. Any failure up to that point throws with the document
                // intact, and earlier backups are not overwritten.
                const fs::path backup = keep_theirs_backup_path(dir, doc);
                std::error_code ec;
                fs::create_directories(dir, ec);
                if (ec) throw std::runtime_error("I/O error: " + ec.message());
                fs::copy_file(doc, backup, ec);
                if (ec) throw std::runtime_error("I/O error: " + ec.message());
            }
            rename_or_throw(remote_archived, doc);
        }
        remove_quietly(local_archived);
    } else if (keep == "both") {
        // A document on disk stands for the local side and keeps its name. If it is gone, the
        // archived local copy returns under the .local name, not at the original path.
        if (doc_exists) {
            remove_quietly(local_archived);
        } else if (present(local_archived)) {
            rename_or_throw(local_archived, local_keep);
        }
        if (present(remote_archived)) rename_or_throw(remote_archived, remote_keep);
    } else {
        // An unknown choice ends here with no file changed and the entry still waiting.
        throw std::runtime_error("unknown keep value: " + keep);
    }
    settle_after_resolution(host, state, project_root, conflict_path);
}

// Closes entries whose result is already on disk, so no file is touched. A project without stored
// entries returns at once and sends no events.
void acknowledge_conflict(SyncHost& host, const CloudSyncState& state, const std::string& project_root,
                          const std::string& conflict_path) {
    std::vector<ConflictEntry> remaining;
    {
        auto g = state.lock();
        auto it = g->pending_conflicts.find(project_root);
        if (it == g->pending_conflicts.end()) return;
        auto& list = it->second;
        for (const auto& e : list)
            if (e.kind == "structural" && e.path == conflict_path) {
                // The accepted flags are remembered per project, replacing those accepted before,
                // and are stored under the same lock as the removal so that no other thread sees
                // one without the other.
                g->acknowledged_structural[project_root] = e.structural_flags;
                break;
            }
        const auto before = list.size();
        std::erase_if(list, [&](const ConflictEntry& e) {
            // Document and copy conflicts at the same path stay, since they need a choice between
            // versions.
            return (e.kind == "structural" || e.kind == "settings") && e.path == conflict_path;
        });
        if (list.size() == before)
            logging::info(kLogTarget,
                          "cloud-sync: nothing acknowledgeable at {} (a document conflict needs a resolution, not an "
                          "acknowledgement)",
                          conflict_path);
        // Copied before the erase, because `list` refers into the map element that the erase
        // destroys.
        remaining = list;
        if (list.empty()) g->pending_conflicts.erase(it);
    }
    // Sent after the lock is released, so the host is not called while the record is held. The
    // status and the list come from the same copy and agree with each other; both go out even when
    // nothing was removed.
    emit_settled_status(host, project_root, remaining.size());
    emit_conflicts_updated(host, remaining);
}

}  // namespace vantrel::cloud_sync
