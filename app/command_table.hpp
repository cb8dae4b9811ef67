#pragma once
// The command table: every command name the front-end can invoke, with its arm and body.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <deque>

#include "vantrel/command_api/invocation.hpp"

namespace vantrel::app {

/// How a command runs: as a task on the runtime, in place on the calling thread, or in place
/// with its body part of the dispatch layer.
enum class Arm { Spawned, InPlace, Inline };

using Handler = std::function<nlohmann::ordered_json(command_api::Invocation&)>;

struct CommandSpec {
    std::string name;
    Arm arm;
    Handler handler;
};

class CommandTable {
public:
    /// Adds a command; a name added twice is a programming error (throws std::logic_error).
    void add(std::string name, Arm arm, Handler handler);
    /// Exact, byte-for-byte lookup; nullptr when the name is not in the table.
    const CommandSpec* find(std::string_view name) const;
    std::vector<std::string> names() const;
    std::size_t size() const { return specs_.size(); }

private:
    std::deque<CommandSpec> specs_;  // stable addresses for the index keys
    std::unordered_map<std::string_view, std::size_t> index_;
};

/// The full table of every command whose body has landed.
CommandTable build_command_table();

}  // namespace vantrel::app
