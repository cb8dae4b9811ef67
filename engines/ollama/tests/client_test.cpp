// The model-server calls against a small server on 127.0.0.1 that answers each test's own replies.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "vantrel/ollama/client.hpp"

namespace vantrel::ollama {
namespace {

// Serves one handler per path for the test's life.
class Peer {
public:
    // Binding comes first so that port_ is known before the thread starts. listen_after_bind
    // blocks and therefore needs its own thread; the constructor waits until it runs, so a test
    // can send requests at once.
    Peer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Peer() {
        // stop() makes the blocking listen call return. Without it join() would wait forever, and
        // destroying a thread that was not joined ends the program.
        server_.stop();
        thread_.join();
    }
    httplib::Server& s() { return server_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Sends `writes` as separate pieces of a chunked body.
void send_pieces(httplib::Response& res, std::vector<std::string> writes) {
    // The provider runs after the handler has returned, so the pieces and the position live in
    // shared pointers held by the lambda. A reference to the local values would dangle.
    auto w = std::make_shared<std::vector<std::string>>(std::move(writes));
    auto i = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("application/x-ndjson", [w, i](std::size_t, httplib::DataSink& sink) {
        // Each call sends one piece; the call after the last one ends the chunked body.
        if (*i >= w->size()) {
            sink.done();
            return true;
        }
        const auto& piece = (*w)[(*i)++];
        sink.write(piece.data(), piece.size());
        // The pause makes it likely that the client receives the pieces in separate reads, which
        // is what the split lines are meant to exercise.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    });
}

TEST(LineSplitter, JoinsLinesSplitAcrossPiecesAndKeepsTheLastUnterminatedOne) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    // The cases cover a line cut in two, blank lines that are dropped, a carriage return removed
    // before the line feed, and a tail without a line feed. In the fourth, "x", "y" and "z\r\n"
    // join to "xyz", and "tail" comes from finish().
    const std::vector<Case> cases = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"{\"x\":", "1}\n"}, {"{\"x\":1}"}},
        {{"one\n\n\ntwo"}, {"one", "two"}},
        {{"x", "y", "z\r\n", "tail"}, {"xyz", "tail"}},
        {{"\n", "\n"}, {}},
    };
    for (const auto& c : cases) {
        LineSplitter s;
        std::vector<std::string> got;
        for (const auto& p : c.pieces)
            for (auto& l : s.feed(p)) got.push_back(l);
        if (auto rest = s.finish()) got.push_back(*rest);
        EXPECT_EQ(got, c.lines) << c.pieces.front();
    }
}

TEST(Client, ListsModelWithLatestSuffixOnlyForBareIds) {
    // The 7 is no object and must be passed over without an exception.
    const auto tags = nlohmann::json::parse(R"({"models":[{"name":"nomic-embed-text:latest"},{"name":"qwen3:4b"},7]})");
    EXPECT_TRUE(lists_model(tags, "nomic-embed-text"));
    EXPECT_TRUE(lists_model(tags, "qwen3:4b"));
    // A bare id stands for its ":latest" form, so "qwen3" does not match the listed "qwen3:4b",
    // while "nomic-embed-text" above matches through the suffix.
    EXPECT_FALSE(lists_model(tags, "qwen3"));
    EXPECT_FALSE(lists_model(tags, "qwen3:4b:latest"));
    // A "models" value that is no array, or a reply that is no object, counts as not listed
    // instead of throwing.
    EXPECT_FALSE(lists_model(nlohmann::json::parse(R"({"models":{}})"), "qwen3:4b"));
    EXPECT_FALSE(lists_model(nlohmann::json::parse("[]"), "qwen3:4b"));
}

TEST(Client, ChatStreamDeliversEachLineOnceAndStopsAtDone) {
    Peer peer;
    std::string seen_body;
    peer.s().Post("/api/chat", [&](const httplib::Request& req, httplib::Response& res) {
        seen_body = req.body;
        // The first cut falls inside the key "content", so the second line parses only if the
        // pieces are joined first. The last piece carries a line after the done marker that must
        // not be delivered.
        send_pieces(res, {"{\"message\":{\"content\":\"Hel\"},\"done\":false}\n{\"message\":{\"con",
                          "tent\":\"lo\"},\"done\":false}\nnot json\n[1,2]\n",
                          "{\"done\":true}\n{\"message\":{\"content\":\"after\"},\"done\":false}\n"});
    });
    std::vector<ChatChunk> chunks;
    chat_stream(peer.base(), "m", {{"system", "s"}, {"user", "u"}}, 4096,
                [&](const ChatChunk& c) { chunks.push_back(c); });
    // Six lines are sent and four chunks expected: "not json" is skipped and the line after done
    // is never handed out.
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].text, "Hel");
    EXPECT_EQ(chunks[1].text, "lo");
    EXPECT_EQ(chunks[2].text, "");  // a JSON line that is no object: an empty, not final piece
    EXPECT_FALSE(chunks[2].done);
    EXPECT_TRUE(chunks[3].done);
    // The handler filled seen_body on the server thread; it is read here after chat_stream has
    // returned. The 4096 passed above must show up as num_ctx.
    const auto body = nlohmann::json::parse(seen_body);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["options"]["num_ctx"], 4096);
    EXPECT_EQ(body["options"]["keep_alive"], "10m");
    EXPECT_EQ(body["messages"][0]["role"], "system");
}

TEST(Client, ChatStreamHandsOutALastLineWithoutLineFeedAndEndsQuietlyWithoutDone) {
    Peer peer;
    peer.s().Post("/api/chat", [&](const httplib::Request&, httplib::Response& res) {
        // The second line has neither a line feed nor a done field, and the body ends right after
        // it. Both texts are still expected, with no exception and no extra final chunk.
        send_pieces(res, {"{\"message\":{\"content\":\"a\"},\"done\":false}\n{\"message\":{\"content\":\"b\"}}"});
    });
    std::vector<std::string> texts;
    chat_stream(peer.base(), "m", {{"user", "u"}}, 1, [&](const ChatChunk& c) { texts.push_back(c.text); });
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
}

TEST(Client, ChatStreamErrorStatusAndStopSignal) {
    Peer peer;
    peer.s().Post("/api/chat", [&](const httplib::Request& req, httplib::Response& res) {
        // The message text picks the reply: "slow" gets a long stream, anything else a 404.
        if (req.body.find("slow") != std::string::npos) {
            auto n = std::make_shared<int>(0);
            res.set_chunked_content_provider("application/x-ndjson", [n](std::size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::string line = "{\"message\":{\"content\":\"x\"},\"done\":false}\n";
                // Returning false ends the stream. At 50 ms a call the limit of 200 caps it at
                // about 10 s, so the test still finishes if the stop signal is ignored.
                return ++*n < 200 && sink.write(line.data(), line.size());
            });
            return;
        }
        res.status = 404;
        res.set_content("{\"error\":\"model 'm' not found\"}", "application/json");
    });
    try {
        chat_stream(peer.base(), "m", {{"user", "u"}}, 1, [](const ChatChunk&) { ADD_FAILURE() << "no chunk expected"; });
        ADD_FAILURE() << "expected a failure";
    } catch (const AssistantError& e) {
        EXPECT_EQ(e.kind(), AssistantError::Kind::Internal);
        // The status code, its reason phrase and the raw body must all reach the message.
        EXPECT_STREQ(e.what(), "Internal error: Ollama chat error 404 Not Found: {\"error\":\"model 'm' not found\"}");
    }
    std::vector<ChatChunk> got;
    // The stop signal turns true once two chunks have arrived, long before the server would end
    // the stream.
    chat_stream(peer.base(), "m", {{"user", "slow"}}, 1, [&](const ChatChunk& c) { got.push_back(c); },
                [&] { return got.size() >= 2; });
    // Two text chunks and a closing one make three. The lower bound leaves room for further text
    // before the stop is noticed; the last chunk must be an empty one marked done.
    ASSERT_GE(got.size(), 3u);
    EXPECT_TRUE(got.back().done);
    EXPECT_EQ(got.back().text, "");
}

TEST(Client, PullReportsProgressAndFailsWithoutSuccess) {
    Peer peer;
    peer.s().Post("/api/pull", [&](const httplib::Request& req, httplib::Response& res) {
        const auto name = nlohmann::json::parse(req.body)["name"].get<std::string>();
        // The "good" reply cuts the key "completed" between two pieces and later gives a count
        // without a total.
        if (name == "good")
            send_pieces(res, {"{\"status\":\"pulling\"}\n{\"status\":\"pulling\",\"comp", "leted\":5,\"total\":10}\n",
                              "{\"completed\":10}\n{\"status\":\"success\"}\n"});
        else if (name == "refused")
            send_pieces(res, {"{\"status\":\"pulling manifest\"}\n{\"error\":\"file does not exist\"}\n"});
        else if (name == "cut")
            send_pieces(res, {"{\"status\":\"pulling\",\"completed\":1,\"total\":10}\n"});
        else {
            // The body claims success, but the 500 status must still make the pull fail.
            res.status = 500;
            res.set_content("{\"status\":\"success\"}\n", "application/json");
        }
    });
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    EXPECT_TRUE(pull_model(peer.base(), "good", [&](const PullProgress& p) { progress.push_back({p.completed, p.total}); }));
    // Lines with a status alone report nothing, so four lines give two reports. The second has no
    // total because its line has none; the earlier 10 is not carried over.
    EXPECT_EQ(progress, (decltype(progress){{5, 10}, {10, std::nullopt}}));
    // Three ways to fail: an error line, a stream that ends before "success", and an error status.
    // The empty callback also shows that progress reports are optional.
    for (const char* id : {"refused", "cut", "server-error"}) {
        try {
            pull_model(peer.base(), id, {});
            ADD_FAILURE() << id << " counted as pulled";
        } catch (const AssistantError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Model not available: ") + id);
        }
    }
}

TEST(Client, DeleteRefusalCarriesTheServersBodyAndListSkipsOddEntries) {
    Peer peer;
    peer.s().Delete("/api/delete", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("{\"error\":\"model 'x' not found\"}", "application/json");
    });
    peer.s().Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
        // The second entry lacks "name" and the third is no object; the list must keep "a" and "d"
        // in their order.
        res.set_content(R"({"models":[{"name":"a"},{"nom":"b"},"c",{"name":"d"}]})", "application/json");
    });
    try {
        delete_model(peer.base(), "x");
        ADD_FAILURE();
    } catch (const AssistantError& e) {
        EXPECT_STREQ(e.what(), "Ollama install failed: delete failed: {\"error\":\"model 'x' not found\"}");
    }
    EXPECT_EQ(list_models(peer.base()), (std::vector<std::string>{"a", "d"}));
    EXPECT_TRUE(is_server_alive(peer.base()));
    // Nothing is expected to listen on port 1. The probe answers false, while list_models turns
    // the same failed connection into an exception.
    EXPECT_FALSE(is_server_alive("http://127.0.0.1:1", std::chrono::milliseconds(300)));
    EXPECT_THROW(list_models("http://127.0.0.1:1"), AssistantError);
}

TEST(Client, EmbeddingNumbersOnlyAndMissingArrayIsAnError) {
    // Strings and null are left out rather than turned into zero, so five elements give three
    // numbers.
    EXPECT_EQ(embedding_from_json(nlohmann::json::parse(R"([1, 0.5, "x", null, -2])")),
              (std::vector<float>{1.0f, 0.5f, -2.0f}));
    Peer peer;
    peer.s().Post("/api/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
        // A prompt of "none" selects the reply without an embedding, which must raise an error and
        // not return an empty vector.
        res.set_content(req.body.find("none") != std::string::npos ? "{}" : "{\"embedding\":[0.25,1]}", "application/json");
    });
    EXPECT_EQ(embed(peer.base(), "m", "p"), (std::vector<float>{0.25f, 1.0f}));
    try {
        embed(peer.base(), "m", "none");
        ADD_FAILURE();
    } catch (const AssistantError& e) {
        EXPECT_STREQ(e.what(), "Internal error: missing embedding in response");
    }
}

}  // namespace
}  // namespace vantrel::ollama
