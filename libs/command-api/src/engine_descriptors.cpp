/*
 * Supplies a JSON object of engine overrides, read from the file that an environment variable
 * names. An unset variable, content that is not an object, or a std::exception while reading all
 * yield an empty object, so callers can look up keys without checking the type.
 */
#include "vantrel/command_api/engine_descriptors.hpp"

#include <cstdlib>

#include "vantrel/logging/log.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::command_api {

const nlohmann::json& engine_descriptors() {
    // Initialised on the first call only; later changes to the variable or file go unnoticed until
    // restart.
    static const nlohmann::json descriptors = [] {
        const char* file = std::getenv("VANTREL_ENGINE_DESCRIPTORS");
        if (!file || !*file) return nlohmann::json::object();
        try {
            nlohmann::json j = platform::parse_json(util_io::read_whole_file(file));
            if (j.is_object()) {
                logging::info("engines", "engine descriptors replaced from {}", file);
                return j;
            }
            logging::warn("engines", "engine descriptors {} ignored: not a JSON object", file);
        } catch (const std::exception& e) {
            logging::warn("engines", "engine descriptors {} ignored: {}", file, e.what());
        }
        return nlohmann::json::object();
    }();
    return descriptors;
}

}  // namespace vantrel::command_api
