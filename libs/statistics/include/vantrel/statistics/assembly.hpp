#pragma once
// The manuscript as the statistics read it: the documents of a scope in compile order, each as
// one Markdown text block, laid out by the default built-in format "builtin:plain-flow" (no
// titles, bodies without prefix or suffix, so every text block is the body of one document).
// Never fails: a document that cannot be read is logged and left out. Thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/document_io/text_stats.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::statistics {

/// Which documents take part: the whole manuscript (none) or exactly the listed node ids, in list
/// order (duplicates kept).
using StatisticsScope = std::optional<std::vector<std::string>>;

/// The text blocks of the scope, in order.
/// - Whole: the top-level nodes outside the story bible (a first path component of exactly
///   "StoryBible" is left out), walked depth-first in binder order; each document whose body,
///   trimmed of white space and stripped of comment anchors, is not empty gives one block.
/// - Listed: each id found anywhere in the tree (pre-order, first match) that names a document
///   gives one block with its trimmed, stripped body, even an empty one; other ids are skipped.
/// Nodes whose path does not resolve inside `root` are skipped (logged).
std::vector<std::string> assemble_text_blocks(const std::filesystem::path& root,
                                              const std::vector<project_manager::ProjectNode>& nodes,
                                              const StatisticsScope& scope);

/// Removes comment anchors (document_io's rule).
using document_io::strip_comment_anchors;

}  // namespace vantrel::statistics
