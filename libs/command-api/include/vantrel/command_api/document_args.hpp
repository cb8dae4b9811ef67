#pragma once
// The document save's argument records, read by the command layer's one argument reader: the
// metadata the editor and the agents send (MetaArgs) and the save arguments around it.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "vantrel/document_io/document_args.hpp"

namespace vantrel::command_api {

/// Reads MetaArgs from an object or an array of 6 to 11 values in field order. Unknown keys are
/// ignored; "id" and "title" are required; "keywords" and "extra" may be left out but not null;
/// "target" is a whole number 0..4294967295 written without fraction or exponent. On failure
/// answers the reader's message.
std::expected<document_io::MetaArgs, std::string> decode_meta_args(const nlohmann::json& j);
/// Reads the save arguments from an object (path, meta, body, expected_hash; all required) or an
/// array of exactly these four values.
std::expected<document_io::WriteDocumentArgs, std::string> decode_write_document_args(const nlohmann::json& j);

}  // namespace vantrel::command_api
