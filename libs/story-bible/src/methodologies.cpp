/*
 * Parses the embedded methodology list once into records that live as long as the program, and
 * renders them as JSON in one language. The scaffold of a record is a tree, built recursively from
 * the resource and flattened again into rows for the preview. Lookups hand out pointers into the
 * shared catalogue, and the detail builder works from such a record without reading the catalogue
 * itself.
 */
#include "vantrel/story_bible/methodologies.hpp"

#include "resources.hpp"

namespace vantrel::story_bible {

namespace {

Texts texts_from(const nlohmann::json& j) { return {j.at("en").get<std::string>(), j.at("es").get<std::string>()}; }

// The "folder" key alone decides the kind of node: when it is there, "entry", "overview" and
// "fields" are not read. A required key that is missing makes at() throw, which stops the loading
// of the whole catalogue.
ScaffoldNode node_from(const nlohmann::json& j) {
    ScaffoldNode n;
    if (auto f = j.find("folder"); f != j.end()) {
        n.folder = true;
        n.title = texts_from(*f);
        for (const auto& c : j.at("children")) n.children.push_back(node_from(c));
        return n;
    }
    n.entry_type = j.at("entry").get<std::string>();
    n.title = texts_from(j.at("title"));
    n.overview = j.value("overview", false);
    // Fields come as a list of two-element arrays, so their order is the one written in the
    // resource; a parsed JSON object would sort them by key.
    if (auto f = j.find("fields"); f != j.end())
        for (const auto& kv : *f) n.fields.emplace_back(kv.at(0).get<std::string>(), kv.at(1).get<std::string>());
    return n;
}

// Writes the node before its children, so order and depth together describe the tree: a folder
// holding two entries gives rows of depth 0, 1 and 1.
void preview_rows(const ScaffoldNode& n, std::string_view locale, std::uint64_t depth, nlohmann::ordered_json& out) {
    nlohmann::ordered_json row;
    row["kind"] = n.folder ? "folder" : (n.overview ? "overview" : "entry");
    row["label"] = n.title.in(locale);
    row["depth"] = depth;
    row["detail"] = n.folder ? std::string() : n.entry_type;
    out.push_back(std::move(row));
    for (const auto& c : n.children) preview_rows(c, locale, depth + 1, out);
}

}  // namespace

const std::vector<MethodologyRecord>& methodology_catalogue() {
    // The resources are part of the program: a parse failure is a build fault, not a writer's.
    static const std::vector<MethodologyRecord> records = [] {
        std::vector<MethodologyRecord> out;
        for (const auto& j : nlohmann::json::parse(detail::resource("methodologies.json"))) {
            MethodologyRecord r;
            r.id = j.at("id").get<std::string>();
            r.family = j.at("family").get<std::string>();
            r.label = texts_from(j.at("label"));
            r.summary = texts_from(j.at("summary"));
            for (const auto& s : j.at("screens")) r.screens.push_back({texts_from(s.at("heading")), texts_from(s.at("body"))});
            // A guide that is not embedded comes back as empty text, while a missing JSON key
            // throws.
            r.guide.en = std::string(detail::resource("guides/" + r.id + ".en.md"));
            r.guide.es = std::string(detail::resource("guides/" + r.id + ".es.md"));
            r.scaffold = node_from(j.at("scaffold"));
            out.push_back(std::move(r));
        }
        return out;
    }();
    return records;
}

// The match is exact, and an unknown id gives nullptr. The pointer stays valid because the
// catalogue does not change once it is built.
const MethodologyRecord* find_methodology(std::string_view id) {
    for (const auto& r : methodology_catalogue())
        if (r.id == id) return &r;
    return nullptr;
}

nlohmann::ordered_json methodology_summaries_json(std::string_view locale) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : methodology_catalogue()) {
        nlohmann::ordered_json j;
        j["id"] = r.id;
        j["family"] = r.family;
        j["label"] = r.label.in(locale);
        j["summary"] = r.summary.in(locale);
        out.push_back(std::move(j));
    }
    return out;
}

nlohmann::ordered_json methodology_detail_json(const MethodologyRecord& r, std::string_view locale) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["family"] = r.family;
    j["label"] = r.label.in(locale);
    j["summary"] = r.summary.in(locale);
    nlohmann::ordered_json screens = nlohmann::ordered_json::array();
    for (const auto& s : r.screens) {
        nlohmann::ordered_json screen;
        screen["heading"] = s.heading.in(locale);
        screen["bodyMd"] = s.body.in(locale);
        screen["isScaffoldPreview"] = false;
        screens.push_back(std::move(screen));
    }
    // This closing screen is added here for every methodology and is the only one with the preview
    // flag set. A locale other than "es" gets the English heading.
    nlohmann::ordered_json last;
    last["heading"] = locale == "es" ? "Cómo organizaremos la estructura" : "How we'll organize the structure";
    last["bodyMd"] = "";
    last["isScaffoldPreview"] = true;
    screens.push_back(std::move(last));
    j["screens"] = std::move(screens);
    nlohmann::ordered_json preview = nlohmann::ordered_json::array();
    preview_rows(r.scaffold, locale, 0, preview);
    j["scaffoldPreview"] = std::move(preview);
    return j;
}

}  // namespace vantrel::story_bible
