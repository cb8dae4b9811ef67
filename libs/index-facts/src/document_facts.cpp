#include "vantrel/index_facts/document_facts.hpp"

#include <filesystem>
#include <map>

#include "vantrel/db_index/index_error.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_io/text_stats.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::index_facts {

namespace fs = std::filesystem;
namespace dio = document_io;

namespace {

// A front-matter value without the blanks around it: spaces and tabs, and the CR of a CRLF line.
std::string_view trim_value(std::string_view s) { return platform::trim_bytes(s, " \t\r"); }

std::string_view unquote(std::string_view s) {
    if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\'')))
        return s.substr(1, s.size() - 2);
    return s;
}

// The lines of the front-matter block (the quick scan's view of it).
std::vector<std::string_view> block_lines(const std::optional<std::string>& block) {
    std::vector<std::string_view> out;
    if (!block) return out;
    std::string_view rest = *block;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        out.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

// The value of the first block line that begins with `key`, trimmed and unquoted, even when empty.
std::optional<std::string> block_value(const std::vector<std::string_view>& lines, std::string_view key) {
    for (std::string_view line : lines)
        if (line.starts_with(key)) return std::string(unquote(trim_value(line.substr(key.size()))));
    return std::nullopt;
}

std::optional<std::string> heading_title(std::string_view head) {
    while (!head.empty()) {
        std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        if (line.starts_with("# ")) return std::string(trim_value(line.substr(2)));
        if (nl == std::string_view::npos) break;
        head.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

// The text after the front matter, for a file whose front matter does not parse.
std::string body_after_block(std::string_view text) {
    if (!text.starts_with("---\n")) return std::string(text);
    std::size_t close = text.find("\n---", 4);
    if (close == std::string_view::npos) return std::string(text);
    std::string_view body = text.substr(close + 4);
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    return std::string(body);
}

// The tags of a front matter that does not parse, from its lines.
std::vector<std::string> block_tags(const std::vector<std::string_view>& lines) {
    std::vector<std::string> tags;
    bool in_list = false;
    for (std::string_view line : lines) {
        if (!in_list) {
            if (!line.starts_with("tags:")) continue;
            std::string_view value = unquote(trim_value(line.substr(5)));
            if (value.empty()) in_list = true;
            else if (value != "[]") tags.emplace_back(value);
        } else if (std::string_view t = trim_value(line); t.starts_with("- ")) {
            if (std::string_view item = unquote(trim_value(t.substr(2))); !item.empty()) tags.emplace_back(item);
        } else {
            in_list = false;
        }
    }
    return tags;
}

// A front-matter value as text: tags unwrapped, anything but a string gives none.
std::optional<std::string> string_of(const dio::YamlValue* v) {
    if (!v) return std::nullopt;
    const dio::YamlValue& u = v->untagged();
    if (u.kind() != dio::YamlValue::Kind::String) return std::nullopt;
    return u.str();
}

}  // namespace

namespace {

// Where the body begins in a text with LF line endings, as the document reader takes it: past
// the closing marker of a front matter and one blank line, or at the start without one.
std::size_t body_offset(std::string_view text) {
    if (text.size() < 4 || !text.starts_with("---\n")) return 0;
    const std::size_t close = text.find("\n---\n", 4);
    if (close == std::string_view::npos) return 0;
    std::size_t at = close + 5;
    if (at < text.size() && text[at] == '\n') ++at;
    return at;
}

// `owned`, when given, holds exactly `bytes` and may be taken for the body.
DocumentFacts derive(std::string_view rel, std::string_view bytes, std::string* owned) {
    DocumentFacts out;
    db_index::NodeRow& row = out.node;
    row.kind = "document";
    row.disk_path = std::string(rel);
    row.scope = project_manager::scope_of(rel);
    row.content_hash = util_io::content_hash(bytes);
    const bool utf8 = platform::is_valid_utf8(bytes);
    row.word_count = utf8 ? static_cast<std::int64_t>(dio::count_words(bytes)) : 0;
    const bool bible = project_manager::is_story_bible_path(rel);

    // The block is scanned as the reader sees the text: with its line endings made LF.
    // Bytes without carriage returns are read as they are, not copied first.
    std::string normalized;
    const std::string_view text =
        bytes.find('\r') == std::string_view::npos ? bytes : std::string_view(normalized = dio::normalize_line_endings(bytes));
    const std::optional<std::string> block = dio::front_matter_block(text);
    const std::vector<std::string_view> block_lines_v = block_lines(block);
    const bool names_id = [&] {
        for (std::string_view line : block_lines_v)
            if (line.starts_with("id:") && !unquote(trim_value(line.substr(3))).empty()) return true;
        return false;
    }();
    const std::optional<std::string> title_line = block_value(block_lines_v, "title:");
    const std::string stem = platform::path_to_text(fs::path(std::string(rel)).stem());

    // The front matter is read alone; the body is the rest of the text, taken without a copy
    // where the caller gave its bytes up.
    std::optional<dio::DocumentMeta> meta;
    if (utf8) {
        try {
            meta = dio::parse_document_meta(text);
        } catch (const dio::DocumentError&) {
            // A front matter that does not parse: the line scans below stand in for it.
        }
    }
    if (meta) {
        const dio::DocumentMeta& m = *meta;
        row.ulid = names_id ? m.id : std::string();
        row.title = title_line ? m.title : heading_title(dio::head_text(text)).value_or(stem);
        row.synopsis = m.synopsis;
        row.language = m.language;
        row.label = m.label;
        row.status = m.status;
        row.entry_type = string_of(dio::extra_value(m.extra, "type"));
        const std::size_t at = body_offset(text);
        out.links = dio::wiki_link_targets(text.substr(at));
        if (owned && normalized.empty()) {
            owned->erase(0, at);
            out.body = std::move(*owned);
        } else if (!normalized.empty() && owned) {
            normalized.erase(0, at);
            owned->clear();
            owned->shrink_to_fit();
            out.body = std::move(normalized);
        } else {
            out.body = std::string(text.substr(at));
        }
        if (bible) {
            out.keywords = dio::keywords_from_tags(m.extra);
            out.bible = story_bible::derive_bible_facts(m.extra);
        }
        return out;
    }
    row.ulid = dio::quick_id(text).value_or("");
    row.title = title_line ? *title_line : heading_title(dio::head_text(text)).value_or(stem);
    row.synopsis = block_value(block_lines_v, "synopsis:");
    row.language = dio::quick_field(text, "language:");
    row.label = dio::quick_field(text, "label:");
    row.status = dio::quick_field(text, "status:");
    row.entry_type = dio::quick_field(text, "type:");
    if (utf8) {
        out.body = body_after_block(text);
        out.links = dio::wiki_link_targets(*out.body);
    }
    if (bible) out.keywords = block_tags(block_lines_v);
    return out;
}

}  // namespace

DocumentFacts derive_document_facts(std::string_view rel, std::string_view bytes) { return derive(rel, bytes, nullptr); }

DocumentFacts derive_document_facts(std::string_view rel, std::string&& bytes) {
    std::string owned = std::move(bytes);
    return derive(rel, owned, &owned);
}

std::string resolve_document_ulid(db_index::Connection& conn, const fs::path& root, const DocumentFacts& facts,
                                  const std::optional<std::string>& layout_ulid) {
    try {
        if (auto at_path = db_index::get_node_by_path(conn, facts.node.disk_path)) return at_path->ulid;
    } catch (const db_index::IndexError&) {
        // The path's row cannot be read: the id is chosen as for a new row.
    }
    if (layout_ulid && !layout_ulid->empty()) return *layout_ulid;
    const std::string& own = facts.node.ulid;
    if (!own.empty()) {
        std::optional<db_index::NodeRow> other;
        try {
            other = db_index::find_node(conn, own);
        } catch (const db_index::IndexError&) {
            // Its row cannot be read: the front matter's id is taken as free, as when not indexed.
        }
        if (!other || other->disk_path == facts.node.disk_path || other->disk_path.empty()) return own;
        // A row whose file is gone gives its id up: the document was moved or renamed elsewhere.
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(root / fs::path(other->disk_path), ec))) return own;
    }
    return platform::new_ulid();
}

static void apply_rows(db_index::Connection& conn, const std::string& ulid, const DocumentFacts& facts,
                       const std::optional<std::optional<std::string>>& section_type, bool with_body,
                       const RowWrite* write);

namespace {

// Runs `body` as one transaction: a savepoint inside the caller's transaction, else a transaction
// of its own that takes the write lock at once (so another process writing the same index is
// waited for, rather than failing to upgrade a read).
template <class F>
void atomically(db_index::Connection& conn, F&& body) {
    if (conn.in_transaction()) {
        db_index::Savepoint sp(conn, "document_facts");
        body();
        sp.release();
        return;
    }
    conn.exec("BEGIN IMMEDIATE");
    try {
        body();
        conn.exec("COMMIT");
    } catch (...) {
        conn.try_exec("ROLLBACK");
        throw;
    }
}

}  // namespace

void apply_document_facts(db_index::Connection& conn, const std::string& ulid, const DocumentFacts& facts,
                          const std::optional<std::optional<std::string>>& section_type,
                          db_index::PendingFtsBodies* pending, const RowWrite* write) {
    atomically(conn, [&] { apply_rows(conn, ulid, facts, section_type, pending == nullptr, write); });
    // A file that is no text any more (not UTF-8) has nothing to be found by: its old words go.
    if (pending) pending->add(ulid, facts.body.value_or(std::string()));
}

static void apply_rows(db_index::Connection& conn, const std::string& ulid, const DocumentFacts& facts,
                       const std::optional<std::optional<std::string>>& section_type, bool with_body,
                       const RowWrite* write) {
    db_index::NodeRow row = facts.node;
    row.ulid = ulid;
    // A new row: top level, first place, no section type until the binder says otherwise.
    std::optional<db_index::NodeRow> stored;
    bool looked_up = write && write->known_new;
    if (!looked_up) try {
        stored = db_index::find_node(conn, ulid);
        looked_up = true;
    } catch (const db_index::IndexError&) {
        // The stored row cannot be read: taken as a new row, as above.
    }
    // No node row under the id: the rows whose foreign key names it (links, keywords, typed
    // relationships, the scaffold marker) cannot exist either, as the index enforces those keys,
    // so there are none to replace when the facts bring none. A theme's links are named by their
    // target, no key of the node's: they are replaced in any case.
    const bool new_row = looked_up && !stored;
    if (stored) {
        row.parent_ulid = stored->parent_ulid;
        row.order_index = stored->order_index;
        row.section_type = stored->section_type;
    } else if (write && write->new_parent) {
        row.parent_ulid = write->new_parent;
    }
    if (section_type) row.section_type = *section_type;
    // Inside the savepoint of apply_document_facts, which undoes the row with the rest on failure.
    db_index::upsert_node_in_savepoint(conn, row, write ? &write->stamp : nullptr);
    static const std::string kNoBody;
    if (with_body) db_index::update_fts_body(conn, ulid, facts.body ? *facts.body : kNoBody);
    if (!new_row || !facts.links.empty()) {
        std::vector<std::pair<std::string, std::optional<std::string>>> links;
        for (const auto& target : facts.links) links.emplace_back(target, std::nullopt);
        db_index::replace_story_links(conn, ulid, links);
    }
    if (!new_row || !facts.keywords.empty()) db_index::replace_keywords(conn, ulid, facts.keywords);
    const story_bible::BibleFacts& bible = facts.bible;
    if (!new_row || !bible.relationships.empty() || !bible.fulfils.empty() || bible.scaffold)
        story_bible::apply_bible_facts(conn, ulid, bible);
    else
        story_bible::apply_theme_links(conn, ulid, bible.theme_scenes);
}

}  // namespace vantrel::index_facts
