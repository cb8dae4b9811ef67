#include "vantrel/command_api/invocation.hpp"

#include <fmt/format.h>

namespace vantrel::command_api {

const nlohmann::json* Invocation::find(const std::string& key) const {
    if (bytes_payload)
        fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                              key));
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

void Invocation::fail(const std::string& key, const std::string& cause) const {
    throw CommandFailure(nlohmann::ordered_json(fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause)));
}

std::string Invocation::json_error_text(const nlohmann::json::exception& e) {
    std::string s = e.what();
    if (s.rfind("[json.exception", 0) == 0) {
        if (auto pos = s.find("] "); pos != std::string::npos) s = s.substr(pos + 2);
    }
    return s;
}

}  // namespace vantrel::command_api
