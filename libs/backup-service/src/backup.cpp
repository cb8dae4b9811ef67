/*
 * Keeps a project's backups in one folder: ZIP archives plus a manifest that records name, time,
 * label and size of each. A backup run locks the folder, loads the manifest, picks an unused name,
 * writes the archive and then appends its entry; retention takes the same lock, thins the entries
 * by day, week and month, deletes the archives that drop out and saves the manifest. The manifest
 * also records which project the folder belongs to, and the code that chooses a folder reads this
 * so that two projects with the same name end up in separate folders.
 */
#include "vantrel/backup_service/backup.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vantrel/backup_service/zip.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::backup_service {

namespace {

constexpr const char* kBackupTarget = "backup_service";
constexpr const char* kManifestName = "manifest.json";

// ---- strict manifest reading, with messages in the shape writers of these files know -----------

[[noreturn]] void json_fail(const std::string& msg) { throw BackupError(BackupError::Kind::Json, msg); }

// The reference points into `obj` and lives no longer than it does. A key whose value is null
// counts as present here, so the caller's type check is what rejects it.
const nlohmann::json& required(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) json_fail(std::string("missing field `") + key + "`");
    return *it;
}

std::string string_field(const nlohmann::json& obj, const char* key) {
    const auto& v = required(obj, key);
    if (!v.is_string()) json_fail("invalid type: " + platform::describe_json_value(v) + ", expected a string");
    return v.get<std::string>();
}

// Fields are checked in a fixed order and the first bad one ends the parse, so one broken entry
// fails the whole manifest. Keys beyond these four are ignored.
BackupEntry parse_entry(const nlohmann::json& v) {
    if (!v.is_object()) json_fail("invalid type: " + platform::describe_json_value(v) + ", expected struct BackupEntry");
    BackupEntry e;
    e.filename = string_field(v, "filename");
    e.created_at = string_field(v, "created_at");
    e.label = string_field(v, "label");
    const auto& size = required(v, "size_bytes");
    // The JSON parser stores a non-negative integer as unsigned, so the signed branch is left with
    // negative numbers: -5 is reported as an invalid value, while 1.5 or "5" is an invalid type.
    if (size.is_number_unsigned()) {
        e.size_bytes = size.get<std::uint64_t>();
    } else if (size.is_number_integer()) {
        json_fail("invalid value: " + platform::describe_json_value(size) + ", expected u64");
    } else {
        json_fail("invalid type: " + platform::describe_json_value(size) + ", expected u64");
    }
    return e;
}

// ---- Unicode helpers ------------------------------------------------------------------------

template <class F>
void for_each_char(std::string_view s, F&& f) {
    // ICU's macro works with 32-bit offsets, so the text must be shorter than 2 GiB.
    std::int32_t i = 0, n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        std::int32_t start = i;
        UChar32 c;
        // Moves `i` past one character, or past ill-formed bytes with a negative `c`. Either way
        // the loop advances, and `f` gets the exact source bytes, so a callback can copy them
        // unchanged.
        U8_NEXT(s.data(), i, n, c);
        f(c, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
}

// Numbers outside the decimal digits count too, such as a superscript two or a Roman numeral
// character. The negative value that stands for ill-formed bytes is turned away before the
// property lookups.
bool is_alphanumeric(UChar32 c) {
    if (c < 0) return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// ---- per-folder serialisation ----------------------------------------------------------------

std::unique_lock<std::mutex> lock_backups_dir(const fs::path& dir) {
    // Two levels of locking: `registry_mu` guards the map and is released before the wait on the
    // folder's own mutex, so a long backup in one folder does not hold up work in another. The
    // folder mutex is not recursive, so code that holds this lock must not call write_backup or
    // apply_backup_retention for the same folder. It orders threads of this process, not other
    // processes.
    static std::mutex registry_mu;
    static std::map<std::string, std::shared_ptr<std::mutex>> registry;
    std::error_code ec;
    // Resolves links and relative parts, so that two spellings of one folder share a mutex. Parts
    // that do not exist yet are accepted; if resolving fails, a purely textual normal form serves
    // as the key.
    fs::path key = fs::weakly_canonical(dir, ec);
    if (ec) key = fs::absolute(dir, ec).lexically_normal();
    std::shared_ptr<std::mutex> mu;
    {
        std::lock_guard lk(registry_mu);
        auto& slot = registry[key.string()];
        if (!slot) slot = std::make_shared<std::mutex>();
        mu = slot;
    }
    // The registry keeps every folder's mutex alive for the process, so the reference stays valid.
    return std::unique_lock<std::mutex>(*mu);
}

// Keeps the inner prefix, so a wrapped failure shows both levels, as in "Manifest error: JSON
// error: missing field `entries`".
std::string manifest_error_text(const BackupError& e) { return e.what(); }

std::string read_file_bytes(const fs::path& p) {
    try {
        return util_io::read_whole_file(p);
    } catch (const util_io::ReadFileError& e) {
        throw BackupError::io_errno(e.os_errno());
    }
}

// Looks at the entry itself, so a dangling link still counts as occupying its name.
bool path_exists_nofollow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Compares whole path components, not characters: "/a/bc" does not start with "/a/b". A trailing
// slash on the prefix yields an empty last component, which is passed over so that "/a/b/" still
// matches "/a/b".
bool starts_with_components(const fs::path& p, const fs::path& prefix) {
    auto a = p.begin(), b = prefix.begin();
    for (; b != prefix.end(); ++a, ++b) {
        if (b->empty() && std::next(b) == prefix.end()) break;
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

}  // namespace

// Throws a BackupError of kind Json for malformed text and for a wrong shape alike. `entries` is
// required, even when empty; `project_root` may be absent or null, and both leave the folder
// without a recorded owner.
BackupManifest parse_backup_manifest(std::string_view bytes) {
    nlohmann::json doc;
    try {
        doc = platform::parse_json_strict(bytes);
    } catch (const platform::PlatformError& e) {
        json_fail(e.detail());
    }
    if (!doc.is_object()) json_fail("invalid type: " + platform::describe_json_value(doc) + ", expected struct BackupManifest");
    BackupManifest m;
    const auto& entries = required(doc, "entries");
    if (!entries.is_array()) json_fail("invalid type: " + platform::describe_json_value(entries) + ", expected a sequence");
    m.entries.reserve(entries.size());
    for (const auto& e : entries) m.entries.push_back(parse_entry(e));
    auto root = doc.find("project_root");
    if (root != doc.end() && !root->is_null()) {
        if (!root->is_string()) json_fail("invalid type: " + platform::describe_json_value(*root) + ", expected a string");
        m.project_root = root->get<std::string>();
    }
    return m;
}

// The ordered JSON type keeps keys in the order they are assigned, so the field order in the file
// is set here.
nlohmann::ordered_json backup_entry_json(const BackupEntry& e) {
    nlohmann::ordered_json o;
    o["filename"] = e.filename;
    o["created_at"] = e.created_at;
    o["label"] = e.label;
    o["size_bytes"] = e.size_bytes;
    return o;
}

std::string serialize_backup_manifest(const BackupManifest& m) {
    nlohmann::ordered_json doc;
    doc["entries"] = nlohmann::ordered_json::array();
    for (const auto& e : m.entries) doc["entries"].push_back(backup_entry_json(e));
    if (m.project_root) doc["project_root"] = *m.project_root;
    try {
        return platform::to_pretty_json(doc);
    } catch (const std::exception& e) {
        json_fail(e.what());
    }
}

BackupManifest load_backup_manifest(const fs::path& dir) {
    fs::path p = dir / kManifestName;
    std::error_code ec;
    (void)fs::status(p, ec);
    // A folder without a manifest is a normal start and reads as an empty one. Once the status
    // call succeeds, a read or parse failure throws instead, so that a damaged manifest is not
    // taken for an empty one and overwritten.
    if (ec) return {};
    return parse_backup_manifest(read_file_bytes(p));
}

// Serialises before touching the file, so a manifest that cannot be turned into text leaves the
// old one in place. The lock is not taken here: callers that load, change and save must hold it
// across all three steps.
void write_backup_manifest(const BackupManifest& m, const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    std::string bytes = serialize_backup_manifest(m);
    try {
        util_io::atomic_write(dir / kManifestName, bytes);
    } catch (const util_io::AtomicWriteError& e) {
        throw BackupError::io(e.what());
    }
}

bool is_excluded_from_backup(std::string_view name) {
    // Matches by prefix, so companions such as "index.sqlite-wal" are left out along with the
    // database itself. The rule sees bare names at every depth and applies to folders as well as
    // files.
    return util_io::is_temporary_name(name) || (name.size() >= 12 && name.starts_with("index.sqlite"));
}

// Makes a timestamp usable in a file name: "2024-05-01T10:20:30Z" becomes "2024-05-01T10_20_30Z".
// Ill-formed bytes also turn into underscores, and letters and digits of other scripts stay.
std::string backup_stamp(std::string_view created_at) {
    std::string out;
    for_each_char(created_at, [&](UChar32 c, std::string_view bytes) {
        if (c == '-' || is_alphanumeric(c))
            out += bytes;
        else
            out += '_';
    });
    return out;
}

bool is_backup_archive_name(std::string_view n) {
    // The prefix and suffix take 11 bytes, so the length test demands at least one byte between
    // them. The explicit length 4 brings the NUL into the forbidden set; without it the literal
    // would end before it.
    return n.size() > 11 && n.starts_with("backup-") && n.ends_with(".zip") &&
           n.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The lock spans everything from reading the manifest to saving it, so two backups in this process
// cannot pick the same name or lose each other's entry. The manifest is read before the archive is
// built, so an unreadable one stops the run early. If saving it fails at the end, the finished
// archive stays in the folder without an entry.
BackupWritten write_backup(const fs::path& root, const fs::path& dir, const std::string& label,
                           const std::string& created_at) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    auto lock = lock_backups_dir(dir);
    BackupManifest manifest;
    try {
        manifest = load_backup_manifest(dir);
    } catch (const BackupError& e) {
        throw BackupError(BackupError::Kind::Manifest, manifest_error_text(e));
    }

    const std::string base = "backup-" + backup_stamp(created_at);
    // A name is taken if a file has it or if an entry does. The entry check matters when an
    // archive was deleted by hand: reusing its name would give two entries one file name, and
    // retention tells entries apart by that name.
    auto taken = [&](const std::string& name) {
        if (path_exists_nofollow(dir / name)) return true;
        return std::any_of(manifest.entries.begin(), manifest.entries.end(),
                           [&](const BackupEntry& e) { return e.filename == name; });
    };
    std::string name = base + ".zip";
    // A second backup with the same stamp gets "-2" before the extension, the next one "-3", and
    // so on.
    for (int n = 2; taken(name); ++n) name = base + "-" + std::to_string(n) + ".zip";
    const fs::path final_path = dir / name;
    // The temporary file sits in the same folder, so the closing rename stays within one file
    // system.
    const fs::path temp_path = dir / (".~" + name);

    const std::uint64_t bytes = archive_project_to(root, temp_path, final_path, std::time(nullptr),
                                                   [](std::string_view n) { return is_excluded_from_backup(n); });
    logging::write(logging::Level::Info, kBackupTarget, "backup written",
                   {{"path", platform::path_to_text(final_path)}, {"bytes", std::to_string(bytes)}});

    // The first backup claims the folder and later ones leave the claim alone. resolve_backups_dir
    // compares this text exactly, so both must get the root in the same spelling.
    if (!manifest.project_root) manifest.project_root = platform::path_to_text(root);
    // New entries go to the end; retention relies on this order to tell which of two equal
    // timestamps is newer.
    manifest.entries.push_back({name, created_at, label, bytes});
    try {
        write_backup_manifest(manifest, dir);
    } catch (const BackupError& e) {
        throw BackupError(BackupError::Kind::Manifest, manifest_error_text(e));
    }
    return {name, bytes};
}

// Keys are plain byte prefixes: "2024-05-01T10:20:30Z" gives day "2024-05-01" and month "2024-05".
// Shorter text is its own key.
std::string backup_day_key(std::string_view c) { return std::string(c.substr(0, std::min<std::size_t>(10, c.size()))); }

std::string backup_month_key(std::string_view c) { return std::string(c.substr(0, std::min<std::size_t>(7, c.size()))); }

// Builds a grouping key, not an ISO week: the day of the year divided by 7, plus 1. For
// "2024-03-05" that is 31 + 28 + 5 = 64, 64 / 7 = 9, so "2024-W10". Day 7 of the year thus starts
// W02. Parts that cannot be read fall back to defaults instead of failing, and text without a dash
// uses the month key.
std::string backup_week_key(std::string_view c) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t dash = c.find('-', start);
        pieces.push_back(c.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (pieces.size() < 2) return backup_month_key(c);
    // Accepts one leading plus, which from_chars would refuse, and then requires that digits fill
    // the whole text, so "5T" gives no value.
    auto parse_u32 = [](std::string_view s) -> std::optional<std::uint32_t> {
        if (s.starts_with('+')) s.remove_prefix(1);
        std::uint32_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
        return v;
    };
    std::int32_t year = 0;
    {
        std::string_view y = pieces[0];
        bool neg = false;
        if (y.starts_with('+') || y.starts_with('-')) {
            neg = y.front() == '-';
            y.remove_prefix(1);
        }
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(y.data(), y.data() + y.size(), v);
        if (!y.empty() && ec == std::errc() && p == y.data() + y.size() && v <= (neg ? 2147483648LL : 2147483647LL))
            year = static_cast<std::int32_t>(neg ? -v : v);
    }
    static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::uint32_t preceding = 0;
    // A month that is missing, unreadable or zero counts no earlier months; the cap of 12 keeps a
    // month such as 14 within the table.
    if (auto m = parse_u32(pieces[1]); m && *m > 0) preceding = std::min<std::uint32_t>(*m - 1, 12);
    std::uint32_t days_before = 0;
    for (std::uint32_t i = 0; i < preceding; ++i) days_before += static_cast<std::uint32_t>(kMonthDays[i]);
    // The day is cut from the front of the third piece, so "05T10:20:30Z" gives "05". A piece of
    // fewer than two bytes, or one whose cut would split a character, counts as day 1.
    std::string_view day_text = "01";
    if (pieces.size() >= 3 && pieces[2].size() >= 2) {
        // The first two bytes, when they hold whole characters.
        const std::size_t first = platform::utf8::char_length(pieces[2], 0);
        if (first == 2 || (first == 1 && platform::utf8::char_length(pieces[2], 1) == 1))
            day_text = pieces[2].substr(0, 2);
    }
    std::uint32_t day = parse_u32(day_text).value_or(1);
    std::uint64_t week = (static_cast<std::uint64_t>(day) + days_before) / 7 + 1;
    std::string w = std::to_string(week);
    if (w.size() < 2) w = "0" + w;
    return std::to_string(year) + "-W" + w;
}

// Returns how many entries were dropped. An entry survives if it is among the kept days, weeks or
// months, so the three limits add to each other and do not narrow one another.
std::size_t apply_backup_retention(const fs::path& dir, const RetentionPolicy& policy) {
    auto lock = lock_backups_dir(dir);
    BackupManifest manifest = load_backup_manifest(dir);
    if (manifest.entries.empty()) return 0;
    // Newest first. Two runs in the same second share their stamp; the one appended later to the
    // manifest is the newer, so it leads (it is the one the writer was just told about).
    std::vector<BackupEntry> sorted(manifest.entries.rbegin(), manifest.entries.rend());
    // Compares timestamps as text, which is time order as long as they share one fixed-width
    // format and offset. The sort must be stable to keep the reversed manifest order among equal
    // stamps.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const BackupEntry& a, const BackupEntry& b) { return a.created_at > b.created_at; });

    // The newest backup is kept even when all three limits are zero. The early return above
    // guarantees that there is a first entry.
    std::set<std::string> keep{sorted.front().filename};
    std::set<std::string> days, weeks, months;
    auto bucket = [&](std::set<std::string>& seen, std::string key, std::uint64_t limit, const BackupEntry& e) {
        // The first entry seen with a key is the newest of its period and alone can be kept for
        // it. With keep_days 2 and backups on May 3 at 18:00, May 3 at 09:00, May 2 and May 1, the
        // first and third are kept: 09:00 repeats a key, and May 1 makes the set 3, over the
        // limit.
        if (seen.insert(std::move(key)).second && seen.size() <= limit) keep.insert(e.filename);
    };
    for (const auto& e : sorted) {
        bucket(days, backup_day_key(e.created_at), policy.keep_days, e);
        bucket(weeks, backup_week_key(e.created_at), policy.keep_weeks, e);
        bucket(months, backup_month_key(e.created_at), policy.keep_months, e);
    }

    std::vector<BackupEntry> survivors;
    std::size_t pruned = 0;
    for (const auto& e : sorted) {
        // Only archives this service names and records are ever deleted here.
        if (keep.count(e.filename) || !is_backup_archive_name(e.filename)) {
            survivors.push_back(e);
            continue;
        }
        fs::path archive = dir / e.filename;
        std::error_code ec;
        auto st = fs::symlink_status(archive, ec);
        // An archive that is already gone needs no removal, but its entry is still dropped and
        // counted.
        if (!ec && fs::exists(st)) {
            fs::remove(archive, ec);
            // The entry stays while its file does, so a later run can try again.
            if (ec) {
                logging::warn(kBackupTarget, "retention: failed to remove {}: {}", e.filename, os_error_text(ec.value()));
                survivors.push_back(e);
                continue;
            }
        }
        ++pruned;
        logging::info(kBackupTarget, "retention: pruned {}", e.filename);
    }
    if (pruned == 0) return 0;
    // Turns newest-first back into oldest-first, the order that appending and the next retention
    // run expect. Saving comes after the deletions; if it is cut short, the leftover entries name
    // missing files, which the next run can drop.
    manifest.entries.assign(survivors.rbegin(), survivors.rend());
    write_backup_manifest(manifest, dir);
    return pruned;
}

// Forbidden characters and white space collapse into a single space between kept parts and vanish
// at both ends: " a:/b? " becomes "a b". A name with nothing left becomes "Project".
std::string sanitize_folder_name(std::string_view name) {
    std::string out;
    bool pending_space = false;
    for_each_char(name, [&](UChar32 c, std::string_view bytes) {
        bool forbidden = c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '<' || c == '>' ||
                         c == '|' || c == '"' || c == 0;
        // The sign test comes first because a negative value must not be converted to char32_t;
        // ill-formed bytes therefore pass through as they are.
        if (forbidden || (c >= 0 && platform::utf8::is_white_space(static_cast<char32_t>(c)))) {
            // The space is held back until another kept character arrives, which is what drops
            // leading and trailing ones.
            pending_space = !out.empty();
            return;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += bytes;
    });
    return out.empty() ? "Project" : out;
}

// The override wins over the default parent, and without either the backups go beside the project.
// Only the path is computed; nothing is created or checked on disk.
fs::path backups_dir_for(const fs::path& root, std::string_view name, std::string_view override_dir,
                         std::string_view default_parent) {
    std::string folder = sanitize_folder_name(name);
    if (!override_dir.empty()) return fs::path(std::string(override_dir)) / folder;
    if (!default_parent.empty()) return fs::path(std::string(default_parent)) / folder;
    fs::path r = root;
    // A trailing slash leaves an empty last component: "/home/p/" has the parent "/home/p", which
    // would put the backups inside the project. Dropping it first makes the parent "/home".
    if (!r.has_filename() && r.has_parent_path() && r != r.root_path()) r = r.parent_path();
    fs::path parent = r.has_parent_path() && r != r.root_path() ? r.parent_path() : r;
    return parent / "Vantrel backups" / folder;
}

// Finds a folder this project may use without creating it. If "Notes" is recorded for another
// project, "Notes (2)" is tried, then "Notes (3)", until one is absent or recorded for this root.
fs::path resolve_backups_dir(const fs::path& candidate, std::string_view root_text) {
    std::error_code ec;
    auto st = fs::status(candidate, ec);
    if (ec || !fs::exists(st)) return candidate;
    if (!root_text.empty() && starts_with_components(candidate, fs::path(std::string(root_text)))) return candidate;
    try {
        auto m = load_backup_manifest(candidate);
        // The candidate is accepted when it has no recorded owner or an unreadable manifest. The
        // numbered names below are held to a stricter test: an existing one must name this root.
        if (!m.project_root || *m.project_root == root_text) return candidate;
    } catch (const BackupError&) {
        return candidate;
    }
    std::string base = platform::path_to_text(candidate.filename());
    fs::path parent = candidate.has_parent_path() ? candidate.parent_path() : candidate;
    // Bounded only so that a folder full of siblings cannot spin forever.
    for (std::uint64_t n = 2; n < 1'000'000; ++n) {
        fs::path numbered = parent / (base + " (" + std::to_string(n) + ")");
        auto nst = fs::status(numbered, ec);
        if (ec || !fs::exists(nst)) return numbered;
        try {
            auto m = load_backup_manifest(numbered);
            if (m.project_root && *m.project_root == root_text) return numbered;
        } catch (const BackupError&) {
            // A manifest that cannot be read is no proof of ownership: try the next name.
        }
    }
    return candidate;
}

// An absent or unreadable file and one holding just white space all mean that no override is set.
std::optional<std::string> read_backup_dir_override(const fs::path& cache_dir) {
    std::error_code ec;
    std::optional<std::string> bytes = util_io::read_whole_file(cache_dir / "backup-dir", ec);
    if (!bytes) return std::nullopt;
    std::string text(platform::utf8::trim(*bytes));
    if (text.empty()) return std::nullopt;
    return text;
}

// Clearing the override writes an empty file, which the reader treats as none, so there is no
// separate removal step.
void write_backup_dir_override(const fs::path& cache_dir, const std::optional<std::string>& value) {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    std::string text = value ? std::string(platform::utf8::trim(*value)) : std::string();
    try {
        util_io::atomic_write(cache_dir / "backup-dir", text);
    } catch (const util_io::AtomicWriteError& e) {
        throw BackupError::io(e.what());
    }
}

std::expected<fs::path, std::string> choose_backups_dir(const fs::path& project_root, const fs::path& cache_dir,
                                                        std::string_view name,
                                                        const std::optional<std::string>& override_dir,
                                                        std::string_view default_parent) {
    std::error_code ec;
    // The folder is created before the setting is saved, so a path that cannot be created is not
    // remembered.
    if (override_dir) {
        fs::create_directories(*override_dir, ec);
        if (ec) return std::unexpected("Cannot create backup folder: " + os_error_text(ec.value()));
    }
    try {
        write_backup_dir_override(cache_dir, override_dir);
    } catch (const BackupError& e) {
        // The failure is answered to the caller as the override's own cause.
        return std::unexpected(e.detail());
    }
    const fs::path candidate = backups_dir_for(project_root, name, override_dir.value_or(""), default_parent);
    // The candidate may belong to another project, so the folder to create is known only after
    // this step.
    const fs::path folder = resolve_backups_dir(candidate, platform::path_to_text(project_root));
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("Cannot create backup folder: " + os_error_text(ec.value()));
    return folder;
}

// Tells the caller whether the restore targets the project that is open. The folder is created
// first because the comparison needs an existing path; it compares the real folders, so links and
// other spellings match. A failed comparison counts as false.
bool prepare_restore_destination(const fs::path& destination, const std::optional<fs::path>& open_root) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    return open_root && fs::equivalent(destination, *open_root, ec);
}

}  // namespace vantrel::backup_service
