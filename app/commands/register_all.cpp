#include "commands/commands.hpp"

namespace vantrel::app::commands {

void register_all(CommandTable& t) {
    register_app_commands(t);
}

}  // namespace vantrel::app::commands
