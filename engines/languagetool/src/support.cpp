#include "support.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vantrel/languagetool/error.hpp"
#include "vantrel/platform/process.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace vantrel::languagetool::detail {

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

HttpReply exchange(std::uint16_t port, const std::string& path, const std::string* form, long timeout_ms) {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw LtError::http("could not create an HTTP client");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    HttpReply reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    struct curl_slist* headers = nullptr;
    if (form) {
        headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    if (headers) curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw LtError::http(why + " (" + url + ")");
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

}  // namespace

HttpReply loopback_get(std::uint16_t port, const std::string& path, long timeout_ms) {
    return exchange(port, path, nullptr, timeout_ms);
}

HttpReply loopback_post_form(std::uint16_t port, const std::string& path, const std::string& form, long timeout_ms) {
    return exchange(port, path, &form, timeout_ms);
}

std::optional<int> run_program(const std::string& program, const std::vector<std::string>& args, std::string* capture,
                               std::string& why) {
    const auto exe = platform::find_on_path(program);
    if (!exe) {
        why = program + ": not found on PATH";
        return std::nullopt;
    }
    std::string exe_text = exe->string();
    std::vector<std::string> store = args;
    std::vector<char*> argv{exe_text.data()};
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
        if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
            why = std::strerror(errno);
            posix_spawn_file_actions_destroy(&fa);
            return std::nullopt;
        }
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe_text.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (capture) {
        close(out_pipe[1]);
        close(err_pipe[1]);
    }
    if (rc != 0) {
        why = std::strerror(rc);
        if (capture) {
            close(out_pipe[0]);
            close(err_pipe[0]);
        }
        return std::nullopt;
    }
    if (capture) {
        std::string err_text, out_text;
        pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&err_text, &out_text};
        int open_count = 2;
        char buf[4096];
        while (open_count > 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
        for (auto& f : fds)
            if (f.fd >= 0) close(f.fd);
        *capture = err_text + out_text;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace vantrel::languagetool::detail
