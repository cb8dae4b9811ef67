#pragma once
// Keeping the retrieval store in step with a project folder: one background run at a time walks the
// folder, skips documents whose content hash is unchanged, cuts the others into passages, embeds
// each passage through the model server and stores them, one transaction per document.
#include <filesystem>
#include <functional>
#include <optional>

#include "vantrel/assistant/engine_state.hpp"
#include "vantrel/assistant/rag.hpp"

namespace vantrel::assistant {

/// Indexes `docs` into `store`: passages of vanished sources are removed, unchanged documents are
/// skipped, each changed document is embedded with `embed` and replaced in one transaction.
/// Throws AssistantError (Database) on a store failure, and "no passages could be embedded: <last
/// error>" (Internal) when changed documents had passages but none got a vector.
void index_documents(RagStore& store, const std::vector<SourceDocument>& docs, const std::string& embedding_model,
                     const std::function<std::vector<float>(const std::string&)>& embed);

/// The whole run, blocking: emits "indexing", walks `root`, checks the stored embedding model
/// (unless `full_reindex`), starts the server and pulls the embedding model when needed, resets
/// the store for a full reindex, indexes, then emits "ready" or "error" with the failure's text.
/// Clears the engine's indexing flag on every way out. The stored status is not changed.
void index_project(const std::filesystem::path& root, bool full_reindex, const AssistantEngineState& engine,
                   const StatusEmitter& emit);

}  // namespace vantrel::assistant
