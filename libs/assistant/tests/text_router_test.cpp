// Language cues, the tokenizer, the keyword actions, the FAQ ranking and the guided flows: the
// answers that need no model.
#include <gtest/gtest.h>

#include "vantrel/assistant/actions.hpp"
#include "vantrel/assistant/router.hpp"
#include "vantrel/assistant/text.hpp"

namespace vantrel::assistant {
namespace {

// Runs short messages through the assistant's text helpers, keyword matching, corpus ranking,
// guided flows and pending-flow store, and compares the results with exact texts, JSON and state.
// The corpus tests share one parsed copy, built on the first call and handed out by const
// reference, so no test can alter it for another. Numbers used to pick corpus entries are
// zero-based positions in that copy, so inserting or reordering entries shifts what those tests
// look at. No test depends on another having run first.
const std::vector<CorpusEntry>& corpus() {
    static const auto c = parse_corpus(embedded_corpus_text());
    return c;
}

TEST(Text, TokenizerSplitsAtNonAlphanumericsAndDropsOneBytePieces) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // Length is measured in UTF-8 bytes after splitting. "it's 2nd-draft ½" splits into it, s,
    // 2nd, draft and ½; the one-byte "s" goes, while "½" takes two bytes and stays. Repeated words
    // are kept in text order, and lower-casing covers accented capitals.
    const std::vector<Case> cases = {
        {"¿Cómo compilo mi PROYECTO?", {"cómo", "compilo", "mi", "proyecto"}},
        {"a b c", {}},
        {"é a", {"é"}},  // a single accented letter takes two bytes and stays
        {"flow.new_project", {"flow", "new", "project"}},
        {"it's 2nd-draft ½", {"it", "2nd", "draft", "½"}},
        {"?", {}},
        {"", {}},
        {"snapshot snapshot", {"snapshot", "snapshot"}},
        {"ÁRBOL", {"árbol"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(Text, SpanishCuesAreSubstringsOfTheLowerCasedMessage) {
    // "question" is expected to read as Spanish: a cue counts even inside an English word, so
    // widening the cue list can flip English messages too.
    for (const char* es : {"¿Qué tal?", "Hola ñandú", "question", "ÚLTIMO", "necesito ayuda"})
        EXPECT_EQ(detect_language(es), "es") << es;
    // English is the default when no cue is found, the empty message included.
    for (const char* en : {"How do I export?", "", "hello there"}) EXPECT_EQ(detect_language(en), "en") << en;
    // Upper-casing may change the number of characters, as ß becomes SS, so positions in the
    // original don't carry over to the result. The outer spaces stay.
    EXPECT_EQ(to_upper(" straße pdf "), " STRASSE PDF ");
}

TEST(Actions, KeywordMatchesFollowTableOrderNotPosition) {
    struct Case {
        std::string message, lang, name, text;
        nlohmann::ordered_json args;
    };
    // Several rows pin matches inside longer words: "a sprint" opens the compile panel through
    // "print", and "sistema" selects appearance through "tema". "Take snapshot and count words"
    // gives word_count although the snapshot comes first in the message. An option the message
    // doesn't name is still present in the arguments, as null.
    const std::vector<Case> cases = {
        {"How many words have I written?", "en", "word_count", "Count words in the project", nlohmann::ordered_json::object()},
        {"Export my book as EPUB please", "en", "open_compile_panel", "Open the compile panel", {{"format", "epub"}}},
        {"export it", "en", "open_compile_panel", "Open the compile panel", {{"format", nullptr}}},
        {"Print the statistics", "en", "open_compile_panel", "Open the compile panel", {{"format", nullptr}}},
        {"a sprint", "en", "open_compile_panel", "Open the compile panel", {{"format", nullptr}}},
        {"webpages", "en", "open_statistics_panel", "Open the statistics panel", nlohmann::ordered_json::object()},
        {"Take snapshot and count words", "en", "word_count", "Count words in the project", nlohmann::ordered_json::object()},
        {"Abrir ajustes del tema", "es", "open_settings", "Abrir Ajustes", {{"category", "appearance"}}},
        {"abrir ajustes del sistema", "es", "open_settings", "Abrir Ajustes", {{"category", "appearance"}}},
        {"Open ambient sound settings", "en", "open_settings", "Open Settings", {{"category", "ambientSounds"}}},
        {"open settings", "en", "open_settings", "Open Settings", {{"category", nullptr}}},
        {"ENTER DISTRACTION FREE", "en", "toggle_distraction_free", "Toggle distraction-free mode", nlohmann::ordered_json::object()},
        {"CUÁNTAS PALABRAS llevo", "es", "word_count", "Contar palabras del proyecto", nlohmann::ordered_json::object()},
    };
    for (const auto& c : cases) {
        auto r = match_action_keywords(c.message, c.lang);
        // The assertions stop the test here because the lines below dereference both the reply and
        // its action.
        ASSERT_TRUE(r) << c.message;
        ASSERT_TRUE(r->action) << c.message;
        EXPECT_EQ(r->action->name, c.name) << c.message;
        EXPECT_EQ(r->text, c.text) << c.message;
        EXPECT_EQ(r->action->summary, c.text) << c.message;
        EXPECT_EQ(r->action->args, c.args) << c.message;
        EXPECT_EQ(r->source, "fallback");
        // The write flag is compared with the action table's own entry, so a reply can't disagree
        // with the table about whether an action writes.
        EXPECT_EQ(r->action->write, find_action(c.name)->write);
    }
    EXPECT_FALSE(match_action_keywords("hello there", "en"));
    EXPECT_TRUE(find_action("word_count"));
    // Lookup is by exact name: neither letter case nor a trailing space is forgiven.
    EXPECT_FALSE(find_action("Word_Count"));
    EXPECT_FALSE(find_action("word_count "));
}

TEST(Actions, ReplyJsonOmitsAMissingActionAndKeepsKeyOrder) {
    // Comparing the dumped text, not the parsed value, makes key order part of the check. Without
    // an action the key is left out, not written as null.
    EXPECT_EQ(to_json(make_fallback_reply("hi")).dump(), R"({"text":"hi","source":"fallback"})");
    auto r = match_action_keywords("open settings appearance", "en");
    EXPECT_EQ(to_json(*r).dump(),
              R"({"text":"Open Settings","source":"fallback","action":{"name":"open_settings","args":{"category":"appearance"},"write":false,"summary":"Open Settings"}})");
    const auto tools = tool_definitions();
    ASSERT_EQ(tools.size(), 9u);
    // The tool schema lists formats in capitals, while the keyword match above yields "epub" in
    // lower case, so code handling the argument can meet both spellings.
    EXPECT_EQ(tools[2].dump(),
              R"({"type":"function","function":{"name":"open_compile_panel","description":"Open the compile/export panel, optionally pre-filled with a format","parameters":{"type":"object","properties":{"format":{"type":"string","description":"Output format: PDF, EPUB, or DOCX","enum":["PDF","EPUB","DOCX"]}},"required":[]}}})");
    // A tool without parameters still carries an empty properties object.
    EXPECT_EQ(tools[0]["function"]["parameters"]["properties"], nlohmann::ordered_json::object());
}

TEST(Corpus, CompiledInCorpusReadsWholeAndStrictly) {
    ASSERT_EQ(corpus().size(), 53u);
    std::map<std::string, int> intents;
    for (const auto& e : corpus()) {
        ++intents[e.intent];
        // Stops at an entry with no Spanish answer, since the next line dereferences it.
        ASSERT_TRUE(e.answer_es);
        EXPECT_FALSE(e.answer_es->empty());
    }
    // Comparing the whole map also catches a new or misspelt intent. The counts add up to the 53
    // entries checked above, so adding an entry means changing both.
    EXPECT_EQ(intents, (std::map<std::string, int>{{"help.settings", 14}, {"flow.binder", 9}, {"help.assistant", 8},
                                                   {"flow.compile", 5}, {"help.spellcheck", 5}, {"help.snapshots", 4},
                                                   {"flow.new_project", 3}, {"help.storybible", 3}, {"help.grammar", 2}}));
    EXPECT_NE(corpus()[26].answer.find(".vantrel"), std::string::npos);
    for (int i : {31, 32, 48, 52}) {
        EXPECT_NE(corpus()[i].answer.find("Vantrel"), std::string::npos) << i;
        EXPECT_NE(corpus()[i].answer_es->find("Vantrel"), std::string::npos) << i;
    }
    const std::string entry = R"({"question":"q","answer":"a","intent":"i","tags":[]})";
    EXPECT_EQ(parse_corpus("[" + entry + "]").size(), 1u);
    // One fault empties the whole result, even when the entry before it is well formed: trailing
    // text, a repeated key or a missing required key each give zero entries.
    EXPECT_EQ(parse_corpus("[" + entry + "] x").size(), 0u);
    EXPECT_EQ(parse_corpus(R"([{"question":"q","question":"r","answer":"a","intent":"i","tags":[]}])").size(), 0u);
    EXPECT_EQ(parse_corpus(R"([{"question":"q","answer":"a","tags":[]}])").size(), 0u);
    // A null Spanish answer and an unknown key are both accepted.
    EXPECT_EQ(parse_corpus(R"([{"question":"q","answer":"a","answer_es":null,"intent":"i","tags":[],"x":1}])").size(), 1u);
}

TEST(Corpus, RankingPicksTheBestEntryAndTiesKeepTheEarlierOne) {
    struct Case {
        std::string message, lang;
        int entry;  // 0-based; -1 for the fixed reply
        bool spanish_answer;
    };
    // The language picks which answer text is returned, not which entry wins: the same Spanish
    // question finds entry 1 under both "es" and "en". "?" and "a" leave no tokens and so get the
    // fixed reply.
    const std::vector<Case> cases = {
        {"snapshot", "en", 31, false},
        {"help", "en", 12, false},
        {"hello there", "en", -1, false},
        {"?", "en", -1, false},
        {"a", "es", -1, false},
        {"¿Cómo compilo mi proyecto en PDF?", "es", 1, true},
        {"¿Cómo compilo mi proyecto en PDF?", "en", 1, false},
    };
    for (const auto& c : cases) {
        const auto r = faq_answer(corpus(), c.message, c.lang);
        EXPECT_EQ(r.source, "fallback");
        EXPECT_FALSE(r.action);
        // The negative case has to be tested first, because -1 must never index the corpus.
        const std::string want = c.entry < 0 ? fallback_unknown_reply(c.lang).text
                                 : c.spanish_answer ? *corpus()[c.entry].answer_es
                                                    : corpus()[c.entry].answer;
        EXPECT_EQ(r.text, want) << c.message;
    }
    EXPECT_EQ(faq_answer({}, "snapshot", "en").text, fallback_unknown_reply("en").text);
    // 183 and 226 characters.
    auto count = [](const std::string& s) { return code_point_offsets(s).size() - 1; };
    EXPECT_EQ(count(fallback_unknown_reply("en").text), 183u);
    EXPECT_EQ(count(fallback_unknown_reply("es").text), 226u);
}

TEST(Corpus, AnIntentHitAloneAnswersAndNoHitDoesNot) {
    std::vector<CorpusEntry> c = {{"zzz", "A", std::nullopt, "x.y", {}}};
    EXPECT_EQ(faq_answer(c, "yy", "en").text, fallback_unknown_reply("en").text);
    // The question "zzz" and the empty tags can't match "yy", so changing the intent from "x.y" to
    // "x.yy" is all that turns the fixed reply into "A".
    c[0].intent = "x.yy";
    EXPECT_EQ(faq_answer(c, "yy", "en").text, "A");
    EXPECT_EQ(faq_answer(c, "yy", "es").text, "A");  // no Spanish answer: the English one
}

TEST(Flows, FirstKeywordListWinsAndQuestionsFollowTheLanguage) {
    struct Case {
        std::string message, lang;
        std::optional<FlowKind> kind;
        std::string question;
    };
    // "Create project about a compiler" starts the compile flow because "compiler" contains
    // "compile" and that list is tried before the new-project one.
    const std::vector<Case> cases = {
        {"Export my novel", "en", FlowKind::Compile, "Sure, let me help you compile. What format do you need? (PDF, EPUB, DOCX…)"},
        {"Open the binder folder", "en", FlowKind::Binder, "Sure. What do you need to do with documents or the binder?"},
        {"Create project about a compiler", "en", FlowKind::Compile, "Sure, let me help you compile. What format do you need? (PDF, EPUB, DOCX…)"},
        {"quiero un nuevo proyecto", "es", FlowKind::NewProject, "Vamos a crear un nuevo proyecto. ¿Cómo se llamará?"},
        {"hello", "en", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto f = start_guided_flow(c.message, c.lang);
        // Once both sides agree on whether a flow exists, the skip below makes it safe to
        // dereference either.
        ASSERT_EQ(f.has_value(), c.kind.has_value()) << c.message;
        if (!f) continue;
        EXPECT_EQ(f->first, *c.kind) << c.message;
        EXPECT_EQ(f->second.text, c.question);
    }
}

TEST(RouterState, OnlyPendingFlowsAreKeptAndSurfacesAreCaseSensitive) {
    AssistantRouterState r(std::vector<CorpusEntry>{});
    r.put("panel", std::nullopt);
    EXPECT_FALSE(r.has_pending("panel"));
    r.put("panel", PendingFlow{FlowKind::Binder, 0, {}});
    EXPECT_FALSE(r.has_pending("Panel"));
    // Taking a flow also removes it, so a conversation that should go on must put its next state
    // back.
    auto s = r.take("panel");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, FlowKind::Binder);
    EXPECT_FALSE(r.has_pending("panel"));
    // Each surface holds its own flow: forgetting "mascot" leaves "a" pending until everything is
    // cleared.
    r.put("a", PendingFlow{});
    r.put("mascot", PendingFlow{});
    r.forget("mascot");
    EXPECT_FALSE(r.has_pending("mascot"));
    EXPECT_TRUE(r.has_pending("a"));
    r.clear();
    EXPECT_FALSE(r.has_pending("a"));
}

}  // namespace
}  // namespace vantrel::assistant
