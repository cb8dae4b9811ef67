#pragma once
// The tools agents can call: name, description, access class, input schema, and the argument
// record each one's `args` is read into. One description of each record serves both its schema
// and its reader, so the two always agree.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mcp_server/agent_error.hpp"

namespace vantrel::mcp_server {

enum class ToolAccess { read, ui, write };

enum class ValueKind {
    text,
    flag,
    count,   // unsigned 64-bit
    u32,
    list,    // of `element`
    map_any, // object of any values
    choice,  // one word of `named->words`
    record,  // nested record `named->record`
};

enum class Presence { required, optional, defaulted };

struct NamedType;

struct ArgType {
    ValueKind kind;
    const ArgType* element = nullptr;  // list
    const NamedType* named = nullptr;  // choice, record
};

struct ArgField {
    const char* key;
    const ArgType* type;
    Presence presence;
    std::string description;
};

struct ArgRecord {
    std::string name;
    std::vector<ArgField> fields;
};

struct NamedType {
    std::string name;
    std::vector<std::string> words;  // a word choice
    const ArgRecord* record = nullptr;
};

struct McpTool {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
    ToolAccess access;
    /// The record `args` is read into; NoArgs and ItemArgs tools included.
    const ArgRecord* record;
};

/// The 38 tools in catalog order, built once on first use.
const std::vector<McpTool>& tool_catalog();
/// The tool with exactly this name (no case folding, no trimming), or nullptr.
const McpTool* find_tool(std::string_view name);
/// The argument record of this name ("SearchArgs", ...), or nullptr.
const ArgRecord* find_record(std::string_view name);

/// The input schema of a record.
nlohmann::json record_schema(const ArgRecord& record);

/// Reads `args` into `record`: an object with every set field (defaulted flags included, fields
/// not set left out), or invalid_input "invalid arguments: …".
std::expected<nlohmann::json, AgentError> read_args(const ArgRecord& record, const nlohmann::json& args);

/// The reader of an optional unsigned 32-bit value: nothing for null, else the number, or the
/// reading error's text ("invalid value: integer `-1`, expected u32", ...).
std::expected<std::optional<std::uint32_t>, std::string> read_opt_u32(const nlohmann::json& value);

}  // namespace vantrel::mcp_server
