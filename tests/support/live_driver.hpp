/*
 * Starts the driver with its standard input and output on pipes and talks to it in JSON, one
 * object per line. A reader thread splits the output into answers and events, which share one
 * mutex and condition variable with the waiting test thread. Answers are taken from a queue in
 * order of arrival, with no id linking them to a request, so calls must be made one after another.
 * Events stay in a growing list, and a mark tells waits where to begin looking. Destruction closes
 * the driver's input first, then reaps the process, then joins the reader.
 */
#pragma once
// The test driver vantrel-invoke as a live process: requests are sent one at a time and answered,
// events are collected as they arrive, so a test can wait for the event that ends background
// work. Each driver is one installation of the application (its own data folder and identity).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel::test_support {

// Without the variable, the folder comes from the test binary's own location, two levels up:
// /b/tests/t gives /b.
inline std::filesystem::path build_dir() {
    if (const char* b = std::getenv("VANTREL_BUILD_DIR")) return b;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

class LiveDriver {
public:
    /// `path_prefix`: a folder put first on PATH (the stand-in rclone), or empty.
    LiveDriver(const std::filesystem::path& data_home, const std::filesystem::path& home,
               const std::filesystem::path& path_prefix = {}) {
        std::vector<std::string> env;
        // The variables replaced below are dropped from the copy first, so the child doesn't see
        // two entries for one name.
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("HOME=") || v.starts_with("PATH=") ||
                v.starts_with("XDG_CONFIG_HOME="))
                continue;
            env.emplace_back(v);
        }
        env.push_back("XDG_DATA_HOME=" + data_home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
        env.push_back("HOME=" + home.string());
        const char* path = std::getenv("PATH");
        // The prefix goes in front so its programs win the lookup: prefix /t/bin with PATH
        // /usr/bin gives /t/bin:/usr/bin.
        env.push_back("PATH=" + (path_prefix.empty() ? std::string() : path_prefix.string() + ":") + (path ? path : ""));
        // These pointers lead into the strings of env, so they are taken after its last push_back;
        // growing env later could leave them dangling.
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write
        // end of its own input, closing to_ would not give it end of file. The dup2 actions below
        // leave descriptors 0 and 1 open across the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string exe = (build_dir() / "bin" / "vantrel-invoke").string();
        char* argv[] = {exe.data(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        // The parent must give up its copy of the write end, or read_loop() would not see end of
        // file after the driver exits.
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] { read_loop(); });
    }
    ~LiveDriver() {
        // End of input is the driver's cue to finish; it then gets up to 100 polls of 100 ms,
        // about ten seconds.
        if (to_ >= 0) close(to_);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Zero means the child is still running. If the loop already reaped it, this call returns
        // -1 and the kill is skipped.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // The join comes before closing from_, because the reader uses that descriptor until its
        // read ends.
        if (reader_.joinable()) reader_.join();
        close(from_);
    }
    LiveDriver(const LiveDriver&) = delete;
    LiveDriver& operator=(const LiveDriver&) = delete;

    /// The application's process id (a test that crashes it kills this).
    pid_t pid() const { return pid_; }

    /// Sends one command and waits for its answer line ({"ok": ...} or {"err": ...}).
    nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                        std::chrono::seconds timeout = std::chrono::seconds(120)) {
        nlohmann::json req = {{"cmd", cmd}, {"args", std::move(args)}};
        const std::string line = req.dump() + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {{"err", "driver gone"}};
        std::unique_lock lk(mu_);
        // The wait also wakes when the output ends, so a dead driver doesn't cost the full
        // timeout. An answer queued before the end is still delivered.
        if (!cv_.wait_for(lk, timeout, [&] { return !answers_.empty() || ended_; })) return {{"err", "timed out"}};
        if (answers_.empty()) return {{"err", "driver ended"}};
        auto a = answers_.front();
        answers_.pop_front();
        return a;
    }
    nlohmann::json ok(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        auto a = call(cmd, std::move(args));
        // EXPECT lets the test go on after a failure, so the caller then receives a null value.
        EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
        return a.contains("ok") ? a["ok"] : nlohmann::json();
    }

    /// The first event named `name` after the mark that `pred` accepts; waits up to `timeout`.
    std::optional<nlohmann::json> wait_event(const std::string& name,
                                             const std::function<bool(const nlohmann::json&)>& pred = {},
                                             std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lk(mu_);
        std::optional<nlohmann::json> found;
        // Each wake-up rescans from the mark, and the list is checked before ended_, so an event
        // that arrived just before the driver's exit is still found. `pred` runs with the mutex
        // held and must not call back into this object.
        cv_.wait_for(lk, timeout, [&] {
            for (std::size_t i = mark_; i < events_.size(); ++i)
                if (events_[i]["event"] == name && (!pred || pred(events_[i]["payload"]))) {
                    found = events_[i]["payload"];
                    // Moving the mark past the match also passes over the events before it: with
                    // the mark at 2 and a match at 4, it becomes 5, and later waits miss 2 and 3.
                    mark_ = i + 1;
                    return true;
                }
            return ended_;
        });
        return found;
    }
    /// Forgets the events received so far (later waits look only at newer ones).
    void mark() {
        std::lock_guard lk(mu_);
        mark_ = events_.size();
    }
    // Searches the whole list, whatever the mark says.
    std::vector<nlohmann::json> events_named(const std::string& name) {
        std::lock_guard lk(mu_);
        std::vector<nlohmann::json> out;
        for (const auto& e : events_)
            if (e["event"] == name) out.push_back(e["payload"]);
        return out;
    }

private:
    void read_loop() {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            // One read may hold several lines or part of one; an incomplete tail stays in buf
            // until its newline arrives.
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                auto j = nlohmann::json::parse(line, nullptr, false);
                // Output that isn't valid JSON is skipped rather than ending the thread.
                if (j.is_discarded()) continue;
                std::lock_guard lk(mu_);
                if (j.contains("event"))
                    events_.push_back(std::move(j));
                else
                    answers_.push_back(std::move(j));
                cv_.notify_all();
            }
        }
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<nlohmann::json> answers_;
    std::vector<nlohmann::json> events_;
    std::size_t mark_ = 0;
    bool ended_ = false;
};

}  // namespace vantrel::test_support
