#pragma once
// What an open reads of each binder entry's own file: the id and title a document's front matter,
// a canvas's header or a folder's .folder.json carries. The steps of one open (the layout merge,
// then the binder tree) ask for the same entries; kept here, each file is read once. Holds no
// file open and is used by one thread at a time; dropped once the open is done, so what it holds
// is never older than that open.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vantrel/project_lifecycle/paths.hpp"

namespace vantrel::project_lifecycle {

struct EntryFacts {
    /// The id the file carries (a document's "id:", a canvas's non-empty "canvasId", a folder's
    /// non-empty "ulid"); none when the file cannot be read or carries none.
    std::optional<std::string> id;
    /// The title it carries (a document's non-empty front-matter "title:", a canvas's non-empty
    /// "name", a folder's non-empty "title"); none likewise.
    std::optional<std::string> title;
};

class EntryFactsCache {
public:
    /// The facts of the document at `file`, read on the first ask.
    const EntryFacts& document(const std::filesystem::path& file);
    /// The facts of the canvas at `file`, read on the first ask.
    const EntryFacts& canvas(const std::filesystem::path& file);
    /// The facts of the folder at `folder` (its .folder.json), read on the first ask.
    const EntryFacts& folder(const std::filesystem::path& folder);

    /// Keeps the open's walk of the project folder, so that a later step finds the paths it saw
    /// inside without looking at the disk again.
    void keep_walk(PlainTree walked) { walked_ = std::move(walked); }
    /// resolve_inside, answered from the kept walk where it saw `rel`.
    std::optional<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view rel) const {
        return resolve_inside(root, rel, walked_);
    }

private:
    std::unordered_map<std::string, EntryFacts> documents_, canvases_, folders_;
    PlainTree walked_;
};

/// The title of a document as the start of its file gives it (at most document_io::kHeadBytes
/// bytes are looked at): the first non-empty "title:" line of the front matter, a quoted value
/// read as YAML reads it (so escapes such as \" come back as the characters they stand for), a
/// plain one, or a quoted one YAML refuses, without its surrounding double quotes.
std::optional<std::string> front_matter_title(std::string_view file_start);

}  // namespace vantrel::project_lifecycle
