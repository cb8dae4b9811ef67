#pragma once
// The pictures and notes the readers keep: a picture becomes a placeholder link in the body and
// an asset the import stores; what cannot be kept is counted by kind in the project's left-out
// record.
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/project_import/project_import.hpp"

namespace vantrel::project_import::detail {

/// The file extension of an image file of a kind a book shows (PNG, JPEG, GIF, WebP, BMP, TIFF,
/// SVG), read from its first bytes; none for anything else.
std::optional<std::string> image_extension_of(std::string_view bytes);

/// Adds `n` to the count of `kind` in the project's left-out record.
void count_left_out(ImportedProject& project, const std::string& kind, std::size_t n = 1);

/// Takes the bytes of a picture: when they are an image file, the project keeps them as its
/// next asset and the answer is the Markdown that shows it ("![](<placeholder>)"); otherwise an
/// "unsupported image" is counted and the answer is empty.
std::string keep_picture(ImportedProject& project, std::string bytes);

/// A picture an XHTML page names by `src`, from a data URL or through `read` (a path relative to
/// the page, already resolved by the caller; none when it cannot be read): the Markdown that
/// shows it, or empty with an "unsupported image" counted. Nothing is fetched from a network.
std::string keep_named_picture(ImportedProject& project, std::string_view src,
                               const std::function<std::optional<std::string>(std::string_view)>& read);

/// Appends the notes to the bodies: every "[^n]" mark of `notes` (in the order of the marks) is
/// looked for in the nodes in order, and its definition ("[^n]: text") goes to the end of the body
/// of the node that holds it.
void append_notes(std::vector<ImportNode>& nodes, const std::vector<std::pair<std::string, std::string>>& notes);

}  // namespace vantrel::project_import::detail
