/*
 * Turns one file of a project into its row in the index, and gathers the files worth indexing from
 * a folder tree. index_file takes the bytes from the caller or the disk and sorts the file into
 * document, canvas or image by its name. Documents then go through the shared derivation in
 * index_facts, while canvases and images get a row built here from the file, the row already at
 * the path and the layout's ids. Failures to read the file or to write its row leave index_file as
 * RebuildError.
 */
#include "vantrel/project_lifecycle/file_index.hpp"

#include <set>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "text.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/index_facts/document_facts.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/document_io/text_stats.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;
using detail::ends_with;
namespace dio = document_io;
using detail::split_lines;
using detail::strip_quotes;

namespace {

constexpr const char* kFileIndexRebuildTarget = "project_manager::rebuild";

template <class T>
std::optional<T> first_of(std::optional<T> a, std::optional<T> b) {
    return a ? a : b;
}

enum class FileKind { Document, Canvas, Image };

// The canvas test comes first because the extension of "a.flow.json" is only ".json". Whatever is
// neither canvas nor image counts as a document, "notes.txt" too, so callers must filter names
// beforehand.
FileKind kind_of(const fs::path& file) {
    std::string name = file.filename().string();
    if (platform::is_valid_utf8(name) && ends_with(name, ".flow.json")) return FileKind::Canvas;
    std::string ext = file.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (platform::is_valid_utf8(ext) && is_image_extension(ext)) return FileKind::Image;
    return FileKind::Document;
}

}  // namespace

bool is_image_extension(std::string_view ext) {
    return ext == "png" || ext == "jpg" || ext == "gif" || ext == "webp" || ext == "jpeg";
}

CanvasHeader parse_canvas_header(std::string_view bytes) {
    CanvasHeader out;
    nlohmann::json value = platform::parse_json(bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return out;
    auto header = value.find("header");
    if (header == value.end() || !header->is_object()) return out;
    // An empty canvasId is passed on as it is, and index_file ignores it; an empty name is dropped
    // here, so the title falls back.
    auto id = header->find("canvasId");
    if (id != header->end() && id->is_string()) out.canvas_id = id->get<std::string>();
    auto name = header->find("name");
    if (name != header->end() && name->is_string() && !name->get_ref<const std::string&>().empty())
        out.name = name->get<std::string>();
    return out;
}

std::string document_body(std::string_view text) {
    if (!text.starts_with("---\n")) return std::string(text);
    // The search starts behind the opening line. In "---\na: 1\n---\n\nText" the close is found at
    // 8, the body is cut at 12 and the newlines before "Text" are dropped. Without a closing line
    // the text is returned whole.
    std::size_t close = text.find("\n---", 4);
    if (close == std::string_view::npos) return std::string(text);
    std::string_view body = text.substr(close + 4);
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    return std::string(body);
}

// Reads two forms: a value on the tags line becomes one tag, and an empty value opens a list whose
// non-empty "- " lines give one tag each. The first other line, a blank one too, closes the list.
std::vector<std::string> front_matter_tags(std::string_view file_bytes) {
    std::vector<std::string> tags;
    auto block = dio::front_matter_block(file_bytes);
    if (!block) return tags;
    bool in_list = false;
    for (std::string_view line : split_lines(*block)) {
        if (!in_list) {
            if (!line.starts_with("tags:")) continue;
            std::string_view value = strip_quotes(platform::utf8::trim(line.substr(5)));
            if (value.empty()) in_list = true;
            else if (value != "[]") tags.emplace_back(value);
        } else {
            std::string_view t = platform::utf8::trim(line);
            if (t.starts_with("- ")) {
                std::string_view item = strip_quotes(platform::utf8::trim(t.substr(2)));
                if (!item.empty()) tags.emplace_back(item);
            } else {
                in_list = false;
            }
        }
    }
    return tags;
}

// A caller that passes read has already loaded the file and answers for its lying inside root, as
// that check is then skipped. Its bytes are moved out and must not be used afterwards. pending
// serves documents only.
void index_file(db_index::Connection& conn, const fs::path& root, const fs::path& file, const LayoutIds& layout_ids,
                db_index::PendingFtsBodies* pending, const NewRowPlace* place, ReadFile* read) {
    if (!read && !is_inside_root(root, file))
        throw RebuildError::io(platform::path_to_text(file) + " lies outside the project folder");
    // Taken before the read: a change that lands during the read leaves the stamp behind the
    // content, so the next check reads the file again rather than trusting stale rows.
    const std::optional<util_io::FileStamp> stamp = read ? read->stamp : util_io::settled_file_stamp(file);
    std::string bytes;
    if (read) {
        bytes = std::move(read->bytes);
    } else {
        try {
            bytes = detail::read_file(file.string());
        } catch (const std::system_error& e) {
            throw RebuildError::io(e.code().message());
        }
    }
    const std::string rel = rel_text(root, file);
    const FileKind kind = kind_of(file);
    // The parent link of a new row under `ulid`: the binder's, when the parent's row is there.
    auto new_parent = [&](const std::string& ulid) -> std::optional<std::string> {
        // The parent's row must be there already, so parents have to be indexed before their
        // children for the link to be set; otherwise the new row starts without a parent.
        if (!place || ulid != place->ulid || !place->parent_ulid || !db_index::has_node(conn, *place->parent_ulid))
            return std::nullopt;
        return place->parent_ulid;
    };

    auto layout_id = [&]() -> std::optional<std::string> {
        auto it = layout_ids.find(rel);
        return it == layout_ids.end() ? std::nullopt : std::optional<std::string>(it->second);
    };

    if (kind == FileKind::Document) {
        // Documents take the one derivation every road into the index shares.
        const index_facts::DocumentFacts facts = index_facts::derive_document_facts(rel, std::move(bytes));
        try {
            const std::optional<std::string> given = layout_id();
            // No row at the path, so the layout's id is the one resolve_document_ulid would give.
            const bool known_new = place && !place->ulid.empty() && place->none_at == rel && given == place->ulid;
            const std::string ulid =
                known_new ? place->ulid : index_facts::resolve_document_ulid(conn, root, facts, given);
            // The stamp goes in with the row, and so does the parent of a new one.
            const index_facts::RowWrite write{stamp, new_parent(ulid), known_new};
            index_facts::apply_document_facts(conn, ulid, facts, std::nullopt, pending, &write);
        } catch (const db_index::IndexError& e) {
            throw RebuildError::db(e.what());
        }
        return;
    }

    std::optional<db_index::NodeRow> existing;
    try {
        existing = db_index::get_node_by_path(conn, rel);
    } catch (const db_index::IndexError&) {
        // Not indexed yet: the file's own facts make a new row.
    }
    auto from_existing = [&](auto member) -> std::optional<std::string> {
        if (!existing) return std::nullopt;
        return (*existing).*member;
    };

    db_index::NodeRow row;
    const std::string stem = name_text(file.stem());
    if (kind == FileKind::Canvas) {
        // The id in the header outranks the row at the path, so a canvas keeps its identity when
        // it is moved to another path. Next come the row's id, the layout's and, at last, a new
        // one.
        CanvasHeader header = parse_canvas_header(bytes);
        row.kind = "canvas";
        // An empty canvasId is no identity: two such canvases would otherwise share one row.
        if (header.canvas_id && !header.canvas_id->empty()) row.ulid = *header.canvas_id;
        else row.ulid = existing ? existing->ulid : layout_id().value_or("");
        // Two stems are needed for the last fallback: "plot.flow.json" becomes "plot.flow" and
        // then "plot".
        if (header.name) row.title = *header.name;
        else if (existing) row.title = existing->title;
        else row.title = name_text(file.stem().stem());
    } else {
        row.kind = "image";
        // Nothing in an image is read for an id, so the row at its path comes first; an image
        // moved without a layout entry gets a new id.
        row.ulid = existing ? existing->ulid : layout_id().value_or("");
        row.title = existing ? existing->title : stem;
    }
    if (row.ulid.empty()) row.ulid = platform::new_ulid();
    row.parent_ulid = existing ? existing->parent_ulid : new_parent(row.ulid);
    row.disk_path = rel;
    // A document's hash comes with its facts; the other kinds are hashed here, once.
    row.content_hash = util_io::content_hash(bytes);
    // A field the file does not give keeps the value of the existing row instead of being blanked.
    row.language = first_of(dio::quick_field(bytes, "language:"), from_existing(&db_index::NodeRow::language));
    row.label = first_of(dio::quick_field(bytes, "label:"), from_existing(&db_index::NodeRow::label));
    row.status = first_of(dio::quick_field(bytes, "status:"), from_existing(&db_index::NodeRow::status));
    // Order and section type are not read from the file, so they are carried over; a new row
    // starts at 0 and without a section type.
    row.order_index = existing ? existing->order_index : 0;
    row.scope = project_manager::scope_of(rel);
    row.section_type = existing ? existing->section_type : std::nullopt;

    try {
        db_index::upsert_node(conn, row, &stamp);
    } catch (const db_index::IndexError& e) {
        throw RebuildError::db(e.what());
    }
}

namespace {

}  // namespace

bool indexable_file_name(std::string_view name) {
    // The extension as a path gives it: from the last "." on, unless that is the name's first
    // character (or the name is "..").
    const std::size_t dot = name.rfind('.');
    // "a.md" has its dot at 1 and the extension "md"; ".md" has it at 0 and counts as having none.
    const bool has_extension = name != ".." && dot != std::string_view::npos && dot != 0;
    const std::string_view ext = has_extension ? name.substr(dot + 1) : std::string_view();
    const bool ext_ok = platform::is_valid_utf8(ext);
    if (ext_ok && has_extension && ext == "md") return true;
    if (name.size() > 9 && ends_with(name, ".flow.json") && platform::is_valid_utf8(name)) return true;
    return ext_ok && has_extension && is_image_extension(ext);
}

namespace {

// Applies the rule of indexable_file_name to a path; change both together, or a file is indexable
// by one and not by the other.
bool indexable_name(const fs::path& entry) {
    std::string name = entry.filename().string();
    std::string ext = entry.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    const bool name_ok = platform::is_valid_utf8(name);
    const bool ext_ok = platform::is_valid_utf8(ext);
    if (ext_ok && entry.has_extension() && ext == "md") return true;
    if (name_ok && name.size() > 9 && ends_with(name, ".flow.json")) return true;
    return ext_ok && entry.has_extension() && is_image_extension(ext);
}

// Throws when a folder cannot be opened or read, with out holding what was found until then; the
// order is the disk's, not sorted.
void scan(const fs::path& folder, std::vector<fs::path>& out, std::set<std::pair<dev_t, ino_t>>& seen) {
    struct stat st{};
    // The folder is noted before its entries are visited, so one reached again, through a loop or
    // a second mount, is entered once.
    if (::stat(folder.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) return;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        const fs::directory_entry& entry = *it;
        // The kind the listing gave: the disk is asked only where it gave none, or to follow a link.
        const bool link = entry.is_symlink();
        if (!link && entry.is_directory()) {
            std::string name = platform::path_to_text(entry.path().filename());
            // Applies to subfolders at each depth, but not to the folder the walk starts in.
            if (!name.empty() && (name.front() == '.' || name == "Trash")) continue;
            scan(entry.path(), out, seen);
            continue;
        }
        // A link to a folder is neither entered nor collected.
        if (link && entry.is_directory()) continue;
        if (indexable_name(entry.path())) out.push_back(entry.path());
    }
}

}  // namespace

// Appends to out without clearing it. seen lasts for one call, so two calls over overlapping
// folders can collect a file twice.
void collect_indexable_files(const fs::path& folder, std::vector<fs::path>& out) {
    std::set<std::pair<dev_t, ino_t>> seen;
    scan(folder, out, seen);
}

}  // namespace vantrel::project_lifecycle
