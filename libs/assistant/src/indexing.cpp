/*
 * Brings the passage index in line with a folder of documents and reports the outcome as a status.
 * index_project walks the folder, checks the stored embedding model, gets the server and model
 * ready, then hands index_documents a callback that embeds one passage under the backend lock.
 * index_documents drops sources that are gone, skips unchanged ones and replaces the rest. A
 * single failed passage is logged and left out, while a failure in the store or the server setup
 * ends the run with an error status.
 */
#include "vantrel/assistant/indexing.hpp"

#include <charconv>
#include <set>

#include "vantrel/logging/log.hpp"
#include "vantrel/ollama/client.hpp"
#include "vantrel/ollama/error.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::assistant {

using ollama::AssistantError;

namespace {
constexpr const char* kIndexingLog = "assistant_engine";
}

void index_documents(RagStore& store, const std::vector<SourceDocument>& docs, const std::string& embedding_model,
                     const std::function<std::vector<float>(const std::string&)>& embed) {
    // Sources that are stored but no longer in docs go first, so their passages leave the index
    // even when embedding fails later.
    std::set<std::string> present;
    for (const auto& d : docs) present.insert(d.source);
    for (const auto& s : store.list_indexed_sources())
        if (!present.contains(s)) store.delete_source_chunks(s);

    std::size_t done = 0;
    const std::size_t total = docs.size();
    bool wanted_vectors = false, got_vectors = false;
    std::string last_error;
    for (const auto& doc : docs) {
        const std::string hash = util_io::content_hash(doc.text);
        // The hash is read from stored passages, so a document that gave none, such as one under
        // 50 bytes, is processed again on the next run; it costs no embed calls.
        if (store.stored_content_hash(doc.source) == hash) {
            logging::info(kIndexingLog, "[assistant] indexed {}/{}", ++done, total);
            continue;
        }
        const auto passages = doc.text.empty() ? std::vector<std::string>{} : chunk_text(doc.text);
        std::vector<EmbeddedChunk> kept;
        for (const auto& p : passages) {
            std::vector<float> v;
            try {
                v = embed(p);
            } catch (const AssistantError& e) {
                logging::warn("rag", "[rag] embed error for chunk from {}: {}", doc.source, e.what());
                last_error = e.what();
                continue;
            }
            if (v.empty()) {
                logging::warn("rag", "[rag] empty embedding for chunk from {}", doc.source);
                last_error = "empty embedding";
                continue;
            }
            kept.push_back({doc.source, p, std::move(v)});
        }
        if (!passages.empty()) wanted_vectors = true;
        if (!kept.empty()) got_vectors = true;
        if (kept.empty() && !passages.empty()) logging::warn("rag", "[rag] no embeddings produced for {}", doc.source);
        // Replaced whole: an interrupted document keeps its old passages and hash, so it is
        // embedded again next time rather than looking unchanged with half its passages.
        store.replace_document(doc.source, kept, hash, embedding_model);
        if (!kept.empty()) logging::info("rag", "[rag] indexed {} chunks from {}", kept.size(), doc.source);
        logging::info(kIndexingLog, "[assistant] indexed {}/{}", ++done, total);
    }
    // Fails only when passages were tried and none succeeded: ten failures out of ten throw, nine
    // do not, and a run of unchanged documents passes.
    if (wanted_vectors && !got_vectors) throw AssistantError::internal("no passages could be embedded: " + last_error);
}

void index_project(const std::filesystem::path& root, bool full_reindex, const AssistantEngineState& engine,
                   const StatusEmitter& emit) {
    // Clears the flag on the way out even when walk_documents throws, since that call sits before
    // the try block.
    struct ClearFlag {
        const AssistantEngineState& e;
        ~ClearFlag() { e.indexing().store(false); }
    };
    auto finish = [&](const std::optional<std::string>& error) {
        // Cleared before the emit, so a listener told that the index is ready already reads
        // indexing() as false.
        engine.indexing().store(false);
        if (emit) emit(error ? AssistantStatus::error(*error) : AssistantStatus::ready());
    };
    ClearFlag guard{engine};
    if (emit) emit(AssistantStatus::indexing());
    std::vector<SourceDocument> docs = walk_documents(root);
    logging::info(kIndexingLog, "[assistant] collect_documents: found {} files in {}", docs.size(), root.string());
    try {
        const EngineConfig cfg = engine.config();
        RagStore store = RagStore::open(cfg.data_dir);
        // Vectors from two models cannot be compared, so a changed model needs a full reindex,
        // which skips this test because it empties the index anyway. The stored size must parse to
        // its last character: "768" gives 768, while "768x" leaves the test out.
        if (!full_reindex) {
            auto model = store.get_meta("embedding_model");
            auto dim = store.get_meta("embedding_dim");
            if (model && dim) {
                std::uint32_t dims = 0;
                auto [p, ec] = std::from_chars(dim->data(), dim->data() + dim->size(), dims);
                if (ec == std::errc() && p == dim->data() + dim->size() && *model != cfg.embedding_model)
                    throw AssistantError::embedding_mismatch(*model, dims, cfg.embedding_model);
            }
        }
        const std::string embedding_model = cfg.embedding_model;
        {
            logging::info(kIndexingLog, "[assistant] index_project: ensuring server running before embedding");
            // Scoped so the lock is gone before the loop, whose callback takes the same
            // non-recursive mutex once per passage and lets other users in between.
            auto backend = engine.lock_backend();
            ollama::ensure_server_running(cfg.base_url, cfg.data_dir, backend->ollama_managed);
            if (!ollama::has_model(cfg.base_url, embedding_model)) {
                logging::info(kIndexingLog, "[assistant] embedding model {} not present, pulling now", embedding_model);
                ollama::pull_model(cfg.base_url, embedding_model, {});
                logging::info(kIndexingLog, "[assistant] embedding model {} ready", embedding_model);
            }
        }
        logging::info(kIndexingLog, "[assistant] index_project: server ready, starting embed loop");
        // Emptied only once the server and model are ready, so a failure before this point keeps
        // the old index.
        if (full_reindex) store.reset_index();
        index_documents(store, docs, embedding_model, [&](const std::string& passage) {
            auto backend = engine.lock_backend();
            return ollama::embed(cfg.base_url, embedding_model, passage);
        });
        finish(std::nullopt);
    } catch (const AssistantError& e) {
        finish(std::string(e.what()));
    } catch (const std::exception& e) {
        finish(AssistantError::internal(e.what()).what());
    }
}

}  // namespace vantrel::assistant
