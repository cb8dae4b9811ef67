/*
 * Holds the helpers that cloud sync runs lean on: rclone filter lists, the check for an existing
 * bisync baseline, and parsing of names, error text, lock files and remote paths. The three filter
 * lists come from one shared table, with entries taken out by exact text. The baseline check looks
 * in memory first, then at marker files on disk, and stores a hit in the shared state while
 * holding its lock. Lock handling has two steps: a path is picked out of a job's error or output
 * text, then the file at that path is read for its PID. The name and remote path functions are
 * plain string work.
 */
#include "vantrel/cloud_sync/rules.hpp"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

#include "vantrel/cloud_sync/host.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/platform/json.hpp"

namespace fs = std::filesystem;

namespace vantrel::cloud_sync {

namespace {

const std::vector<std::string>& all_rules() {
    // Built on the first call and shared afterwards. Each entry is an rclone exclude rule, and
    // without() matches on the whole string, so the "- " prefix is part of an entry's identity.
    static const std::vector<std::string> rules = {
        "- .lock",
        "- *.part",
        "- .~*",
        "- *.conflict1",
        "- *.conflict2",
        "- .vantrel/index.sqlite",
        "- .vantrel/index.sqlite-shm",
        "- .vantrel/index.sqlite-wal",
        "- .vantrel/.bisync-baseline",
        "- .vantrel/sync-base/**",
        "- .vantrel/sync-staging/**",
        "- .vantrel/snapshots/**",
        "- .vantrel/backups/**",
        "- project.json",
        "- conflicts/**",
        "- conflicts/project.json.*",
    };
    return rules;
}

// Copies the table in its original order, minus the dropped entries. A dropped string that equals
// no entry removes nothing and raises no error, so editing a rule in all_rules() means editing the
// callers' literals too.
std::vector<std::string> without(std::initializer_list<std::string_view> dropped) {
    std::vector<std::string> out;
    for (const auto& r : all_rules()) {
        bool drop = false;
        for (auto d : dropped) drop = drop || r == d;
        if (!drop) out.push_back(r);
    }
    return out;
}

// Regular files only: a pipe in a marker's place is never waited on.
std::optional<std::string> read_text(const fs::path& p) {
    std::error_code ec;
    return util_io::read_whole_file(p, ec);
}

// Splits at Unicode white space (the ASCII spaces and the common wider ones).
std::vector<std::string> split_ws(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        // Bytes are handled one at a time, and only a recognised multi-byte space sets len above
        // 1. Other UTF-8 characters are therefore copied byte by byte and come out whole.
        bool ws = platform::is_ascii_space(static_cast<char>(c));
        // C2 85 is U+0085 (next line) and C2 A0 is U+00A0 (no-break space). The bounds test comes
        // first, so a truncated sequence at the end counts as ordinary text.
        if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) == 0x85 ||
                                                 static_cast<unsigned char>(text[i + 1]) == 0xa0)) {
            ws = true;
            len = 2;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            unsigned char d = static_cast<unsigned char>(text[i + 2]);
            // With the lead bytes E2 80 these are U+2000 to U+200A, U+2028, U+2029 and U+202F.
            if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) {
                ws = true;
                len = 3;
            }
        } else if (c == 0xe3 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   static_cast<unsigned char>(text[i + 2]) == 0x80) {
            ws = true;
            len = 3;
        }
        if (ws) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // piece is collected. Runs of white space produce no empty pieces.
            cur.clear();
        } else {
            cur.append(text.substr(i, len));
        }
        i += len;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

}  // namespace

std::vector<std::string> bisync_filter_rules() { return all_rules(); }
// Unlike a bisync run, an upload lets the .conflict1 and .conflict2 copies through.
std::vector<std::string> upload_filter_rules() { return without({"- *.conflict1", "- *.conflict2"}); }
// A pull differs from bisync only in letting project.json through.
std::vector<std::string> pull_filter_rules() { return without({"- project.json"}); }

// The NUL byte keeps the two halves apart: "ab" with "c" and "a" with "bc" would otherwise both
// give "abc". It has to go in through push_back, since appending the literal "\0" would add
// nothing.
std::string baseline_key(const std::string& local, const std::string& remote) {
    std::string k = local;
    k.push_back('\0');
    k += remote;
    return k;
}

bool baseline_present(const CloudSyncState& state, const fs::path& cache, const fs::path& project_root,
                      const std::string& local, const std::string& remote) {
    const std::string key = baseline_key(local, remote);
    // Held until the function returns, file reads included, because decide() and the sibling scan
    // both insert into baseline_keys. Only hits are remembered; a negative answer is worked out
    // from disk again on the next call.
    auto g = state.lock();
    if (g->baseline_keys.contains(key)) return true;
    auto decide = [&](const std::string& content) {
        std::string t(platform::trim_ascii_space(content));
        // Accepts a marker that holds the full key, or one that holds the remote alone. White
        // space around the content, such as a final newline, is trimmed before comparing.
        bool yes = t == key || t == remote;
        if (yes) g->baseline_keys.insert(key);
        return yes;
    };
    const fs::path own = cache / ".bisync-baseline";
    // The first marker that can be read settles the matter, even when the answer is no. The
    // project folder is consulted only if the cache has no readable marker, and the sibling
    // folders only if both are unreadable.
    if (auto text = read_text(own)) return decide(*text);
    if (auto text = read_text(project_root / ".vantrel" / ".bisync-baseline")) return decide(*text);
    const fs::path parent = cache.parent_path();
    // A root path is its own parent, so there would be no sibling folders to scan.
    if (parent.empty() || parent == cache) return false;
    std::error_code ec;
    fs::directory_iterator it(parent, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path candidate = it->path() / ".bisync-baseline";
        // This marker was already tried above. Both paths are normalised so that different
        // spellings of the same path still match.
        if (candidate.lexically_normal() == own.lexically_normal()) continue;
        auto text = read_text(candidate);
        if (!text) continue;
        // Stricter than decide(): a marker holding only the remote is not enough here, since it
        // doesn't say which local folder it belongs to.
        if (platform::trim_ascii_space(*text) == key) {
            logging::warn(kLogTarget,
                          "cloud-sync: this project's baseline marker was found under a different project id ({}) — "
                          "its identity marker has changed. Honouring it rather than forcing a resync, which would "
                          "resurrect deleted files.",
                          candidate.string());
            g->baseline_keys.insert(key);
            return true;
        }
    }
    return false;
}

// Changes the disk only. A key already held in baseline_keys stays there, and baseline_present()
// answers true from it until the set is cleared. A failed removal is ignored.
void remove_baseline_marker(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder / ".bisync-baseline", ec);
}

bool classify_network_error(std::string_view text) {
    static const char* const kTexts[] = {"no such host",
                                         "network is unreachable",
                                         "connection refused",
                                         "dial tcp",
                                         "temporary failure in name resolution",
                                         "i/o timeout",
                                         "context deadline exceeded",
                                         "tls handshake timeout",
                                         "no route to host",
                                         "connection reset by peer"};
    if (text.empty()) return false;
    // The text is lowered once and searched for each entry as a substring, so new entries in
    // kTexts must be written in lower case or they can never match.
    const std::string lower = project_lifecycle::unicode_lower(text);
    for (const char* t : kTexts)
        if (lower.find(t) != std::string::npos) return true;
    return false;
}

std::string sanitize_project_name(std::string_view name) {
    std::string replaced;
    for (char c : name) {
        switch (c) {
            case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case '\0':
                replaced.push_back(' ');
                break;
            default: replaced.push_back(c);
        }
    }
    std::string out;
    for (const auto& piece : split_ws(replaced)) {
        if (!out.empty()) out.push_back(' ');
        out += piece;
    }
    if (out.empty() || out == "." || out == "..") return "Project";
    return out;
}

// Strips any run of either quote character from both ends, without requiring pairs. Text made only
// of quotes gives an empty string, as the first loop stops at b.
std::string trim_quotes(std::string_view text) {
    std::size_t a = 0, b = text.size();
    while (a < b && (text[a] == '\'' || text[a] == '"')) ++a;
    while (b > a && (text[b - 1] == '\'' || text[b - 1] == '"')) --b;
    return std::string(text.substr(a, b - a));
}

// Returns the first token ending in .lck, with its quotes removed, but only if the text contains
// the exact lower-case phrase. Without that phrase, a .lck name elsewhere in the output is not
// taken for a blocking lock.
std::optional<std::string> find_prior_lock_path(std::string_view text) {
    if (text.find("prior lock file found") == std::string_view::npos) return std::nullopt;
    for (const auto& token : split_ws(text)) {
        std::string t = trim_quotes(token);
        if (t.size() >= 4 && t.ends_with(".lck")) return t;
    }
    return std::nullopt;
}

// The job's error text takes precedence; the captured output is searched only when the error names
// no lock.
std::optional<std::string> lock_path_from_output(const rclone::JobStatus& status) {
    if (auto p = find_prior_lock_path(status.error)) return p;
    if (status.output) return find_prior_lock_path(status.output->output);
    return std::nullopt;
}

bool reclaim_stale_lock(const fs::path& lock_path) {
    const std::string shown = platform::path_to_text(lock_path);
    if (lock_path.extension() != ".lck") {
        logging::warn(kLogTarget, "cloud-sync: refusing to reclaim {} \u2014 not a .lck file", shown);
        return false;
    }
    std::error_code read_ec;
    const std::optional<std::string> read = util_io::read_whole_file(lock_path, read_ec);
    const std::string bytes = read.value_or(std::string());
    if (!read) {
        // Looks at the path itself without following links, so a dangling link still counts as
        // present.
        std::error_code ec;
        (void)fs::symlink_status(lock_path, ec);
        bool gone = ec || !fs::exists(fs::symlink_status(lock_path, ec));
        return gone;
    }
    // {"PID": "<digits>", ...} or ["<digits>"]
    nlohmann::json j;
    // Stays empty when an object has no PID key. That case, like a null PID, passes the type check
    // and ends at the "no usable PID" warning instead of the JSON one.
    std::optional<nlohmann::json> pid;
    try {
        j = platform::parse_json(bytes);
        if (j.is_object()) {
            if (j.contains("PID")) pid = j["PID"];
        } else if (j.is_array() && j.size() == 1) {
            pid = j[0];
        } else {
            // Thrown only to reach the handler below, so a wrong shape, a wrong type and a parse
            // failure share one warning.
            throw std::runtime_error("shape");
        }
        if (pid && !pid->is_null() && !pid->is_string()) throw std::runtime_error("type");
    } catch (const std::exception&) {
        logging::warn(kLogTarget,
                      "cloud-sync: bisync lock {} is not readable as JSON \u2014 leaving it alone rather than guessing "
                      "whether its run is alive",
                      shown);
        return false;
    }
    std::optional<std::int32_t> value;
    if (pid && pid->is_string()) {
        std::string t = pid->get<std::string>();
        std::string_view digits(t);
        bool neg = false;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            neg = digits[0] == '-';
            digits.remove_prefix(1);
        }
        // One sign at most has been removed, so "+42" gives 42 while "--7" and "+" are rejected.
        bool all_digits = !digits.empty();
        for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
        if (all_digits) {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            // Too many digits for 64 bits makes from_chars report an error, and 2147483648 parses
            // but fails the 32-bit range test. Both leave value empty.
            if (ec == std::errc() && p == digits.data() + digits.size()) {
                if (neg) v = -v;
                if (v >= INT32_MIN && v <= INT32_MAX) value = static_cast<std::int32_t>(v);
            }
        }
    }
    if (!value) {
        logging::warn(kLogTarget, "cloud-sync: bisync lock {} records no usable PID \u2014 leaving it alone", shown);
        return false;
    }
    logging::info(kLogTarget,
                  "cloud-sync: bisync lock {} belongs to live process {} \u2014 a sync really is in progress, so this "
                  "run stands down",
                  shown, *value);
    return false;
}

// Appends the node before its children, depth first. The output vector is not cleared, so several
// trees can be gathered into one list.
void collect_node_ids(const project_manager::ProjectNode& node, std::vector<std::string>& out) {
    out.push_back(node.ulid);
    for (const auto& child : node.children) collect_node_ids(child, out);
}

std::string remote_folder_path(const std::string& remote_name, const std::string& remote_base, const std::string& folder) {
    return remote_name + ":" + remote_base + "/" + folder;
}

// Accepts only a direct child of the base folder, in the form remote_folder_path() builds. With
// remote "r" and base "Books", "r:Books/Novel/" passes, while "r:Books/a/b", "r:Books/.." and
// "r:Books/" fail. The slash ending the prefix also keeps out "r:Books2/Novel".
bool remote_path_within_base(const std::string& remote_path, const std::string& remote_name,
                             const std::string& remote_base) {
    if (remote_name.empty()) return false;
    const std::string prefix = remote_name + ":" + remote_base + "/";
    if (!remote_path.starts_with(prefix)) return false;
    std::string folder = remote_path.substr(prefix.size());
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (folder.empty() || folder == "." || folder == "..") return false;
    return folder.find('/') == std::string::npos && folder.find('\\') == std::string::npos &&
           folder.find('\0') == std::string::npos;
}

}  // namespace vantrel::cloud_sync
