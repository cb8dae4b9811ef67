#pragma once
// Starting outside programs, and the servers and helpers tied to this process.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {

/// Raises this process's soft limit of open descriptors to its hard limit, so that the writer's
/// files, the index, the engines and the agent endpoint share the most the system allows. Answers
/// the soft limit in force afterwards (unchanged when it could not be raised).
std::uint64_t raise_open_file_limit();

/// Starts `program` (looked up on PATH) with `args`, detached in a session of its own, not waited
/// for. Throws PlatformError(Process) with the system's error text when it cannot be started.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

/// Starts the program at `exe` with `args` and exactly the environment `env` ("NAME=value"),
/// detached: a session of its own, standard streams on /dev/null, no other descriptors, not tied to
/// this process (it outlives it) and reaped in the background, so it never lingers as a zombie.
/// Throws PlatformError(Process) with the system's error text when it cannot be started.
void spawn_detached_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& env);

/// Starts `exe` with `args` (argv[1..]) tied to this process: in a process group of its own (so
/// its own helpers can be ended with it) and sent SIGKILL when this process ends, however it
/// ends. It gets the current environment plus `extra_env` ("NAME=value", replacing a variable of
/// that name), standard streams on /dev/null and no other descriptors. The fork happens on one
/// thread that lives as long as the process, because the parent-death signal follows the thread
/// that forked. The caller reaps the child (kill_and_reap, try_reap). Safe from several threads.
/// Throws PlatformError(Process) with the system's text, and the path, when it cannot be started.
pid_t spawn_tied(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {});

/// How run_captured runs a program.
struct RunOptions {
    /// The longest the program may run; zero waits as long as it takes.
    std::chrono::milliseconds time_limit{0};
    /// Collect its standard error and standard output; when false both go to /dev/null.
    bool capture = true;
};

/// What a program run by run_captured left.
struct RunResult {
    /// Its exit status; -1 when a signal ended it (the time limit's included).
    int exit_code = -1;
    /// It was still running at the time limit and was ended.
    bool timed_out = false;
    /// Its standard error followed by its standard output, as far as they were read.
    std::string output;
};

/// Runs `exe` with `args` (argv[1..]) and waits for it, with no shell between: the arguments reach
/// the program as they are. A bare name (no slash) is looked up on PATH. The program gets the
/// current environment, standard input from /dev/null, no other descriptors of this process, and a
/// process group of its own; at the time limit that whole group is sent SIGKILL, collected, and
/// the result says timed_out. Safe from several threads. Throws PlatformError(Process) "<program>:
/// <why>" when it cannot be started ("<name>: not found on PATH" for a bare name that is not there).
RunResult run_captured(const std::filesystem::path& exe, const std::vector<std::string>& args,
                       const RunOptions& options = {});

/// A child whose standard input and output are one end of a socket pair; `fd` is this side's end.
struct ConnectedChild {
    pid_t pid = -1;
    int fd = -1;
};

/// Starts `exe` with `args`, its standard input and output on a new socket pair (standard error
/// is this process's), no other descriptors of this process. The caller owns `fd` and reaps the
/// child (kill_and_reap). Throws PlatformError(Process) "<program>: <why>" when it cannot start.
ConnectedChild spawn_connected(const std::filesystem::path& exe, const std::vector<std::string>& args = {});

/// Ends the process group of `pid` with SIGKILL and collects the child. Safe on a child that has
/// already exited or been collected.
void kill_and_reap(pid_t pid);
/// Collects the child when it has exited; true when it has (or is no child of ours any more).
bool try_reap(pid_t pid);

/// The NUL-separated arguments of a running process, or none.
std::optional<std::vector<std::string>> process_cmdline(pid_t pid);
/// Whether the process runs as the current user.
bool process_owned_by_me(pid_t pid);
/// Whether a process with that id exists.
bool process_alive(pid_t pid);

/// The first executable regular file named `program` in the folders of $PATH, or none. A name
/// holding a slash is answered as it is, without a check.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

/// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read, and released, for a
/// server this process is about to start. Throws PlatformError(Io) with the system's text.
std::uint16_t free_loopback_port();

}  // namespace vantrel::platform
