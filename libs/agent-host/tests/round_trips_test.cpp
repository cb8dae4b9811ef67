// The round trips a tool call makes to the windows: interface requests answered (or not) by the
// window asked, and the writer's confirmations, one shown at a time in the main window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "temp_dir.hpp"
#include "vantrel/agent_host/round_trips.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/mcp_state.hpp"

using namespace vantrel;
using namespace vantrel::agent_host;
using mcp_server::AgentError;
using mcp_server::AgentErrorKind;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The windows as one sink: keeps what each window was sent, and lets a test answer from inside
// the send (`answer`) or wait until a window has been sent an event.
class Windows : public command_api::EventSink {
public:
    // A broadcast is stored under the label "*", which no test uses as a window label, so it can
    // be told from an event sent to "main" or "doc-1".
    struct Sent {
        std::string label, name;
        ordered_json payload;
    };
    // Runs on the sending thread, once the event is stored and mu_ is free. It is read without a
    // lock, so a test must assign it while no request is running on another thread.
    std::function<void(const Sent&)> answer;

    void deliver(const std::string& name, const ordered_json& payload) override { record({"*", name, payload}); }
    void deliver_to(const std::string& label, const std::string& name, const ordered_json& payload) override {
        record({label, name, payload});
    }
    // Hands back copies in the order of sending, so the caller can look through them without
    // holding mu_ while other threads go on sending.
    std::vector<Sent> sent(const std::string& name) {
        std::lock_guard lk(mu_);
        std::vector<Sent> out;
        for (const auto& s : sent_)
            if (s.name == name) out.push_back(s);
        return out;
    }
    // The payload of the `n`-th event called `name` (counting from 1), once it has been sent.
    ordered_json wait_for(const std::string& name, std::size_t n = 1) {
        // `n` counts from the start of the test, not from the previous call. The list is rebuilt
        // on each wake-up because the predicate may run several times before enough events are
        // there.
        std::unique_lock lk(mu_);
        std::vector<Sent> found;
        const bool seen = cv_.wait_for(lk, 20s, [&] {
            found.clear();
            for (const auto& s : sent_)
                if (s.name == name) found.push_back(s);
            return found.size() >= n;
        });
        // A timeout records a failure without ending the test, and the caller then gets a null
        // value instead of a payload.
        if (!seen) ADD_FAILURE() << "no event " << name << " #" << n;
        return seen ? found[n - 1].payload : ordered_json();
    }

private:
    // The event is stored before waiters are woken and before `answer` runs, so both find it in
    // the list. The inner block frees mu_ first: the mutex is not recursive, and a callback that
    // called sent() or caused another delivery would otherwise block itself.
    void record(Sent s) {
        {
            std::lock_guard lk(mu_);
            sent_.push_back(s);
        }
        cv_.notify_all();
        if (answer) answer(s);
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
};

// Members are destroyed in reverse order, so the app context goes before the temporary folder it
// was given. The destructor body runs before either, which takes the sink out while the event bus
// still exists.
struct RoundTrips : ::testing::Test {
    test_support::TempDir dir;
    command_api::AppContext app{dir.path()};
    std::shared_ptr<Windows> windows = std::make_shared<Windows>();
    RoundTrips() { app.events.add_sink(windows); }
    ~RoundTrips() override { app.events.remove_sink(windows); }
    // Counts the interface requests still waiting. It takes mcp.mu itself, so it must not be
    // called with that lock held.
    std::size_t ui_entries() {
        std::lock_guard lk(app.states.mcp.mu);
        return app.states.mcp.ui_replies.size();
    }
};

// The replies are given from inside the send, so the accepted one also shows that a request is
// registered before its event goes out. The null last argument means that the call has no abandon
// signal.
TEST_F(RoundTrips, InterfaceRequestIsAnsweredOnlyByTheWindowAsked) {
    windows->answer = [&](const Windows::Sent& s) {
        if (s.name != "agent-ui-request") return;
        const std::string id = s.payload["id"];
        // Another window's answer is refused and leaves the request waiting for its own.
        EXPECT_FALSE(agent_ui_reply(app, "main", id, json{{"from", "main"}}));
        // This id has the 16 hex digits of a real one, so the refusal comes from there being no
        // such request, not from the id's shape.
        EXPECT_FALSE(agent_ui_reply(app, s.label, "0123456789abcdef", json(1)));
        EXPECT_TRUE(agent_ui_reply(app, s.label, id, json{{"from", s.label}}));
        EXPECT_FALSE(agent_ui_reply(app, s.label, id, json(2)));  // answered already
    };
    auto outcome = ui_request(app, "doc-1", "select", json{{"to", 3}}, nullptr);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, json({{"from", "doc-1"}}));

    const auto requests = windows->sent("agent-ui-request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].label, "doc-1");
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so this pins the order of the keys in the payload
    // as well as their names.
    for (auto it = requests[0].payload.begin(); it != requests[0].payload.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"args", "id", "op"}));
    EXPECT_EQ(requests[0].payload["op"], "select");
    EXPECT_EQ(requests[0].payload["args"], ordered_json({{"to", 3}}));
    const std::string id = requests[0].payload["id"];
    EXPECT_EQ(id.size(), 16u);
    // npos means that no character falls outside the lowercase hex digits; an "A" in the id would
    // give its position instead.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(ui_entries(), 0u);

    // The window's error is the tool's error.
    windows->answer = [&](const Windows::Sent& s) {
        if (s.name == "agent-ui-request")
            agent_ui_reply(app, s.label, s.payload["id"], std::unexpected(AgentError(AgentErrorKind::not_found, "no such tab")));
    };
    auto failed = ui_request(app, "main", "focus", json::object(), nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, AgentErrorKind::not_found);
    EXPECT_EQ(failed.error().message, "no such tab");
}

TEST_F(RoundTrips, InterfaceRequestEndsWhenNobodyAnswersTheWindowClosesOrTheCallIsAbandoned) {
    // No `answer` is set in this test, so the request can end only through this short limit.
    app.states.mcp.ui_timeout = 50ms;
    auto silent = ui_request(app, "main", "focus", json::object(), nullptr);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, AgentErrorKind::timeout);
    EXPECT_EQ(silent.error().message, "Vantrel's window did not answer in time");
    EXPECT_EQ(ui_entries(), 0u);

    // A closing window ends its own requests at once, and only its own; the documents it held
    // are forgotten.
    app.states.mcp.ui_timeout = 60s;
    {
        // The request threads below share this state, so the documents are set under the lock that
        // guards it.
        std::lock_guard lk(app.states.mcp.mu);
        app.states.mcp.open_documents["doc-1"] = {"Manuscript/a.md"};
        app.states.mcp.open_documents["main"] = {"Manuscript/b.md"};
    }
    // ui_request blocks until it has an outcome, so the two requests need threads of their own to
    // be open at the same time.
    auto closed = std::async(std::launch::async, [&] { return ui_request(app, "doc-1", "scroll", json::object(), nullptr); });
    auto kept = std::async(std::launch::async, [&] { return ui_request(app, "main", "scroll", json::object(), nullptr); });
    // The request that timed out was number 1, so the third event means both of these are out.
    // Closing the window earlier could miss the request it is meant to end.
    windows->wait_for("agent-ui-request", 3);
    window_closed(app, "doc-1");
    // The limit is now 60 s, so an end within 20 s comes from the closing window and not from the
    // timeout.
    ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
    auto ended = closed.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, AgentErrorKind::not_found);
    EXPECT_EQ(ended.error().message, "the window closed");
    // A wait of 0 ms just asks whether the main window's request is still open.
    EXPECT_EQ(kept.wait_for(0ms), std::future_status::timeout);
    {
        std::lock_guard lk(app.states.mcp.mu);
        EXPECT_EQ(app.states.mcp.open_documents.count("doc-1"), 0u);
        EXPECT_EQ(app.states.mcp.open_documents.count("main"), 1u);
    }
    // The record holds two requests for "main": the "focus" that timed out and this "scroll". The
    // test on `op` picks the one still waiting.
    for (const auto& s : windows->sent("agent-ui-request"))
        if (s.label == "main" && s.payload["op"] == "scroll") EXPECT_TRUE(agent_ui_reply(app, "main", s.payload["id"], json(7)));
    ASSERT_EQ(kept.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(kept.get().value(), json(7));

    // An abandoned call stops waiting and leaves no entry behind.
    auto abandoned = std::make_shared<mcp_server::AbandonSignal>();
    auto waiting = std::async(std::launch::async, [&] { return ui_request(app, "main", "find", json::object(), abandoned); });
    // Number 4 follows the timed-out request and the two scrolls. Waiting for it makes sure the
    // call is under way before the signal fires.
    windows->wait_for("agent-ui-request", 4);
    abandoned->fire();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    auto gone = waiting.get();
    ASSERT_FALSE(gone);
    // An abandoned call ends with the same kind of error as an unanswered one, so callers cannot
    // tell the two apart by kind.
    EXPECT_EQ(gone.error().kind, AgentErrorKind::timeout);
    EXPECT_EQ(ui_entries(), 0u);
}

TEST_F(RoundTrips, ConfirmationRequestHasEveryKeyInOrder) {
    // The four members left unset must appear as null in the JSON; the keys are not dropped.
    ConfirmRequest bare{.id = "i", .client = "Claude Code", .tool = "write_document", .description = "Write a.md"};
    EXPECT_EQ(confirm_request_json(bare).dump(),
              R"({"id":"i","client":"Claude Code","tool":"write_document","description":"Write a.md","target":null,"before":null,"after":null,"diff":null})");
    ConfirmRequest full = bare;
    full.target = "Manuscript/a.md";
    // An empty text is not the same as no text: it must come out as "" where an unset `before`
    // gives null.
    full.before = "";
    full.after = "new";
    // From the outside in, the braces are the array's list, one object and that object's two
    // pairs.
    full.diff = ordered_json::array({{{"op", "insert"}, {"text", "new"}}});
    EXPECT_EQ(confirm_request_json(full).dump(),
              R"({"id":"i","client":"Claude Code","tool":"write_document","description":"Write a.md","target":"Manuscript/a.md","before":"","after":"new","diff":[{"op":"insert","text":"new"}]})");
}

// Tries the wrong window, an unknown id, the right pair and a repeat, in that order; the first two
// must leave the request open for the third.
TEST_F(RoundTrips, WriterConfirmsInTheMainWindowOnly) {
    windows->answer = [&](const Windows::Sent& s) {
        if (s.name != "agent-confirm-request") return;
        const std::string id = s.payload["id"];
        EXPECT_FALSE(agent_confirm_reply(app, "doc-1", id, true));
        EXPECT_FALSE(agent_confirm_reply(app, "main", "0123456789abcdef", true));
        EXPECT_TRUE(agent_confirm_reply(app, "main", id, true));
        EXPECT_FALSE(agent_confirm_reply(app, "main", id, true));
    };
    EXPECT_TRUE(confirm_with_writer(app, ConfirmRequest{.client = "c", .tool = "t", .description = "d"}, nullptr));
    const auto shown = windows->sent("agent-confirm-request");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].label, "main");
    EXPECT_EQ(shown[0].payload["id"].get<std::string>().size(), 16u);
    EXPECT_TRUE(windows->sent("agent-confirm-closed").empty());  // answered: nothing to close

    // The waiting count goes up, then down, each time followed by the agent state.
    const auto states = windows->sent("agent-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].payload["pendingConfirmations"], 1);
    EXPECT_EQ(states[1].payload["pendingConfirmations"], 0);

    // The writer's "no" is an ordinary false result, and the earlier "yes" has no effect on this
    // second request.
    windows->answer = [&](const Windows::Sent& s) {
        if (s.name == "agent-confirm-request") agent_confirm_reply(app, "main", s.payload["id"], false);
    };
    EXPECT_FALSE(confirm_with_writer(app, ConfirmRequest{.client = "c", .tool = "t", .description = "d"}, nullptr));
}

TEST_F(RoundTrips, UnansweredConfirmationClosesItsDialogAndABuildErrorAsksNobody) {
    app.states.mcp.confirm_timeout = 50ms;
    // No answer counts as "no": the call gives false, just as it does when the writer declines.
    EXPECT_FALSE(confirm_with_writer(app, ConfirmRequest{.client = "c", .tool = "t", .description = "d"}, nullptr));
    const auto shown = windows->sent("agent-confirm-request");
    const auto closed = windows->sent("agent-confirm-closed");
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].label, "main");
    // The closing event carries the id of the request shown, which tells the window which dialog
    // to take down.
    EXPECT_EQ(closed[0].payload, ordered_json({{"id", shown[0].payload["id"]}}));
    // A late answer finds nobody waiting.
    EXPECT_FALSE(agent_confirm_reply(app, "main", shown[0].payload["id"], true));

    std::shared_ptr<void> turn;
    // This overload takes a function that builds the request. When that function fails, its error
    // goes to the caller unchanged, no dialog is shown and the waiting count returns to 0.
    auto refused = confirm_with_writer(
        app, []() -> std::expected<ConfirmRequest, AgentError> { return std::unexpected(AgentError(AgentErrorKind::stale, "moved")); },
        nullptr, turn);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, AgentErrorKind::stale);
    EXPECT_EQ(windows->sent("agent-confirm-request").size(), 1u);
    std::lock_guard lk(app.states.mcp.mu);
    EXPECT_EQ(app.states.mcp.pending_count, 0u);
}

TEST_F(RoundTrips, QueuedConfirmationWaitsForTheTurnTheFirstKeeps) {
    windows->answer = [&](const Windows::Sent& s) {
        if (s.name == "agent-confirm-request") agent_confirm_reply(app, "main", s.payload["id"], true);
    };
    // The first caller keeps its turn after the answer (until its change is written).
    std::shared_ptr<void> first_turn;
    auto first = confirm_with_writer(
        app, []() -> std::expected<ConfirmRequest, AgentError> { return ConfirmRequest{.tool = "first"}; }, nullptr,
        first_turn);
    ASSERT_TRUE(first && *first);
    // The turn is held through this pointer: it is kept as long as the pointer lives, and
    // resetting it lets the next caller in.
    ASSERT_TRUE(first_turn);

    // Atomic because the builder sets it on the second caller's thread while the test thread reads
    // it.
    std::atomic<bool> built{false};
    auto second = std::async(std::launch::async, [&] {
        // Local to the lambda, so the second caller gives up its turn as soon as its result is
        // returned. The third call below relies on that.
        std::shared_ptr<void> turn;
        return confirm_with_writer(
            app,
            [&]() -> std::expected<ConfirmRequest, AgentError> {
                built = true;
                return ConfirmRequest{.tool = "second"};
            },
            nullptr, turn);
    });
    // The second is counted as waiting at once, but neither built nor shown while the turn is held.
    EXPECT_EQ(windows->wait_for("agent-state", 3)["pendingConfirmations"], 1);
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(built);
    EXPECT_EQ(windows->sent("agent-confirm-request").size(), 1u);

    first_turn.reset();
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    auto answer = second.get();
    ASSERT_TRUE(answer && *answer);
    EXPECT_TRUE(built);
    ASSERT_EQ(windows->sent("agent-confirm-request").size(), 2u);
    EXPECT_EQ(windows->sent("agent-confirm-request")[1].payload["tool"], "second");

    // A call abandoned while it waits for the turn gives up its place.
    std::shared_ptr<void> held;
    ASSERT_TRUE(confirm_with_writer(
        app, []() -> std::expected<ConfirmRequest, AgentError> { return ConfirmRequest{.tool = "third"}; }, nullptr, held));
    auto abandoned = std::make_shared<mcp_server::AbandonSignal>();
    auto queued = std::async(std::launch::async, [&] {
        return confirm_with_writer(app, ConfirmRequest{.tool = "fourth"}, abandoned);
    });
    // Still pending after 50 ms, because `held` keeps the third call's turn.
    EXPECT_EQ(queued.wait_for(50ms), std::future_status::timeout);
    abandoned->fire();
    ASSERT_EQ(queued.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(queued.get());
    // First, second and third were shown; the fourth never reached the window.
    EXPECT_EQ(windows->sent("agent-confirm-request").size(), 3u);
    // Declared after `held`, so at the end of the test turn_mu is unlocked before `held` is
    // destroyed.
    std::lock_guard lk(app.states.mcp.turn_mu);
    EXPECT_EQ(app.states.mcp.turn_queue.size(), 1u);  // only the held turn
}

}  // namespace
