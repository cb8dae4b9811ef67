#pragma once
// Full-text search over an index: free text is turned into an FTS5 query in which every word is a
// literal phrase (a trailing "*" keeps its prefix meaning), hits are narrowed by label, status,
// language and binder-folder subtree, ordered by rank, and each comes with an HTML-safe excerpt
// of its body with the matched words in bold.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/db_index/sqlite.hpp"

namespace vantrel::db_index {

/// Optional narrowing of a search; every field may be absent.
struct SearchFilters {
    std::optional<std::string> label;
    std::optional<std::string> status;
    std::optional<std::string> language;
    /// A node ulid: only documents below it in the index's parent links.
    std::optional<std::string> folder;
    /// At most this many hits; 50 when absent.
    std::optional<std::uint64_t> limit;
};

inline constexpr std::uint64_t kDefaultSearchLimit = 50;

struct SearchHit {
    std::string ulid;
    std::string title;
    std::string disk_path;
    /// HTML text: the excerpt escaped, matches between <b> and </b>.
    std::string snippet;
    /// FTS5 rank (lower is better).
    double rank = 0;
};

/// The terms of a query, one at a time, as FTS5 phrase texts. The query is split at every Unicode
/// White_Space character; a term is written between double quotes with its inner quotes doubled,
/// and a term ending in "*" loses every trailing "*" and gets one "*" after the closing quote.
/// Holds only a position in the query, which must outlive it.
class SearchTerms {
public:
    explicit SearchTerms(std::string_view query) : query_(query) {}
    /// The next term's phrase text, or nothing at the end.
    std::optional<std::string> next();

private:
    std::string_view query_;
    std::size_t pos_ = 0;
};

/// The terms of `query` (see SearchTerms).
inline SearchTerms search_terms(std::string_view query) { return SearchTerms(query); }

/// The phrase texts of all terms joined by one space.
std::string search_match_text(std::string_view query);
/// True when the query holds nothing but Unicode white space.
bool is_blank_query(std::string_view query);
/// Rewrites an FTS5 excerpt as HTML: U+0001 -> <b>, U+0002 -> </b>, & < > " ' escaped.
std::string escape_snippet(std::string_view excerpt);
/// A search's hits in rank order, their snippets still empty, with what the snippets are made
/// from: the FTS5 match text and each hit's row in the full-text table.
struct RankedHits {
    std::string match;
    std::vector<SearchHit> hits;
    std::vector<std::int64_t> rows;
    /// Set when the hits hold only their rank so far: their ulid, title and path are read with
    /// their snippets (fill_plain_snippets or fill_snippets), and finish_hits then drops any hit
    /// whose row was gone by then (marked in `gone`).
    bool details_pending = false;
    std::vector<char> gone;
};

/// Runs a search without its snippets (see search_index for the rules and errors). With
/// `defer_details`, a search without node filters may leave the hits' details to be read with
/// their snippets (see RankedHits::details_pending), which spares a look-up of each row.
RankedHits rank_search_hits(Connection& conn, std::string_view query, const SearchFilters& filters,
                            bool defer_details = false);

/// Completes hits whose details were read with their snippets: drops those whose row was gone.
void finish_hits(RankedHits& ranked);

/// Fills the snippets of the hits numbered first, first + step, first + 2 * step, ... on `conn`,
/// which may be another connection to the same index file. A hit whose row is gone keeps an empty
/// snippet. Throws IndexError (Sqlite).
void fill_snippets(Connection& conn, RankedHits& ranked, std::size_t first = 0, std::size_t step = 1);

/// The same in two steps, each of which can be shared out: fill_plain_snippets makes the excerpts
/// among the hits numbered first, first + step, ... from their bodies (one quick pass over a plain
/// body, see plain_excerpt; the tokens the table's tokenizer cuts of any other, see token_excerpt)
/// and answers those of them left to the engine, in list order;
/// fill_engine_snippets makes the engine's excerpts of the hits left[first], left[first + step],
/// .... Either runs on `conn` or another connection to the same index file. Throw IndexError (Sqlite).
std::vector<std::size_t> fill_plain_snippets(Connection& conn, RankedHits& ranked, std::size_t first = 0,
                                             std::size_t step = 1);
void fill_engine_snippets(Connection& conn, RankedHits& ranked, const std::vector<std::size_t>& left,
                          std::size_t first = 0, std::size_t step = 1);
/// As fill_plain_snippets, for the hits `next` hands out one at a time (it sets its argument to
/// the next hit and answers false when none is left), so that threads can each take the next hit
/// free; answers the hits left to the engine in the order they were handed out.
std::vector<std::size_t> fill_plain_snippets_handed(Connection& conn, RankedHits& ranked,
                                                    const std::function<bool(std::size_t&)>& next);

/// Runs one search on the connection. A blank query, a zero limit or a folder filter that selects
/// no document gives an empty list (the last two without running the search statement when
/// possible). A limit beyond the signed 64-bit range counts as unbounded. Throws IndexError
/// (Sqlite) when listing nodes or running the statement fails, an FTS5 refusal of the match text
/// included.
std::vector<SearchHit> search_index(Connection& conn, std::string_view query, const SearchFilters& filters);

}  // namespace vantrel::db_index
