#pragma once
// Answering one chat message: language, pending guided flow, the model probe, then either the
// answers that need no model (keyword action, guided flow, FAQ) or the model's tool call and its
// grounded answer. Never fails: every path ends in a reply.
#include <functional>
#include <string>
#include <vector>

#include "vantrel/assistant/engine_state.hpp"
#include "vantrel/assistant/rag.hpp"
#include "vantrel/assistant/reply.hpp"
#include "vantrel/assistant/router.hpp"

namespace vantrel::assistant {

/// Receives each piece of the model's answer as it arrives.
using ChunkSink = std::function<void(const std::string& text)>;

/// The system prompt around retrieved passages (or the one without material when there are none).
std::string build_system_prompt(const std::vector<RetrievedChunk>& chunks);
/// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string preview_prefix(const std::string& text, std::size_t max_bytes = 80);

/// Up to five passages for the message: none when the store is empty or cannot be read, the
/// server does not answer, or the query cannot be embedded.
std::vector<RetrievedChunk> retrieve_context(const std::string& message, const AssistantEngineState& engine);

/// The model's answer grounded in retrieved passages; every piece goes to `on_piece` as it
/// arrives. Starts the server when needed. Throws AssistantError when the model request fails.
std::string grounded_answer(const std::string& message, const AssistantEngineState& engine, const ChunkSink& on_piece);

/// The whole pipeline for one message on one surface. `conversation` is the surface's state,
/// read and changed here.
ChatReply chat(const std::string& message, const AssistantRouterState& router, ConversationState& conversation,
               const AssistantEngineState& engine, const ChunkSink& on_piece = {});

}  // namespace vantrel::assistant
