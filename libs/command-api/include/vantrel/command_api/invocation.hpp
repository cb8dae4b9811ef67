#pragma once
// One command invocation: its name, arguments and caller, with the argument reader that produces
// the exact "invalid args" answers.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/arg_reader.hpp"
#include "vantrel/command_api/error.hpp"

namespace vantrel::command_api {

/// Refuses, with kind "invalid_input", any text that holds a NUL character under a path argument
/// at any depth of `args` (records nested in arguments included, and each text of a list of
/// paths). The system calls end a path at its first NUL, so such a path would name another file
/// than the one the command was given. The dispatch runs this before every command.
void refuse_nul_in_paths(const nlohmann::json& args);

struct Invocation {
    std::string command;
    /// The arguments object (null when the call sent none).
    nlohmann::json args;
    /// True when the call carried a raw byte payload instead of a JSON object.
    bool bytes_payload = false;
    /// Label of the calling window ("main", "doc-…", …); empty for the test driver.
    std::string window_label;
    AppContext* app = nullptr;

    AppContext& ctx() const { return *app; }

    /// Reads a required argument with the one argument reader (read_arg_value). Throws
    /// CommandFailure with "invalid args `<key>` for command `<cmd>`: <cause>".
    template <class T>
    T arg(const std::string& key) const {
        const nlohmann::json* v = find(key);
        if (!v || v->is_null()) {
            if constexpr (is_optional<T>::value) {
                return T{};
            } else {
                fail(key, "command " + command + " missing required key " + key);
            }
        }
        return convert<T>(key, *v);
    }
    /// A required argument as it came, without a copy (a document's text, for one), with the same
    /// answer as arg when it is missing.
    const nlohmann::json& arg_json(const std::string& key) const {
        const nlohmann::json* v = find(key);
        if (!v || v->is_null()) fail(key, "command " + command + " missing required key " + key);
        return *v;
    }
    /// A required argument to take from (a file's bytes, see take_byte_array), with the same
    /// answer as arg when it is missing.
    nlohmann::json& take_arg(const std::string& key) {
        const nlohmann::json* v = find(key);
        if (!v || v->is_null()) fail(key, "command " + command + " missing required key " + key);
        // find points into args, which this call may change.
        return const_cast<nlohmann::json&>(*v);
    }
    /// Reads a required record argument with `reader`, a function of its JSON value that throws
    /// `Error` with the cause: a missing key fails like arg; a present one, null included, goes
    /// to the reader, whose own message names what it found.
    template <class Error = ArgError, class Reader>
    auto record(const std::string& key, Reader reader) const {
        const nlohmann::json* v = find(key);
        if (!v) fail(key, "command " + command + " missing required key " + key);
        try {
            return reader(*v);
        } catch (const Error& e) {
            fail(key, e.what());
        }
    }
    /// Reads an optional argument: absent when the key is missing or null.
    template <class T>
    std::optional<T> opt(const std::string& key) const {
        const nlohmann::json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return convert<T>(key, *v);
    }

    [[noreturn]] void fail(const std::string& key, const std::string& cause) const;

private:
    template <class T>
    struct is_optional : std::false_type {};
    template <class U>
    struct is_optional<std::optional<U>> : std::true_type {};

    const nlohmann::json* find(const std::string& key) const;
    template <class T>
    T convert(const std::string& key, const nlohmann::json& v) const {
        try {
            return read_arg_value<T>(v);
        } catch (const ArgError& e) {
            fail(key, e.what());
        } catch (const nlohmann::json::exception& e) {
            fail(key, json_error_text(e));
        }
    }
    static std::string json_error_text(const nlohmann::json::exception& e);
};

}  // namespace vantrel::command_api
