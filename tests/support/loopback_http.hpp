#pragma once
// A plain HTTP/1.1 client over one loopback TCP connection, for tests that must control every byte
// sent (malformed heads, partial bodies, pipelining) and see every byte answered; and a free port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vantrel::test_support {

/// A port on the loopback that nothing listens on right now (bound, read back and closed at once).
inline std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    bool closed = false;
    std::string header(const std::string& name) const {
        auto pos = head.find("\r\n" + name + ": ");
        if (pos == std::string::npos) return "";
        pos += name.size() + 4;
        return head.substr(pos, head.find("\r\n", pos) - pos);
    }
};

class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    ~Client() { ::close(fd_); }
    void send(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Reads one response (Content-Length framed), or up to the close.
    Reply read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        Reply r;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                r.head = buf_.substr(0, end + 2);
                std::size_t len = 0;
                std::string cl = r.header("Content-Length");
                if (!cl.empty()) len = std::stoul(cl);
                if (buf_.size() >= end + 4 + len) {
                    r.body = buf_.substr(end + 4, len);
                    buf_.erase(0, end + 4 + len);
                    r.status = std::stoi(r.head.substr(9, 3));
                    return r;
                }
            }
            if (!fill(deadline)) {
                r.closed = true;
                return r;
            }
        }
    }
    // True when the server closed the connection (after any pending bytes).
    bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        return eof_;
    }
    void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
    std::string buf_;
    bool eof_ = false;
    bool fill(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
};

}  // namespace vantrel::test_support
