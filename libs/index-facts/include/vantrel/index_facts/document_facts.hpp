#pragma once
// The one road from a document file to its rows in the project's index. derive_document_facts
// reads a document's project path and bytes and answers every row the document owns: its node
// row, its searchable body, its wiki links and, in the story bible, its keywords, typed
// relationships, fulfilled beats, theme links and scaffold marker. apply_document_facts replaces
// every one of those rows in the index. The save, the rebuild, the alignment with the layout, the
// binder's moves and renames and duplication all go this way, so the index holds exactly what a
// rebuild from an empty index derives from the files, whichever road a document took.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/story_bible/craft.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::index_facts {

/// Everything the index holds for one document file.
struct DocumentFacts {
    /// kind "document"; ulid the front matter's id (empty when it names none); title, synopsis,
    /// language, label, status and entry_type from the front matter (the title falls back to the
    /// first "# " heading, then the file name); disk_path, scope, content_hash and word_count of
    /// the file. Parent, order and section type are the binder's, not the file's: they are left
    /// at their defaults here and kept from the stored row by apply_document_facts.
    db_index::NodeRow node;
    /// The searchable text: what follows the front matter (none when the file is not UTF-8).
    std::optional<std::string> body;
    /// Wiki-link targets in order of appearance (repeats kept).
    std::vector<std::string> links;
    /// Story-bible documents only (empty elsewhere): the tags, and the facts whose rules the
    /// story bible keeps (relationships, fulfilled beats, theme links, scaffold marker).
    std::vector<std::string> keywords;
    story_bible::BibleFacts bible;
};

/// Derives a document's facts from its project-relative path ("/" between components) and its
/// file bytes. A front matter that does not parse still gives a node row, from line scans of the
/// front-matter block. Pure: no file, no index, never fails. Thread-safe.
DocumentFacts derive_document_facts(std::string_view rel, std::string_view bytes);
/// The same facts from bytes given up by the caller: the body is cut from them in place, so a
/// large document is not held twice.
DocumentFacts derive_document_facts(std::string_view rel, std::string&& bytes);

/// The id the document's rows are kept under: the id of the row that already holds the path;
/// else `layout_ulid` (the binder's id for the path); else the front matter's id, unless another
/// path whose file still exists holds it (a copy that kept its document's front matter); else a
/// fresh ULID. `root` is the project folder (to test that other file).
std::string resolve_document_ulid(db_index::Connection& conn, const std::filesystem::path& root, const DocumentFacts& facts,
                                  const std::optional<std::string>& layout_ulid);

/// Replaces every row the document owns under `ulid`: the node row (keeping the stored parent,
/// order and section type, unless `section_type` gives the binder's), the searchable body, the
/// wiki links, the keywords, and the story bible's rows by story_bible::apply_bible_facts (the
/// relationships, the fulfilled beats, the scaffold marker and a theme's links on its scenes; a
/// scene not indexed yet gets its link when the theme is applied again, as a rebuild does).
/// Outside the story bible the bible's rows are emptied. One transaction (a savepoint inside the
/// caller's): all rows change or none. Throws IndexError.
/// With `pending`, the body is not written here but added to `pending` once every other row is
/// written (a bulk index writes a batch's bodies together; see db_index::PendingFtsBodies).
/// What an indexer that read the file itself writes with the node row, in the same statement.
struct RowWrite {
    /// The file's size and time taken before its bytes were read (none clears them), as
    /// db_index::set_file_stamp would record them right after.
    std::optional<util_io::FileStamp> stamp;
    /// For a row the index does not hold yet: its parent's id. The caller has made sure the
    /// parent's row is in the index (as db_index::set_node_parent requires of a link).
    std::optional<std::string> new_parent;
    /// The caller has just found that the index holds no row under the id: it is not looked up.
    bool known_new = false;
};

/// With `write`, the node row is written with its stamp and, when new, its parent.
void apply_document_facts(db_index::Connection& conn, const std::string& ulid, const DocumentFacts& facts,
                          const std::optional<std::optional<std::string>>& section_type = std::nullopt,
                          db_index::PendingFtsBodies* pending = nullptr, const RowWrite* write = nullptr);

}  // namespace vantrel::index_facts
