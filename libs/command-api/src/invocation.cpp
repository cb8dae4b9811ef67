#include "vantrel/command_api/invocation.hpp"

#include <fmt/format.h>

#include <vector>

namespace vantrel::command_api {

void refuse_nul_in_paths(const nlohmann::json& args) {
    // Objects are walked without recursion: argument records nest, and their depth is the caller's.
    std::vector<const nlohmann::json*> pending{&args};
    while (!pending.empty()) {
        const nlohmann::json* v = pending.back();
        pending.pop_back();
        if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (is_path_argument(it.key())) refuse_nul_in_path(it.key(), it.value());
                if (it.value().is_object() || it.value().is_array()) pending.push_back(&it.value());
            }
        } else if (v->is_array()) {
            // Records sent as arrays of their fields hold their paths without names; those are
            // read by each command as the record it is.
            for (const auto& item : *v)
                if (item.is_object()) pending.push_back(&item);
        }
    }
}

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
