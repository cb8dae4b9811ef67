#pragma once
// The manuscript assembly: the binder walked in order into one flat list of blocks (headings,
// Markdown text, separators, page breaks) under the section layouts of a compile format, with
// compile tokens expanded in the layouts' affixes. Never fails: a node that cannot be used is
// logged and left out. Each call holds its own state; thread-safe.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/compile_service/format.hpp"
#include "vantrel/document_io/text_stats.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

namespace vantrel::compile_service {

using project_manager::ProjectNode;

/// Which part of the binder is compiled.
struct CompileScope {
    enum class Kind : std::uint8_t { Whole, Folder, Documents };
    Kind kind = Kind::Whole;
    /// Folder: the folder's ulid.
    std::string ulid;
    /// Documents: the documents, in order.
    std::vector<std::string> ulids;
    bool operator==(const CompileScope&) const = default;
};

struct CompileRequest {
    CompileScope scope;
    std::vector<std::string> excluded_statuses;
    std::vector<std::string> front_matter_ulids;
    std::vector<std::string> back_matter_ulids;
    std::vector<std::string> excluded_ulids;
    /// Nothing: Plain Flow.
    std::optional<CompileFormat> format;
    OutputKind output_kind = OutputKind::Docx;
};

/// A picture a Markdown block shows, read from the project: PNG or JPEG, with its size in pixels.
struct ManuscriptPicture {
    /// The path as the Markdown names it.
    std::string path;
    std::string bytes;
    bool jpeg = false;
    std::uint32_t width = 0, height = 0;
    bool operator==(const ManuscriptPicture&) const = default;
};

struct ManuscriptBlock {
    enum class Kind : std::uint8_t { Heading, Markdown, SeparatorText, SeparatorImage, PageBreak };
    Kind kind = Kind::Markdown;
    /// Heading text, Markdown source, separator text, or the separator image's id.
    std::string text;
    /// Heading level (a layout may give any value 0 to 255).
    std::uint8_t level = 0;
    /// Markdown: the pictures it names that are PNG or JPEG files inside the project (a path that
    /// is absolute, climbs with "..", names a scheme or leads out through a link is never read).
    std::vector<ManuscriptPicture> pictures;
    bool operator==(const ManuscriptBlock&) const = default;
};

/// The publishing metadata of one compile; `date` is always empty. `language` is the project's
/// default language (a language tag such as "en" or "es"), which the renderers give the book.
struct ManuscriptMeta {
    std::string title, author, date, subtitle, author_sort, publisher, description, copyright;
    std::string language;
};
/// The metadata of a project's settings (title from its name).
ManuscriptMeta meta_from_settings(const project_manager::ProjectSettings& settings);

/// Counter name -> count; the single-letter numbering tokens use the unnamed ("") counter.
using TokenCounters = std::map<std::string, std::uint32_t>;

/// Adds 1 to the named counter (wrapping at 2^32) and answers the new value.
std::uint32_t next_counter(TokenCounters& counters, const std::string& name);
/// Roman numeral, without upper bound; 0 gives "n" / "N".
std::string roman_numeral(std::uint32_t value, bool uppercase);
/// Replaces the tokens "<$n>", "<$w>", "<$r>", "<$R>", "<$n:name>" and the metadata tokens;
/// "<$p>", "<$total>", unknown names and unclosed tokens stay as written.
std::string expand_tokens(std::string_view text, TokenCounters& counters, const ManuscriptMeta& meta);

/// Removes comment anchors (`<!--c:id-->`, `<!--/c:id-->`); other comments stay (document_io's rule).
using document_io::strip_comment_anchors;

/// The section type of a node given the directory names of its enclosing folders.
std::string section_type_of(const ProjectNode& node, const std::vector<std::string>& ancestors);
/// The layout for a section type: the assigned one, else the default, else the first, else the
/// fallback layout "_fallback_plain_body".
const SectionLayout& layout_for_section(const CompileFormat& format, const std::string& section_type);
const SectionLayout& fallback_section_layout();

/// The manuscript of a request. Node paths that do not resolve inside `root` are skipped and
/// logged, like unreadable documents.
std::vector<ManuscriptBlock> assemble_manuscript(const std::filesystem::path& root, const std::vector<ProjectNode>& nodes,
                                                 const CompileRequest& request, const ManuscriptMeta& meta);

/// The statistics' variant: front-matter folders first and back-matter folders last, left out of
/// the main walk; tokens are not expanded.
std::vector<ManuscriptBlock> assemble_with_matter(const std::filesystem::path& root, const std::vector<ProjectNode>& nodes,
                                                  const CompileRequest& request);

/// MarkdownBlock count and the words of their texts.
struct ManuscriptCounts {
    std::uint64_t documents = 0;
    std::uint64_t words = 0;
};
ManuscriptCounts count_manuscript(const std::vector<ManuscriptBlock>& blocks);

/// The plain-text preview of assembled blocks.
std::string preview_text(const std::vector<ManuscriptBlock>& blocks);

}  // namespace vantrel::compile_service
