/*
 * Keeps two files in a project's cache folder: a log of agent tool calls, one JSON object per
 * line, and a one-word permission setting. An append serialises the entry, adds its line and, once
 * the log has grown to the trim threshold, rewrites it with just the newest lines. Reading runs
 * the same line format backwards through the parser and skips lines that don't parse. Appends
 * share a mutex and a table of line counts; reads take no lock. The permission functions are
 * independent of the log and fall back to read-only.
 */
#include <map>
#include "vantrel/project_lifecycle/agent_activity.hpp"

#include <cerrno>
#include <algorithm>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "text.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogName = "agent-activity.jsonl";

// Serialises appends within this process and guards the `known` table in append_agent_activity.
// Other processes are not held back by it, which is why that table is checked against the file's
// size.
std::mutex& append_mutex() {
    static std::mutex m;
    return m;
}

// Lines of a file, read in order; stops at a read error, or (with `utf8_only`) at the first line
// that is not valid UTF-8. `each` gets every line without its line feed.
template <class F>
void for_each_line(const fs::path& file, bool utf8_only, F&& each) {
    std::ifstream in(file, std::ios::binary);
    // A log that does not exist yet reads as one with no lines.
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        if (utf8_only && !platform::is_valid_utf8(line)) return;
        each(line);
    }
}

}  // namespace

// Keys come out in the order they are set here. The compact dump escapes line feeds inside
// strings, so an entry always fits on one line; strict handling throws on invalid UTF-8 instead of
// replacing it.
std::string serialize_activity_entry(const ActivityEntry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["at"] = e.at;
    j["client"] = e.client;
    j["tool"] = e.tool;
    if (e.target) j["target"] = *e.target;
    j["outcome"] = e.outcome;
    j["confirmed"] = e.confirmed;
    if (e.snapshot_id) j["snapshot_id"] = *e.snapshot_id;
    if (e.node_ulid) j["node_ulid"] = *e.node_ulid;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

std::string finish_jsonl_line(std::string text) {
    text += '\n';
    return text;
}

std::optional<ActivityEntry> parse_activity_entry(std::string_view line) {
    nlohmann::json j;
    try {
        j = platform::parse_json_strict(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    // Returns false when the whole entry must be rejected: a required key that is missing or null,
    // or any key holding something other than a string. An optional key that is missing or null
    // leaves `out` empty.
    auto text = [&](const char* key, bool required, std::optional<std::string>& out) -> bool {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return !required;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    std::optional<std::string> at, client, tool, outcome;
    ActivityEntry e;
    if (!text("at", true, at) || !text("client", true, client) || !text("tool", true, tool) ||
        !text("outcome", true, outcome) || !text("target", false, e.target) ||
        !text("snapshot_id", false, e.snapshot_id) || !text("node_ulid", false, e.node_ulid))
        return std::nullopt;
    e.at = *at;
    e.client = *client;
    e.tool = *tool;
    e.outcome = *outcome;
    // Missing or null keeps the default of ActivityEntry; any other non-boolean rejects the entry.
    if (auto it = j.find("confirmed"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        e.confirmed = it->get<bool>();
    }
    return e;
}

void append_agent_activity(const fs::path& cache, const ActivityEntry& entry) {
    std::lock_guard lock(append_mutex());
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) throw std::system_error(ec);
    std::string line;
    // Serialised before the log is opened, so an entry that cannot be written as JSON leaves the
    // file untouched.
    try {
        line = finish_jsonl_line(serialize_activity_entry(entry));
    } catch (const nlohmann::json::exception& e) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), e.what());
    }
    const fs::path file = cache / kLogName;
    // The line count of each log as last seen, with the file's size then: while the size is the
    // one this process left, the count is known without reading the file again.
    static std::map<fs::path, std::pair<std::uintmax_t, std::size_t>> known;  // size, lines
    std::error_code size_ec;
    // Must be taken before the append, since it is compared with the size recorded after the
    // previous one.
    const std::uintmax_t size_before = fs::file_size(file, size_ec);
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category());
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        // Closed explicitly so that a failure while flushing shows in the stream state, and so
        // that the count below reads the new line too.
        out.close();
        if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category());
    }
    std::size_t count = 0;
    auto seen = known.find(file);
    // With 900 bytes and 12 lines recorded, a log still at 900 bytes now has 13 lines. Any other
    // size, or a log that was not there before, is counted from the file, which already includes
    // the new line.
    if (seen != known.end() && !size_ec && seen->second.first == size_before) {
        count = seen->second.second + 1;
    } else {
        for_each_line(file, false, [&](const std::string&) { ++count; });
    }
    std::error_code after_ec;
    known[file] = {fs::file_size(file, after_ec), count};
    if (after_ec) known.erase(file);
    if (count < kActivityTrimAt) return;
    // A sliding window: the oldest line drops out whenever there are more than kActivityKeep.
    std::deque<std::string> keep;
    for_each_line(file, true, [&](const std::string& l) {
        keep.push_back(l);
        if (keep.size() > kActivityKeep) keep.pop_front();
    });
    std::string text;
    for (const auto& l : keep) {
        text += l;
        text += '\n';
    }
    // Forgotten before the rewrite, so the next append counts afresh whether the rewrite succeeds
    // or throws.
    known.erase(file);
    try {
        util_io::atomic_write(file, text);
    } catch (const util_io::AtomicWriteError& e) {
        throw std::system_error(std::error_code(e.os_errno() ? e.os_errno() : EIO, std::generic_category()), e.what());
    }
}

std::vector<ActivityEntry> read_agent_activity(const fs::path& cache, std::size_t limit) {
    std::vector<ActivityEntry> out;
    for_each_line(cache / kLogName, true, [&](const std::string& l) {
        if (auto e = parse_activity_entry(l)) out.push_back(std::move(*e));
    });
    // The log is oldest first; reversing before the cut makes `limit` keep the newest entries.
    std::reverse(out.begin(), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
}

const char* agent_permission_text(AgentPermission p) {
    switch (p) {
        case AgentPermission::Off: return "off";
        case AgentPermission::ReadOnly: return "read_only";
        case AgentPermission::Ask: return "ask";
        case AgentPermission::AllowEdits: return "allow_edits";
    }
    return "read_only";
}

// Only an exact, lower-case word, with surrounding whitespace trimmed, gives another level. A
// missing, unreadable, non-UTF-8 or unknown setting counts as read-only.
AgentPermission read_agent_permission(const fs::path& cache) {
    std::string text;
    try {
        text = detail::read_file((cache / "agent-permission").string());
    } catch (const std::system_error&) {
        return AgentPermission::ReadOnly;
    }
    if (!platform::is_valid_utf8(text)) return AgentPermission::ReadOnly;
    std::string_view t = platform::utf8::trim(text);
    if (t == "off") return AgentPermission::Off;
    if (t == "ask") return AgentPermission::Ask;
    if (t == "allow_edits") return AgentPermission::AllowEdits;
    return AgentPermission::ReadOnly;
}

// Answers none on success, otherwise the failure's text. The words written must stay the ones
// read_agent_permission compares with.
std::optional<std::string> write_agent_permission(const fs::path& cache, AgentPermission permission) {
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) return ec.message();
    try {
        util_io::atomic_write(cache / "agent-permission", agent_permission_text(permission));
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace vantrel::project_lifecycle
