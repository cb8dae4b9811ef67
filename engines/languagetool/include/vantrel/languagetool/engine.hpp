#pragma once
// The LanguageTool engine: one per process, shared by every command and background task. It
// installs LanguageTool on demand, runs its HTTP server on a free loopback port tied to this
// process (own process group, killed with it), and checks texts with it.
//
// Copies of a LanguageToolEngine share one configuration, one status record and one server slot;
// every member function is safe to call from several threads at once. Starts and stops run one at
// a time, so at most one server runs and the slot, the recorded port and the status describe it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/languagetool/client.hpp"
#include "vantrel/languagetool/config.hpp"
#include "vantrel/languagetool/error.hpp"
#include "vantrel/languagetool/status.hpp"

namespace vantrel::languagetool {

class LanguageToolEngine {
public:
    explicit LanguageToolEngine(LtConfig config = {});

    LtConfig config() const;
    /// Replaces the data folder (start-up does this once).
    void set_data_dir(const std::filesystem::path& dir);
    /// Replaces the whole configuration (start-up, for the engine-descriptor overrides).
    void set_config(LtConfig config);
    bool is_installed() const;

    LtStatus status() const;
    /// Stores a status; emits nothing.
    void set_status(LtStatus status);
    std::optional<std::string> java_path() const;
    bool using_system_java() const;
    /// Sets the Java program and whether it was found on the machine, together.
    void set_java(const std::string& path, bool using_system_java);
    /// The port of the last spawned server; never cleared.
    std::optional<std::uint16_t> server_port() const;

    /// The status lt_get_status answers: a server that has exited turns a ready status into
    /// error "the LanguageTool server exited"; a stored not_installed reads stopped when
    /// LanguageTool is installed (the stored value is left); ready carries the current Java flag.
    LtStatus reported_status();

    /// Claims the one install slot; false while another install runs. The claim is released by
    /// provision() (or by end_install() when the task never runs).
    bool try_begin_install();
    void end_install();
    /// Settles a Java runtime, downloads and verifies the archive, unpacks it and writes the
    /// install record. `on_status` receives the download progress and installing. Ends with
    /// stopped stored (starting and ready are never overwritten) or error; releases the install
    /// claim. Throws LtError.
    void provision(const std::function<void(const LtStatus&)>& on_status);

    /// Spawns the server and waits until it answers. Stores starting, then ready or error.
    /// Throws LtError: Provision when not installed (status unchanged), Io, StartupTimeout.
    void start();
    /// Stops the server (quit request, 800 ms, then the process group is killed) and stores
    /// stopped. Never fails.
    void stop();
    /// The exit clean-up: a start still waiting gives up, then stop().
    void shutdown();

    /// Checks `text`: the matches of the running server. Throws LtError (NotReady, Http, Json).
    std::vector<LtCheckMatch> check_with_options(const std::string& text, const std::string& language,
                                                 const std::vector<std::string>& disabled_rules,
                                                 const std::vector<std::string>& disabled_categories);
    std::vector<LtCheckMatch> check(const std::string& text, const std::string& language) {
        return check_with_options(text, language, {}, {});
    }
    /// True when the status is ready and the recorded server still runs; an exited server is
    /// collected and the status becomes error "the LanguageTool server exited".
    bool server_alive_and_ready();

    /// The process id of the running server (tests), or none.
    std::optional<pid_t> server_pid() const;

    struct Shared;

private:
    std::shared_ptr<Shared> s_;
};

/// Why this machine cannot install LanguageTool with `config`, or none when it can (or it is
/// installed): "not_pinned" when the archive, or the Java runtime it would need, has no pinned
/// digest; "no_java" when there is no Java 17 or later and no runtime to fetch. Runs the Java
/// found to read its version.
std::optional<std::string> install_blocker(const LtConfig& config);

/// The major version in a `java -version` text: the first line with a quoted token decides;
/// "17.0.13" gives 17, "1.8.0_392" gives 8, "21" gives 21, "17-ea" gives none.
std::optional<std::uint32_t> parse_java_major(std::string_view text);
/// Runs `program -version` and parses what it prints; 0 when it cannot run or names no version.
std::uint32_t java_major_version(const std::string& program);

}  // namespace vantrel::languagetool
