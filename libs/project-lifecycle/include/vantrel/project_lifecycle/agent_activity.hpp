#pragma once
// The agent activity log (agent-activity.jsonl, one compact JSON object per line, oldest first,
// cut back to the newest 5000 lines once it reaches 5501) and the agent permission file
// (agent-permission) of a project's cache folder. Appends are serialised within the process, so
// an append never lands between another append's count and its trim.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::project_lifecycle {

inline constexpr std::size_t kActivityTrimAt = 5501;
inline constexpr std::size_t kActivityKeep = 5000;
inline constexpr std::size_t kActivityDefaultLimit = 200;

struct ActivityEntry {
    std::string at;
    std::string client;
    std::string tool;
    std::optional<std::string> target;
    std::string outcome;
    bool confirmed = false;
    std::optional<std::string> snapshot_id;
    std::optional<std::string> node_ulid;
    bool operator==(const ActivityEntry&) const = default;
};

/// The entry as compact JSON: at, client, tool, [target], outcome, confirmed, [snapshot_id],
/// [node_ulid]; absent optional fields are left out.
std::string serialize_activity_entry(const ActivityEntry& entry);
/// The text with one line feed appended.
std::string finish_jsonl_line(std::string text);
/// One line read back: none when it is not one JSON object, repeats a key, lacks at, client, tool
/// or outcome, or holds a field of the wrong type. A missing confirmed reads false.
std::optional<ActivityEntry> parse_activity_entry(std::string_view line);

/// Appends the entry (creating the cache folder and the file) and trims the log. Throws
/// std::system_error on a file-system failure (the caller logs it and carries on).
void append_agent_activity(const std::filesystem::path& cache, const ActivityEntry& entry);
/// The newest `limit` readable entries, newest first. A missing log gives an empty list (and is
/// not created); reading stops at the first line that is not valid UTF-8. Never throws.
std::vector<ActivityEntry> read_agent_activity(const std::filesystem::path& cache,
                                               std::size_t limit = kActivityDefaultLimit);

enum class AgentPermission { Off, ReadOnly, Ask, AllowEdits };
/// "off", "read_only", "ask" or "allow_edits".
const char* agent_permission_text(AgentPermission permission);
/// The level the permission file names after trimming (exact, case-sensitive); read only for a
/// missing or unreadable file and for any other text. Never throws.
AgentPermission read_agent_permission(const std::filesystem::path& cache);
/// Stores the level in the permission file (its text, agent_permission_text), creating the cache
/// folder when missing; the file is replaced whole, so a reader sees the old level or the new one.
/// The failure's text (the system's message), or nothing once written. Never throws.
std::optional<std::string> write_agent_permission(const std::filesystem::path& cache, AgentPermission permission);

}  // namespace vantrel::project_lifecycle
