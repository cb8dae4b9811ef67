// The methodology catalogue: its records, the screens and scaffold preview the front-end shows,
// and the guides (data files) with the titles and sections each method's guide is built from.
#include <gtest/gtest.h>

#include <sstream>

#include "vantrel/story_bible/entry_types.hpp"
#include "vantrel/story_bible/methodologies.hpp"

using namespace vantrel::story_bible;

namespace {

// The level-one title and the level-two headings of a Markdown text.
std::pair<std::string, std::vector<std::string>> outline(const std::string& md) {
    std::pair<std::string, std::vector<std::string>> out;
    std::istringstream in(md);
    for (std::string line; std::getline(in, line);) {
        // The two tests cannot both match one line: in "## " the second character is no space, so
        // "# " does not fit, and deeper headings fit neither. If a text had several level-one
        // headings, the last would win. Code blocks are not recognised, so a line in one that
        // starts with "# " would count as the title.
        if (line.starts_with("# ")) out.first = line.substr(2);
        if (line.starts_with("## ")) out.second.push_back(line.substr(3));
    }
    return out;
}

}  // namespace

TEST(Methodologies, CatalogueRecords) {
    // The catalogue is taken by reference because the loop compares addresses: find_methodology
    // must return a pointer to the very record in this list, not to a copy.
    const auto& all = methodology_catalogue();
    ASSERT_EQ(all.size(), 21u);
    std::size_t two_screens = 0;
    std::vector<std::string> types;
    for (const auto& t : builtin_entry_templates()) types.push_back(t.entry_type);
    for (const auto& m : all) {
        EXPECT_EQ(find_methodology(m.id), &m);
        EXPECT_TRUE(m.screens.size() == 1 || m.screens.size() == 2) << m.id;
        // The comparison adds 0 or 1. The final total of 10 pins how many of the 21 methods have a
        // second screen.
        two_screens += m.screens.size() == 2;
        EXPECT_TRUE(m.scaffold.folder) << m.id;
        // Exactly one overview entry, and it is the first entry met depth first.
        std::vector<const ScaffoldNode*> entries;
        // A lambda cannot call itself by name, so it is passed to itself as self, and the return
        // type is written out because it cannot be deduced before the recursive call. A node is
        // visited before its children, so entries ends up in the order the preview shows.
        auto walk = [&](auto& self, const ScaffoldNode& n) -> void {
            if (!n.folder) entries.push_back(&n);
            for (const auto& c : n.children) self(self, c);
        };
        walk(walk, m.scaffold);
        // This must stop the test, as front() on an empty list is undefined.
        ASSERT_FALSE(entries.empty()) << m.id;
        EXPECT_TRUE(entries.front()->overview) << m.id;
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto* e) { return e->overview; }), 1) << m.id;
        // The entry type has to match a built-in template exactly, including case, because
        // scaffold entries name their type by plain text.
        for (auto* e : entries) EXPECT_NE(std::find(types.begin(), types.end(), e->entry_type), types.end()) << m.id;
    }
    EXPECT_EQ(two_screens, 10u);
    // The lookup is exact: neither another case nor a trailing space is forgiven, and a miss gives
    // a null pointer.
    EXPECT_EQ(find_methodology("Three-Act"), nullptr);
    EXPECT_EQ(find_methodology("three-act "), nullptr);
}

TEST(Methodologies, SummariesAndDetails) {
    auto es = methodology_summaries_json("es");
    ASSERT_EQ(es.size(), 21u);
    EXPECT_EQ(es[0].dump(), R"({"id":"three-act","family":"plot","label":"Estructura en tres actos","summary":"La columna vertebral clásica planteamiento / confrontación / resolución con puntos de giro en los cuartos."})");
    EXPECT_EQ(es[1]["label"], "Save the Cat!");
    // Only the exact code es selects Spanish. ES and fr both fall back to English and give no
    // error.
    EXPECT_EQ(methodology_summaries_json("ES")[0]["label"], "Three-Act Structure");
    EXPECT_EQ(methodology_summaries_json("fr")[20]["label"], "Tallowby's Laws of Magic");

    auto three = methodology_detail_json(*find_methodology("three-act"), "en");
    // The scaffold preview is added as a last screen after the record's own, so three-act has 2 +
    // 1 = 3 screens and gmc below has 1 + 1 = 2. The heading of the added screen is translated,
    // its body is empty, and the flag marks it.
    ASSERT_EQ(three["screens"].size(), 3u);
    EXPECT_EQ(three["screens"][1]["heading"], "The turning points");
    EXPECT_EQ(three["screens"][2].dump(), R"({"heading":"How we'll organize the structure","bodyMd":"","isScaffoldPreview":true})");
    // The preview is the scaffold tree flattened depth first. A row's parent is the nearest
    // earlier row with a depth one lower, so the order of the rows must not change.
    const auto& rows = three["scaffoldPreview"];
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[0].dump(), R"({"kind":"folder","label":"Three-Act Structure","depth":0,"detail":""})");
    EXPECT_EQ(rows[2].dump(), R"({"kind":"overview","label":"Setup","depth":2,"detail":"Beat"})");
    EXPECT_EQ(rows[9]["label"], "Acts");
    EXPECT_EQ(rows[12].dump(), R"({"kind":"entry","label":"Act III — Resolution","depth":2,"detail":"Outline"})");

    auto gmc = methodology_detail_json(*find_methodology("gmc"), "es");
    ASSERT_EQ(gmc["screens"].size(), 2u);
    EXPECT_EQ(gmc["screens"][0]["heading"], "Meta, Motivación, Conflicto");
    EXPECT_EQ(gmc["screens"][1]["heading"], "Cómo organizaremos la estructura");
    // Labels are translated, but kind and the entry type in detail stay in English in every
    // language because they are identifiers. The two example characters at depth 2 belong to the
    // folder at depth 1 before them.
    EXPECT_EQ(gmc["scaffoldPreview"].dump(),
              R"([{"kind":"folder","label":"Objetivo · Motivación · Conflicto","depth":0,"detail":""},)"
              R"({"kind":"folder","label":"Personajes","depth":1,"detail":""},)"
              R"({"kind":"overview","label":"Ejemplo: protagonista","depth":2,"detail":"Character"},)"
              R"({"kind":"entry","label":"Ejemplo: antagonista","depth":2,"detail":"Character"}])");
}

TEST(Methodologies, GuidesFollowTheirOutline) {
    struct Guide {
        const char* id;
        const char* en_title;
        std::vector<std::string> en_sections;
        const char* es_title;
    };
    const std::vector<std::string> standard = {"What It Is", "Example", "How to Use It", "Common Pitfalls"};
    // The method's own heading goes in second place: with("The 15 Beats") gives What It Is, The 15
    // Beats, Example, How to Use It and Common Pitfalls. Each call works on a copy, so the shared
    // list stays as it is.
    auto with = [&](const char* second) {
        std::vector<std::string> s = standard;
        s.insert(s.begin() + 1, second);
        return s;
    };
    // These three headings close a guide. Together with the single opening heading that lead is
    // given in the rows below, they make four sections.
    const std::vector<std::string> four = {"A Concrete Example", "How to Use It", "Common Pitfalls"};
    auto lead = [&](std::vector<std::string> first) {
        first.insert(first.end(), four.begin(), four.end());
        return first;
    };
    // Headings are compared exactly, so "How to Use It" and "How to use it" are different, and
    // rows with the second form are written out in full. The guide title may differ from the label
    // in the catalogue: Save the Cat has no exclamation mark here, and its Spanish guide has a
    // translated title although the label keeps the English name.
    const Guide guides[] = {
        {"three-act", "Three-Act Structure", {"The three movements", "The four turning points", "How to use this scaffold"}, "Estructura en tres actos"},
        {"save-the-cat", "Save the Cat", with("The 15 Beats"), "Salva al Gato"},
        {"heros-journey", "The Hero's Journey", with("The 12 Stages"), "El viaje del héroe"},
        {"story-circle", "The Story Circle", with("The 8 Steps"), "El círculo de la historia"},
        {"seven-point", "The Seven-Point Story Structure", with("The 7 Points"), "La estructura de siete puntos"},
        {"snowflake", "The Snowflake Method", with("The 10 Steps"), "El método del copo de nieve"},
        {"romancing-the-beat", "Romancing the Beat", with("The Phases and Beats"), "Romancing the Beat (la estructura del romance)"},
        {"ombrane", "The Ombrane Curve", lead({"The Shape"}), "La curva ombranea"},
        {"kestrin", "Kestrin's Pyramid", lead({"The Five Parts"}), "La pirámide de Kestrin"},
        {"promise-progress-payoff", "Promise / Progress / Payoff", {"Promise", "Progress", "Payoff", "How to use this scaffold", "Common pitfalls"}, "Promesa / Progreso / Recompensa"},
        {"want-vs-need", "Want vs. Need", lead({"The Two Forces"}), "Deseo frente a necesidad"},
        {"ghost-wound-lie", "Ghost, Wound, Lie & Truth", lead({"The Components"}), "Fantasma, herida, mentira y verdad"},
        {"gmc", "Goal, Motivation & Conflict (GMC)", lead({"The Three Elements (× Two Dimensions)"}), "Objetivo, motivación y conflicto (GMC)"},
        {"fatal-flaw", "The Fatal Flaw (Hamartia)", lead({"How It Works"}), "El defecto fatal (hamartía)"},
        {"tallowby-sliders", "Tallowby's Character Sliders", {"The three sliders", "The key rule: one axis is enough", "Arcs as slider movement", "How to use this scaffold", "Common pitfalls"}, "Deslizadores de personaje de Tallowby"},
        {"scene-sequel", "Scene & Sequel", {"The Scene (proactive unit)", "The Sequel (reactive unit)", "A concrete example", "How to use it", "Common pitfalls"}, "Escena y Secuela"},
        {"pellory-value", "Value Charge: Turning the Scene", {"What is a story value?", "The principle of the turn", "A concrete example", "How to use it", "Common pitfalls"}, "Carga de Valor: Hacer Girar la Escena"},
        {"controlling-idea", "The Controlling Idea", {"Definition", "Examples", "How to use it", "Common pitfalls"}, "La Idea de Control"},
        {"iceberg", "The Iceberg Theory", {"The central metaphor", "A concrete example", "How to use it", "Common pitfalls"}, "La Teoría del Iceberg"},
        {"sensory-passes", "Sensory Passes", {"The core idea", "A concrete example", "How to use it", "Common pitfalls"}, "Pasadas Sensoriales"},
        {"tallowbys-laws", "Tallowby's Laws of Magic", {"The First Law", "The Second Law", "The Third Law", "How to use this scaffold", "Common pitfalls"}, "Las leyes de la magia de Tallowby"},
    };
    for (const auto& g : guides) {
        const MethodologyRecord* m = find_methodology(g.id);
        // The pointer is used right after this, so a missing id has to end the test and not merely
        // be recorded.
        ASSERT_NE(m, nullptr) << g.id;
        auto [en_title, en_sections] = outline(m->guide.en);
        auto [es_title, es_sections] = outline(m->guide.es);
        EXPECT_EQ(en_title, g.en_title) << g.id;
        EXPECT_EQ(en_sections, g.en_sections) << g.id;
        EXPECT_EQ(es_title, g.es_title) << g.id;
        // The Spanish headings are translated, so only their number is compared. A section added
        // to one language and forgotten in the other shows up here.
        EXPECT_EQ(es_sections.size(), g.en_sections.size()) << g.id;
        for (const std::string* text : {&m->guide.en, &m->guide.es}) {
            // The size counts bytes, so accented letters in the Spanish text count for more than
            // one. The limit catches an empty or cut-off guide, not small edits.
            EXPECT_GT(text->size(), 1800u) << g.id;
            // The newline before the hyphen makes sure that it starts a line, so a dash inside a
            // sentence does not pass for a list.
            EXPECT_NE(text->find("\n- "), std::string::npos) << g.id << ": a bullet list";
            EXPECT_NE(text->find("**"), std::string::npos) << g.id << ": bold terms";
        }
    }
}
