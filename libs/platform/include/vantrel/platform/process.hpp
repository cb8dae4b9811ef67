#pragma once
// Starting outside programs.
#include <string>
#include <vector>

namespace vantrel::platform {

/// Starts `program` (looked up on PATH) with `args`, detached in a session of its own, not waited
/// for. Throws PlatformError(Process) with the system's error text when it cannot be started.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace vantrel::platform
