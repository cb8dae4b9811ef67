#pragma once
// The one test hook for the engines' download descriptors: the environment variable
// VANTREL_ENGINE_DESCRIPTORS names a JSON file whose members replace built-in descriptors
// ({"languagetool": {"url", "sha256", "startup_timeout_secs"}, "jre": {"url", "sha256"},
// "thesaurus": {"en": {"url", "sha256"}, ...}, ...}). Tests and benchmarks serve archives from
// 127.0.0.1 through it.
#include <nlohmann/json.hpp>

namespace vantrel::command_api {

/// The file's object, read once (the first call); an empty object when the variable is unset.
/// A file that cannot be read or is not a JSON object is logged at warn and ignored.
const nlohmann::json& engine_descriptors();

}  // namespace vantrel::command_api
