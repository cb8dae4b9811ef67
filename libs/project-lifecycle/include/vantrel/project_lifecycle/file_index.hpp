#pragma once
// File indexing: one file of a project folder becomes its node row in the project's index, with
// its searchable body (documents) and its keywords (story-bible documents), read once with the
// quick front-matter scans. Also the project file scan and the small readers the other lifecycle
// steps share. Every function runs on the caller's thread with the caller's connection and takes
// no lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/project_lifecycle/errors.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_lifecycle {

/// Project-relative path -> the ULID project.json gives that path.
using LayoutIds = std::unordered_map<std::string, std::string>;

/// Exactly "png", "jpg", "gif", "webp" or "jpeg" (no dot, case-sensitive).
bool is_image_extension(std::string_view ext);

/// The header of a canvas file: {"header": {"canvasId": ..., "name": ...}}.
struct CanvasHeader {
    /// The canvasId when it is a JSON string (an empty string counts).
    std::optional<std::string> canvas_id;
    /// The name when it is a non-empty JSON string.
    std::optional<std::string> name;
};
/// Reads the header of a canvas file's bytes; neither field for anything that is not an object
/// with an object "header". Never fails.
CanvasHeader parse_canvas_header(std::string_view bytes);

/// The text after the front matter: when the text begins "---\n", everything after the first
/// following "\n---" with leading line feeds removed; otherwise (or with no closing line) the
/// whole text.
std::string document_body(std::string_view text);

/// The tags of a story-bible document's front-matter block ("tags:" value, or the "- " items
/// that follow an empty "tags:" line); an inline list stays one tag, "[]" gives none.
std::vector<std::string> front_matter_tags(std::string_view file_bytes);

/// Writes the node row of the file at `file` (an absolute path below `root`) and, for a document,
/// its body and, below "StoryBible/", its keywords. Throws RebuildError: Io when the file cannot
/// be read or lies outside the project folder (nothing written), Db when the row cannot be
/// written. Body and keyword failures are logged and do not fail the call. With `pending`, a
/// document's body is added to it for the caller to write with its batch.
/// With `place`, a row that the call creates under `place->ulid` is written with the parent link
/// the binder gives it, when the index holds the parent's row (the link set_node_parent would give
/// it afterwards), instead of at the top level.
/// With `none_at` set, the caller has just found that the index holds no row at that path nor
/// under `ulid`: a document file at that path which the layout gives `ulid` is indexed under it
/// without the look-ups that would find the same.
struct NewRowPlace {
    std::string ulid;
    std::optional<std::string> parent_ulid;
    std::optional<std::string> none_at;
};
/// A file its caller has read already: its bytes, and its stamp as settled_file_stamp took it
/// before the read. The caller has also found the file inside the project folder (resolve_inside):
/// index_file then neither examines nor reads the file again.
struct ReadFile {
    std::optional<util_io::FileStamp> stamp;
    std::string bytes;
};
void index_file(db_index::Connection& conn, const std::filesystem::path& root, const std::filesystem::path& file,
                const LayoutIds& layout_ids, db_index::PendingFtsBodies* pending = nullptr,
                const NewRowPlace* place = nullptr, ReadFile* read = nullptr);

/// Appends to `out` the full path of every indexable file below `folder` ("md" extension, a name
/// ending in ".flow.json", an image extension), depth first in listing order. Folders whose name
/// begins with "." or is exactly "Trash" are not entered; symbolic links to folders are never
/// followed, and a folder met twice (a bind mount) is walked once. Throws
/// std::filesystem::filesystem_error at the first folder or entry that cannot be read (paths
/// found before it stay in `out`).
void collect_indexable_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);
/// Whether a file of this name (no folder part) is one collect_indexable_files collects.
bool indexable_file_name(std::string_view name);

}  // namespace vantrel::project_lifecycle
