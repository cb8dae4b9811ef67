#pragma once
// Child processes tied to this process: each runs in a process group of its own and receives
// SIGKILL when the application ends, however it ends.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::rclone::detail {

/// Starts `exe` with `args` (argv[1..]), the current environment plus `extra_env` ("NAME=value"),
/// standard streams on /dev/null and no other descriptors. The fork happens on one thread that
/// lives as long as the process, because the parent-death signal follows the thread that forked.
/// Throws RcloneError::io with the system's text when the program cannot be started.
pid_t spawn_tied(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env);

/// Ends the process group of `pid` with SIGKILL and collects the child. Safe on a child that has
/// already exited.
void kill_and_reap(pid_t pid);
/// Collects the child when it has exited; true when it has.
bool try_reap(pid_t pid);

/// The NUL-separated arguments of a running process, or none.
std::optional<std::vector<std::string>> process_cmdline(pid_t pid);
/// Whether the process runs as the current user.
bool process_owned_by_me(pid_t pid);
/// Whether a process with that id exists.
bool process_alive(pid_t pid);

}  // namespace vantrel::rclone::detail
