/*
 * Keeps snapshots of documents as body files in one directory, with manifests beside them that
 * list the entries: one manifest per installation and a legacy one for ids without an installation
 * prefix. Loading merges the manifests into one list and rebuilds entries from the bodies where a
 * manifest is damaged; saving splits the list up again. Adding, pruning and deleting load, change
 * and save that list under one process-wide lock. A body is written before its entry is listed,
 * and removed before its entry goes. Restoring first snapshots the current document and then hands
 * the old text to a writer.
 */
#include "vantrel/snapshot_service/store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_io/text_stats.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::snapshot_service {

namespace {

constexpr const char* kTarget = "snapshot_service";
// Lists the entries whose ids do not have the installation prefix; is_own_snapshot_id decides
// which those are.
constexpr const char* kLegacyManifest = "manifest.json";

std::string manifest_error_text(SnapshotManifestError::Kind k, const std::string& cause) {
    return (k == SnapshotManifestError::Kind::Io ? "I/O error: " : "JSON error: ") + cause;
}

std::string snapshot_error_prefix(SnapshotError::Kind k) {
    switch (k) {
        case SnapshotError::Kind::Io: return "I/O error: ";
        case SnapshotError::Kind::Manifest: return "manifest error: ";
        case SnapshotError::Kind::NotFound: return "snapshot not found: ";
        case SnapshotError::Kind::PreRollbackFailed: return "pre-rollback snapshot failed: ";
    }
    return "";
}

// Reads a whole regular file; throws std::system_error carrying errno.
std::string read_whole_file(const fs::path& p) {
    try {
        return util_io::read_whole_file(p);
    } catch (const util_io::ReadFileError& e) {
        throw std::system_error(e.os_errno(), std::generic_category());
    }
}

// A missing file, a failed read and malformed content all give nullopt. Callers that must tell a
// missing manifest from a damaged one look at the file's status as well.
std::optional<std::vector<SnapshotEntry>> read_manifest_file(const fs::path& p) {
    try {
        return parse_snapshot_manifest(read_whole_file(p));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether a manifest file is there but cannot be read as one.
bool is_damaged_manifest(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and therefore as
    // damaged. When the status cannot be found out, the file counts as absent.
    return fs::exists(fs::symlink_status(p, ec)) && !read_manifest_file(p);
}

void write_manifest_file(const fs::path& p, const std::vector<SnapshotEntry>& entries,
                         std::vector<fs::path>* kept = nullptr) {
    // Serializing comes first, so that a JSON failure throws before anything on disk has been
    // touched or copied.
    std::string bytes = serialize_snapshot_manifest(entries);
    // The entries of a damaged manifest are only known from the body files: its bytes are kept
    // for a look by hand before anything replaces them.
    if (is_damaged_manifest(p)) {
        std::string why;
        std::optional<fs::path> copy = util_io::keep_unreadable_copy(p, &why);
        // Without a copy the save stops here and leaves the damaged manifest in place, since
        // writing over it would lose its bytes.
        if (!copy)
            throw SnapshotManifestError(SnapshotManifestError::Kind::Io, "could not keep the unreadable " +
                                                                             platform::path_to_text(p) + " aside: " + why);
        logging::warn(kTarget, "snapshot manifest {} could not be read; kept it as {}", platform::path_to_text(p),
                      platform::path_to_text(*copy));
        if (kept) kept->push_back(*copy);
    }
    try {
        util_io::atomic_write(p, bytes);
    } catch (const util_io::AtomicWriteError& e) {
        throw SnapshotManifestError(SnapshotManifestError::Kind::Io, e.what());
    }
}

void create_store_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw SnapshotError(SnapshotError::Kind::Io, os_error_text(ec.value()));
}

// The manifest form of an entry (with file_path, kind "pre_rollback") or the front-end form.
nlohmann::ordered_json entry_object(const SnapshotEntry& e, bool manifest) {
    // ordered_json keeps the keys in the order they are set, so the order of these lines is the
    // order in the output.
    nlohmann::ordered_json o;
    o["id"] = e.id;
    o["node_ulid"] = e.node_ulid;
    o["taken_at"] = e.taken_at;
    o["kind"] = manifest ? kind_manifest_form(e.kind) : kind_display_form(e.kind);
    // A missing label is written as null instead of being left out; parse_snapshot_manifest
    // accepts both forms.
    o["label"] = e.label ? nlohmann::ordered_json(*e.label) : nlohmann::ordered_json(nullptr);
    o["content_hash"] = e.content_hash;
    o["word_count"] = e.word_count;
    if (manifest) o["file_path"] = e.file_path;
    return o;
}

// Guards file_path values that come out of a manifest, since snapshot_body_path joins them to the
// store directory: "a/b.md" or ".." would lead elsewhere. The explicit length 4 makes the NUL byte
// part of the searched set, which a plain C string would cut off.
bool plain_file_name(std::string_view n) {
    if (n.empty() || n == "." || n == "..") return false;
    return n.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The installation id a store operation writes for.
std::string_view own_installer(std::string_view given) {
    return given.empty() ? std::string_view(document_revision::installer_id()) : given;
}

}  // namespace

// ENOENT, for example, gives "No such file or directory (os error 2)".
std::string os_error_text(int err) { return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")"; }

SnapshotManifestError::SnapshotManifestError(Kind kind, const std::string& cause)
    : std::runtime_error(manifest_error_text(kind, cause)), kind_(kind) {}

// The prefix goes into what() and detail_ keeps the bare text. For a NotFound with id X, what() is
// "snapshot not found: X" while the detail is just X.
SnapshotError::SnapshotError(Kind kind, const std::string& detail)
    : std::runtime_error(snapshot_error_prefix(kind) + detail), kind_(kind), detail_(detail) {}

const char* kind_manifest_form(SnapshotKind k) {
    switch (k) {
        case SnapshotKind::Manual: return "manual";
        case SnapshotKind::Auto: return "auto";
        case SnapshotKind::PreRollback: return "pre_rollback";
    }
    return "manual";
}

// PreRollback is the one kind whose two forms differ: "pre_rollback" in the manifest,
// "pre-rollback" for display and in the database row.
const char* kind_display_form(SnapshotKind k) {
    return k == SnapshotKind::PreRollback ? "pre-rollback" : kind_manifest_form(k);
}

const char* kind_log_form(SnapshotKind k) {
    switch (k) {
        case SnapshotKind::Manual: return "Manual";
        case SnapshotKind::Auto: return "Auto";
        case SnapshotKind::PreRollback: return "PreRollback";
    }
    return "Manual";
}

// Must accept what kind_manifest_form writes. The display form "pre-rollback" is not known here,
// and an unknown kind makes parse_snapshot_manifest reject the whole manifest.
std::optional<SnapshotKind> kind_from_manifest_form(std::string_view s) {
    if (s == "manual") return SnapshotKind::Manual;
    if (s == "auto") return SnapshotKind::Auto;
    if (s == "pre_rollback") return SnapshotKind::PreRollback;
    return std::nullopt;
}

fs::path snapshots_dir(const fs::path& root) { return root / ".vantrel" / "snapshots"; }

// One mutex serves every store directory in the process, and the returned lock holds it until the
// caller drops it. Hold it from the load to the save, or an entry added in between is lost.
// Loading and saving do not lock by themselves. The mutex is not recursive, so a holder must not
// call take_snapshot, pruning, deletion or repair.
std::unique_lock<std::mutex> lock_manifest() {
    static std::mutex mu;
    return std::unique_lock<std::mutex>(mu);
}

// An 8-character installation id, a dash and a 26-character ULID make 35. Just the length and the
// dash are tested; ids of another shape belong to the legacy manifest.
bool is_own_snapshot_id(std::string_view id) { return id.size() == 35 && id[8] == '-'; }

// Dropping the installation prefix lets ids from different installations be compared by their
// time-ordered part. The result is a view into id and must not outlive it.
std::string_view snapshot_id_ulid(std::string_view id) { return is_own_snapshot_id(id) ? id.substr(9) : id; }

// One bad entry rejects the whole manifest instead of being skipped. The file then counts as
// damaged, so its entries are looked for in the body files and its bytes are kept aside before a
// rewrite; skipping would drop the entry silently at the next save. Unknown extra keys are
// ignored.
std::optional<std::vector<SnapshotEntry>> parse_snapshot_manifest(std::string_view bytes) {
    nlohmann::json doc;
    try {
        doc = platform::parse_json_strict(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("entries");
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    std::vector<SnapshotEntry> out;
    out.reserve(it->size());
    for (const auto& e : *it) {
        if (!e.is_object()) return std::nullopt;
        SnapshotEntry s;
        // Returns false both for a missing key and for a value that is not a string, so either one
        // fails the parse below.
        auto text = [&](const char* key, std::string& dst) {
            auto f = e.find(key);
            if (f == e.end() || !f->is_string()) return false;
            dst = f->get<std::string>();
            return true;
        };
        std::string kind;
        if (!text("id", s.id) || !text("node_ulid", s.node_ulid) || !text("taken_at", s.taken_at) ||
            !text("kind", kind) || !text("content_hash", s.content_hash) || !text("file_path", s.file_path))
            return std::nullopt;
        auto k = kind_from_manifest_form(kind);
        if (!k) return std::nullopt;
        s.kind = *k;
        auto wc = e.find("word_count");
        // The JSON library marks an integer without a minus sign as unsigned, so 12 is accepted
        // while -1, 12.0 and "12" are rejected.
        if (wc == e.end() || !wc->is_number_unsigned()) return std::nullopt;
        s.word_count = wc->get<std::uint64_t>();
        auto lb = e.find("label");
        if (lb != e.end() && !lb->is_null()) {
            if (!lb->is_string()) return std::nullopt;
            s.label = lb->get<std::string>();
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::string serialize_snapshot_manifest(const std::vector<SnapshotEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entries) list.push_back(entry_object(e, true));
    nlohmann::ordered_json doc;
    doc["entries"] = std::move(list);
    try {
        return platform::to_pretty_json(doc);
    } catch (const std::exception& e) {
        throw SnapshotManifestError(SnapshotManifestError::Kind::Json, e.what());
    }
}

namespace {

// The id a body file's name carries ("YYYY-MM-DDTHH-MM-SS-<id>.md"), or none for other names.
std::optional<std::string> body_file_id(std::string_view name) {
    constexpr std::string_view pattern = "0000-00-00T00-00-00-";
    // Requires at least one character of id between the 20-character stamp and ".md". For a
    // 35-character id the name has 20 + 35 + 3 = 58 characters, and the id is cut from offset 20.
    if (name.size() <= pattern.size() + 3 || !name.ends_with(".md")) return std::nullopt;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        // A '0' in the pattern stands for any digit and every other character must match itself.
        // Ranges are not checked, so month 99 would pass.
        if (pattern[i] == '0' ? !digit : name[i] != pattern[i]) return std::nullopt;
    }
    return std::string(name.substr(pattern.size(), name.size() - pattern.size() - 3));
}

// The entry a body file tells of, when its front matter names the node it was taken from.
std::optional<SnapshotEntry> entry_from_body_file(const fs::path& file, std::string id) {
    const std::string name = platform::path_to_text(file.filename());
    std::string text;
    try {
        text = read_whole_file(file);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // Without front matter the text does not tell which node it belongs to, so no entry can be
    // made for it.
    if (!is_full_document_snapshot(text)) return std::nullopt;
    SnapshotEntry e;
    try {
        e.node_ulid = document_io::parse_document_bytes(text).meta.id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (e.node_ulid.empty()) return std::nullopt;
    e.id = std::move(id);
    // Undoes the colon replacement done when the body was named: "2024-05-06T07-08-09" becomes
    // "2024-05-06T07:08:09", with the colons at offsets 13 and 16. The indexing relies on
    // body_file_id having accepted the name.
    e.taken_at = name.substr(0, 19);
    e.taken_at[13] = ':';
    e.taken_at[16] = ':';
    // Its kind and label went with the manifest: kept as manual, which pruning never removes.
    e.kind = SnapshotKind::Manual;
    // Hash and word count are taken over the whole text, front matter included, just as
    // take_snapshot computes them from the text it is given.
    e.content_hash = util_io::content_hash(text);
    e.word_count = document_io::count_words(text);
    e.file_path = name;
    return e;
}

}  // namespace

// Merges by id, so the result has one entry per id and is sorted by id, not by time;
// entries_for_node gives the time order. A missing store directory gives an empty list. Callers
// that save the result must already hold lock_manifest.
std::vector<SnapshotEntry> load_snapshot_entries(const fs::path& store_dir) {
    std::map<std::string, SnapshotEntry> merged;
    // Whose entries a damaged manifest held: installation ids, "" for the legacy manifest.
    std::vector<std::string> damaged_owners;
    auto insert_all = [&](const fs::path& file, std::string owner) {
        std::optional<std::vector<SnapshotEntry>> list = read_manifest_file(file);
        if (!list) {
            std::error_code ec;
            // A manifest that does not exist is normal and adds nothing. One that exists but did
            // not parse marks its owner, so that the bodies are searched for that owner's entries.
            if (fs::exists(fs::symlink_status(file, ec))) damaged_owners.push_back(std::move(owner));
            return;
        }
        for (auto& e : *list) {
            std::string id = e.id;
            // A later manifest replaces an earlier entry of the same id. The legacy manifest is
            // read first, so an installation's own manifest wins over it.
            merged.insert_or_assign(std::move(id), std::move(e));
        }
    };
    insert_all(store_dir / kLegacyManifest, "");
    std::error_code ec;
    fs::directory_iterator it(store_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = platform::path_to_text(it->path().filename());
        // The owner is what remains without the 9 leading and 5 trailing characters:
        // "manifest-1a2b3c4d.json" gives "1a2b3c4d". The legacy "manifest.json" has no dash after
        // "manifest" and is not read a second time here.
        if (name.starts_with("manifest-") && name.ends_with(".json"))
            insert_all(it->path(), name.substr(9, name.size() - 9 - 5));
    }
    if (!damaged_owners.empty()) {
        // Limits the rebuild to owners whose manifest is damaged. A body that an intact manifest
        // does not list, such as one left by a failed save, must stay out of the list. Ids without
        // an installation prefix map to "", the legacy owner.
        auto owner_damaged = [&](std::string_view id) {
            std::string_view owner = is_own_snapshot_id(id) ? id.substr(0, 8) : std::string_view();
            return std::find(damaged_owners.begin(), damaged_owners.end(), owner) != damaged_owners.end();
        };
        // A second pass is needed because every manifest must be merged before it is known which
        // bodies have no entry.
        fs::directory_iterator bodies(store_dir, ec);
        for (; !ec && bodies != end; bodies.increment(ec)) {
            std::optional<std::string> id = body_file_id(platform::path_to_text(bodies->path().filename()));
            // An id that some manifest still lists keeps that entry with its real kind and label;
            // the rebuilt form only fills gaps.
            if (!id || merged.contains(*id) || !owner_damaged(*id)) continue;
            if (auto e = entry_from_body_file(bodies->path(), *id)) merged.emplace(*id, std::move(*e));
        }
    }
    std::vector<SnapshotEntry> out;
    out.reserve(merged.size());
    for (auto& [id, e] : merged) out.push_back(std::move(e));
    return out;
}

namespace {

// Splits the merged list by id: the given installation's entries go to its own manifest, ids
// without a prefix to the legacy one. Entries of other installations are written to neither, as
// they have manifests of their own. Copies made of damaged files are added to kept when it is not
// null.
void save_manifests(const std::vector<SnapshotEntry>& entries, const fs::path& store_dir, std::string_view installer_id,
                    std::vector<fs::path>* kept) {
    installer_id = own_installer(installer_id);
    std::error_code ec;
    fs::create_directories(store_dir, ec);
    if (ec) throw SnapshotManifestError(SnapshotManifestError::Kind::Io, os_error_text(ec.value()));
    std::vector<SnapshotEntry> own, legacy;
    for (const auto& e : entries) {
        if (is_own_snapshot_id(e.id)) {
            if (installer_id.size() == 8 && std::string_view(e.id).substr(0, 8) == installer_id) own.push_back(e);
        } else {
            legacy.push_back(e);
        }
    }
    // The own manifest is written even when the list is empty, so that removing the last entry
    // takes effect on disk.
    write_manifest_file(store_dir / ("manifest-" + std::string(installer_id) + ".json"), own, kept);
    // An existing legacy manifest is rewritten even when its last entry went, so that the
    // removed entry is not merged in again on the next load.
    fs::path legacy_path = store_dir / kLegacyManifest;
    if (!legacy.empty() || fs::exists(fs::symlink_status(legacy_path, ec)))
        write_manifest_file(legacy_path, legacy, kept);
}

}  // namespace

// Expects the full list from load_snapshot_entries, changed under the same lock: the manifests are
// replaced, not added to, so an entry missing from the list is gone from them.
void save_snapshot_manifest(const std::vector<SnapshotEntry>& entries, const fs::path& store_dir,
                            std::string_view installer_id) {
    save_manifests(entries, store_dir, installer_id, nullptr);
}

// Checks the given installation's manifest and the legacy one; damage in another installation's
// manifest is not repaired here. When both are intact or absent, nothing is written.
std::vector<fs::path> repair_snapshot_manifests(const fs::path& root, std::string_view installer_id) {
    installer_id = own_installer(installer_id);
    const fs::path dir = snapshots_dir(root);
    auto lock = lock_manifest();
    if (!is_damaged_manifest(dir / ("manifest-" + std::string(installer_id) + ".json")) &&
        !is_damaged_manifest(dir / kLegacyManifest))
        return {};
    std::vector<fs::path> kept;
    try {
        // Loading rebuilds the lost entries in memory before saving moves on to the damaged files.
        // If saving fails, the copies already made are still returned.
        save_manifests(load_snapshot_entries(dir), dir, installer_id, &kept);
    } catch (const SnapshotManifestError& e) {
        logging::warn(kTarget, "could not rebuild the damaged snapshot list of {}: {}", platform::path_to_text(root),
                      e.what());
    }
    return kept;
}

// The pointer refers into entries, so adding or removing entries can leave it dangling.
const SnapshotEntry* find_snapshot_entry(const std::vector<SnapshotEntry>& entries, std::string_view id) {
    for (const auto& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

// id must not be a view into an element of entries, because erasing moves the strings while they
// are still being compared.
void remove_snapshot_entry(std::vector<SnapshotEntry>& entries, std::string_view id) {
    std::erase_if(entries, [&](const SnapshotEntry& e) { return e.id == id; });
}

// Returns pointers into entries, newest first; pruning relies on the first one being the newest.
// Timestamps compare as text, which is time order for this fixed-width form. Two entries of the
// same second are ordered by the ULID part of their ids, the greater first.
std::vector<const SnapshotEntry*> entries_for_node(const std::vector<SnapshotEntry>& entries,
                                                   std::string_view node_ulid) {
    std::vector<const SnapshotEntry*> out;
    for (const auto& e : entries)
        if (e.node_ulid == node_ulid) out.push_back(&e);
    std::stable_sort(out.begin(), out.end(), [](const SnapshotEntry* a, const SnapshotEntry* b) {
        if (a->taken_at != b->taken_at) return a->taken_at > b->taken_at;
        return snapshot_id_ulid(a->id) > snapshot_id_ulid(b->id);
    });
    return out;
}

std::vector<SnapshotEntry> list_node_snapshots(const fs::path& root, std::string_view node_ulid) {
    auto all = load_snapshot_entries(snapshots_dir(root));
    std::vector<SnapshotEntry> out;
    // Copies are returned because the pointers refer into the local list, which ends with this
    // function.
    for (const auto* e : entries_for_node(all, node_ulid)) out.push_back(*e);
    return out;
}

// Does not look at the disk, so a returned path may not exist. An unusable file name gives
// nullopt: read_body_file reports that as a missing file, while deleting and pruning drop the
// entry and leave files alone.
std::optional<fs::path> snapshot_body_path(const fs::path& store_dir, const SnapshotEntry& entry) {
    if (!plain_file_name(entry.file_path)) return std::nullopt;
    return store_dir / entry.file_path;
}

std::string read_body_file(const std::optional<fs::path>& body) {
    if (!body) throw SnapshotError(SnapshotError::Kind::Io, os_error_text(ENOENT));
    std::string text;
    try {
        text = read_whole_file(*body);
    } catch (const std::system_error& e) {
        throw SnapshotError(SnapshotError::Kind::Io, os_error_text(e.code().value()));
    }
    // The bytes were read as they are, so the encoding is checked before the text is handed on.
    if (!platform::is_valid_utf8(text))
        throw SnapshotError(SnapshotError::Kind::Io, "stream did not contain valid UTF-8");
    return text;
}

std::string read_snapshot_body(const fs::path& root, std::string_view id) {
    fs::path dir = snapshots_dir(root);
    auto entries = load_snapshot_entries(dir);
    const SnapshotEntry* e = find_snapshot_entry(entries, id);
    if (!e) throw SnapshotError(SnapshotError::Kind::NotFound, std::string(id));
    return read_body_file(snapshot_body_path(dir, *e));
}

nlohmann::ordered_json snapshot_meta_json(const SnapshotEntry& e) { return entry_object(e, false); }

// Gives strictly rising ids within the process, also for calls in the same millisecond, so that
// entries_for_node can order snapshots of the same second. The fresh value is made outside the
// lock; if another thread has stored a greater one by then, the comparison below catches it.
std::string next_snapshot_ulid() {
    static std::mutex mu;
    static std::string last;
    std::string fresh = platform::new_ulid();
    std::lock_guard lk(mu);
    if (fresh <= last) {
        // Same millisecond (or a clock step back): count up from the previous one.
        static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
        fresh = last;
        // Adds one from the right in the ULID alphabet: a final Z becomes 0 and carries to the
        // left. An id ending in "A9Z" is followed by one ending in "AA0", as A comes after 9.
        for (std::size_t i = fresh.size(); i-- > 0;) {
            std::size_t pos = alphabet.find(fresh[i]);
            if (pos + 1 < alphabet.size()) {
                fresh[i] = alphabet[pos + 1];
                break;
            }
            fresh[i] = '0';
        }
    }
    last = fresh;
    return fresh;
}

SnapshotEntry take_snapshot(const fs::path& root, std::string_view node_ulid, std::string_view text,
                            SnapshotKind kind, std::optional<std::string> label, std::string_view installer_id) {
    installer_id = own_installer(installer_id);
    fs::path dir = snapshots_dir(root);
    create_store_dir(dir);
    SnapshotEntry e;
    e.id = std::string(installer_id) + "-" + next_snapshot_ulid();
    e.node_ulid = std::string(node_ulid);
    e.taken_at = util_io::now_timestamp();
    e.kind = kind;
    e.label = std::move(label);
    e.content_hash = util_io::content_hash(text);
    e.word_count = document_io::count_words(text);
    std::string stamp = e.taken_at;
    // Colons must go because plain_file_name refuses them, and the entry's body could then not be
    // found. The result looks like "2024-05-06T07-08-09-<id>.md", the shape body_file_id takes
    // apart again.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    e.file_path = stamp + "-" + e.id + ".md";
    try {
        // The body is written before the entry is listed, so a failure here leaves no entry
        // without a body. It also happens outside the lock, so other store operations do not wait
        // for this write.
        util_io::atomic_write(dir / e.file_path, text);
    } catch (const util_io::AtomicWriteError& err) {
        throw SnapshotError(SnapshotError::Kind::Io, err.what());
    }
    auto lock = lock_manifest();
    // The list is loaded only once the lock is held, so that entries saved by other threads in the
    // meantime are part of what gets written back.
    auto entries = load_snapshot_entries(dir);
    entries.push_back(e);
    try {
        save_snapshot_manifest(entries, dir, installer_id);
    } catch (const SnapshotManifestError& err) {
        throw SnapshotError(SnapshotError::Kind::Manifest, err.what());
    }
    logging::write(logging::Level::Info, kTarget, "snapshot created",
                   {{"id", e.id},
                    {"node", e.node_ulid},
                    {"kind", kind_log_form(kind)},
                    {"labeled", e.label ? "true" : "false"},
                    {"words", std::to_string(e.word_count)}});
    return e;
}

// Takes a batch with one manifest save instead of one per snapshot. A reported failure to write a
// body or the manifest discards the bodies of the whole batch, so none of it gets listed. An empty
// request list returns before the store directory is created.
std::vector<SnapshotEntry> take_snapshots(const fs::path& root, const std::vector<SnapshotRequest>& requests,
                                          SnapshotKind kind, const std::optional<std::string>& label,
                                          std::string_view installer_id) {
    std::vector<SnapshotEntry> taken;
    if (requests.empty()) return taken;
    installer_id = own_installer(installer_id);
    fs::path dir = snapshots_dir(root);
    create_store_dir(dir);
    // Goes through the whole batch, including bodies that were not written yet; removing a missing
    // file is not an error, and other errors are ignored.
    auto discard = [&] {
        for (const auto& e : taken) {
            std::error_code ec;
            fs::remove(dir / e.file_path, ec);  // an unreferenced body is harmless; the next prune ignores it
        }
    };
    for (const auto& r : requests) {
        SnapshotEntry e;
        e.id = std::string(installer_id) + "-" + next_snapshot_ulid();
        e.node_ulid = r.node_ulid;
        e.taken_at = util_io::now_timestamp();
        e.kind = kind;
        e.label = label;
        e.content_hash = util_io::content_hash(r.text);
        e.word_count = document_io::count_words(r.text);
        std::string stamp = e.taken_at;
        std::replace(stamp.begin(), stamp.end(), ':', '-');
        e.file_path = stamp + "-" + e.id + ".md";
        // taken[i] belongs to requests[i]. The vector is complete before the threads start and
        // they only read it, so it needs no lock.
        taken.push_back(std::move(e));
    }
    // The bodies are written by a few threads at once: each write waits for the disk, and the
    // file system commits waits that overlap together.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mu;
    std::optional<std::string> error;
    auto worker = [&] {
        // The atomic counter gives each index to one worker. After a failure no new write is
        // started, but writes already under way finish.
        for (std::size_t i = next++; i < taken.size() && !failed; i = next++) {
            try {
                util_io::atomic_write(dir / taken[i].file_path, requests[i].text);
            } catch (const util_io::AtomicWriteError& err) {
                std::lock_guard<std::mutex> g(error_mu);
                // The first error is kept for the exception; later ones from other workers are
                // dropped.
                if (!error) error = err.what();
                failed = true;
            }
        }
    };
    {
        // The calling thread is one of the workers: 3 bodies use 2 extra threads, and 20 bodies
        // use 7.
        const std::size_t count = std::min<std::size_t>(8, taken.size());
        std::vector<std::thread> threads;
        for (std::size_t t = 1; t < count; ++t) threads.emplace_back(worker);
        worker();
        // Joining comes before error is read and before discard runs, so no worker can still be
        // writing a body that is being removed.
        for (auto& t : threads) t.join();
    }
    if (error) {
        discard();
        throw SnapshotError(SnapshotError::Kind::Io, *error);
    }
    {
        auto lock = lock_manifest();
        auto entries = load_snapshot_entries(dir);
        entries.insert(entries.end(), taken.begin(), taken.end());
        try {
            save_snapshot_manifest(entries, dir, installer_id);
        } catch (const SnapshotManifestError& err) {
            discard();
            throw SnapshotError(SnapshotError::Kind::Manifest, err.what());
        }
    }
    logging::write(logging::Level::Info, kTarget, "snapshots created",
                   {{"count", std::to_string(taken.size())},
                    {"kind", kind_log_form(kind)},
                    {"labeled", label ? "true" : "false"}});
    return taken;
}

namespace {

// The entries of one node that pruning removes at `now_secs`: all but the newest 48 Auto ones
// and PreRollback ones older than 30 days; the node's newest entry never.
std::vector<std::string> prune_removals(const std::vector<SnapshotEntry>& entries, std::string_view node_ulid,
                                        std::uint64_t now_secs) {
    std::vector<const SnapshotEntry*> node = entries_for_node(entries, node_ulid);
    std::vector<std::string> removal;
    if (node.empty()) return removal;
    // Entries come newest first, so the front is the one to protect, whatever its kind.
    const std::string protected_id = node.front()->id;
    std::size_t auto_pos = 0;
    for (const auto* e : node) {
        if (e->kind != SnapshotKind::Auto) continue;
        // The position counts Auto entries alone, newest first. With 48 kept and 50 present,
        // positions 0 to 47 stay and 48 and 49 go.
        if (auto_pos++ >= kAutoSnapshotsKept && e->id != protected_id) removal.push_back(e->id);
    }
    // The times are unsigned, so a clock value below the maximum age would wrap round to a huge
    // cutoff; 0 is used instead.
    std::uint64_t cutoff_secs = now_secs > kPreRollbackMaxAgeSecs ? now_secs - kPreRollbackMaxAgeSecs : 0;
    std::string cutoff = util_io::format_timestamp(cutoff_secs);
    for (const auto* e : node) {
        // The comparison is by text, so format_timestamp and taken_at must share one form. An
        // entry exactly at the cutoff stays.
        if (e->kind == SnapshotKind::PreRollback && e->id != protected_id && e->taken_at < cutoff)
            removal.push_back(e->id);
    }
    return removal;
}

// Handles all nodes with one lock, one load and one save. The result is the number of entries
// removed; 0 stands both for nothing to remove and for a prune that stopped on an error.
std::size_t prune_nodes_at(const fs::path& root, const std::vector<std::string>& node_ulids, std::uint64_t now_secs,
                           std::string_view installer_id) {
    auto lock = lock_manifest();
    fs::path dir = snapshots_dir(root);
    auto entries = load_snapshot_entries(dir);
    std::vector<std::pair<std::string, std::size_t>> pruned;  // node, how many
    std::vector<std::string> removal;
    for (const std::string& ulid : node_ulids) {
        // A node named twice is handled once; otherwise its ids would be in removal twice and the
        // returned count would be too high.
        if (std::any_of(pruned.begin(), pruned.end(), [&](const auto& p) { return p.first == ulid; })) continue;
        std::vector<std::string> r = prune_removals(entries, ulid, now_secs);
        pruned.emplace_back(ulid, r.size());
        removal.insert(removal.end(), r.begin(), r.end());
    }
    if (removal.empty()) return 0;

    for (const auto& id : removal) {
        if (const SnapshotEntry* found = find_snapshot_entry(entries, id)) {
            // A missing body or an unusable file name does not stop the removal, so entries whose
            // bodies went in an unfinished prune can be cleared by a later one.
            if (auto body = snapshot_body_path(dir, *found)) {
                std::error_code ec;
                if (fs::exists(fs::symlink_status(*body, ec))) {
                    fs::remove(*body, ec);
                    if (ec) return 0;  // stop here: nothing saved, the entries stay listed
                }
            }
        }
        // Comes after the last use of found, which erasing would leave dangling. The ids in
        // removal are copies and stay valid.
        remove_snapshot_entry(entries, id);
    }
    try {
        save_snapshot_manifest(entries, dir, installer_id);
    } catch (const SnapshotManifestError&) {
        return 0;
    }
    // Logged after the save, so the log does not report a prune whose new list was not written.
    for (const auto& [ulid, count] : pruned)
        if (count > 0)
            logging::write(logging::Level::Info, kTarget, "snapshots pruned",
                           {{"node", ulid}, {"pruned", std::to_string(count)}});
    return removal.size();
}

}  // namespace

std::size_t prune_snapshots_at(const fs::path& root, std::string_view node_ulid, std::uint64_t now_secs,
                               std::string_view installer_id) {
    return prune_nodes_at(root, {std::string(node_ulid)}, now_secs, installer_id);
}

std::size_t prune_snapshots_of(const fs::path& root, const std::vector<std::string>& node_ulids,
                               std::string_view installer_id) {
    return prune_nodes_at(root, node_ulids, util_io::unix_now_secs(), installer_id);
}

std::size_t prune_snapshots(const fs::path& root, std::string_view node_ulid, std::string_view installer_id) {
    return prune_snapshots_at(root, node_ulid, util_io::unix_now_secs(), installer_id);
}

// Removes the body and then the entry, under one lock. If the body cannot be removed, the entry
// stays listed and the call can be repeated; a body that is already gone is no error. An unknown
// id throws NotFound.
void delete_snapshot(const fs::path& root, std::string_view id, std::string_view installer_id) {
    auto lock = lock_manifest();
    fs::path dir = snapshots_dir(root);
    auto entries = load_snapshot_entries(dir);
    const SnapshotEntry* e = find_snapshot_entry(entries, id);
    if (!e) throw SnapshotError(SnapshotError::Kind::NotFound, std::string(id));
    if (auto body = snapshot_body_path(dir, *e)) {
        std::error_code ec;
        // The path itself is tested without following links, so a dangling link is also found and
        // removed.
        if (fs::exists(fs::symlink_status(*body, ec))) {
            fs::remove(*body, ec);
            if (ec) throw SnapshotError(SnapshotError::Kind::Io, os_error_text(ec.value()));
        }
    }
    remove_snapshot_entry(entries, id);
    try {
        save_snapshot_manifest(entries, dir, installer_id);
    } catch (const SnapshotManifestError& err) {
        throw SnapshotError(SnapshotError::Kind::Manifest, err.what());
    }
}

// The marker must be the very first line: text with anything before "---", even a blank line,
// counts as body only. This choice decides whether a restore also brings back the metadata.
bool is_full_document_snapshot(std::string_view text) {
    return text.starts_with("---\n") || text.starts_with("---\r\n");
}

// Takes the arguments that restore_snapshot_files passes to its writer. A full snapshot is read
// again from body_file to get its metadata and body apart, and both replace the document's. A
// body-only snapshot replaces the body and keeps the metadata the document has now.
std::string write_restored_document(const fs::path& doc, const std::string& snapshot_text, bool full_document,
                                    const fs::path& body_file) {
    if (full_document) {
        document_io::Document snap = document_io::read_document(body_file);
        return document_io::write_document(doc, snap.meta, snap.body, "");
    }
    document_io::DocumentMeta meta;
    std::error_code ec;
    if (fs::exists(fs::status(doc, ec))) {
        try {
            meta = document_io::read_document(doc).meta;
        } catch (const document_io::DocumentError&) {
            // A document that cannot be read does not block the restore; the body is then written
            // with default metadata.
            meta = document_io::DocumentMeta{};
        }
    }
    return document_io::write_document(doc, meta, snapshot_text, "");
}

// Reads the snapshot completely before anything is changed, so a missing or unreadable one leaves
// the document untouched. Do not hold lock_manifest when calling: take_snapshot below locks it,
// and a second lock by the same thread would not return.
RestoreOutcome restore_snapshot_files(const fs::path& root, std::string_view snapshot_id,
                                      std::string_view node_ulid, const fs::path& doc, const RestoreWriter& writer,
                                      std::string_view installer_id) {
    fs::path dir = snapshots_dir(root);
    auto entries = load_snapshot_entries(dir);
    const SnapshotEntry* found = find_snapshot_entry(entries, snapshot_id);
    if (!found) throw SnapshotError(SnapshotError::Kind::NotFound, std::string(snapshot_id));
    const SnapshotEntry entry = *found;
    auto body_path = snapshot_body_path(dir, entry);
    // Throws when body_path is empty, which is why it can be dereferenced further down without a
    // test.
    std::string text = read_body_file(body_path);
    RestoreOutcome out;
    out.legacy_body_only = !is_full_document_snapshot(text);

    std::error_code ec;
    auto st = fs::status(doc, ec);
    // A document that does not exist has nothing to preserve: no pre-rollback snapshot is taken,
    // and the writer is called all the same.
    if (!ec && fs::exists(st)) {
        std::string current;
        try {
            current = read_whole_file(doc);
        } catch (const std::system_error& e) {
            throw SnapshotError(SnapshotError::Kind::Io, os_error_text(e.code().value()));
        }
        if (!platform::is_valid_utf8(current))
            throw SnapshotError(SnapshotError::Kind::Io, "stream did not contain valid UTF-8");
        try {
            // A failure here ends the restore, so the current text is not replaced without a copy.
            // The inner message is kept, as in "pre-rollback snapshot failed: I/O error: ...".
            out.pre_rollback = take_snapshot(root, node_ulid, current, SnapshotKind::PreRollback,
                                             "Before rollback to " + entry.taken_at, installer_id);
        } catch (const SnapshotError& e) {
            throw SnapshotError(SnapshotError::Kind::PreRollbackFailed, e.what());
        }
    }
    try {
        out.hash = writer(doc, text, !out.legacy_body_only, *body_path);
    } catch (const SnapshotError&) {
        // A SnapshotError from the writer keeps its kind; without this handler the next one would
        // turn it into Io.
        throw;
    } catch (const std::exception& e) {
        throw SnapshotError(SnapshotError::Kind::Io, e.what());
    }
    logging::write(logging::Level::Info, kTarget, "snapshot restored",
                   {{"snapshot_id", std::string(snapshot_id)},
                    {"node", std::string(node_ulid)},
                    {"hash", out.hash},
                    {"legacy_body_only", out.legacy_body_only ? "true" : "false"}});
    return out;
}

}  // namespace vantrel::snapshot_service
