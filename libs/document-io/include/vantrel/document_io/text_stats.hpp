#pragma once
// Plain text and word counts of a document file, the figures behind statistics and the word
// counts stored in the index and with snapshots (the editor counts its text by the same rule). The front-matter skip here is deliberately
// simpler than the document reader's; stored counts follow it. Pure, never fail, thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::document_io {

/// The offset of the first "\n---", or none.
std::optional<std::size_t> find_front_matter_end(std::string_view text);

/// The body's prose, one output line (ending in LF) per body line: fences, setext underlines,
/// thematic breaks and alignment lines become empty lines, heading marks go, emphasis marks,
/// code spans, link/image syntax and comment markers are stripped, and a wiki link reads as its
/// title.
std::string plain_text_for_stats(std::string_view text);

/// Removes comment anchors: HTML comments whose content begins with "c:" (opening, at least six
/// bytes from "<" to "-->") or "/c:" (closing, at least seven), as `<!--c:id-->` and
/// `<!--/c:id-->`. Everything else, other comments included, is kept.
std::string strip_comment_anchors(std::string_view text);

/// A document's word count, the one every view shows: the number of runs of non-White_Space
/// characters in its plain_text_for_stats.
std::uint64_t count_words(std::string_view text);

}  // namespace vantrel::document_io
