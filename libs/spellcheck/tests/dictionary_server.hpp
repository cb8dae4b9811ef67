/*
 * Runs an HTTP server on a background thread while the test talks to it from its own. One mutex
 * guards the registered files, the set of chunked paths and the request log, which both sides use.
 * The constructor returns once the server is running, so base() can be used at once; files can be
 * added at any time after that. The destructor stops the server before the members go away.
 */
#pragma once
// A dictionary source on 127.0.0.1 for the tests: serves files registered by path, answers 404
// with a short page otherwise, and records every requested path. Files may be sent without a
// stated length (chunked).
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test_support {

class DictionaryServer {
public:
    DictionaryServer() {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::string body;
            bool chunked = false;
            {
                // The lock covers the lookup and a copy of the bytes, not the sending, so a later
                // put() cannot change a response under way.
                std::lock_guard lk(mu_);
                // Logged before the lookup, so paths answered with 404 are in the list too.
                requests_.push_back(req.path);
                auto it = files_.find(req.path);
                if (it == files_.end()) {
                    res.status = 404;
                    res.set_content("404: Not Found", "text/plain");
                    return;
                }
                body = it->second;
                chunked = chunked_.contains(req.path);
            }
            if (!chunked) {
                res.set_content(body, "application/octet-stream");
                return;
            }
            // The provider is called after this handler has returned, so the lambda shares
            // ownership of the bytes instead of pointing at a local.
            auto shared = std::make_shared<std::string>(std::move(body));
            res.set_chunked_content_provider("application/octet-stream",
                                             [shared](std::size_t offset, httplib::DataSink& sink) {
                                                 // A body of 10000 bytes goes out as 4096, 4096 and
                                                 // 1808; the call at offset 10000 then ends the
                                                 // response.
                                                 if (offset >= shared->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 std::size_t n = std::min<std::size_t>(4096, shared->size() - offset);
                                                 sink.write(shared->data() + offset, n);
                                                 return true;
                                             });
        });
        // Binding comes before the thread starts, so the port is known and fixed by the time
        // anyone calls base(), which reads it without the lock.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~DictionaryServer() {
        // Stopping makes the listening call return; without it the join would wait forever.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    DictionaryServer(const DictionaryServer&) = delete;
    DictionaryServer& operator=(const DictionaryServer&) = delete;

    /// Serves `bytes` at `path` (starting with '/'); `chunked` sends it without a length.
    void put(const std::string& path, std::string bytes, bool chunked = false) {
        std::lock_guard lk(mu_);
        files_[path] = std::move(bytes);
        if (chunked) chunked_.insert(path);
    }
    /// The base address, ending with a slash.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, std::string> files_;
    std::set<std::string> chunked_;
    std::vector<std::string> requests_;
};

}  // namespace vantrel::test_support
