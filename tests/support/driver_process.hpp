#pragma once
// Runs the test driver vantrel-invoke as a separate process over a list of request lines, so that
// tests can put two application processes to work on one project.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_helpers.hpp"

extern char** environ;

namespace vantrel::test_support {

inline std::filesystem::path invoke_path() {
    if (const char* build = std::getenv("VANTREL_BUILD_DIR")) return std::filesystem::path(build) / "bin" / "vantrel-invoke";
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vantrel-invoke";
}

/// One running driver (started at construction): its requests are written to `<work>/<name>.in`, its answers to `<name>.out`.
class DriverProcess {
public:
    DriverProcess(const std::filesystem::path& data_home, const std::filesystem::path& work, const std::string& name,
                  const std::vector<nlohmann::json>& requests)
        : out_(work / (name + ".out")) {
        std::string input;
        for (const auto& r : requests) input += r.dump() + "\n";
        const std::filesystem::path in = work / (name + ".in");
        write_file(in, input);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.push_back(*e);
        env.push_back("XDG_DATA_HOME=" + data_home.string());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string exe = invoke_path().string();
        char* argv[] = {exe.data(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~DriverProcess() {
        if (pid_ > 0) wait();
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    bool started() const { return pid_ > 0; }
    /// The driver's process id while it runs (to signal it).
    pid_t pid() const { return pid_; }

    /// Waits for the driver to end and answers its answer lines (event lines too with
    /// `with_events`), read as `Json`. Whether it exited cleanly is kept in exited_cleanly().
    template <class Json = nlohmann::json>
    std::vector<Json> wait(bool with_events = false) {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        clean_ = pid_ > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        std::vector<Json> answers;
        std::istringstream lines(read_file(out_));
        for (std::string line; std::getline(lines, line);) {
            Json j = Json::parse(line);
            if (with_events || !j.contains("event")) answers.push_back(std::move(j));
        }
        return answers;
    }
    bool exited_cleanly() const { return clean_; }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
    bool clean_ = false;
};

}  // namespace vantrel::test_support
