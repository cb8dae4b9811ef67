/*
 * Sends one HTTP request over a fresh loopback connection and returns status and body, blocking
 * the calling thread throughout. Once connected, it lends the socket's descriptor to the flight,
 * so that cancel() on another thread can shut the socket down and wake a blocked read. The
 * flight's mutex guards both flag and descriptor, so a cancellation is noticed whether it comes
 * before or after the descriptor is lent.
 */
#include "endpoint_client.hpp"

#include <sys/socket.h>

#include <utility>  // before Asio, whose coroutine header uses std::exchange

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>

#include "vantrel/mcp_server/endpoint_file.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace vantrel::mcp_bridge {

void Cancellable::cancel() {
    std::lock_guard lk(mu);
    cancelled = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool Cancellable::is_cancelled() {
    std::lock_guard lk(mu);
    return cancelled;
}

HttpAnswer request(const Endpoint& ep, Method method, const std::string& target, const std::string& body,
                   Cancellable* flight) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), ep.port));
    // The descriptor is known to the flight only while the stream owns it.
    struct Registration {
        Cancellable* flight;
        // Runs before the stream's destructor closes the socket, being declared later. Otherwise
        // cancel() could shut down a descriptor number already reused by another connection.
        ~Registration() {
            if (!flight) return;
            std::lock_guard lk(flight->mu);
            flight->fd = -1;
        }
    } registration{nullptr};
    if (flight) {
        std::lock_guard lk(flight->mu);
        if (flight->cancelled) throw Cancelled();
        flight->fd = stream.socket().native_handle();
        registration.flight = flight;
    }
    http::request<http::string_body> req(method == Method::post ? http::verb::post : http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(ep.port));
    req.set(http::field::authorization, "Bearer " + ep.token);
    req.set("x-vantrel-mcp-protocol", std::to_string(mcp_server::kProtocolVersion));
    if (method == Method::post) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
    }
    req.keep_alive(false);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Beast's default limit for response bodies would refuse long documents.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    try {
        http::read(stream, buf, parser);
    } catch (const std::exception&) {
        // A shutdown by cancel() surfaces here as an ordinary read error, so the flag tells it
        // from a real transport failure.
        if (flight && flight->is_cancelled()) throw Cancelled();
        throw;
    }
    // A whole answer that arrived despite the cancellation is dropped too.
    if (flight && flight->is_cancelled()) throw Cancelled();
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return HttpAnswer{static_cast<unsigned>(parser.get().result_int()), parser.get().body()};
}

}  // namespace vantrel::mcp_bridge
