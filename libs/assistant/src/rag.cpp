/*
 * Turns project files into overlapping text passages, stores them with their vectors in an SQLite
 * file and finds the passages closest to a query vector. walk_documents and chunk_text prepare the
 * text, and replace_document swaps one document's rows inside a savepoint. A search scores vectors
 * from an in-memory snapshot shared by the whole process, then reads the text of the best rows
 * from the database. The snapshot is reused only while the write counter, the lowest and highest
 * ids and the file path still match, so a new method that writes vectors must use CountedWrite
 * too.
 */
#include "vantrel/assistant/rag.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "vantrel/assistant/text.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/ollama/error.hpp"
#include "vantrel/platform/utf8.hpp"

namespace fs = std::filesystem;

namespace vantrel::assistant {

using ollama::AssistantError;

struct RagStore::Impl {
    db_index::Connection conn;
    fs::path file;
};

namespace {

// Run on each open, hence IF NOT EXISTS throughout. AUTOINCREMENT matters beyond uniqueness: it
// keeps the ids of deleted passages from coming back, which StoreMark relies on. content_hash is
// the hash of the whole document, repeated on each of its passages.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    // The index is rebuilt from the project when lost: a commit need not wait for the disk.
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, "
    "content TEXT NOT NULL, content_hash TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS chunks_source ON chunks(source);"
    "CREATE INDEX IF NOT EXISTS chunks_hash ON chunks(content_hash);"
    "CREATE TABLE IF NOT EXISTS embeddings (chunk_id INTEGER PRIMARY KEY REFERENCES chunks(id) ON DELETE CASCADE, "
    "embedding BLOB NOT NULL);";

// Turns database exceptions into AssistantError, the type callers catch. Other exceptions pass
// through unchanged, so nested calls, as in replace_document, do not wrap an error twice.
template <class F>
auto db(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const db_index::IndexError& e) {
        throw AssistantError::database(e.what());
    }
}

// Writes through any store of this process; a snapshot of the vectors taken before a write is
// not used after it.
std::atomic<std::uint64_t> g_writes{0};

// Counts a write when it starts and when it ends, so a snapshot taken while it runs is not used after.
struct CountedWrite {
    // With the counter at 4, a write makes it 5 and its end makes it 6. A snapshot taken in
    // between carries 5 and no longer matches, although it may hold only part of the write.
    CountedWrite() { ++g_writes; }
    ~CountedWrite() { ++g_writes; }
    CountedWrite(const CountedWrite&) = delete;
    CountedWrite& operator=(const CountedWrite&) = delete;
};

// What a store holds, read in two index lookups: a passage added by any connection takes a new,
// larger id (ids are never reused). A passage removed by another connection is noticed when its
// text is read: a row that is gone is passed over.
struct StoreMark {
    // Both ids stay 0 for a store without vectors, because max and min over no rows give NULL.
    // Adding a passage raises max_id; removing the oldest one raises min_id.
    std::int64_t max_id = 0;
    std::int64_t min_id = 0;
    bool operator==(const StoreMark&) const = default;
};

StoreMark mark_of(db_index::Connection& conn) {
    StoreMark m;
    auto top = conn.prepare("SELECT max(chunk_id) FROM embeddings");
    if (top.step()) m.max_id = top.opt_integer(0).value_or(0);
    auto bottom = conn.prepare("SELECT min(chunk_id) FROM embeddings");
    if (bottom.step()) m.min_id = bottom.opt_integer(0).value_or(0);
    return m;
}

// The stored vectors of one store in memory, in scan (chunk id) order, with each one's sum of
// squares: a search reads them here instead of every page of the file. Rows whose blob is not a
// vector are left out, as the search passes them over. For 10,000 passages of 768 numbers this
// holds some 30 MB; only the last store searched is kept.
struct VectorSnapshot {
    fs::path file;
    std::uint64_t writes = 0;
    StoreMark mark;
    std::vector<std::int64_t> ids;
    // Holds one entry more than ids, starting with 0: two vectors of 3 numbers give 0, 3, 6. The
    // extra entry lets the last row find its end like the others.
    std::vector<std::size_t> offsets;  // into data; dims of row i = offsets[i + 1] - offsets[i]
    std::vector<float> data;
    std::vector<float> sums_of_squares;
};

// Guards the pointer only. A published snapshot is const and shared, so a search goes on reading
// its own copy of the pointer after another search has replaced the global one.
std::mutex g_snapshot_mu;
std::shared_ptr<const VectorSnapshot> g_snapshot;

// Eight running sums each, so the products need not wait for one another.
template <class F>
float lane_sum(std::size_t n, F&& term) {
    // For n = 19, two rounds fill the lanes with 16 terms and the last 3 go to lane 0. Float
    // addition depends on order, so the result can differ in its last bits from a plain running
    // sum.
    constexpr std::size_t kLanes = 8;
    float lanes[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) lanes[l] += term(i + l);
    for (; i < n; ++i) lanes[0] += term(i);
    float sum = 0.0f;
    for (float x : lanes) sum += x;
    return sum;
}

}  // namespace

// These members are defined here because destroying the unique_ptr needs the full definition of
// Impl.
RagStore::RagStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RagStore::RagStore(RagStore&&) noexcept = default;
RagStore& RagStore::operator=(RagStore&&) noexcept = default;
RagStore::~RagStore() = default;

RagStore RagStore::open(const fs::path& data_dir) {
    std::error_code ec;
    const fs::path dir = fs::absolute(data_dir / "index", ec);
    fs::create_directories(dir, ec);
    if (ec) throw AssistantError::io(ec.message() + ": " + (data_dir / "index").string());
    return db([&] {
        auto conn = db_index::Connection::open(dir / "rag.db");
        // SQLite sets this per connection and leaves it off by default. Without it, deleting a
        // passage would leave its row in embeddings behind, since delete_source_chunks relies on
        // the cascade.
        conn.exec("PRAGMA foreign_keys=ON;");
        conn.exec(kSchema);
        return RagStore(std::make_unique<Impl>(Impl{std::move(conn), dir / "rag.db"}));
    });
}

std::int64_t RagStore::chunk_count() {
    return db([&] {
        auto st = impl_->conn.prepare("SELECT COUNT(*) FROM chunks");
        st.step();
        return st.integer(0);
    });
}

void RagStore::delete_source_chunks(const std::string& source) {
    CountedWrite counted;
    db([&] { impl_->conn.prepare("DELETE FROM chunks WHERE source=?1").bind(1, source).run(); });
}

std::optional<std::string> RagStore::get_meta(const std::string& key) {
    return db([&]() -> std::optional<std::string> {
        auto st = impl_->conn.prepare("SELECT value FROM meta WHERE key = ?1");
        st.bind(1, key);
        if (!st.step()) return std::nullopt;
        return st.text(0);
    });
}

void RagStore::set_meta(const std::string& key, const std::string& value) {
    db([&] {
        impl_->conn
            .prepare("INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value")
            .bind(1, key)
            .bind(2, value)
            .run();
    });
}

// Drops the recorded model and size along with the rows, so the next index_project has no old
// model to compare with.
void RagStore::reset_index() {
    CountedWrite counted;
    db([&] {
        impl_->conn.exec(
            "DELETE FROM embeddings; DELETE FROM chunks; "
            "DELETE FROM meta WHERE key IN ('embedding_model','embedding_dim');");
    });
}

std::vector<std::string> RagStore::list_indexed_sources() {
    return db([&] {
        std::vector<std::string> out;
        auto st = impl_->conn.prepare("SELECT DISTINCT source FROM chunks");
        while (st.step()) {
            if (st.type(0) != db_index::ColumnType::Text) continue;
            out.push_back(st.text(0));
        }
        return out;
    });
}

// One row is enough, because replace_document writes the same hash on each passage of a document.
// nullopt means that the source has no passages stored.
std::optional<std::string> RagStore::stored_content_hash(const std::string& source) {
    return db([&]() -> std::optional<std::string> {
        auto st = impl_->conn.prepare("SELECT content_hash FROM chunks WHERE source=?1 LIMIT 1");
        st.bind(1, source);
        if (!st.step()) return std::nullopt;
        return st.text(0);
    });
}

// Writes each float as 4 bytes, lowest first, whatever the machine's own byte order: 1.0f has the
// bits 0x3F800000 and becomes 00 00 80 3F.
std::string encode_vector(const std::vector<float>& v) {
    std::string out(v.size() * 4, '\0');
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &v[i], 4);
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return out;
}

// The reverse of encode_vector. Empty input or a length that is not a multiple of 4, such as 10
// bytes, gives nullopt. The cast to unsigned char keeps bytes above 0x7f from spreading their sign
// into the higher bits.
std::optional<std::vector<float>> decode_vector(std::string_view bytes) {
    if (bytes.empty() || bytes.size() % 4 != 0) return std::nullopt;
    std::vector<float> v(bytes.size() / 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
        std::memcpy(&v[i], &bits, 4);
    }
    return v;
}

void RagStore::insert_chunk(const EmbeddedChunk& chunk, const std::string& content_hash) {
    CountedWrite counted;
    db([&] {
        auto ins = impl_->conn.prepare("INSERT INTO chunks(source,content,content_hash) VALUES(?1,?2,?3) RETURNING id");
        ins.bind(1, chunk.source).bind(2, chunk.content).bind(3, content_hash);
        if (!ins.step()) throw AssistantError::database("no id returned for a new passage");
        const std::int64_t id = ins.integer(0);
        // Runs the RETURNING statement to its end, so it is not left open when the savepoint is
        // released.
        while (ins.step()) {
        }
        auto vec = impl_->conn.prepare("INSERT INTO embeddings(chunk_id, embedding) VALUES(?1, ?2)");
        vec.bind(1, id);
        const std::string blob = encode_vector(chunk.embedding);
        vec.bind_blob(2, blob).run();
    });
}

// The delete, the meta values and the inserts share one savepoint, released after the last insert.
// An empty chunks list just removes the source and leaves the recorded model alone. The size on
// record comes from the first vector, so the vectors of one call should have equal length.
void RagStore::replace_document(const std::string& source, const std::vector<EmbeddedChunk>& chunks,
                                const std::string& content_hash, const std::string& embedding_model) {
    db([&] {
        db_index::Savepoint sp(impl_->conn, "rag_document");
        delete_source_chunks(source);
        if (!chunks.empty()) {
            set_meta("embedding_model", embedding_model);
            set_meta("embedding_dim", std::to_string(chunks.front().embedding.size()));
            set_meta("schema_version", "1");
            for (const auto& c : chunks) insert_chunk(c, content_hash);
        }
        sp.release();
    });
}

namespace {

std::shared_ptr<const VectorSnapshot> load_vectors(db_index::Connection& conn, const fs::path& file) {
    // Read before the scan, not after: a write that lands during the scan then leaves the snapshot
    // with an old count, and the next search loads again.
    const std::uint64_t writes = g_writes.load();
    const StoreMark mark = mark_of(conn);
    {
        // The lock covers the check and not the scan, so two searches may load at the same time;
        // each uses its own result, and the one stored last is kept.
        std::lock_guard lk(g_snapshot_mu);
        if (g_snapshot && g_snapshot->file == file && g_snapshot->writes == writes && g_snapshot->mark == mark)
            return g_snapshot;
    }
    auto snap = std::make_shared<VectorSnapshot>();
    snap->file = file;
    snap->writes = writes;
    snap->mark = mark;
    snap->offsets.push_back(0);
    auto st = conn.prepare("SELECT chunk_id, embedding FROM embeddings ORDER BY chunk_id");
    for (;;) {
        try {
            if (!st.step()) break;
        } catch (const db_index::IndexError&) {
            break;  // a failed scan ends it; what was read is searched
        }
        if (st.type(1) != db_index::ColumnType::Blob) continue;
        // The view points into the statement's current row and ends with the next step, so the
        // numbers are copied out within this round.
        const std::string_view bytes = st.blob_view(1);
        const auto* blob = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t blob_n = bytes.size();
        if (blob_n == 0 || blob_n % 4 != 0) continue;
        const std::size_t dims = blob_n / 4;
        const std::size_t at = snap->data.size();
        snap->data.resize(at + dims);
        // Taken after the resize, which may move the whole buffer; a pointer from an earlier row
        // could dangle.
        float* v = snap->data.data() + at;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(v, blob, dims * 4);
        } else {
            for (std::size_t i = 0; i < dims; ++i) {
                std::uint32_t bits = 0;
                for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
                std::memcpy(&v[i], &bits, 4);
            }
        }
        snap->ids.push_back(st.integer(0));
        snap->offsets.push_back(snap->data.size());
        snap->sums_of_squares.push_back(lane_sum(dims, [v](std::size_t i) { return v[i] * v[i]; }));
    }
    std::lock_guard lk(g_snapshot_mu);
    g_snapshot = snap;
    return snap;
}

}  // namespace

// Ranks by cosine similarity and returns 1 minus the score as a distance: 0 for the same
// direction, 1 for a right angle, 2 for the opposite. An empty or all-zero query has no direction
// and gives no results, and fewer than top_k come back when usable rows run out.
std::vector<RetrievedChunk> RagStore::query_similar_chunks(const std::vector<float>& query, std::size_t top_k) {
    return db([&] {
        std::vector<RetrievedChunk> out;
        if (query.empty() || top_k == 0) return out;
        float qss = 0.0f;
        for (float x : query) qss += x * x;
        if (qss == 0.0f) return out;
        const float qnorm = std::sqrt(qss);
        // The vectors are scored first; the text of a passage is read only when it is among the
        // best. Ranking by score, then by scan (chunk id) order, is the order a stable sort of the
        // whole scan gives.
        const auto snap = load_vectors(impl_->conn, impl_->file);
        struct Scored {
            float score;
            std::int64_t id;
        };
        std::vector<Scored> scored;
        scored.reserve(snap->ids.size());
        const float* q = query.data();
        for (std::size_t r = 0; r < snap->ids.size(); ++r) {
            const std::size_t dims = snap->offsets[r + 1] - snap->offsets[r];
            float score = 0.0f;
            // A vector of another length cannot be compared. It keeps score 0 and stays in the
            // ranking, behind positive scores and ahead of negative ones; an all-zero vector gets
            // the same, which also avoids a division by zero.
            if (dims == query.size()) {
                const float* v = snap->data.data() + snap->offsets[r];
                const float dot = lane_sum(dims, [v, q](std::size_t i) { return v[i] * q[i]; });
                const float ss = snap->sums_of_squares[r];
                // For the query (3, 4) and the stored (6, 8), dot is 50, qnorm is 5 and ss is 100,
                // so the score is 50 / (5 * 10) = 1 and the distance 0.
                if (ss != 0.0f) score = dot / (qnorm * std::sqrt(ss));
            }
            scored.push_back({score, snap->ids[r]});
        }
        std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
        // A passage whose row is gone or whose text is not valid UTF-8 is passed over for the next.
        auto text = impl_->conn.prepare("SELECT source, content FROM chunks WHERE id = ?1");
        for (const Scored& s : scored) {
            if (out.size() == top_k) break;
            // SQLite refuses to bind to a statement that has been stepped and not reset.
            text.reset();
            try {
                if (!text.bind(1, s.id).step()) continue;
            } catch (const db_index::IndexError&) {
                continue;
            }
            if (text.type(0) != db_index::ColumnType::Text || text.type(1) != db_index::ColumnType::Text) continue;
            const std::string_view source = text.text_view(0);
            const std::string_view content = text.text_view(1);
            if (!platform::utf8::valid(source) || !platform::utf8::valid(content)) continue;
            out.push_back(RetrievedChunk{std::string(source), std::string(content), static_cast<double>(1.0f - s.score)});
        }
        return out;
    });
}

// Cuts text into passages of about 800 code points that overlap by 200, so a thought split at one
// cut is likely whole in the neighbour. Counting code points keeps a cut from falling inside a
// UTF-8 sequence. For 2000 code points without a sentence end, the passages cover 0-800, 600-1400
// and 1200-2000.
std::vector<std::string> chunk_text(std::string_view text) {
    const auto off = code_point_offsets(text);
    const std::size_t n = off.size() - 1;  // code points
    auto cp = [&](std::size_t i) { return text.substr(off[i], off[i + 1] - off[i]); };
    std::vector<std::string> passages;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = std::min(start + 800, n);
        const std::size_t window_end = std::min(end + 120, n);
        // Looks up to 120 code points past the limit for a blank line or a sentence end. With ". "
        // at 850, the passage ends at 852 and the next starts at 652; without a match the cut
        // stays at 800.
        for (std::size_t k = end; k + 2 <= window_end; ++k) {
            const auto a = cp(k), b = cp(k + 1);
            if ((a == "\n" && b == "\n") || ((a == "." || a == "!" || a == "?") && b == " ")) {
                end = k + 2;
                break;
            }
        }
        std::string passage(platform::utf8::trim(text.substr(off[start], off[end] - off[start])));
        // Measured in bytes after trimming, not in code points: 49 ASCII letters are dropped,
        // while 20 characters of 3 bytes each are kept.
        if (passage.size() >= 50) passages.push_back(std::move(passage));
        if (end >= n) break;
        // Past the break above, end is at least start + 800, so each round moves on by 600 or more
        // and the loop ends.
        start = std::max(start + 1, end >= 200 ? end - 200 : 0);
    }
    return passages;
}

namespace {

// Applies to files and folders alike and compares case exactly. The root itself is not tested, so
// a project kept in a folder named build is still walked.
bool skipped_name(const std::string& name) {
    return name.starts_with(".") || name == "dist" || name == "build" || name == "Trash" || name == "target" ||
           name == "node_modules";
}

void walk(const fs::path& root, const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& seen,
          std::vector<SourceDocument>& out) {
    struct stat st {};
    // stat follows links, so a linked folder has the device and inode of its target; that pair is
    // what stops a link cycle from recursing without end.
    if (::stat(dir.c_str(), &st) != 0) return;
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;  // a folder reached again through a link
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        if (skipped_name(name)) continue;
        std::error_code e2;
        if (fs::is_directory(p, e2)) {
            walk(root, p, seen, out);
            continue;
        }
        if (!fs::is_regular_file(p, e2)) continue;
        const std::string ext = p.extension().string();
        // Case counts here too: notes.md is taken, notes.MD is not.
        if (ext != ".md" && ext != ".txt" && ext != ".html") continue;
        std::ifstream in(p, std::ios::binary);
        if (!in) continue;
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        if (!platform::utf8::valid(text)) continue;
        // The path relative to the root, with forward slashes, becomes the key of the document in
        // the index: docs/a.md under any root. Moving the project therefore keeps its stored
        // passages, while renaming a file makes it a new source.
        out.push_back({p.lexically_relative(root).generic_string(), std::move(text)});
    }
}

}  // namespace

std::vector<SourceDocument> walk_documents(const fs::path& root) {
    std::vector<SourceDocument> out;
    std::set<std::pair<dev_t, ino_t>> seen;
    walk(root, root, seen, out);
    return out;
}

}  // namespace vantrel::assistant
