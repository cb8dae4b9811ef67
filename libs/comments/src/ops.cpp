/*
 * Implements the comment operations as short transactions on one document's file: take the file's
 * lock, load the whole list, change it in memory, save it back. Edits of existing comments go
 * through change_comments, and those that touch a single comment through change_first on top of
 * it. create_comment runs the same sequence by itself, as it needs no match, and list_comments
 * only loads.
 */
#include "vantrel/comments/ops.hpp"

#include <algorithm>

namespace vantrel::comments {

namespace fs = std::filesystem;

namespace {

// Loads, lets `change` edit the list, saves; all under the file's lock. `change` answers false
// when nothing matched, and then nothing is saved.
template <class F>
void change_comments(const fs::path& root, const std::string& node_ulid, const std::string& comment_id, F change) {
    // Held until the function returns or throws. The mutex is not recursive, so change must not
    // call another operation on the same file.
    auto lock = lock_comments_file(root, node_ulid);
    CommentStore store = load_comments(root, node_ulid);
    if (!change(store.comments)) throw CommentError::not_found(comment_id);
    save_comments(root, node_ulid, store.comments);
}

// Edits the first comment with the id and answers a copy. When none matches, change_comments
// throws, so the blank changed is never answered.
template <class F>
Comment change_first(const fs::path& root, const std::string& node_ulid, const std::string& comment_id, F edit) {
    Comment changed;
    change_comments(root, node_ulid, comment_id, [&](std::vector<Comment>& list) {
        auto it = std::find_if(list.begin(), list.end(), [&](const Comment& c) { return c.id == comment_id; });
        if (it == list.end()) return false;
        edit(*it);
        // The list dies with change_comments, so the edited comment is copied out.
        changed = *it;
        return true;
    });
    return changed;
}

}  // namespace

bool is_bare_file_name(std::string_view s) {
    // all_of is true for an empty range, so the empty name needs its own test.
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
               ch == '_';
    });
}

Comment create_comment(const fs::path& root, const std::string& node_ulid, const std::string& comment_id,
                       const std::string& quote, const std::string& text, const std::string& author,
                       const std::string& at) {
    Comment c{comment_id, node_ulid, quote, false, false, {ThreadEntry{author, text, at}}};
    auto lock = lock_comments_file(root, node_ulid);
    CommentStore store = load_comments(root, node_ulid);
    store.comments.push_back(c);
    save_comments(root, node_ulid, store.comments);
    return c;
}

std::vector<Comment> list_comments(const fs::path& root, const std::string& node_ulid) {
    auto lock = lock_comments_file(root, node_ulid);
    return load_comments(root, node_ulid).comments;
}

Comment add_reply(const fs::path& root, const std::string& node_ulid, const std::string& comment_id,
                  const std::string& text, const std::string& author, const std::string& at) {
    return change_first(root, node_ulid, comment_id,
                        [&](Comment& c) { c.thread.push_back(ThreadEntry{author, text, at}); });
}

Comment set_resolved(const fs::path& root, const std::string& node_ulid, const std::string& comment_id,
                     bool resolved) {
    return change_first(root, node_ulid, comment_id, [&](Comment& c) { c.resolved = resolved; });
}

void set_orphaned(const fs::path& root, const std::string& node_ulid, const std::string& comment_id, bool orphaned) {
    change_first(root, node_ulid, comment_id, [&](Comment& c) { c.orphaned = orphaned; });
}

void delete_comment(const fs::path& root, const std::string& node_ulid, const std::string& comment_id) {
    change_comments(root, node_ulid, comment_id, [&](std::vector<Comment>& list) {
        // Removing the last comments leaves an empty list, which save_comments turns into removal
        // of the file.
        auto n = std::erase_if(list, [&](const Comment& c) { return c.id == comment_id; });
        return n > 0;
    });
}

}  // namespace vantrel::comments
