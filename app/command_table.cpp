/*
 * Keeps the commands in the order they were added and finds them by name: specs_ holds the
 * entries, and index_ maps a name to its position there.
 */
#include "command_table.hpp"

#include <stdexcept>

#include "commands/commands.hpp"

namespace vantrel::app {

void CommandTable::add(std::string name, Arm arm, Handler handler) {
    if (index_.contains(name)) throw std::logic_error("command registered twice: " + name);
    specs_.push_back(CommandSpec{std::move(name), arm, std::move(handler)});
    // The key views the stored string, not the argument, whose text was moved away just above.
    index_.emplace(specs_.back().name, specs_.size() - 1);
}

const CommandSpec* CommandTable::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &specs_[it->second];
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (auto& s : specs_) out.push_back(s.name);
    return out;
}

CommandTable build_command_table() {
    CommandTable t;
    commands::register_all(t);
    return t;
}

}  // namespace vantrel::app
