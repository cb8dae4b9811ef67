#pragma once
// The compile arguments as the front-end sends them (keys "scope", "excludedStatuses",
// "outPath", "format", "outputKind", "frontMatterUlids", "backMatterUlids", "excludedUlids"),
// read into a compile request with the reading messages the command boundary answers.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "vantrel/compile_service/assembly.hpp"

namespace vantrel::compile_service {

struct CompileArgs {
    CompileRequest request;
    /// Nothing when the key is missing or null; "" is a value.
    std::optional<std::string> out_path;
};

/// Reads the record from an object (keys visited in ascending byte order, unknown keys ignored)
/// or an array (by position, at most eight). Every member has a default, so {} is the whole
/// manuscript as DOCX with the built-in format. Throws FormatReadError with the message.
CompileArgs read_compile_args(const nlohmann::json& value);

}  // namespace vantrel::compile_service
