#pragma once
// Tags of story-bible entries: the queries over the index's keyword rows and the rename of a tag
// across the entry files, with a snapshot of each entry first and the old files put back when a
// write fails.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/snapshot_service/store.hpp"

namespace vantrel::story_bible {

/// Story-bible entries (not trashed) carrying every tag of the list, as the index groups them. A
/// list that names a tag twice matches nothing; an empty list gives nothing.
std::vector<std::string> entries_with_tags(db_index::Connection& conn, const std::vector<std::string>& tags);

/// Where an entry lives, as the index has it.
struct EntryLocation {
    std::string ulid;
    std::string disk_path;
};
/// The locations of the ulids the index knows, in order; others (and rows whose path cannot be
/// trusted to stay in the project) are left out.
std::vector<EntryLocation> entry_paths_for_ulids(db_index::Connection& conn, const std::vector<std::string>& ulids);

/// The tag list after a rename: `from` replaced by `to`, later repeats dropped.
std::vector<std::string> renamed_tags(const std::vector<std::string>& tags, const std::string& from,
                                      const std::string& to);

/// One entry rewritten by a rename.
struct TagRewrite {
    std::string ulid;
    std::string disk_path;
    std::vector<std::string> tags;
    snapshot_service::SnapshotEntry snapshot;
};

/// Renames the tag in the entries: reads them all (any failure ends the call before anything is
/// written), snapshots each entry that changes, then writes them under the conflict check of the
/// bytes read; on the first failed write the entries already written get their old bytes back.
/// Throws StoryBibleError Io with the messages "<path>: <error>", "could not take the snapshot
/// before the change: <error>" and "<path>: <error>; no entry was changed".
std::vector<TagRewrite> rename_tag_in_entries(const std::filesystem::path& root,
                                              const std::vector<EntryLocation>& entries, const std::string& from,
                                              const std::string& to, const std::string& label);

}  // namespace vantrel::story_bible
