/*
 * Runs the server process and keeps the engine's status in step with it. start() spawns the
 * server, puts it in the slot and polls it until it answers; check_with_options then posts texts
 * to the recorded port. lifecycle_mu is held through a whole start or stop, while config_mu, mu
 * and slot_mu guard the configuration, the status values and the slot for short moments only. Slow
 * work on a server is done on a shared pointer taken from the slot, after slot_mu is released.
 */
#include "vantrel/languagetool/engine.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "engine_shared.hpp"
#include "support.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/process.hpp"

namespace fs = std::filesystem;

namespace vantrel::languagetool {

namespace {

constexpr const char* kLog = "languagetool";
constexpr const char* kClientLog = "languagetool::client";

std::uint16_t choose_free_port() {
    try {
        return platform::free_loopback_port();
    } catch (const platform::PlatformError& e) {
        // start() handles only LtError, so a platform error has to be converted for the failure to
        // reach the stored status.
        throw LtError::io(e.detail());
    }
}

// Callers take the server out of the slot first, so nobody else picks it up while it is being
// stopped.
void stop_server(const std::shared_ptr<Server>& server) {
    {
        // The lock covers only this test. Holding it through the request and the pause below would
        // block exited() for that whole time.
        std::lock_guard lk(server->mu);
        if (server->ended) return;
    }
    logging::info(kLog, "Stopping LT server (port {})", server->port);
    try {
        (void)detail::loopback_get(server->port, "/v2/quit", 3000);
    } catch (const LtError&) {
        // A server that does not answer is ended below.
    }
    // Gives the server time to leave by itself after the quit request; end() then kills what
    // remains.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    server->end();
}

}  // namespace

// When the last shared pointer goes, the process is ended too, so dropping a Server cannot leave
// its process running.
Server::~Server() { end(); }

void Server::end() {
    std::lock_guard lk(mu);
    // Makes repeated calls harmless. Once a process has been collected, the system may give its id
    // to another one, so it must not be signalled again.
    if (ended) return;
    if (pid > 0) platform::kill_and_reap(pid);
    ended = true;
}

// Does more than ask: a process that has finished is collected here and marked ended, after which
// end() has nothing left to do.
bool Server::exited() {
    std::lock_guard lk(mu);
    if (ended || pid <= 0) return true;
    if (!platform::try_reap(pid)) return false;
    kill(-pid, SIGKILL);  // helpers it may have left in its group
    ended = true;
    return true;
}

// For a line with "1.8.0_392" in quotes, the part before the first dot is 1, which marks the old
// numbering, so the next part, 8, is the answer. With "17.0.13" the first part, 17, is returned
// directly.
std::optional<std::uint32_t> parse_java_major(std::string_view text) {
    auto read_number = [](std::string_view s) -> std::optional<std::uint32_t> {
        // One leading plus is accepted, so "+17" reads as 17, while "+" alone gives none.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
        for (char c : s)
            if (c < '0' || c > '9') return std::nullopt;
        std::uint32_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Digits that exceed 32 bits also end here and give none.
        if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
        return v;
    };
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto q1 = line.find('"');
        if (q1 == std::string_view::npos) continue;
        const auto q2 = line.find('"', q1 + 1);
        // A line without a complete quoted token is skipped; the first line that has one settles
        // the result, even when its token cannot be read as a number.
        if (q2 == std::string_view::npos) continue;
        const std::string_view token = line.substr(q1 + 1, q2 - q1 - 1);
        const auto dot = token.find('.');
        auto first = read_number(token.substr(0, dot));
        if (!first) return std::nullopt;
        if (*first != 1) return first;
        if (dot == std::string_view::npos) return std::nullopt;
        std::string_view rest = token.substr(dot + 1);
        return read_number(rest.substr(0, rest.find('.')));
    }
    return std::nullopt;
}

// Both kinds of failure give 0, which lies below every real major version, so a comparison with a
// minimum needs no special case.
std::uint32_t java_major_version(const std::string& program) {
    try {
        return parse_java_major(platform::run_captured(program, {"-version"}).output).value_or(0);
    } catch (const platform::PlatformError&) {
        return 0;  // no such program, or one that cannot be started
    }
}

LanguageToolEngine::LanguageToolEngine(LtConfig config) : s_(std::make_shared<Shared>()) { s_->config = std::move(config); }

// Returns a copy, so a caller keeps one consistent set of values even if set_config runs
// meanwhile.
LtConfig LanguageToolEngine::config() const {
    std::shared_lock lk(s_->config_mu);
    return s_->config;
}

void LanguageToolEngine::set_data_dir(const fs::path& dir) {
    std::unique_lock lk(s_->config_mu);
    s_->config.dir = dir;
}

void LanguageToolEngine::set_config(LtConfig config) {
    std::unique_lock lk(s_->config_mu);
    s_->config = std::move(config);
}

bool LanguageToolEngine::is_installed() const {
    std::shared_lock lk(s_->config_mu);
    return is_lt_installed(s_->config);
}

LtStatus LanguageToolEngine::status() const {
    std::lock_guard lk(s_->mu);
    return s_->status;
}

void LanguageToolEngine::set_status(LtStatus status) {
    std::lock_guard lk(s_->mu);
    s_->status = std::move(status);
}

std::optional<std::string> LanguageToolEngine::java_path() const {
    std::lock_guard lk(s_->mu);
    return s_->java_path;
}

bool LanguageToolEngine::using_system_java() const {
    std::lock_guard lk(s_->mu);
    return s_->using_system_java;
}

void LanguageToolEngine::set_java(const std::string& path, bool using_system_java) {
    std::lock_guard lk(s_->mu);
    s_->java_path = path;
    s_->using_system_java = using_system_java;
}

std::optional<std::uint16_t> LanguageToolEngine::server_port() const {
    std::lock_guard lk(s_->mu);
    return s_->port;
}

std::optional<pid_t> LanguageToolEngine::server_pid() const {
    std::lock_guard lk(s_->slot_mu);
    if (!s_->server) return std::nullopt;
    return s_->server->pid;
}

// Works on a copy of the slot's pointer, so the process is examined without holding slot_mu.
bool LanguageToolEngine::server_alive_and_ready() {
    if (status().kind != LtStatus::Kind::Ready) return false;
    std::shared_ptr<Server> server;
    {
        std::lock_guard lk(s_->slot_mu);
        server = s_->server;
    }
    // Ready with no server of ours (a status set by hand) is taken at its word.
    if (!server || !server->exited()) return true;
    {
        std::lock_guard lk(s_->slot_mu);
        // Clears the slot only if it still holds the server just examined; a start may have put a
        // new one there in between.
        if (s_->server == server) s_->server.reset();
    }
    {
        std::lock_guard lk(s_->mu);
        // Tested again because the lock was released: a start or stop that has since stored
        // another status keeps it.
        if (s_->status.kind != LtStatus::Kind::Ready) return false;
        s_->status = LtStatus::error("the LanguageTool server exited");
    }
    logging::warn(kLog, "LT server (port {}) exited", server->port);
    return false;
}

LtStatus LanguageToolEngine::reported_status() {
    // Called for its effect, not its result: it must run before the status is read, so that an
    // exited server is already reported as an error.
    server_alive_and_ready();
    LtStatus s = status();
    if (s.kind == LtStatus::Kind::NotInstalled && is_installed()) return LtStatus::stopped();
    if (s.kind == LtStatus::Kind::Ready) s.using_system_java = using_system_java();
    return s;
}

bool LanguageToolEngine::try_begin_install() {
    bool expected = false;
    // Test and set happen in one atomic step, so of two simultaneous callers only one gets true.
    // Whoever gets it must see that the claim is released.
    return s_->installing.compare_exchange_strong(expected, true);
}

void LanguageToolEngine::end_install() { s_->installing = false; }

void LanguageToolEngine::start() {
    // Checked before anything is stored or locked, so a refused start leaves the status alone and
    // does not wait for another start.
    if (!is_installed()) throw LtError::provision("call provision() before start()");
    // Held until the server answers or the start gives up, so a concurrent stop() waits for that.
    std::lock_guard life(s_->lifecycle_mu);
    const LtConfig cfg = config();
    // After a fresh launch of the application the Java path may be known only from the install
    // record; a path already set takes precedence.
    if (!java_path()) {
        try {
            const VersionJson r = read_version_json(cfg.dir);
            set_java(r.java_path, r.using_system_java);
        } catch (const LtError&) {
            // Without a record the start fails below for want of a Java path.
        }
    }
    set_status(LtStatus::starting());
    std::shared_ptr<Server> server;
    try {
        const std::uint16_t port = choose_free_port();
        const fs::path jar = server_jar_path(cfg.dir, cfg.lt_version);
        const auto java = java_path();
        if (!java) throw LtError::provision("java path not set; call provision() first");
        logging::info(kLog, "Spawning LT server on 127.0.0.1:{} via {}", port, *java);
        const auto exe = platform::find_on_path(*java);
        if (!exe) throw LtError::io(*java + ": not found on PATH");
        server = std::make_shared<Server>();
        server->port = port;
        try {
            // No --allow-origin: the server answers this application only, never a web page.
            server->pid = platform::spawn_tied(*exe, {"-cp", jar.string(), "org.languagetool.server.HTTPServer", "--port",
                                                      std::to_string(port)});
        } catch (const platform::PlatformError& e) {
            server.reset();
            throw LtError::io(e.detail());
        }
        {
            std::lock_guard lk(s_->mu);
            s_->port = port;
        }
        std::shared_ptr<Server> old;
        {
            std::lock_guard lk(s_->slot_mu);
            // Only the swap happens under slot_mu. Stopping the old server takes at least the 800
            // ms pause, and server_pid() and the ready check should not wait for it.
            old = std::exchange(s_->server, server);
        }
        // Starts run one at a time, so an older server is one that was ready: ask it to leave.
        if (old) stop_server(old);
    } catch (const LtError& e) {
        set_status(LtStatus::error(e.what()));
        throw;
    }

    // Counted from here, so the time spent stopping an older server does not use up the new one's
    // time-out.
    const auto deadline = std::chrono::steady_clock::now() + cfg.startup_timeout;
    set_status(LtStatus::starting());
    while (true) {
        // Looked at only between attempts, so a start can outlast the time-out by one request and
        // one pause. Closing ends the wait in the same way and reports the same time-out error.
        if (std::chrono::steady_clock::now() >= deadline || s_->closing) {
            const LtError err = LtError::startup_timeout(static_cast<std::uint64_t>(cfg.startup_timeout.count()));
            set_status(LtStatus::error(err.what()));
            std::shared_ptr<Server> taken;
            {
                std::lock_guard lk(s_->slot_mu);
                if (s_->server == server) taken = std::move(s_->server);
            }
            if (taken) stop_server(taken);
            throw err;
        }
        try {
            const auto reply = detail::loopback_get(server->port, "/v2/languages", 2000);
            // Any 2xx answer counts as ready. Other codes, and requests that fail while the server
            // is still coming up, lead to another attempt.
            if (reply.status >= 200 && reply.status < 300) {
                set_status(LtStatus::ready(using_system_java()));
                logging::info(kLog, "LT server ready on port {}", server->port);
                break;
            }
            logging::debug(kLog, "LT server not ready yet: HTTP {}", reply.status);
        } catch (const LtError& e) {
            logging::debug(kLog, "LT server not ready yet: {}", e.what());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    logging::info(kLog, "LT engine ready on port {}", server->port);
}

// With an empty slot there is nothing to end, but stopped is stored all the same.
void LanguageToolEngine::stop() {
    std::lock_guard life(s_->lifecycle_mu);
    std::shared_ptr<Server> taken;
    {
        std::lock_guard lk(s_->slot_mu);
        taken = std::move(s_->server);
    }
    if (taken) stop_server(taken);
    set_status(LtStatus::stopped());
}

void LanguageToolEngine::shutdown() {
    // Must be set before stop(), which waits for the lock a running start holds. In the other
    // order the exit could wait for the full time-out, 30 s by default.
    s_->closing = true;
    stop();
}

// Takes no lifecycle lock, so several checks can run side by side and a long one does not hold up
// stop().
std::vector<LtCheckMatch> LanguageToolEngine::check_with_options(const std::string& text, const std::string& language,
                                                                 const std::vector<std::string>& disabled_rules,
                                                                 const std::vector<std::string>& disabled_categories) {
    const auto port = server_port();
    if (!port) throw LtError::not_ready(lt_status_text(status()));
    // One copy serves both the test and the error text, so the message names the state that caused
    // the refusal.
    const LtStatus now = status();
    if (now.kind != LtStatus::Kind::Ready) throw LtError::not_ready(lt_status_text(now));
    const std::string form = check_form(text, language, disabled_rules, disabled_categories);
    const auto reply = detail::loopback_post_form(*port, "/v2/check", form, 30000);
    // Only 4xx and 5xx are refused here; any other reply goes to the parser, which rejects a body
    // that is not a check answer.
    if (reply.status >= 400 && reply.status < 600)
        throw LtError::http("HTTP status " + std::to_string(reply.status) + " for http://127.0.0.1:" +
                            std::to_string(*port) + "/v2/check");
    logging::debug(kClientLog, "LT /v2/check response: {} bytes", reply.body.size());
    return parse_check_response(reply.body, text);
}

}  // namespace vantrel::languagetool
