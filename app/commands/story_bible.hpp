#pragma once
// The story-bible commands.
#include "command_table.hpp"

namespace vantrel::app::commands {

void register_story_bible_commands(CommandTable& t);

}  // namespace vantrel::app::commands
