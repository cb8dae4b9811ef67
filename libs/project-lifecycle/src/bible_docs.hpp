#pragma once
// Story-bible entries as the rebuild and the relationship pass read them: every ".md" file below
// "StoryBible/" that parses and names an id of its own.
#include <filesystem>
#include <vector>

#include "vantrel/document_io/format.hpp"

namespace vantrel::project_lifecycle::detail {

struct BibleDoc {
    std::filesystem::path path;
    document_io::DocumentMeta meta;
};

/// The story-bible entries among `files`, in order. Files that cannot be read, lie outside the
/// project, do not parse or name no id are skipped silently.
std::vector<BibleDoc> read_bible_docs(const std::filesystem::path& root, const std::vector<std::filesystem::path>& files);

}  // namespace vantrel::project_lifecycle::detail
