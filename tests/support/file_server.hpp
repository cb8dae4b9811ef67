#pragma once
// A file source on 127.0.0.1 for the tests: serves files registered by path, answers 404 with a
// short page otherwise, and records every requested path. Files may be sent without a stated
// length (chunked, in 4 KiB pieces). A test that needs a path of its own (a stall, a redirect)
// hands in a handler that is asked first.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test_support {

class FileServer {
public:
    /// Answers a request itself and returns true, or returns false to leave it to the files.
    using Handler = std::function<bool(const httplib::Request&, httplib::Response&)>;

    explicit FileServer(Handler first = {}) : first_(std::move(first)) {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lk(mu_);
                requests_.push_back(req.path);
            }
            if (first_ && first_(req, res)) return;
            std::string body;
            bool chunked = false;
            {
                std::lock_guard lk(mu_);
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
            auto shared = std::make_shared<std::string>(std::move(body));
            res.set_chunked_content_provider("application/octet-stream",
                                             [shared](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= shared->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 std::size_t n = std::min<std::size_t>(4096, shared->size() - offset);
                                                 sink.write(shared->data() + offset, n);
                                                 return true;
                                             });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FileServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    /// Serves `bytes` at `path` (starting with '/'); `chunked` sends it without a length.
    void put(const std::string& path, std::string bytes, bool chunked = false) {
        std::lock_guard lk(mu_);
        files_[path] = std::move(bytes);
        if (chunked) chunked_.insert(path);
        else chunked_.erase(path);
    }
    /// The base address, ending with a slash.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    /// The address of `path` (starting with '/').
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    /// Every path asked for so far, in order.
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    Handler first_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, std::string> files_;
    std::set<std::string> chunked_;
    std::vector<std::string> requests_;
};

}  // namespace vantrel::test_support
