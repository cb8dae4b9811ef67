#pragma once
// The 21 writing methodologies: their families, labels, summaries, explanation screens, guides and
// scaffolds, in English and Spanish. The texts are data (resources/methodologies.json and
// resources/guides/<id>.<en|es>.md, compiled in), parsed once; thread-safe.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::story_bible {

/// An English and a Spanish text.
struct Texts {
    std::string en;
    std::string es;
    /// Spanish for exactly "es", English for anything else.
    const std::string& in(std::string_view locale) const { return locale == "es" ? es : en; }
};

struct ScaffoldNode {
    bool folder = false;
    Texts title;
    /// Entries only.
    bool overview = false;
    std::string entry_type;
    std::vector<std::pair<std::string, std::string>> fields;
    /// Folders only.
    std::vector<ScaffoldNode> children;
};

struct MethodologyScreen {
    Texts heading;
    Texts body;
};

struct MethodologyRecord {
    std::string id;
    std::string family;  // plot, character, scene, theme or worldbuilding
    Texts label;
    Texts summary;
    std::vector<MethodologyScreen> screens;
    Texts guide;
    ScaffoldNode scaffold;
};

/// The catalogue in its fixed order.
const std::vector<MethodologyRecord>& methodology_catalogue();
/// The record whose id is exactly `id`, or nullptr.
const MethodologyRecord* find_methodology(std::string_view id);

/// {"id","family","label","summary"} of each record, in the locale's language.
nlohmann::ordered_json methodology_summaries_json(std::string_view locale);
/// {"id","family","label","summary","screens","scaffoldPreview"} of one record: its screens, then
/// the scaffold-preview screen, and the scaffold walked depth first.
nlohmann::ordered_json methodology_detail_json(const MethodologyRecord& record, std::string_view locale);

}  // namespace vantrel::story_bible
