#pragma once
// The model server's HTTP interface as the assistant uses it: the model list, the streamed and the
// tool-calling chat, pulls, deletes and embeddings. Every call takes the server's base address
// ("http://127.0.0.1:11434") and opens a connection of its own, so calls are safe from several
// threads. Transport failures throw AssistantError (Http).
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/ollama/error.hpp"

namespace vantrel::ollama {

/// Splits a streamed body into lines. A line that arrives split across pieces is handed out once,
/// whole; empty lines are dropped.
class LineSplitter {
public:
    /// The complete lines that `piece` finishes, in order.
    std::vector<std::string> feed(std::string_view piece);
    /// What is left after the last line feed (the body's last line without one), if anything.
    std::optional<std::string> finish();

private:
    std::string held_;
};

struct HttpReply {
    long status = 0;
    std::string body;
    bool success() const { return status >= 200 && status <= 299; }
};

struct HttpOptions {
    /// Limit for the whole exchange, body included; zero means none.
    std::chrono::milliseconds timeout{30000};
    /// The exchange is abandoned when nothing arrives for this long (streams, pulls).
    std::chrono::seconds idle{60};
};

/// One request with an optional JSON body, the reply read whole. Throws AssistantError (Http).
HttpReply http_request(const std::string& method, const std::string& url, const std::string* json_body,
                       const HttpOptions& options);
/// One request whose reply body is handed to `on_piece` as it arrives; `on_piece` answers false to
/// stop reading (not a failure). `on_status` sees the status before the first piece. Answers the
/// status. `stop` is polled while waiting; true ends the exchange (not a failure). With
/// `error_body`, the body of a status outside 200-299 is collected there instead of handed out.
/// Throws AssistantError (Http) when the transfer fails.
long http_stream(const std::string& method, const std::string& url, const std::string& json_body,
                 const HttpOptions& options, const std::function<bool(std::string_view)>& on_piece,
                 const std::function<bool()>& stop = {}, std::string* error_body = nullptr);

/// Whether a list reply names `id`: a model whose "name" equals it, or, for an id without ':', the
/// id followed by ":latest". A reply of any other shape names nothing.
bool lists_model(const nlohmann::json& tags_reply, const std::string& id);
/// The liveness check: the model list answers a success status within `timeout`. Never throws.
bool is_server_alive(const std::string& base_url, std::chrono::milliseconds timeout = std::chrono::seconds(3));
/// Whether the server lists `id`; every failure counts as false.
bool has_model(const std::string& base_url, const std::string& id,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
/// The names of the installed models, in the server's order. Throws Http when the request fails
/// or the body is not JSON; a body of another shape gives an empty list.
std::vector<std::string> list_models(const std::string& base_url);
/// Removes a model. Throws Http on transport failure, InstallFailed "delete failed: <body>" when
/// the server refuses.
void delete_model(const std::string& base_url, const std::string& id);

struct ChatMessage {
    std::string role;
    std::string content;
};
struct ChatChunk {
    std::string text;
    bool done = false;
};

/// The streamed chat. Each line of the reply becomes one chunk (its message.content, or empty);
/// reading stops after a chunk with done true; a body that ends without one ends quietly. When `stop` answers true the exchange ends with an
/// empty done chunk. A status outside 200-299 throws Internal "Ollama chat error <status>: <body>".
void chat_stream(const std::string& base_url, const std::string& model, const std::vector<ChatMessage>& messages,
                 std::uint32_t num_ctx, const std::function<void(const ChatChunk&)>& on_chunk,
                 const std::function<bool()>& stop = {});

/// The tool-calling chat (not streamed, 15 s): the reply object, or none on any failure.
std::optional<nlohmann::json> tool_chat(const std::string& base_url, const nlohmann::json& body,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

/// The numbers of an "embedding" array as 32-bit floats; elements that are no number are skipped.
std::vector<float> embedding_from_json(const nlohmann::json& array);
/// One embedding. Throws Http on transport or JSON failure, Internal "missing embedding in
/// response" when the reply holds no "embedding" array.
std::vector<float> embed(const std::string& base_url, const std::string& model, const std::string& prompt);

/// Progress of a pull: the "completed" and "total" of a progress line.
struct PullProgress {
    std::uint64_t completed = 0;
    std::optional<std::uint64_t> total;
};
/// Pulls a model. Progress lines (those with "completed") go to `on_progress`. Answers false when
/// `cancelled` said true (checked at every arrival). Throws Http when the transfer fails, and
/// ModelNotAvailable when the server answers an error status, an {"error": ...} line, or a stream
/// that ends without "success".
bool pull_model(const std::string& base_url, const std::string& id,
                const std::function<void(const PullProgress&)>& on_progress,
                const std::function<bool()>& cancelled = {});

}  // namespace vantrel::ollama
