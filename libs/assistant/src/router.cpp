/*
 * Answers messages from an embedded list of questions and answers, recognises by keyword when a
 * guided dialogue should begin, and holds one unfinished dialogue per surface. The JSON corpus
 * becomes entries when the router state is built without arguments, and faq_answer scores such
 * entries against a message. start_guided_flow yields only a kind and an opening reply, so storing
 * the pending step is a separate call to put. Take removes what it returns, so a dialogue that
 * continues has to be put back.
 */
#include "vantrel/assistant/router.hpp"

#include <array>

#include "vantrel/assistant/text.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::assistant {

namespace {
#include "faq_corpus_data.h"
}

// The length comes from sizeof, so the corpus may hold any byte and needs no terminating zero;
// kFaqCorpus must stay an array, as a pointer would give the wrong size.
std::string_view embedded_corpus_text() {
    return std::string_view(reinterpret_cast<const char*>(kFaqCorpus), sizeof kFaqCorpus);
}

// All or nothing: one entry that lacks a required field or has a wrong type throws, and the
// entries already read are dropped too. Only answer_es may be absent or null.
std::vector<CorpusEntry> parse_corpus(std::string_view json_text) {
    std::vector<CorpusEntry> out;
    try {
        auto doc = platform::parse_json_strict(json_text);
        if (!doc.is_array()) return {};
        for (const auto& e : doc) {
            CorpusEntry c;
            c.question = e.at("question").get<std::string>();
            c.answer = e.at("answer").get<std::string>();
            if (e.contains("answer_es") && !e["answer_es"].is_null()) c.answer_es = e["answer_es"].get<std::string>();
            c.intent = e.at("intent").get<std::string>();
            c.tags = e.at("tags").get<std::vector<std::string>>();
            out.push_back(std::move(c));
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

ChatReply fallback_unknown_reply(std::string_view lang) {
    if (lang == "es")
        return make_fallback_reply(
            "No estoy seguro de cómo responder a eso. Prueba preguntando sobre compilar, la carpeta de documentos, el "
            "corrector ortográfico, la gramática o el asistente IA. También puedes revisar la documentación de Vantrel "
            "para más ayuda.");
    return make_fallback_reply(
        "I'm not sure how to answer that. Try asking about compiling, the document binder, spellcheck, grammar, or the "
        "AI assistant. You can also check the Vantrel documentation for more help.");
}

// Scores by term frequency with length damping, as BM25 does but without weighting rare words.
// With 12 document tokens norm is 1.2, so one match adds 2.2 / 2.2 = 1.0 and a word found twice
// adds 4.4 / 3.2 = 1.375. With 24 tokens norm is 2.1 and one match adds about 0.71.
ChatReply faq_answer(const std::vector<CorpusEntry>& corpus, std::string_view message, std::string_view lang) {
    const auto q = tokenize(message);
    if (q.empty()) return fallback_unknown_reply(lang);
    float best = 0.0f;
    const CorpusEntry* chosen = nullptr;
    for (const auto& entry : corpus) {
        std::string doc_text = entry.question;
        doc_text += " ";
        for (std::size_t i = 0; i < entry.tags.size(); ++i) {
            if (i) doc_text += " ";
            doc_text += entry.tags[i];
        }
        const auto d = tokenize(doc_text);
        const float m = static_cast<float>(d.size());
        const float norm = (m * 0.75f / 12.0f + 0.25f) * 1.2f;
        float score = 0.0f;
        // A word repeated in the message is scored once per occurrence.
        for (const auto& token : q) {
            float tf = 0.0f;
            for (const auto& t : d)
                if (t == token) tf += 1.0f;
            if (tf > 0.0f) score += tf * 2.2f / (norm + tf);
        }
        const auto intent = tokenize(entry.intent);
        for (const auto& token : q)
            for (const auto& t : intent)
                if (t == token) {
                    // The break limits the intent bonus to 0.5 per message token, even if the
                    // intent repeats the word.
                    score += 0.5f;
                    break;
                }
        // The strict comparison lets the earlier entry win a tie.
        if (score > best) {
            best = score;
            chosen = &entry;
        }
    }
    if (!chosen || best < 0.1f) return fallback_unknown_reply(lang);
    // A Spanish request for an entry without answer_es gets the default answer.
    if (lang == "es" && chosen->answer_es) return make_fallback_reply(*chosen->answer_es);
    return make_fallback_reply(chosen->answer);
}

std::optional<std::pair<FlowKind, ChatReply>> start_guided_flow(std::string_view message, std::string_view lang) {
    struct Flow {
        FlowKind kind;
        std::vector<const char*> keywords;
        const char* en;
        const char* es;
    };
    static const std::array<Flow, 3> flows = {{
        {FlowKind::Compile,
         {"compil", "export", "pdf", "epub", "docx", "microsoft word", " .docx"},
         "Sure, let me help you compile. What format do you need? (PDF, EPUB, DOCX…)",
         "Claro, te ayudo a compilar. ¿Qué formato necesitas? (PDF, EPUB, DOCX…)"},
        {FlowKind::NewProject,
         {"new project", "nuevo proyecto", "create project", "crear proyecto"},
         "Let's create a new project. What will it be called?",
         "Vamos a crear un nuevo proyecto. ¿Cómo se llamará?"},
        {FlowKind::Binder,
         {"binder", "carpeta", "folder"},
         "Sure. What do you need to do with documents or the binder?",
         "Claro. ¿Qué necesitas hacer con los documentos o la carpeta?"},
    }};
    // Keywords are lower case and matched as substrings, so "compil" finds both "Compiling" and
    // "compilar". Flows are tried in array order: "export the binder" starts Compile, not Binder.
    const std::string lower = to_lower(message);
    for (const auto& f : flows)
        for (const char* k : f.keywords)
            if (lower.find(k) != std::string::npos) return std::make_pair(f.kind, make_fallback_reply(lang == "es" ? f.es : f.en));
    return std::nullopt;
}

AssistantRouterState::AssistantRouterState() : corpus_(parse_corpus(embedded_corpus_text())) {}
AssistantRouterState::AssistantRouterState(std::vector<CorpusEntry> corpus) : corpus_(std::move(corpus)) {}

ConversationState AssistantRouterState::take(const std::string& surface) {
    std::lock_guard lk(mu_);
    auto it = conversations_.find(surface);
    if (it == conversations_.end()) return std::nullopt;
    // The value is moved out before erase destroys the map node.
    PendingFlow f = std::move(it->second);
    conversations_.erase(it);
    return f;
}

void AssistantRouterState::put(const std::string& surface, ConversationState state) {
    // An empty state leaves an existing entry in place; removing one takes forget or take.
    if (!state) return;
    std::lock_guard lk(mu_);
    conversations_[surface] = std::move(*state);
}

void AssistantRouterState::forget(const std::string& surface) {
    std::lock_guard lk(mu_);
    conversations_.erase(surface);
}

void AssistantRouterState::clear() {
    std::lock_guard lk(mu_);
    conversations_.clear();
}

// The answer can be outdated once the lock is released, so code that needs the flow should call
// take and test its result.
bool AssistantRouterState::has_pending(const std::string& surface) const {
    std::lock_guard lk(mu_);
    return conversations_.contains(surface);
}

}  // namespace vantrel::assistant
