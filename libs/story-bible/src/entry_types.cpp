/*
 * Serves the built-in entry types, each with its folder and fields, from a JSON resource in the
 * program. The resource is parsed once, on first use, into a shared list; callers get copies of it
 * or JSON built from it. Two helpers flatten fields: one collects keys from loose JSON, the other
 * gives pointers to the leaf fields of a schema.
 */
#include "vantrel/story_bible/entry_types.hpp"

#include "resources.hpp"

namespace vantrel::story_bible {

namespace {

// Key, label and kind are required, and a missing one throws; options and members may be absent
// and then stay empty. Members are read by the same function, so groups can nest.
FieldSchema field_from(const nlohmann::json& j) {
    FieldSchema f;
    f.key = j.at("key").get<std::string>();
    f.label = j.at("label").get<std::string>();
    f.kind = j.at("kind").get<std::string>();
    if (auto it = j.find("options"); it != j.end()) f.options = it->get<std::vector<std::string>>();
    if (auto it = j.find("members"); it != j.end())
        for (const auto& m : *it) f.members.push_back(field_from(m));
    return f;
}

const std::vector<EntryTypeSchema>& catalogue() {
    // The resource is part of the program: a parse failure is a build fault, not a user's.
    static const std::vector<EntryTypeSchema> types = [] {
        std::vector<EntryTypeSchema> out;
        for (const auto& t : nlohmann::json::parse(detail::resource("entry-types.json"))) {
            EntryTypeSchema s;
            s.entry_type = t.at("entryType").get<std::string>();
            s.folder = t.at("folder").get<std::string>();
            for (const auto& f : t.at("fields")) s.fields.push_back(field_from(f));
            out.push_back(std::move(s));
        }
        return out;
    }();
    return types;
}

// The Json type decides the key order: ordered_json keeps the order of insertion, while plain json
// sorts by key. Empty options and members are left out of the object.
template <class Json>
Json field_json(const FieldSchema& f) {
    Json j = Json::object();
    j["key"] = f.key;
    j["label"] = f.label;
    j["kind"] = f.kind;
    if (!f.options.empty()) j["options"] = f.options;
    if (!f.members.empty()) {
        Json members = Json::array();
        for (const auto& m : f.members) members.push_back(field_json<Json>(m));
        j["members"] = std::move(members);
    }
    return j;
}

template <class Json>
Json schemas_json() {
    Json out = Json::array();
    for (const auto& t : catalogue()) {
        Json j = Json::object();
        j["entryType"] = t.entry_type;
        j["folder"] = t.folder;
        Json fields = Json::array();
        for (const auto& f : t.fields) fields.push_back(field_json<Json>(f));
        j["fields"] = std::move(fields);
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

std::vector<EntryTypeSchema> builtin_entry_templates() { return catalogue(); }

nlohmann::ordered_json entry_type_schemas_json() { return schemas_json<nlohmann::ordered_json>(); }

nlohmann::json entry_type_schemas_value() { return schemas_json<nlohmann::json>(); }

// Adds a field's own key and then those of its members, depth first, so a group's key is listed
// too. Items of the wrong shape are skipped, and keys are appended to `out` without removing
// repeats.
void collect_field_keys(const nlohmann::json& fields, std::vector<std::string>& out) {
    if (!fields.is_array()) return;
    for (const auto& f : fields) {
        if (!f.is_object()) continue;
        if (auto k = f.find("key"); k != f.end() && k->is_string()) out.push_back(k->get<std::string>());
        if (auto m = f.find("members"); m != f.end()) collect_field_keys(*m, out);
    }
}

// A group is replaced by its members, one level deep, and is not listed itself. The pointers lead
// into `schema`, so it must outlive the result.
std::vector<const FieldSchema*> schema_leaf_fields(const EntryTypeSchema& schema) {
    std::vector<const FieldSchema*> out;
    for (const auto& f : schema.fields) {
        if (f.members.empty()) {
            out.push_back(&f);
        } else {
            for (const auto& m : f.members) out.push_back(&m);
        }
    }
    return out;
}

}  // namespace vantrel::story_bible
