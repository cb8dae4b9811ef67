/*
 * Reads and writes the JSON file that holds one document's comment threads, and hands out the lock
 * that guards it. Loading goes from bytes through a strict JSON parse to record_fields, which
 * picks out a record's fields, and then to typed readers that fail on the first wrong value.
 * Saving builds ordered JSON, turns it into text and replaces the file atomically. Errors from the
 * system, the file helpers and the JSON code leave as CommentError. load_comments and
 * save_comments take no lock themselves, so a caller that changes a file holds lock_comments_file
 * across both.
 */
#include "vantrel/comments/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "vantrel/platform/error.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::comments {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string prefix_of(CommentError::Kind kind) {
    switch (kind) {
        case CommentError::Kind::NotFound: return "Comment not found: ";
        case CommentError::Kind::Io: return "I/O error: ";
        case CommentError::Kind::Json: return "JSON error: ";
    }
    return "";
}

// Error 2 on Linux, for example, gives "No such file or directory (os error 2)".
std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// ---- strict reading ----

std::string describe(const json& v) { return platform::describe_json_value(v); }

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
    throw CommentError::json(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

std::string read_string(const json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

bool read_bool(const json& v) {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
}

// The fields of a record, from its object form (by name) or its array form (by position).
// Missing fields are reported in field order; other keys are skipped.
template <std::size_t N>
std::array<const json*, N> record_fields(const json& v, const char* record, const std::array<const char*, N>& names) {
    // The pointers lead into v, so they are good only while v lives unchanged.
    std::array<const json*, N> out{};
    if (v.is_array()) {
        // Five values for a Comment give "invalid length 5, expected struct Comment with 6
        // elements".
        if (v.size() != N)
            throw CommentError::json(
                fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, N));
        for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
        return out;
    }
    if (!v.is_object()) invalid_type(v, fmt::format("struct {}", record));
    for (std::size_t i = 0; i < N; ++i) {
        auto it = v.find(names[i]);
        if (it == v.end()) throw CommentError::json(fmt::format("missing field `{}`", names[i]));
        out[i] = &*it;
    }
    return out;
}

ThreadEntry read_entry(const json& v) {
    auto f = record_fields<3>(v, "ThreadEntry", {"author", "text", "at"});
    // Braced initializers run left to right, so the first wrong field in field order is the one
    // reported.
    return ThreadEntry{read_string(*f[0]), read_string(*f[1]), read_string(*f[2])};
}

Comment read_comment(const json& v) {
    auto f = record_fields<6>(v, "Comment", {"id", "node_ulid", "quote", "resolved", "orphaned", "thread"});
    Comment c;
    c.id = read_string(*f[0]);
    c.node_ulid = read_string(*f[1]);
    c.quote = read_string(*f[2]);
    c.resolved = read_bool(*f[3]);
    c.orphaned = read_bool(*f[4]);
    // The JSON library also lets a loop run over null, as if it were empty, so without this check
    // a null thread would be read as no entries.
    if (!f[5]->is_array()) invalid_type(*f[5], "a sequence");
    for (const json& e : *f[5]) c.thread.push_back(read_entry(e));
    return c;
}

// ---- the file ----

std::string read_file(const fs::path& path) {
    try {
        return util_io::read_whole_file(path);
    } catch (const util_io::ReadFileError& e) {
        throw CommentError::io(os_text(e.os_errno()));
    }
}

}  // namespace

CommentError::CommentError(Kind kind, const std::string& detail)
    : std::runtime_error(prefix_of(kind) + detail), kind_(kind), detail_(detail) {}

fs::path comments_path(const fs::path& root, std::string_view node_ulid) {
    return root / ".vantrel" / "comments" / (std::string(node_ulid) + ".json");
}

CommentStore parse_comment_store(std::string_view bytes) {
    // A byte-order mark is not white space.
    if (bytes.starts_with("\xEF\xBB\xBF")) throw CommentError::json("expected value at line 1 column 1");
    json root;
    try {
        root = platform::parse_json_strict(bytes);
    } catch (const platform::PlatformError& e) {
        throw CommentError::json(e.detail());
    }
    auto f = record_fields<1>(root, "CommentStore", {"comments"});
    if (!f[0]->is_array()) invalid_type(*f[0], "a sequence");
    CommentStore store;
    for (const json& c : *f[0]) store.comments.push_back(read_comment(c));
    return store;
}

// ordered_json keeps keys in insertion order, where plain json would sort them, so the order of
// these statements is the order in the file.
nlohmann::ordered_json comment_to_json(const Comment& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = c.id;
    j["node_ulid"] = c.node_ulid;
    j["quote"] = c.quote;
    j["resolved"] = c.resolved;
    j["orphaned"] = c.orphaned;
    nlohmann::ordered_json thread = nlohmann::ordered_json::array();
    for (const ThreadEntry& e : c.thread) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["author"] = e.author;
        entry["text"] = e.text;
        entry["at"] = e.at;
        thread.push_back(std::move(entry));
    }
    j["thread"] = std::move(thread);
    return j;
}

std::string serialize_comment_store(const CommentStore& store) {
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["comments"] = nlohmann::ordered_json::array();
    for (const Comment& c : store.comments) root["comments"].push_back(comment_to_json(c));
    try {
        return platform::to_pretty_json(root);
    } catch (const nlohmann::json::exception& e) {
        throw CommentError::json(e.what());
    }
}

CommentStore load_comments(const fs::path& root, std::string_view node_ulid) {
    fs::path path = comments_path(root, node_ulid);
    struct stat st{};
    // A folder at this path passes the check and fails later in read_file.
    if (::stat(path.c_str(), &st) != 0) return {};
    return parse_comment_store(read_file(path));
}

void save_comments(const fs::path& root, std::string_view node_ulid, const std::vector<Comment>& comments) {
    fs::path path = comments_path(root, node_ulid);
    if (comments.empty()) {
        struct stat st{};
        // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
        // present and is removed.
        if (::lstat(path.c_str(), &st) != 0) return;
        if (::unlink(path.c_str()) != 0) throw CommentError::io(os_text(errno));
        return;
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw CommentError::io(fmt::format("{} (os error {})", ec.message(), ec.value()));
    // Serializing comes before the write, so text that is not valid UTF-8 fails while the old file
    // is untouched.
    std::string bytes = serialize_comment_store(CommentStore{comments});
    try {
        util_io::atomic_write(path, bytes);
    } catch (const util_io::AtomicWriteError& e) {
        throw CommentError::io(os_text(e.os_errno()));
    }
}

std::unique_lock<std::mutex> lock_comments_file(const fs::path& root, std::string_view node_ulid) {
    static std::mutex registry_mu;
    // One mutex per file for the life of the process; the map only grows with the documents
    // that were commented on.
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    // Normalizing works on the text alone: p/./q and p/q share one lock, and the file need not
    // exist.
    std::string key = comments_path(root, node_ulid).lexically_normal().string();
    std::mutex* m;
    {
        // Guards only the lookup. It is released before the wait for the file's own mutex, so a
        // busy file does not hold up work on others.
        std::lock_guard<std::mutex> g(registry_mu);
        auto& slot = locks[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        // The pointer stays good after the guard is released because the mutex sits on the heap
        // and no entry is ever erased.
        m = slot.get();
    }
    return std::unique_lock<std::mutex>(*m);
}

}  // namespace vantrel::comments
