#pragma once
// The answers that need no model: the compiled-in question-and-answer corpus with its ranking, the
// three guided flows and the fixed replies, and the router state that keeps each surface's
// pending flow between messages.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/assistant/reply.hpp"

namespace vantrel::assistant {

struct CorpusEntry {
    std::string question;
    std::string answer;
    std::optional<std::string> answer_es;
    std::string intent;
    std::vector<std::string> tags;
};

/// Reads a corpus document: an array of entries with "question", "answer", "intent" and "tags"
/// ("answer_es" may be null or missing; other keys are ignored). Any error (a duplicate key,
/// trailing text, a missing key) gives an empty corpus.
std::vector<CorpusEntry> parse_corpus(std::string_view json_text);
/// The corpus compiled into the program.
std::string_view embedded_corpus_text();

/// The best entry's answer in the message's language, or the fixed reply when nothing scores at
/// least 0.1. Source "fallback".
ChatReply faq_answer(const std::vector<CorpusEntry>& corpus, std::string_view message, std::string_view lang);
/// The fixed reply for questions the corpus cannot answer.
ChatReply fallback_unknown_reply(std::string_view lang);
/// The flow a message starts, with the reply asking its first question; none without a keyword.
std::optional<std::pair<FlowKind, ChatReply>> start_guided_flow(std::string_view message, std::string_view lang);

/// The corpus (read-only after construction) and the pending flow of every surface that has one.
class AssistantRouterState {
public:
    AssistantRouterState();
    explicit AssistantRouterState(std::vector<CorpusEntry> corpus);

    const std::vector<CorpusEntry>& corpus() const { return corpus_; }
    /// Takes the surface's pending flow out of the map (none when it has none).
    ConversationState take(const std::string& surface);
    /// Puts a pending flow back, replacing any entry; a state without a flow is not stored.
    void put(const std::string& surface, ConversationState state);
    /// Forgets one surface's flow (the mascot window does this when it opens).
    void forget(const std::string& surface);
    /// Forgets every surface's flow.
    void clear();
    /// Whether the surface has a pending flow (tests).
    bool has_pending(const std::string& surface) const;

private:
    std::vector<CorpusEntry> corpus_;
    mutable std::mutex mu_;
    std::map<std::string, PendingFlow> conversations_;
};

}  // namespace vantrel::assistant
