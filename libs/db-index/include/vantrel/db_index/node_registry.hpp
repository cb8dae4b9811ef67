#pragma once
// The node registry: one `node` row per binder node, unique by ulid and by project-relative path,
// and the searchable text row of each node in `doc_fts`.
//
// Every operation takes the open connection first and throws IndexError on failure; none is safe
// to call on one connection from several threads at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::db_index {

/// One row of `node`. created_at and updated_at are kept by the database and are not part of it.
struct NodeRow {
    std::string ulid;
    std::string kind;  // document, folder, trash, canvas or image
    std::optional<std::string> parent_ulid;
    std::string disk_path;  // project-relative, "/" separators
    std::string title;
    std::optional<std::string> synopsis;
    std::string content_hash;  // empty when not computed
    std::int64_t word_count = 0;
    std::optional<std::string> language;
    std::optional<std::string> label;
    std::optional<std::string> status;
    std::int64_t order_index = 0;
    std::optional<std::string> entry_type;
    std::string scope = "manuscript";  // manuscript or bible
    std::optional<std::string> section_type;

    bool operator==(const NodeRow&) const = default;
};

/// Reads the fifteen node columns at positions 0..14 of the current row. A NULL scope reads as
/// "manuscript"; any other column of the wrong storage class throws IndexError (Sqlite).
NodeRow node_from_row(const Statement& st);

/// The row with this ulid; IndexError NotFound ("Not found: <ulid>") when there is none.
NodeRow get_node(Connection& conn, const std::string& ulid);
/// The row at this path, or nothing.
std::optional<NodeRow> get_node_by_path(Connection& conn, const std::string& disk_path);
/// The node's row, or none when the index holds none with that ulid (no error thrown for that).
std::optional<NodeRow> find_node(Connection& conn, const std::string& ulid);
/// Whether the index holds a row with this ulid (without reading it).
bool has_node(Connection& conn, const std::string& ulid);
/// Every row, by parent (rows without a parent first) and position.
std::vector<NodeRow> list_nodes(Connection& conn);
/// Where a row stands in the tree: the columns a check of the layout against the index reads.
struct NodePlace {
    std::string ulid;
    std::string kind;
    std::optional<std::string> parent_ulid;
    std::string disk_path;
};
/// The place of every row, in no particular order; the columns are read as list_nodes reads them.
std::vector<NodePlace> list_node_places(Connection& conn);
/// The place of every folder row, in no particular order.
std::vector<NodePlace> list_folder_places(Connection& conn);
/// Whether the index holds any node row (without reading them). Throws IndexError (Sqlite).
bool has_nodes(Connection& conn);
/// Story-bible entries (entry_type set), by title without regard to ASCII case.
std::vector<NodeRow> list_entry_nodes(Connection& conn);
/// Rows whose path lies under "Trash/" (ASCII case ignored), by title without regard to ASCII case.
std::vector<NodeRow> list_trashed_nodes(Connection& conn);
/// (ulid, disk_path) of every document outside the Trash that has no text row or an empty body.
std::vector<std::pair<std::string, std::string>> list_documents_without_body(Connection& conn);
struct DocumentPlaces;
/// The same, where `documents` are the documents outside the Trash as a listing of the node rows
/// read them (NodeListing::documents), with no row added, removed, moved or changed in kind since:
/// they are not read again.
std::vector<std::pair<std::string, std::string>> list_documents_without_body(Connection& conn,
                                                                            const DocumentPlaces& documents);

/// A file's row as the check for files changed behind the index's back reads it: the content
/// hash and the size and modification time recorded with it (none when not recorded).
struct FileStampRow {
    std::string ulid;
    std::string disk_path;
    std::string content_hash;
    std::optional<util_io::FileStamp> stamp;
};
/// Every row that stands for a file outside the Trash (documents, canvases and images); a
/// trashed row is the binder's record, not derived from its file.
std::vector<FileStampRow> list_file_stamps(Connection& conn);
/// Ids and paths of documents, laid end to end in two strings: the i-th document's id ends at
/// ulid_ends[i] and starts where the one before it ends, and so does its path.
struct DocumentPlaces {
    std::string ulids;
    std::string paths;
    std::vector<std::size_t> ulid_ends;
    std::vector<std::size_t> path_ends;
    std::size_t size() const { return ulid_ends.size(); }
    std::string_view ulid(std::size_t i) const {
        const std::size_t from = i == 0 ? 0 : ulid_ends[i - 1];
        return std::string_view(ulids).substr(from, ulid_ends[i] - from);
    }
    std::string_view path(std::size_t i) const {
        const std::size_t from = i == 0 ? 0 : path_ends[i - 1];
        return std::string_view(paths).substr(from, path_ends[i] - from);
    }
    void add(std::string_view ulid, std::string_view path);
};
/// What list_node_places, list_file_stamps and list_folder_places give, read in one pass over the
/// table in the order of the rows' ids: each list holds what its own listing gives, in the same
/// order. `documents` holds the rows of kind "document" outside the Trash, in that order too.
struct NodeListing {
    std::vector<NodePlace> places;
    std::vector<FileStampRow> files;
    std::vector<NodePlace> folders;
    DocumentPlaces documents;
};
NodeListing list_node_listing(Connection& conn);
/// Records (or, with none, clears) the size and modification time of the row at this path. A path
/// without a row changes nothing. The stamp belongs to the content the row was last derived from:
/// only the code that derived it from the file records one.
void set_file_stamp(Connection& conn, const std::string& disk_path, const std::optional<util_io::FileStamp>& stamp);

/// What the start of a document said when it was last read for an open (the id and title it
/// carries), with the file's size and modification time then. It stands for the file only while
/// the file keeps that stamp.
struct EntryHeadRow {
    std::string disk_path;
    util_io::FileStamp stamp;
    std::optional<std::string> id;
    std::optional<std::string> title;
};
/// Every recorded head written by `reader` (the version of the code that read them).
std::vector<EntryHeadRow> list_entry_heads(Connection& conn, std::int64_t reader);
/// Records `heads` (replacing what their paths held) and forgets the heads of `gone`, in one
/// transaction; nothing is changed when it fails. Must not run inside a caller's transaction.
void record_entry_heads(Connection& conn, std::int64_t reader, const std::vector<EntryHeadRow>& heads,
                        const std::vector<std::string>& gone);

/// Inserts the row or updates the row with its ulid, in one savepoint. Any other row at the same
/// path is deleted first, with everything that cascades from it. The text row keeps its body.
/// May run inside a caller's transaction (to batch a rebuild); on failure nothing is changed.
/// With `stamp`, the row also records it (or, with none, clears it) as set_file_stamp would right
/// after: the one statement writes both. Without, a stored row keeps its stamp.
void upsert_node(Connection& conn, const NodeRow& row, const std::optional<util_io::FileStamp>* stamp = nullptr);
/// upsert_node for a caller inside a savepoint of its own that it rolls back when this throws:
/// the same writes, without a savepoint around them (the caller's undoes them on failure).
void upsert_node_in_savepoint(Connection& conn, const NodeRow& row, const std::optional<util_io::FileStamp>* stamp);
/// Replaces the searchable body of the node's text row (title and synopsis come from the node
/// row). The old text row is removed and the new one written in one savepoint, so a failure
/// leaves the previous text row in place. A ulid without a node row is left without a text row.
void update_fts_body(Connection& conn, const std::string& ulid, const std::string& body);
/// Bodies held back from a run of row writes and written together at its end. The full-text table
/// moves its pending terms to disk at every savepoint and at every statement that may need undoing,
/// so a body written between the row writes of a bulk index leaves a segment of its own behind and
/// the table spends its time merging them; written after the rows, in plain statements, the bodies
/// of a whole batch go to disk together.
class PendingFtsBodies {
public:
    PendingFtsBodies() = default;
    PendingFtsBodies(const PendingFtsBodies&) = delete;
    PendingFtsBodies& operator=(const PendingFtsBodies&) = delete;
    /// Ends a deferral still held (see defer_text_rows) without writing what it held back.
    ~PendingFtsBodies();

    void add(std::string ulid, std::string body);
    /// True when no body is held and no deferral is on.
    bool empty() const { return bodies_.empty() && deferred_ == nullptr; }
    /// Inside the caller's transaction: until write(), a node row inserted on this connection gets
    /// no empty text row from the index's triggers. write() gives each such node still without one
    /// its text row, in the order the nodes were inserted, with the body added for it (empty when
    /// none was), which is what inserting it and then writing its body would have left, without the
    /// empty row written and replaced. Outside a transaction (where the hold would be committed)
    /// nothing is deferred. Throws IndexError when the hold cannot be taken.
    void defer_text_rows(Connection& conn);
    /// Ends a deferral as above, then writes every other body held, in the order added, with the
    /// outcome of update_fts_body except that a text row found keeps its rowid, and empties the
    /// list. All bodies in one savepoint; when that fails, each body is written again on its own
    /// and the ulids whose body could still not be written are answered (their node rows keep the
    /// text row they had, or get an empty one).
    std::vector<std::string> write(Connection& conn);
    /// Bytes of body text held now.
    std::size_t held_bytes() const { return held_bytes_; }
    /// write(), after which a deferral that was on is taken up again for the nodes inserted from
    /// then on, so that a long run of row writes can write its bodies in parts and hold one part's
    /// text at a time. The text rows come out as one write() at the end of the run would leave
    /// them, in the same order. When the deferral cannot be taken up again, the later nodes get
    /// their text rows one by one, as without it.
    std::vector<std::string> write_part(Connection& conn);

private:
    // Gives the nodes inserted during the deferral their text rows and ends it; false when that
    // failed (then the deferral is ended and the rows get empty text rows as far as possible).
    bool write_deferred(Connection& conn, std::vector<std::pair<std::string, std::string>>& bodies);
    std::vector<std::pair<std::string, std::string>> bodies_;
    std::size_t held_bytes_ = 0;
    Connection* deferred_ = nullptr;
    std::int64_t last_node_before_ = 0;  // the largest node rowid when the deferral began
};
/// Sets the parent link of the node's row: `parent` when the index has a row for it, else none (a
/// parent the index does not hold yet leaves the node at the top level). Returns 0 when the row
/// is missing or already has that parent, 1 when it changed.
std::int64_t set_node_parent(Connection& conn, const std::string& ulid, const std::optional<std::string>& parent);
/// Deletes the row (its text row and dependent rows go with it); returns 0 or 1.
std::int64_t delete_node_row(Connection& conn, const std::string& ulid);
/// Moves a node, its children's parent references, keywords, snapshots, links, relationships,
/// craft links, scaffold row and text bodies from `old_ulid` to `new_ulid`, all or nothing.
void rekey_node(Connection& conn, const std::string& old_ulid, const std::string& new_ulid);
/// Rewrites every backslash in stored paths to "/"; returns the number of rows changed.
std::int64_t normalize_path_separators(Connection& conn);

}  // namespace vantrel::db_index
