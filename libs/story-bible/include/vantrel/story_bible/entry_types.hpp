#pragma once
// The fourteen built-in entry types with their field schemas. The catalogue is data
// (resources/entry-types.json, compiled in), the same in every project; writers cannot change it.
// Thread-safe: the parsed catalogue is built once and never changed.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vantrel::story_bible {

struct FieldSchema {
    std::string key;
    std::string label;
    /// "text", "textarea", "list", "select", "boolean", "number", "entry-link", "entry-link-list",
    /// "appears-in-list", "beat-list" or "spine-group".
    std::string kind;
    /// The allowed values of a "select" field, in order.
    std::vector<std::string> options;
    /// The sub-fields of a "spine-group" (each a "textarea" with a front-matter key of its own).
    std::vector<FieldSchema> members;
};

struct EntryTypeSchema {
    std::string entry_type;
    /// The folder under StoryBible/ where entries of the type normally live.
    std::string folder;
    std::vector<FieldSchema> fields;
};

/// A fresh copy of the catalogue, in its fixed order. Never fails.
std::vector<EntryTypeSchema> builtin_entry_templates();

/// The catalogue as the front-end receives it: keys in the order entryType, folder, fields and
/// key, label, kind[, options][, members]; options and members only when not empty.
nlohmann::ordered_json entry_type_schemas_json();
/// The same as a JSON value whose objects keep their keys sorted (the agents' form).
nlohmann::json entry_type_schemas_value();

/// Every "key" of a fields array in pre-order: a field's key, then its members' keys. Elements
/// that are not objects add nothing; an object without a string "key" still has its members read.
void collect_field_keys(const nlohmann::json& fields, std::vector<std::string>& out);

/// A schema's fields with each spine-group replaced by its members (one level), in order.
std::vector<const FieldSchema*> schema_leaf_fields(const EntryTypeSchema& schema);

}  // namespace vantrel::story_bible
