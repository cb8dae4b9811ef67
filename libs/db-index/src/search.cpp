#include "vantrel/db_index/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "vantrel/db_index/excerpt.hpp"
#include "vantrel/db_index/node_registry.hpp"

namespace vantrel::db_index {

namespace {

// The most tokens an excerpt holds.
constexpr int kExcerptTokens = 16;

// Decodes the UTF-8 sequence at `i`; returns the code point and its length in bytes. A malformed
// byte decodes as itself (length 1), so it is never taken for white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        auto c = static_cast<unsigned char>(s[i + k]);
        return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
    };
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0) {
        int c1 = cont(1);
        if (c1 >= 0) return {static_cast<char32_t>(((b & 0x1F) << 6) | c1), 2};
    } else if ((b & 0xF0) == 0xE0) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) return {static_cast<char32_t>(((b & 0x0F) << 12) | (c1 << 6) | c2), 3};
    } else if ((b & 0xF8) == 0xF0) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0)
            return {static_cast<char32_t>(((b & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
    }
    return {0xFFFD0000u | b, 1};  // outside Unicode: never white space
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string quote_phrase(std::string_view term) {
    std::string out;
    out.reserve(term.size() + 3);
    out += '"';
    for (char c : term) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Documents below `folder` in the index's parent links, depth first; every node is visited once,
// even when the links form a cycle.
std::vector<std::string> folder_documents(Connection& conn, const std::string& folder) {
    std::vector<NodeRow> rows = list_nodes(conn);
    std::unordered_map<std::string, std::vector<const NodeRow*>> children;
    for (const auto& r : rows)
        if (r.parent_ulid) children[*r.parent_ulid].push_back(&r);
    std::vector<std::string> docs;
    std::vector<std::string> stack{folder};
    std::unordered_set<std::string> visited{folder};
    while (!stack.empty()) {
        std::string current = std::move(stack.back());
        stack.pop_back();
        auto it = children.find(current);
        if (it == children.end()) continue;
        for (const NodeRow* child : it->second) {
            if (!visited.insert(child->ulid).second) continue;
            if (child->kind == "document") docs.push_back(child->ulid);
            stack.push_back(child->ulid);
        }
    }
    return docs;
}

// Runs `run(placeholders, start, count, slots)` over `ids` in batches of at most 256: the batch
// is ids[start, start + count), and `placeholders` is "?1, ?2, ..." for `slots` parameters, the
// count rounded up to a power of two (the caller binds the batch's last id to the extra ones), so
// that few distinct statements are made. The first parameter number is `first_param`.
template <typename Run>
void for_id_batches(const std::vector<std::int64_t>& ids, Run&& run, int first_param = 1) {
    constexpr std::size_t kBatch = 256;
    for (std::size_t start = 0; start < ids.size(); start += kBatch) {
        const std::size_t count = std::min(kBatch, ids.size() - start);
        std::size_t slots = 1;
        while (slots < count) slots *= 2;
        std::string placeholders;
        for (std::size_t k = 0; k < slots; ++k) {
            if (k) placeholders += ", ";
            placeholders += "?" + std::to_string(static_cast<std::size_t>(first_param) + k);
        }
        run(std::string_view(placeholders), start, count, slots);
    }
}

// Ranks the rows of a search without node filters. The full-text table scores every matching
// row, in row id order, and the best `limit` are picked here by score, equal scores by row id:
// the order its own ORDER BY rank gives (its sort keeps rows of equal score in the order they
// came), without the cost of carrying every row's match positions through that sort. The id and
// title are read from the text store, the node's title and path by id, for the rows kept only.
// Returns false, having changed nothing, when a score is not a number (no order to follow).
bool rank_unfiltered(Connection& conn, RankedHits& ranked, std::int64_t limit) {
    std::vector<std::pair<double, std::int64_t>> scored;
    {
        auto st = conn.prepare("SELECT rowid, bm25(doc_fts) FROM doc_fts WHERE doc_fts MATCH ?1");
        st.bind(1, ranked.match);
        while (st.step()) scored.emplace_back(st.real(1), st.integer(0));
    }
    if (std::any_of(scored.begin(), scored.end(), [](const auto& s) { return std::isnan(s.first); })) return false;
    const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(scored.size(), static_cast<std::uint64_t>(limit)));
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end());
    scored.resize(keep);
    // The rows kept are looked up in batches of row ids (see id_batches); each comes back once.
    struct Found {
        std::string ulid, title, disk_path;
    };
    std::unordered_map<std::int64_t, Found> found;
    std::vector<std::int64_t> ids;
    for (const auto& kept : scored) ids.push_back(kept.second);
    std::sort(ids.begin(), ids.end());
    for_id_batches(ids, [&](std::string_view placeholders, std::size_t start, std::size_t count, std::size_t slots) {
        // A text row without a node row shows its own title and an empty path.
        auto st = conn.prepare(
            "SELECT c.id, c.c0, COALESCE(n.title, c.c1), COALESCE(n.disk_path, '')\n"
            "FROM doc_fts_content c LEFT JOIN node n ON n.ulid = c.c0\n"
            "WHERE c.id IN (" + std::string(placeholders) + ")");
        for (std::size_t k = 0; k < slots; ++k) st.bind(static_cast<int>(k + 1), ids[start + std::min(k, count - 1)]);
        while (st.step()) found[st.integer(0)] = Found{st.text(1), st.text(2), st.text(3)};
    });
    for (const auto& [score, row] : scored) {
        auto it = found.find(row);
        if (it == found.end()) continue;  // a text row always has its stored columns; skipped as a join would
        SearchHit h;
        h.ulid = std::move(it->second.ulid);
        h.title = std::move(it->second.title);
        h.disk_path = std::move(it->second.disk_path);
        h.rank = score;
        ranked.hits.push_back(std::move(h));
        ranked.rows.push_back(row);
    }
    return true;
}

}  // namespace

std::optional<std::string> SearchTerms::next() {
    // Skip white space, then take everything up to the next white space.
    while (pos_ < query_.size()) {
        auto [c, n] = decode_at(query_, pos_);
        if (!is_white_space(c)) break;
        pos_ += n;
    }
    if (pos_ >= query_.size()) return std::nullopt;
    std::size_t start = pos_;
    while (pos_ < query_.size()) {
        auto [c, n] = decode_at(query_, pos_);
        if (is_white_space(c)) break;
        pos_ += n;
    }
    std::string_view term = query_.substr(start, pos_ - start);
    if (term.back() == '*') {
        while (!term.empty() && term.back() == '*') term.remove_suffix(1);
        return quote_phrase(term) + "*";
    }
    return quote_phrase(term);
}

std::string search_match_text(std::string_view query) {
    SearchTerms terms = search_terms(query);
    std::string out;
    while (auto t = terms.next()) {
        if (!out.empty()) out += ' ';
        out += *t;
    }
    return out;
}

bool is_blank_query(std::string_view query) {
    SearchTerms terms(query);
    return !terms.next().has_value();
}

std::string escape_snippet(std::string_view excerpt) {
    std::string out;
    out.reserve(excerpt.size() + 16);
    for (char c : excerpt) {
        switch (c) {
            case '\x01': out += "<b>"; break;
            case '\x02': out += "</b>"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

RankedHits rank_search_hits(Connection& conn, std::string_view query, const SearchFilters& filters) {
    RankedHits ranked;
    if (is_blank_query(query)) return ranked;
    ranked.match = search_match_text(query);
    const std::string& match = ranked.match;
    // SQLite reads a negative LIMIT as "no limit"; a limit above the signed range is clamped to
    // its largest value, which is just as unbounded, instead of wrapping.
    const std::uint64_t wanted = filters.limit.value_or(kDefaultSearchLimit);
    const auto limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));

    std::optional<std::vector<std::string>> subtree;
    if (filters.folder) {
        subtree = folder_documents(conn, *filters.folder);
        if (subtree->empty()) return ranked;
    }

    std::vector<std::string> conditions{"doc_fts MATCH ?1"};
    int next = 2;
    auto add = [&](const std::optional<std::string>& value, const char* column) {
        if (value) conditions.push_back(std::string(column) + " = ?" + std::to_string(next++));
    };
    add(filters.label, "n.label");
    add(filters.status, "n.status");
    add(filters.language, "n.language");
    if (subtree) {
        std::string in = "n.ulid IN (";
        for (std::size_t i = 0; i < subtree->size(); ++i) {
            if (i) in += ", ";
            in += "?" + std::to_string(next++);
        }
        conditions.push_back(in + ")");
    }
    // The full-text table hands its rows over already in rank order, so only the rows returned
    // are looked up further. The id and title are read from its content store by row id: asking
    // the full-text table for them would read each row whole, body included. The joins keep the
    // full-text table as the outer loop (CROSS JOIN fixes the order), so rows keep its rank order,
    // ties included. A filter on the node's fields drops text rows without a node row anyway, so
    // then the node joins plainly (and cannot be moved ahead of the match).
    const bool node_filtered = conditions.size() > 1;
    if (!node_filtered && limit > 0 && rank_unfiltered(conn, ranked, limit)) return ranked;
    std::string sql =
        "SELECT c.c0, COALESCE(n.title, c.c1), COALESCE(n.disk_path, ''), f.rowid, f.rank\n"
        "FROM doc_fts f\n"
        "CROSS JOIN doc_fts_content c ON c.id = f.rowid\n";
    sql += node_filtered ? "CROSS JOIN node n ON n.ulid = c.c0\n" : "LEFT JOIN node n ON n.ulid = c.c0\n";
    sql += "WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i) sql += "\n  AND ";
        sql += conditions[i];
    }
    sql += "\nORDER BY f.rank\nLIMIT ?" + std::to_string(next);

    auto st = conn.prepare(sql);
    int p = 1;
    st.bind(p++, match);
    for (const auto* v : {&filters.label, &filters.status, &filters.language})
        if (*v) st.bind(p++, **v);
    if (subtree)
        for (const auto& u : *subtree) st.bind(p++, u);
    st.bind(p, limit);
    while (st.step()) {
        SearchHit h;
        h.ulid = st.text(0);
        h.title = st.text(1);
        h.disk_path = st.text(2);
        h.rank = st.real(4);
        ranked.hits.push_back(std::move(h));
        ranked.rows.push_back(st.integer(3));
    }
    return ranked;
}

void fill_snippets(Connection& conn, RankedHits& ranked, std::size_t first, std::size_t step) {
    if (step == 0) step = 1;
    if (first >= ranked.hits.size()) return;  // nothing to make: no statement is prepared
    // A plain body (see plain_excerpt) is excerpted here from its text. The others are left to
    // the engine: this call's hits in row order, each with its place in the list.
    std::vector<std::pair<std::int64_t, std::size_t>> mine;
    const std::optional<std::vector<MatchPhrase>> phrases = plain_match_phrases(ranked.match);
    std::optional<Statement> body_st;
    if (phrases) body_st = conn.prepare("SELECT c3 FROM doc_fts_content WHERE id = ?1");
    for (std::size_t i = first; i < ranked.hits.size(); i += step) {
        if (body_st) {
            body_st->bind(1, ranked.rows[i]);
            std::optional<std::string> excerpt;
            if (body_st->step())
                if (auto body = body_st->opt_text(0)) excerpt = plain_excerpt(*body, *phrases, kExcerptTokens);
            body_st->reset();
            if (excerpt) {
                ranked.hits[i].snippet = escape_snippet(*excerpt);
                continue;
            }
        }
        mine.emplace_back(ranked.rows[i], i);
    }
    std::sort(mine.begin(), mine.end());
    // Every run of the match costs the engine the whole list of rows holding a prefix, however
    // few rows it then visits, so the excerpts of many hits are made by one run over the span of
    // their row ids (see for_id_batches); a row of that span that is not one of them gets no
    // excerpt (it is never computed).
    // The excerpt is that of column 3 (the body), at most 16 tokens, each match between U+0001
    // and U+0002, U+2026 where it cuts the text: FTS5 picks the fragment for the row and the match.
    std::vector<std::int64_t> ids;
    for (const auto& m : mine) ids.push_back(m.first);
    for_id_batches(
        ids,
        [&](std::string_view placeholders, std::size_t start, std::size_t count, std::size_t slots) {
            auto st = conn.prepare("SELECT rowid, CASE WHEN rowid IN (" + std::string(placeholders) +
                                   ") THEN snippet(doc_fts, 3, char(1), char(2), '\xE2\x80\xA6', " +
                                   std::to_string(kExcerptTokens) +
                                   ") END FROM doc_fts\n"
                                   "WHERE doc_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 ORDER BY rowid");
            st.bind(1, ranked.match);
            st.bind(2, ids[start]);
            st.bind(3, ids[start + count - 1]);
            for (std::size_t k = 0; k < slots; ++k) st.bind(static_cast<int>(k + 4), ids[start + std::min(k, count - 1)]);
            // Rows come in ascending row id, as the hits were sorted.
            std::size_t at = start;
            const std::size_t end = start + count;
            while (at < end && st.step()) {
                const std::int64_t row = st.integer(0);
                while (at < end && mine[at].first < row) ++at;  // a hit whose row is gone
                if (at < end && mine[at].first == row) ranked.hits[mine[at++].second].snippet = escape_snippet(st.text(1));
            }
        },
        4);
}

std::vector<SearchHit> search_index(Connection& conn, std::string_view query, const SearchFilters& filters) {
    RankedHits ranked = rank_search_hits(conn, query, filters);
    fill_snippets(conn, ranked);
    return std::move(ranked.hits);
}

}  // namespace vantrel::db_index
