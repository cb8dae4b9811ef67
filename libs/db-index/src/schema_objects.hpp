#pragma once
// The objects a schema text makes, as the engine records them in sqlite_master, read from the text
// itself: an open compares a file with them without making them anywhere first.
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::db_index {

struct SchemaObject {
    std::string type, name;
    std::string sql;  // triggers only: the text the engine records for them
};

/// Reads a text of CREATE [VIRTUAL] TABLE | INDEX | TRIGGER [IF NOT EXISTS] statements with plain
/// names. A full-text table comes with the five tables the module keeps it in; a trigger's text is
/// "CREATE TRIGGER " followed by its statement from the name on. Empty when the text holds anything
/// else (another statement, a quoted name, another virtual-table module, text after the last one).
std::vector<SchemaObject> schema_objects_of(std::string_view schema);

/// The objects of the index's own schema text, read once.
const std::vector<SchemaObject>& made_schema();

}  // namespace vantrel::db_index
