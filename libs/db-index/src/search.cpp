#include "vantrel/db_index/search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "row_sizes.hpp"
#include "vantrel/db_index/excerpt.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::db_index {

namespace {

// The most tokens an excerpt holds.
constexpr int kExcerptTokens = 16;

// One read transaction for the statements run while it is held, unless the caller has one open:
// each statement would otherwise take and drop the file's read locks itself.
class ReadTransaction {
public:
    // BEGIN and COMMIT run as kept statements: a batch run through the engine would parse them anew
    // for every search.
    explicit ReadTransaction(Connection& conn) : conn_(conn), own_(!conn.in_transaction()) {
        if (own_) conn_.prepare("BEGIN").run();
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction() {
        if (own_ && conn_.in_transaction()) conn_.try_exec(done_ ? "COMMIT" : "ROLLBACK");
    }
    /// Whether the caller holds a transaction of its own.
    bool callers() const { return !own_; }
    /// Ends it; a failure to end throws.
    void end() {
        done_ = true;
        if (own_ && conn_.in_transaction()) conn_.prepare("COMMIT").run();
    }

private:
    Connection& conn_;
    bool own_;
    bool done_ = false;
};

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

// The rows a search keeps, best first: (score, row id) pairs sorted by score, equal scores by row
// id, cut at `limit` (best_first); keep_best then reads their id, title and path read from the text store and the node (the
// node's title and path win), in batches of row ids (see for_id_batches).
void best_first(std::vector<std::pair<double, std::int64_t>>& scored, std::int64_t limit) {
    const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(scored.size(), static_cast<std::uint64_t>(limit)));
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end());
    scored.resize(keep);
}

void keep_best(Connection& conn, RankedHits& ranked, std::vector<std::pair<double, std::int64_t>>& scored,
               std::int64_t limit) {
    best_first(scored, limit);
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
}

bool any_nan(const std::vector<std::pair<double, std::int64_t>>& scored) {
    return std::any_of(scored.begin(), scored.end(), [](const auto& s) { return std::isnan(s.first); });
}

// The engine's own scores: bm25() of every matching row, in row id order.
bool rank_by_engine(Connection& conn, RankedHits& ranked, std::int64_t limit) {
    std::vector<std::pair<double, std::int64_t>> scored;
    {
        auto st = conn.prepare("SELECT rowid, bm25(doc_fts) FROM doc_fts WHERE doc_fts MATCH ?1");
        st.bind(1, ranked.match);
        while (st.step()) scored.emplace_back(st.real(1), st.integer(0));
    }
    if (any_nan(scored)) return false;
    keep_best(conn, ranked, scored, limit);
    return true;
}

}  // namespace

// What the scores are made from. bm25() asks the engine for each matching row's length in tokens,
// one look-up of the row-size table a row, and, for every phrase, runs the phrase again over the
// whole table to count its rows: together most of a search's ranking. Here a row function of our
// own gathers only each row's instance counts (and the counts bm25() needs once per query), the
// lengths come from a copy of the row-size table kept on the connection while the index does not
// change, and the score is computed as bm25() computes it, operation for operation, so it is the
// same number.
struct RankMemory {
    // Gathered by the row function during one scoring statement.
    bool started = false;
    int phrases = 0;
    sqlite3_int64 table_rows = 0;    // rows in the table
    sqlite3_int64 table_tokens = 0;  // tokens in all its indexed columns
    std::vector<sqlite3_int64> phrase_rows;  // rows holding each phrase (counted when more than one)
    std::vector<std::int64_t> rows;     // in the order they came (row id order)
    std::vector<std::uint32_t> counts;  // `phrases` instance counts a row
    // Set by the caller: the first call walks every matching row of the match's one phrase itself
    // (see gather_every_row); `walked` says it did.
    bool walk = false;
    bool walked = false;

    // The row-size table as of `version`.
    bool sizes_known = false;
    std::array<std::int64_t, 3> version{};  // data_version, schema_version, this connection's changes
    std::vector<std::int64_t> size_rows;    // ascending
    std::vector<int> sizes;                 // tokens of each row's indexed columns

    // The full-text table's tokenizer, made on first use for excerpts of bodies that are not plain.
    fts5_api* fts = nullptr;
    fts5_tokenizer tokenizer{};
    Fts5Tokenizer* cutter = nullptr;
    bool cutter_tried = false;

    // Characters beyond the known separators that the tokenizer was asked about (see
    // learn_separators): those it takes for separators wherever they stand, those it takes for
    // letters of one folded form wherever they stand, and the others. All ascending.
    std::vector<char32_t> separators;
    std::vector<MoreLetter> letters;
    std::vector<char32_t> not_separators;

    ~RankMemory() {
        if (cutter) tokenizer.xDelete(cutter);
    }

    void start_gathering(bool walk_rows) {
        started = false;
        walk = walk_rows;
        walked = false;
        rows.clear();
        counts.clear();
    }
};

namespace {

// The full-text table's columns (ulid, title, synopsis, body) and the first indexed one: the ulid
// is unindexed and counts no tokens.
constexpr int kFullTextColumns = 4;
constexpr int kFirstIndexedColumn = 1;

int count_phrase_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
    ++*static_cast<sqlite3_int64*>(user);
    return SQLITE_OK;
}

// Notes the current row of `fts` and its instance counts per phrase. Each phrase's instances are
// counted off its own list of positions: the same instances the engine's instance array holds,
// without building and merging that array.
int note_rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, RankMemory* m) {
    int rc = SQLITE_OK;
    const std::size_t base = m->counts.size();
    m->rows.push_back(api->xRowid(fts));
    for (int i = 0; rc == SQLITE_OK && i < m->phrases; ++i) {
        Fts5PhraseIter it;
        int column = 0, offset = 0;
        std::uint32_t count = 0;
        rc = api->xPhraseFirst(fts, i, &it, &column, &offset);
        for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) ++count;
        m->counts.push_back(count);
    }
    // A failed count still leaves the row its `phrases` places.
    if (m->counts.size() != base + static_cast<std::size_t>(m->phrases))
        m->counts.resize(base + static_cast<std::size_t>(m->phrases), 0);
    return rc;
}

int note_walked_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
    try {
        return note_rank_row(api, fts, static_cast<RankMemory*>(user));
    } catch (...) {
        return SQLITE_NOMEM;  // the vectors could not grow: the walk fails with it
    }
}

// For a match of one phrase, its rows are exactly the match's: the engine's walk over that
// phrase's rows (in row id order, as the statement's) hands each row here without the statement's
// per-row work, so the statement needs only one row.
int gather_every_row(const Fts5ExtensionApi* api, Fts5Context* fts, RankMemory* m) {
    if (m->phrases != 1) return SQLITE_OK;  // not walked: the statement goes on row by row
    m->walked = true;
    return api->xQueryPhrase(fts, 0, m, note_walked_row);
}

// vantrel_rank_row(doc_fts): notes the row and its instance counts per phrase, as bm25() counts
// them (every instance, in any column, counts one), and on its first row the table's row and
// token counts and, for a query of several phrases, each phrase's row count. Asked to walk (see
// RankMemory::walk), its first call notes every row of a one-phrase match.
void gather_rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
    auto* m = static_cast<RankMemory*>(api->xUserData(fts));
    int rc = SQLITE_OK;
    try {
        if (!m->started) {
            m->started = true;
            m->phrases = api->xPhraseCount(fts);
            rc = api->xRowCount(fts, &m->table_rows);
            if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &m->table_tokens);
            m->phrase_rows.assign(static_cast<std::size_t>(std::max(m->phrases, 0)), 0);
            // One phrase holds in exactly the rows that match: counted as they come.
            for (int i = 0; rc == SQLITE_OK && m->phrases > 1 && i < m->phrases; ++i)
                rc = api->xQueryPhrase(fts, i, &m->phrase_rows[static_cast<std::size_t>(i)], count_phrase_row);
        }
        if (rc == SQLITE_OK && m->walk && !m->walked) rc = gather_every_row(api, fts, m);
        if (rc == SQLITE_OK && !m->walked) rc = note_rank_row(api, fts, m);
    } catch (...) {
        rc = SQLITE_NOMEM;
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    sqlite3_result_null(ctx);
}

void free_rank_memory(void* m) { delete static_cast<RankMemory*>(m); }

// The connection's rank memory, its row function registered with the engine on first use; null
// when the engine offers no way to add one (then bm25() ranks).
RankMemory* rank_memory_of(Connection& conn) {
    if (RankMemory* m = conn.rank_memory()) return m;
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return nullptr;
    }
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
    if (!api) return nullptr;
    auto* m = new RankMemory;
    m->fts = api;
    if (api->xCreateFunction(api, "vantrel_rank_row", m, gather_rank_row, free_rank_memory) != SQLITE_OK) {
        delete m;
        return nullptr;
    }
    conn.rank_memory() = m;
    return m;
}

// The longest token the engine keeps whole (FTS5_MAX_TOKEN_SIZE): a longer one is cut short in the
// index and its queries, so a text holding one is left to the engine.
constexpr int kLongestToken = 32768;

int note_token(void* context, int flags, const char* token, int length, int start, int end) {
    auto* out = static_cast<TextTokens*>(context);
    // The table's tokenizer puts no two tokens in one place; a text where one would is left to the engine.
    if ((flags & FTS5_TOKEN_COLOCATED) || length < 0 || length >= kLongestToken || start < 0 || end < start)
        return SQLITE_ERROR;
    try {
        TextTokens::Token t;
        t.start = static_cast<std::uint32_t>(start);
        t.end = static_cast<std::uint32_t>(end);
        t.folded_start = static_cast<std::uint32_t>(out->folded.size());
        out->folded.append(token, static_cast<std::size_t>(length));
        t.folded_end = static_cast<std::uint32_t>(out->folded.size());
        out->tokens.push_back(t);
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

// Cuts `text` as the full-text table's tokenizer cuts a column's text (`flags` say which kind of
// text), with the same tokenizer and arguments as the table (see its schema in index_db.cpp).
// Nothing when the engine offers no such tokenizer or refuses the text.
std::optional<TextTokens> cut_text(Connection& conn, std::string_view text, int flags) {
    RankMemory* m = rank_memory_of(conn);
    if (!m) return std::nullopt;
    if (!m->cutter_tried) {
        m->cutter_tried = true;
        void* user = nullptr;
        const char* args[] = {"remove_diacritics", "2"};
        if (m->fts->xFindTokenizer(m->fts, "unicode61", &user, &m->tokenizer) != SQLITE_OK ||
            m->tokenizer.xCreate(user, args, 2, &m->cutter) != SQLITE_OK)
            m->cutter = nullptr;
    }
    if (!m->cutter || text.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    TextTokens out;
    // Room for the tokens of prose (a word and a space or two, five bytes or more) and their forms.
    out.tokens.reserve(text.size() / 5 + 1);
    out.folded.reserve(text.size());
    if (m->tokenizer.xTokenize(m->cutter, &out, flags, text.data(), static_cast<int>(text.size()), note_token) != SQLITE_OK)
        return std::nullopt;
    return out;
}

// Whether the table's tokenizer takes `c` for a separator wherever it stands: after a letter it
// ends the token ("a" c "b" gives "a" and "b"), at a token's start it is passed over (c "b" gives
// "b") and at the end it is left out ("a" c gives "a"). The tokenizer decides each character
// by the character alone, so these three places stand for every other.
bool tokenizer_separates(Connection& conn, char32_t c) {
    std::string ch;
    platform::utf8::append(ch, c);
    if (ch.empty()) return false;
    const auto n = static_cast<std::uint32_t>(ch.size());
    struct Expected {
        std::string text;
        std::vector<std::pair<std::uint32_t, std::string_view>> tokens;  // start and folded form
    };
    const Expected cases[] = {
        {"a" + ch + "b", {{0, "a"}, {1 + n, "b"}}},
        {ch + "b", {{n, "b"}}},
        {"a" + ch, {{0, "a"}}},
    };
    for (const auto& e : cases) {
        const std::optional<TextTokens> cut = cut_text(conn, e.text, FTS5_TOKENIZE_AUX);
        if (!cut || cut->tokens.size() != e.tokens.size()) return false;
        for (std::size_t k = 0; k < e.tokens.size(); ++k) {
            const TextTokens::Token& t = cut->tokens[k];
            if (t.start != e.tokens[k].first || t.end != t.start + 1 || cut->folded_of(t) != e.tokens[k].second)
                return false;
        }
    }
    return true;
}

// What the table's tokenizer folds `c` to when it takes it for a letter wherever it stands: alone,
// inside a word, at its start and at its end, `c` is one character of the one token, always
// folded to the same one character. That character when it is an ASCII letter or digit, 0 when
// it is beyond ASCII; nothing when `c` is not such a letter.
std::optional<char> tokenizer_letter(Connection& conn, char32_t c) {
    std::string ch;
    platform::utf8::append(ch, c);
    if (ch.empty()) return std::nullopt;
    const std::optional<TextTokens> alone = cut_text(conn, ch, FTS5_TOKENIZE_AUX);
    if (!alone || alone->tokens.size() != 1 || alone->tokens[0].start != 0 || alone->tokens[0].end != ch.size())
        return std::nullopt;
    const std::string form(alone->folded_of(alone->tokens[0]));
    // One well-formed character.
    std::size_t at = 0;
    if (form.empty() || platform::utf8::char_length(form, 0) != form.size() ||
        platform::utf8::decode(form, at) == 0xFFFD || at != form.size())
        return std::nullopt;
    const std::string cases[][2] = {{"a" + ch + "b", "a" + form + "b"}, {ch + "b", form + "b"}, {"a" + ch, "a" + form}};
    for (const auto& [text, folded] : cases) {
        const std::optional<TextTokens> cut = cut_text(conn, text, FTS5_TOKENIZE_AUX);
        if (!cut || cut->tokens.size() != 1 || cut->tokens[0].start != 0 || cut->tokens[0].end != text.size() ||
            cut->folded_of(cut->tokens[0]) != folded)
            return std::nullopt;
    }
    const char first = form[0];
    if (form.size() == 1 && ((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return first;
    if (static_cast<unsigned char>(first) >= 0x80) return '\0';
    return std::nullopt;
}

// Asks the tokenizer about the characters of `body` that keep it from being plain and have not
// been asked about before; answers whether all of them are now known separators or letters and
// one at least was learned here, so that the body's plain excerpt is worth making again.
bool learn_separators(Connection& conn, RankMemory& m, std::string_view body) {
    const std::optional<std::vector<char32_t>> unplain = unplain_characters(body);
    if (!unplain) return false;
    bool learned = false;
    const auto by_character = [](const MoreLetter& l, char32_t x) { return l.c < x; };
    for (char32_t c : *unplain) {
        if (std::binary_search(m.separators.begin(), m.separators.end(), c)) continue;
        const auto letter = std::lower_bound(m.letters.begin(), m.letters.end(), c, by_character);
        if (letter != m.letters.end() && letter->c == c) continue;
        // U+FFFD stands for ill-formed text as well: never taken for a separator or a letter.
        if (c == 0xFFFD || std::binary_search(m.not_separators.begin(), m.not_separators.end(), c)) return false;
        if (tokenizer_separates(conn, c)) {
            m.separators.insert(std::upper_bound(m.separators.begin(), m.separators.end(), c), c);
        } else if (const std::optional<char> folded = tokenizer_letter(conn, c)) {
            m.letters.insert(letter, MoreLetter{c, *folded});
        } else {
            m.not_separators.insert(std::upper_bound(m.not_separators.begin(), m.not_separators.end(), c), c);
            return false;
        }
        learned = true;
    }
    return learned;
}

std::int64_t pragma_value(Connection& conn, const char* sql) {
    auto st = conn.prepare(sql);
    if (!st.step()) throw IndexError::sqlite("Query returned no rows");
    return st.integer(0);
}

// The tokens of a row-size record's indexed columns, or nothing when the record does not hold
// exactly one varint a column (the engine refuses such a record as corrupt).
std::optional<int> row_size(const unsigned char* p, int n) {
    int sum = 0;
    int at = 0;
    for (int col = 0; col < kFullTextColumns; ++col) {
        std::uint64_t v = 0;
        if (!next_size_varint(p, n, at, v)) return std::nullopt;
        if (col >= kFirstIndexedColumn) sum += static_cast<int>(static_cast<std::uint32_t>(v));
    }
    if (at != n) return std::nullopt;
    return sum;
}

void load_row_sizes(Connection& conn, RankMemory& m) {
    m.sizes_known = false;
    m.size_rows.clear();
    m.sizes.clear();
    auto st = conn.prepare("SELECT id, sz FROM doc_fts_docsize ORDER BY id");
    sqlite3_stmt* h = st.handle();
    while (st.step()) {
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(h, 1));
        const int n = sqlite3_column_bytes(h, 1);
        if (auto size = row_size(blob, n)) {
            m.size_rows.push_back(st.integer(0));
            m.sizes.push_back(*size);
        }
    }
    m.sizes_known = true;
}

// The rows' sizes in tokens, in the order of `rows`: from the memory of the row-size table when it
// is current (it is read again when not), or, inside a transaction of the caller's, where what
// is read may still be rolled back, looked up row by row and not kept. Nothing when a row has no
// readable size (the engine then ranks, and fails as it does).
std::optional<std::vector<int>> sizes_of_rows(Connection& conn, RankMemory& m, const std::vector<std::int64_t>& rows,
                                              bool callers_transaction) {
    std::vector<int> out;
    out.reserve(rows.size());
    if (callers_transaction) {
        auto st = conn.prepare("SELECT sz FROM doc_fts_docsize WHERE id = ?1");
        for (std::int64_t row : rows) {
            st.bind(1, row);
            std::optional<int> size;
            if (st.step() && sqlite3_column_type(st.handle(), 0) == SQLITE_BLOB)
                size = row_size(static_cast<const unsigned char*>(sqlite3_column_blob(st.handle(), 0)),
                                sqlite3_column_bytes(st.handle(), 0));
            st.reset();
            if (!size) return std::nullopt;
            out.push_back(*size);
        }
        return out;
    }
    const std::array<std::int64_t, 3> now{pragma_value(conn, "PRAGMA data_version"),
                                          pragma_value(conn, "PRAGMA schema_version"),
                                          static_cast<std::int64_t>(sqlite3_total_changes64(conn.handle()))};
    if (!m.sizes_known || m.version != now) {
        load_row_sizes(conn, m);
        m.version = now;
    }
    // The rows come in ascending order: each is looked for from where the last one was found, in
    // steps that double until they pass it (a query's rows are mostly close to one another), then
    // by halves within the last step.
    auto from = m.size_rows.begin();
    const auto end = m.size_rows.end();
    for (std::int64_t row : rows) {
        if (from != end && *from > row) from = m.size_rows.begin();
        std::ptrdiff_t step = 1;
        auto upto = from;
        while (upto != end && *upto < row) {
            from = upto + 1;
            upto = end - upto > step ? upto + step : end;
            step *= 2;
        }
        from = std::lower_bound(from, upto, row);
        if (from == m.size_rows.end() || *from != row) return std::nullopt;
        out.push_back(m.sizes[static_cast<std::size_t>(from - m.size_rows.begin())]);
    }
    return out;
}

// Whether a match text (see search_match_text) is one quoted phrase without a prefix: a word, or
// the words of one term. The rows holding a prefix are gathered by the engine for every walk over
// them, so a prefix is left to the statement's own walk.
bool is_one_word(std::string_view match) {
    if (match.size() < 2 || match.front() != '"' || match.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < match.size(); ++i)
        if (match[i] == '"') {
            if (match[i + 1] != '"' || i + 2 == match.size()) return false;  // the phrase ends early
            ++i;  // a doubled quote stands for one
        }
    return true;
}

// Ranks the rows of a search without node filters: every matching row is scored (see RankMemory)
// and the best `limit` are picked by score, equal scores by row id: the order the engine's own
// ORDER BY rank gives (its sort keeps rows of equal score in the order they came), without the
// cost of carrying every row's match positions through that sort. Returns false, having changed
// nothing, when a score is not a number (no order to follow).
bool rank_unfiltered(Connection& conn, RankedHits& ranked, std::int64_t limit, bool defer_details) {
    RankMemory* m = rank_memory_of(conn);
    if (!m) return rank_by_engine(conn, ranked, limit);
    // One read transaction: the row sizes are checked against the very state the rows are read from.
    ReadTransaction read(conn);
    const bool callers_transaction = read.callers();
    const bool walk = is_one_word(ranked.match);
    m->start_gathering(walk);
    bool gathered = false;
    if (walk) {
        // The row function walks every row on the first it is called for: one row is enough.
        auto st = conn.prepare("SELECT vantrel_rank_row(doc_fts) FROM doc_fts WHERE doc_fts MATCH ?1 LIMIT 1");
        st.bind(1, ranked.match);
        while (st.step()) {
        }
        gathered = m->walked || !m->started;  // walked, or no row matches
    }
    if (!gathered) {
        m->start_gathering(false);
        // The row function answers null, so no row leaves the engine: the whole match is one step.
        auto st = conn.prepare("SELECT 1 FROM doc_fts WHERE doc_fts MATCH ?1 AND vantrel_rank_row(doc_fts)");
        st.bind(1, ranked.match);
        while (st.step()) {
        }
    }
    std::optional<std::vector<int>> sizes;
    if (!m->rows.empty()) sizes = sizes_of_rows(conn, *m, m->rows, callers_transaction);
    if (!m->rows.empty() && !sizes) {
        const bool done = rank_by_engine(conn, ranked, limit);  // a row without a readable size
        read.end();
        return done;
    }
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const double avgdl = static_cast<double>(m->table_tokens) / static_cast<double>(m->table_rows);
    const auto phrases = static_cast<std::size_t>(m->phrases);
    if (phrases == 1) m->phrase_rows[0] = static_cast<sqlite3_int64>(m->rows.size());
    std::vector<double> idf(phrases);
    for (std::size_t i = 0; i < phrases; ++i) {
        const sqlite3_int64 hit = m->phrase_rows[i];
        double v = std::log((m->table_rows - hit + 0.5) / (hit + 0.5));
        if (v <= 0.0) v = 1e-6;
        idf[i] = v;
    }
    std::vector<std::pair<double, std::int64_t>> scored;
    scored.reserve(m->rows.size());
    for (std::size_t r = 0; r < m->rows.size(); ++r) {
        const double D = static_cast<double>((*sizes)[r]);
        double score = 0.0;
        for (std::size_t i = 0; i < phrases; ++i) {
            const double f = static_cast<double>(m->counts[r * phrases + i]);
            score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl)));
        }
        scored.emplace_back(-1.0 * score, m->rows[r]);
    }
    if (any_nan(scored)) {
        read.end();
        return false;
    }
    if (defer_details) {
        // The rows kept, best first; what they show is read with their excerpts.
        best_first(scored, limit);
        for (const auto& [score, row] : scored) {
            SearchHit h;
            h.rank = score;
            ranked.hits.push_back(std::move(h));
            ranked.rows.push_back(row);
        }
        ranked.details_pending = true;
        ranked.gone.assign(scored.size(), 0);
    } else {
        keep_best(conn, ranked, scored, limit);
    }
    read.end();
    return true;
}

}  // namespace

std::optional<std::string> SearchTerms::next() {
    // Skip white space, then take everything up to the next white space.
    // An ill-formed sequence reads as U+FFFD, which is never white space.
    while (pos_ < query_.size()) {
        std::size_t after = pos_;
        if (!platform::utf8::is_white_space(platform::utf8::decode(query_, after))) break;
        pos_ = after;
    }
    if (pos_ >= query_.size()) return std::nullopt;
    std::size_t start = pos_;
    while (pos_ < query_.size()) {
        std::size_t after = pos_;
        if (platform::utf8::is_white_space(platform::utf8::decode(query_, after))) break;
        pos_ = after;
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

namespace {

// What an excerpt shows in place of each byte: the marks of a match become bold, the bytes HTML
// reads become entities; null for a byte shown as it is.
constexpr std::array<const char*, 256> kSnippetEntities = [] {
    std::array<const char*, 256> e{};
    e[0x01] = "<b>";
    e[0x02] = "</b>";
    e['&'] = "&amp;";
    e['<'] = "&lt;";
    e['>'] = "&gt;";
    e['"'] = "&quot;";
    e['\''] = "&#39;";
    return e;
}();

}  // namespace

std::string escape_snippet(std::string_view excerpt) {
    std::string out;
    out.reserve(excerpt.size() + 16);
    // The bytes between two replaced ones are copied as one run.
    std::size_t run = 0;
    for (std::size_t i = 0; i < excerpt.size(); ++i) {
        const char* entity = kSnippetEntities[static_cast<unsigned char>(excerpt[i])];
        if (!entity) continue;
        out.append(excerpt.data() + run, i - run);
        out += entity;
        run = i + 1;
    }
    out.append(excerpt.data() + run, excerpt.size() - run);
    return out;
}

RankedHits rank_search_hits(Connection& conn, std::string_view query, const SearchFilters& filters, bool defer_details) {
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
    if (!node_filtered && limit > 0 && rank_unfiltered(conn, ranked, limit, defer_details)) return ranked;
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

namespace {

// The excerpts of the hits `next` hands out, made here from their bodies: those of plain bodies in
// one quick pass (see plain_excerpt), the others from the tokens the table's tokenizer cuts (see
// token_excerpt); answers the hits among them left to the engine, in the order they were handed out.
// `next(i)` sets `i` to the next hit to make and answers whether there is one.
template <typename Next>
std::vector<std::size_t> plain_snippets(Connection& conn, RankedHits& ranked, Next&& next) {
    std::vector<std::size_t> left;
    const std::optional<std::vector<MatchPhrase>> phrases = plain_match_phrases(ranked.match);
    // The phrases as the tokenizer cuts them, once a body needs them.
    std::optional<std::optional<std::vector<MatchPhrase>>> cut_phrases;
    auto tokenized = [&]() -> const std::optional<std::vector<MatchPhrase>>& {
        if (!cut_phrases)
            cut_phrases = match_phrases(ranked.match, [&](std::string_view text) {
                return cut_text(conn, text, FTS5_TOKENIZE_QUERY);
            });
        return *cut_phrases;
    };
    const bool details = ranked.details_pending;
    // The separators and letters learned on this connection so far (see learn_separators).
    RankMemory* memory = rank_memory_of(conn);
    const std::vector<char32_t>* more = memory ? &memory->separators : nullptr;
    const std::vector<MoreLetter>* letters = memory ? &memory->letters : nullptr;
    if (!phrases && !details && !tokenized()) {
        for (std::size_t i = 0; next(i);) left.push_back(i);
        return left;
    }
    // With the details still to read, the row's id, title and path come with its body (a text row
    // without a node row shows its own title and an empty path), in one look-up.
    auto st = conn.prepare(details ? "SELECT c.c3, c.c0, COALESCE(n.title, c.c1), COALESCE(n.disk_path, '')\n"
                                     "FROM doc_fts_content c LEFT JOIN node n ON n.ulid = c.c0\n"
                                     "WHERE c.id = ?1"
                                   : "SELECT c3 FROM doc_fts_content WHERE id = ?1");
    for (std::size_t i = 0; next(i);) {
        st.bind(1, ranked.rows[i]);
        std::optional<std::string> excerpt;
        if (!st.step()) {
            st.reset();
            if (details) {
                ranked.gone[i] = 1;  // nothing to show: dropped by finish_hits
            } else {
                left.push_back(i);  // the engine finds no row either and leaves it empty
            }
            continue;
        }
        if (details) {
            SearchHit& h = ranked.hits[i];
            h.ulid = st.text(1);
            h.title = st.text(2);
            h.disk_path = st.text(3);
        }
        // Read in place: the text stays the statement's until it is reset.
        const int type = sqlite3_column_type(st.handle(), 0);
        if (phrases && type != SQLITE_NULL) excerpt = plain_excerpt(st.text_view(0), *phrases, kExcerptTokens, more, letters);
        // A body held back only by characters the tokenizer may take for separators is plain
        // once they are known to be.
        if (!excerpt && phrases && type == SQLITE_TEXT && memory && learn_separators(conn, *memory, st.text_view(0)))
            excerpt = plain_excerpt(st.text_view(0), *phrases, kExcerptTokens, more, letters);
        if (!excerpt && type == SQLITE_TEXT && tokenized()) {
            const std::string_view body = st.text_view(0);
            if (std::optional<TextTokens> tokens = cut_text(conn, body, FTS5_TOKENIZE_AUX))
                excerpt = token_excerpt(body, *tokens, *tokenized(), kExcerptTokens);
        }
        st.reset();
        if (excerpt) {
            ranked.hits[i].snippet = escape_snippet(*excerpt);
        } else {
            left.push_back(i);
        }
    }
    return left;
}

// Hands out first, first + step, ... below `end`.
auto stride(std::size_t first, std::size_t step, std::size_t end) {
    return [at = first, step, end](std::size_t& i) mutable {
        if (at >= end) return false;
        i = at;
        at += step;
        return true;
    };
}

// The engine's excerpts of the hits `which` (places in the list).
void engine_snippets(Connection& conn, RankedHits& ranked, const std::vector<std::size_t>& which) {
    // This call's hits in row order, each with its place in the list.
    std::vector<std::pair<std::int64_t, std::size_t>> mine;
    for (std::size_t i : which) mine.emplace_back(ranked.rows[i], i);
    std::sort(mine.begin(), mine.end());
    // Every run of the match costs the engine the whole list of rows holding a prefix, however
    // few rows it then visits, so the excerpts of many hits are made by one run over the span of
    // their row ids (see for_id_batches); a row of that span that is not one of them gets no
    // excerpt (it is never computed).
    // The excerpt is that of column 3 (the body), at most 16 tokens, each match between U+0001
    // and U+0002, U+2026 where it cuts the text: FTS5 picks the fragment for the row and the match.
    const std::string excerpt_sql = "snippet(doc_fts, 3, char(1), char(2), '\xE2\x80\xA6', " + std::to_string(kExcerptTokens) + ")";
    // Without a prefix the engine finds a row of the match by seeking it in each phrase's list of
    // rows: the hits are looked up one by one, at a cost that does not grow with the rows that
    // match. (A quoted phrase holding `"*` only takes the run below.)
    if (ranked.match.find("\"*") == std::string::npos) {
        auto st = conn.prepare("SELECT " + excerpt_sql + " FROM doc_fts WHERE doc_fts MATCH ?1 AND rowid = ?2");
        for (const auto& [row, place] : mine) {
            st.bind(1, ranked.match);
            st.bind(2, row);
            if (st.step()) ranked.hits[place].snippet = escape_snippet(st.text(0));  // none for a row gone
            st.reset();
        }
        return;
    }
    std::vector<std::int64_t> ids;
    for (const auto& m : mine) ids.push_back(m.first);
    for_id_batches(
        ids,
        [&](std::string_view placeholders, std::size_t start, std::size_t count, std::size_t slots) {
            auto st = conn.prepare("SELECT rowid, CASE WHEN rowid IN (" + std::string(placeholders) + ") THEN " +
                                   excerpt_sql +
                                   " END FROM doc_fts\n"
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

}  // namespace

std::vector<std::size_t> fill_plain_snippets(Connection& conn, RankedHits& ranked, std::size_t first, std::size_t step) {
    if (step == 0) step = 1;
    if (first >= ranked.hits.size()) return {};
    ReadTransaction read(conn);
    std::vector<std::size_t> left = plain_snippets(conn, ranked, stride(first, step, ranked.hits.size()));
    read.end();
    return left;
}

std::vector<std::size_t> fill_plain_snippets_handed(Connection& conn, RankedHits& ranked,
                                                    const std::function<bool(std::size_t&)>& next) {
    ReadTransaction read(conn);
    std::vector<std::size_t> left = plain_snippets(conn, ranked, next);
    read.end();
    return left;
}

void fill_engine_snippets(Connection& conn, RankedHits& ranked, const std::vector<std::size_t>& left,
                          std::size_t first, std::size_t step) {
    if (step == 0) step = 1;
    std::vector<std::size_t> which;
    for (std::size_t k = first; k < left.size(); k += step) which.push_back(left[k]);
    if (which.empty()) return;  // nothing to make: no statement is prepared
    ReadTransaction read(conn);
    engine_snippets(conn, ranked, which);
    read.end();
}

void fill_snippets(Connection& conn, RankedHits& ranked, std::size_t first, std::size_t step) {
    if (step == 0) step = 1;
    if (first >= ranked.hits.size()) return;  // nothing to make: no statement is prepared
    ReadTransaction read(conn);
    const std::vector<std::size_t> left = plain_snippets(conn, ranked, stride(first, step, ranked.hits.size()));
    if (!left.empty()) engine_snippets(conn, ranked, left);
    read.end();
}

void finish_hits(RankedHits& ranked) {
    if (!ranked.details_pending) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ranked.hits.size(); ++i) {
        if (ranked.gone[i]) continue;
        if (kept != i) {
            ranked.hits[kept] = std::move(ranked.hits[i]);
            ranked.rows[kept] = ranked.rows[i];
        }
        ++kept;
    }
    ranked.hits.resize(kept);
    ranked.rows.resize(kept);
    ranked.gone.clear();
    ranked.details_pending = false;
}

std::vector<SearchHit> search_index(Connection& conn, std::string_view query, const SearchFilters& filters) {
    RankedHits ranked = rank_search_hits(conn, query, filters, true);
    fill_snippets(conn, ranked);
    finish_hits(ranked);
    return std::move(ranked.hits);
}

}  // namespace vantrel::db_index
