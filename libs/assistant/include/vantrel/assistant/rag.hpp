#pragma once
// The retrieval store (index/rag.db under the assistant data folder): passages of the project's
// documents with their embedding vectors, and the exhaustive cosine search over them. Each user
// opens a connection of its own; a RagStore is used by one thread at a time. Failures throw
// AssistantError: Io when the folder cannot be made, Database for every SQLite failure.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::assistant {

struct EmbeddedChunk {
    std::string source;
    std::string content;
    std::vector<float> embedding;
};

struct RetrievedChunk {
    std::string source;
    std::string content;
    double distance = 0;  // 1 - cosine similarity (computed in 32 bits)
};

class RagStore {
public:
    /// Opens (creating the folder and the file when missing) data_dir/index/rag.db with WAL,
    /// foreign keys on and a 5 s busy time-out, and creates the schema when missing.
    static RagStore open(const std::filesystem::path& data_dir);
    RagStore(RagStore&&) noexcept;
    RagStore& operator=(RagStore&&) noexcept;
    ~RagStore();

    std::int64_t chunk_count();
    /// Removes a document's passages (their vectors go with them).
    void delete_source_chunks(const std::string& source);
    std::optional<std::string> get_meta(const std::string& key);
    void set_meta(const std::string& key, const std::string& value);
    /// Removes every passage and vector and the embedding model keys; schema_version stays.
    void reset_index();
    std::vector<std::string> list_indexed_sources();
    /// The content hash stored with any passage of the source, or none.
    std::optional<std::string> stored_content_hash(const std::string& source);
    void insert_chunk(const EmbeddedChunk& chunk, const std::string& content_hash);
    /// Replaces a document's passages in one transaction: its old passages go, the new ones and the
    /// meta keys are written; on failure nothing of the document changes.
    void replace_document(const std::string& source, const std::vector<EmbeddedChunk>& chunks,
                          const std::string& content_hash, const std::string& embedding_model);
    /// The `top_k` passages most similar to `query`, best first; ties keep scan order. Empty for
    /// an empty or all-zero query. Vectors of another length or of zero norm score 0.
    std::vector<RetrievedChunk> query_similar_chunks(const std::vector<float>& query, std::size_t top_k);

private:
    struct Impl;
    explicit RagStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// Little-endian float32 bytes of a vector, and back (none when the length is 0 or not a multiple of 4).
std::string encode_vector(const std::vector<float>& v);
std::optional<std::vector<float>> decode_vector(std::string_view bytes);

/// Cuts a text into overlapping passages: windows of 800 code points extended to the next sentence
/// or paragraph end within 120 more, trimmed, kept when at least 50 bytes, 200 code points shared
/// between neighbours.
std::vector<std::string> chunk_text(std::string_view text);

struct SourceDocument {
    std::string source;  // the path relative to the walked folder, with "/"
    std::string text;
};

/// The .md, .txt and .html files under `root` (hidden names and dist, build, Trash, target,
/// node_modules skipped; links to folders followed, each folder walked once), read as UTF-8;
/// unreadable or non-UTF-8 files are left out.
std::vector<SourceDocument> walk_documents(const std::filesystem::path& root);

}  // namespace vantrel::assistant
