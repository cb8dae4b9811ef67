#pragma once
// Comment threads of a document: one JSON file per document, `.vantrel/comments/<node ULID>.json`
// in the project. Each operation loads the document's whole list, changes it in memory and saves
// it back; nothing is cached, indexed or announced. Files are replaced through the atomic write,
// and every load-change-save of one file runs under that file's own process-wide lock, so a failed
// write never leaves a torn thread and overlapping changes are not lost.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::comments {

struct ThreadEntry {
    std::string author;
    std::string text;
    /// The entry's time as the caller gave it; never parsed.
    std::string at;
    bool operator==(const ThreadEntry&) const = default;
};

struct Comment {
    std::string id;
    std::string node_ulid;
    std::string quote;
    bool resolved = false;
    bool orphaned = false;
    /// The opening entry, then the replies in the order they were added.
    std::vector<ThreadEntry> thread;
    bool operator==(const Comment&) const = default;
};

struct CommentStore {
    std::vector<Comment> comments;
    bool operator==(const CommentStore&) const = default;
};

/// The error of the store and the comment operations. Display texts: "Comment not found: <id>",
/// "I/O error: <system description>", "JSON error: <reader's description>".
class CommentError : public std::runtime_error {
public:
    enum class Kind { NotFound, Io, Json };
    static CommentError not_found(const std::string& id) { return {Kind::NotFound, id}; }
    static CommentError io(const std::string& detail) { return {Kind::Io, detail}; }
    static CommentError json(const std::string& detail) { return {Kind::Json, detail}; }
    Kind kind() const noexcept { return kind_; }
    /// The text after the prefix (the id for NotFound).
    const std::string& detail() const noexcept { return detail_; }

private:
    CommentError(Kind kind, const std::string& detail);
    Kind kind_;
    std::string detail_;
};

/// <root>/.vantrel/comments/<node_ulid>.json. Checks nothing: callers pass a bare file name.
std::filesystem::path comments_path(const std::filesystem::path& root, std::string_view node_ulid);

/// Reads a store by the strict rules: every field required (the first missing one in field order
/// is named), a duplicate key fails, unknown keys are skipped, a record may also be written as an
/// array of its values in field order (3, 6 or 1 values), white space only around the root value.
/// Throws CommentError Json.
CommentStore parse_comment_store(std::string_view bytes);
/// The file's bytes: two-space pretty JSON, keys in field order, no final line feed. Throws
/// CommentError Json when a text is not valid UTF-8.
std::string serialize_comment_store(const CommentStore& store);

/// The document's comments; an empty store (nothing created) when the file's metadata cannot be
/// queried. Throws CommentError Io (unreadable, or a folder) or Json.
CommentStore load_comments(const std::filesystem::path& root, std::string_view node_ulid);
/// Saves the list; an empty list removes the file (the folder stays). Creates `.vantrel/comments`
/// as needed and replaces the file atomically. Throws CommentError Io or Json.
void save_comments(const std::filesystem::path& root, std::string_view node_ulid, const std::vector<Comment>& comments);

/// The process-wide lock of one comments file; hold it across a load-change-save.
std::unique_lock<std::mutex> lock_comments_file(const std::filesystem::path& root, std::string_view node_ulid);

/// The record as a JSON object: id, node_ulid, quote, resolved, orphaned, thread (entries with
/// author, text, at).
nlohmann::ordered_json comment_to_json(const Comment& comment);

}  // namespace vantrel::comments
