#pragma once
// The manuscript's small Markdown dialect, cut into blocks of styled runs so that every renderer
// sees the same structure. Line based and forgiving: every line stands alone, nothing nests, no
// input is an error. Pure functions, thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::compile_service {

struct InlineRun {
    std::string text;
    bool bold = false;
    bool italic = false;
    bool strike = false;
    bool code = false;
    /// A note mark ("[^label]", kept in `text` as written): the label as read; the renderers see
    /// the note's number here (and in `text`) once the mark is matched with a definition.
    std::string note;
    /// A picture ("![alt](path)"): its path as written; `text` is the alternative text in brackets
    /// (empty when there is none), what a book shows where the picture cannot be.
    std::string image;
    bool operator==(const InlineRun&) const = default;
};

enum class ParagraphAlign : std::uint8_t { Left, Center, Right, Justify };

struct MarkdownElement {
    enum class Kind : std::uint8_t { HeadingLine, ParagraphLine, QuoteLine, BulletItem, NumberedItem, CodeBlock, SceneBreak, BlankGap, NoteDefinition };
    Kind kind = Kind::ParagraphLine;
    /// HeadingLine: 1 to 6.
    std::uint8_t level = 0;
    /// ParagraphLine: the alignment of a marker line directly above it.
    std::optional<ParagraphAlign> align;
    std::vector<InlineRun> runs;
    /// CodeBlock: its lines, verbatim.
    std::vector<std::string> lines;
    /// NoteDefinition ("[^label]: text", with indented lines below it): the label; `runs` is the text.
    std::string label;
    bool operator==(const MarkdownElement&) const = default;
};

/// Markdown text to blocks; empty text gives none.
std::vector<MarkdownElement> parse_inline(std::string_view text);
/// One piece of text to styled runs ("**" or "__" bold, "*" or "_" italic, "~~" strike,
/// backticks code, links keep their label, "[^label]" a note mark, "![alt](path)" a picture); empty text gives none.
std::vector<InlineRun> parse_runs(std::string_view text);

}  // namespace vantrel::compile_service
