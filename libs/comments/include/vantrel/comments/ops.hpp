#pragma once
// The comment operations behind the editor's comment commands and the agents' comment tools, on
// the comments file of one document of a project. Each runs its load-change-save under the
// file's lock. Comment ids, authors and times are stored as given. Thread-safe.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/comments/store.hpp"

namespace vantrel::comments {

/// True for a non-empty run of ASCII letters, digits, '-' and '_': a node id that may name a file.
bool is_bare_file_name(std::string_view node_ulid);

/// Appends a new, unresolved comment whose thread is one entry, and answers it. An id already in
/// the list is appended all the same.
Comment create_comment(const std::filesystem::path& root, const std::string& node_ulid, const std::string& comment_id,
                       const std::string& quote, const std::string& text, const std::string& author,
                       const std::string& at);
/// The comments in file order (empty when the document has none).
std::vector<Comment> list_comments(const std::filesystem::path& root, const std::string& node_ulid);
/// Appends a reply to the first comment with this id and answers that comment.
Comment add_reply(const std::filesystem::path& root, const std::string& node_ulid, const std::string& comment_id,
                  const std::string& text, const std::string& author, const std::string& at);
/// Sets `resolved` of the first comment with this id and answers that comment.
Comment set_resolved(const std::filesystem::path& root, const std::string& node_ulid, const std::string& comment_id,
                     bool resolved);
/// Sets `orphaned` of the first comment with this id.
void set_orphaned(const std::filesystem::path& root, const std::string& node_ulid, const std::string& comment_id,
                  bool orphaned);
/// Removes every comment with this id (the file goes with the last comment).
void delete_comment(const std::filesystem::path& root, const std::string& node_ulid, const std::string& comment_id);

// All of them throw CommentError: Io or Json from loading or saving (nothing is saved after a
// failed load), NotFound when no comment has the id (nothing saved). Ids compare exactly.

}  // namespace vantrel::comments
