#pragma once
// Reading the request records of the endpoint's routes from JSON bodies and query strings, with
// the plain-text refusals the bridge gets for a body it cannot use.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel::mcp_server::detail {

/// A refusal of a request body: status and plain-text body.
struct BodyRefusal {
    unsigned status;
    std::string text;
};

/// True for application/json and application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view value);

/// The members of a record, read from an object (by name) or an array (by position).
struct RecordField {
    const char* name;
    bool required;
    bool any_value;  // any JSON value (else a string)
};

/// Parses `body` and reads it as the record `record_name` with `fields`; answers the values in
/// field order (null for an absent optional member) or the 400/422 refusal.
std::variant<std::vector<nlohmann::json>, BodyRefusal> read_body_record(std::string_view body,
                                                                          std::string_view record_name,
                                                                          const std::vector<RecordField>& fields);

/// The "session" member of an application/x-www-form-urlencoded query, or the refusal text's
/// detail ("missing field `session`", "duplicate field `session`").
std::variant<std::string, std::string> read_session_query(std::string_view query);

/// application/x-www-form-urlencoded decoding of one key or value: "+" is a space, percent escapes
/// are decoded, invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

}  // namespace vantrel::mcp_server::detail
