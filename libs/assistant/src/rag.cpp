#include "vantrel/assistant/rag.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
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
};

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    // The index is rebuilt from the project when lost: a commit need not wait for the disk.
    "PRAGMA synchronous=NORMAL;"
    // A search reads every vector: mapped, the pages are read where they lie rather than copied.
    "PRAGMA mmap_size=268435456;"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, "
    "content TEXT NOT NULL, content_hash TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS chunks_source ON chunks(source);"
    "CREATE INDEX IF NOT EXISTS chunks_hash ON chunks(content_hash);"
    "CREATE TABLE IF NOT EXISTS embeddings (chunk_id INTEGER PRIMARY KEY REFERENCES chunks(id) ON DELETE CASCADE, "
    "embedding BLOB NOT NULL);";

template <class F>
auto db(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const db_index::IndexError& e) {
        throw AssistantError::database(e.what());
    }
}

}  // namespace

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
        conn.exec("PRAGMA foreign_keys=ON;");
        conn.exec(kSchema);
        return RagStore(std::make_unique<Impl>(Impl{std::move(conn)}));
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

void RagStore::reset_index() {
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
            if (sqlite3_column_type(st.handle(), 0) != SQLITE_TEXT) continue;
            out.push_back(st.text(0));
        }
        return out;
    });
}

std::optional<std::string> RagStore::stored_content_hash(const std::string& source) {
    return db([&]() -> std::optional<std::string> {
        auto st = impl_->conn.prepare("SELECT content_hash FROM chunks WHERE source=?1 LIMIT 1");
        st.bind(1, source);
        if (!st.step()) return std::nullopt;
        return st.text(0);
    });
}

std::string encode_vector(const std::vector<float>& v) {
    std::string out(v.size() * 4, '\0');
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &v[i], 4);
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return out;
}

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
    db([&] {
        auto ins = impl_->conn.prepare("INSERT INTO chunks(source,content,content_hash) VALUES(?1,?2,?3) RETURNING id");
        ins.bind(1, chunk.source).bind(2, chunk.content).bind(3, content_hash);
        if (!ins.step()) throw AssistantError::database("no id returned for a new passage");
        const std::int64_t id = ins.integer(0);
        while (ins.step()) {
        }
        auto vec = impl_->conn.prepare("INSERT INTO embeddings(chunk_id, embedding) VALUES(?1, ?2)");
        vec.bind(1, id);
        const std::string blob = encode_vector(chunk.embedding);
        sqlite3_bind_blob(vec.handle(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        vec.run();
    });
}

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

std::vector<RetrievedChunk> RagStore::query_similar_chunks(const std::vector<float>& query, std::size_t top_k) {
    return db([&] {
        std::vector<RetrievedChunk> out;
        if (query.empty() || top_k == 0) return out;
        float qss = 0.0f;
        for (float x : query) qss += x * x;
        if (qss == 0.0f) return out;
        const float qnorm = std::sqrt(qss);
        // The vectors are scored first, reading only the embeddings; the text of a passage is read
        // only when it is among the best. Ranking by score, then by scan (chunk id) order, is the
        // order a stable sort of the whole scan gives.
        struct Scored {
            float score;
            std::int64_t id;
        };
        std::vector<Scored> scored;
        {
            auto st = impl_->conn.prepare("SELECT chunk_id, embedding FROM embeddings ORDER BY chunk_id");
            sqlite3_stmt* h = st.handle();
            std::vector<float> v;
            for (;;) {
                int rc = sqlite3_step(h);
                if (rc != SQLITE_ROW) break;  // a failed scan ends it; what was scored is ranked
                if (sqlite3_column_type(h, 1) != SQLITE_BLOB) continue;
                const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(h, 1));
                const int blob_n = sqlite3_column_bytes(h, 1);
                if (blob_n <= 0 || blob_n % 4 != 0) continue;
                const std::size_t dims = static_cast<std::size_t>(blob_n) / 4;
                float score = 0.0f;
                if (dims == query.size()) {
                    v.resize(dims);
                    if constexpr (std::endian::native == std::endian::little) {
                        std::memcpy(v.data(), blob, dims * 4);
                    } else {
                        for (std::size_t i = 0; i < dims; ++i) {
                            std::uint32_t bits = 0;
                            for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
                            std::memcpy(&v[i], &bits, 4);
                        }
                    }
                    // Eight running sums each, so the products need not wait for one another.
                    constexpr std::size_t kLanes = 8;
                    float dots[kLanes] = {}, sss[kLanes] = {};
                    std::size_t i = 0;
                    for (; i + kLanes <= dims; i += kLanes)
                        for (std::size_t l = 0; l < kLanes; ++l) {
                            dots[l] += v[i + l] * query[i + l];
                            sss[l] += v[i + l] * v[i + l];
                        }
                    for (; i < dims; ++i) {
                        dots[0] += v[i] * query[i];
                        sss[0] += v[i] * v[i];
                    }
                    float dot = 0.0f, ss = 0.0f;
                    for (std::size_t l = 0; l < kLanes; ++l) {
                        dot += dots[l];
                        ss += sss[l];
                    }
                    if (ss != 0.0f) score = dot / (qnorm * std::sqrt(ss));
                }
                scored.push_back({score, sqlite3_column_int64(h, 0)});
            }
        }
        std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
        // A passage whose row is gone or whose text is not valid UTF-8 is passed over for the next.
        auto text = impl_->conn.prepare("SELECT source, content FROM chunks WHERE id = ?1");
        sqlite3_stmt* h = text.handle();
        for (const Scored& s : scored) {
            if (out.size() == top_k) break;
            sqlite3_reset(h);
            sqlite3_bind_int64(h, 1, s.id);
            if (sqlite3_step(h) != SQLITE_ROW) continue;
            if (sqlite3_column_type(h, 0) != SQLITE_TEXT || sqlite3_column_type(h, 1) != SQLITE_TEXT) continue;
            std::string_view source(reinterpret_cast<const char*>(sqlite3_column_text(h, 0)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(h, 0)));
            std::string_view content(reinterpret_cast<const char*>(sqlite3_column_text(h, 1)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(h, 1)));
            if (!platform::utf8::valid(source) || !platform::utf8::valid(content)) continue;
            out.push_back(RetrievedChunk{std::string(source), std::string(content), static_cast<double>(1.0f - s.score)});
        }
        return out;
    });
}

std::vector<std::string> chunk_text(std::string_view text) {
    const auto off = code_point_offsets(text);
    const std::size_t n = off.size() - 1;  // code points
    auto cp = [&](std::size_t i) { return text.substr(off[i], off[i + 1] - off[i]); };
    std::vector<std::string> passages;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = std::min(start + 800, n);
        const std::size_t window_end = std::min(end + 120, n);
        for (std::size_t k = end; k + 2 <= window_end; ++k) {
            const auto a = cp(k), b = cp(k + 1);
            if ((a == "\n" && b == "\n") || ((a == "." || a == "!" || a == "?") && b == " ")) {
                end = k + 2;
                break;
            }
        }
        std::string passage = trim_unicode(text.substr(off[start], off[end] - off[start]));
        if (passage.size() >= 50) passages.push_back(std::move(passage));
        if (end >= n) break;
        start = std::max(start + 1, end >= 200 ? end - 200 : 0);
    }
    return passages;
}

namespace {

bool skipped_name(const std::string& name) {
    return name.starts_with(".") || name == "dist" || name == "build" || name == "Trash" || name == "target" ||
           name == "node_modules";
}

void walk(const fs::path& root, const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& seen,
          std::vector<SourceDocument>& out) {
    struct stat st {};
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
        if (ext != ".md" && ext != ".txt" && ext != ".html") continue;
        std::ifstream in(p, std::ios::binary);
        if (!in) continue;
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        if (!platform::utf8::valid(text)) continue;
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
