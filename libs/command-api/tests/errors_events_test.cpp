/*
 * Tests three things that commands lean on: the JSON form of an error, the locks around shared
 * state, and the sending of events. A failure that escapes while a lock is held either poisons
 * that state or leaves it usable, depending on the exception passed to settle_unwound_locks. An
 * emitted event goes to the registered sinks, and some events also queue a resource notice in each
 * connected session and wake it. The event tests share a fixture that reads both sides, the sink
 * and the session table.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "temp_dir.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/state_lock.hpp"
#include "vantrel/command_api/states.hpp"

using namespace vantrel::command_api;
using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// The error record

TEST(CommandErrorRecord, SerialisesKindMessageAndDetailsOnlyWhenPresent) {
    struct Case {
        ErrorKind kind;
        const char* name;
    };
    // Ties each kind to the name written in the JSON, so a renamed or swapped kind shows up here.
    const Case kinds[] = {{ErrorKind::NotFound, "not_found"},         {ErrorKind::Conflict, "conflict"},
                          {ErrorKind::Io, "io"},                      {ErrorKind::Database, "database"},
                          {ErrorKind::ProjectFormat, "project_format"}, {ErrorKind::InvalidInput, "invalid_input"},
                          {ErrorKind::Internal, "internal"}};
    for (const auto& k : kinds) {
        // The comparison is on the dumped text, and ordered_json keeps insertion order, so "kind"
        // before "message" is checked as well as the values.
        EXPECT_EQ(serialize_command_error(CommandError(k.kind, "m")).dump(),
                  ordered_json({{"kind", k.name}, {"message", "m"}}).dump());
    }
    // Details are written whenever present, also when they are JSON null.
    EXPECT_EQ(serialize_command_error(CommandError(ErrorKind::Conflict, "x", ordered_json(nullptr))).dump(),
              R"({"kind":"conflict","message":"x","details":null})");
    EXPECT_EQ(serialize_command_error(CommandError(ErrorKind::Conflict, "x", ordered_json{{"mergedBody", "b"}})).dump(),
              R"({"kind":"conflict","message":"x","details":{"mergedBody":"b"}})");
    // An empty message is still written.
    EXPECT_EQ(serialize_command_error(CommandError(ErrorKind::Io, "")).dump(), R"({"kind":"io","message":""})");
}

TEST(CommandErrorRecord, HelpersBuildInternalAndIoRecords) {
    struct Case {
        CommandError e;
        const char* json;
    };
    // The helpers differ in the kind they set and pass the text on unchanged. A project that is
    // not open is reported as "internal", not as "not_found".
    const Case cases[] = {
        {internal_error("boom"), R"({"kind":"internal","message":"boom"})"},
        {internal_error_str("borrowed"), R"({"kind":"internal","message":"borrowed"})"},
        {command_error_io("I/O error writing /p: No space left on device"),
         R"({"kind":"io","message":"I/O error writing /p: No space left on device"})"},
        {no_project_open(), R"({"kind":"internal","message":"No project open"})"},
        {not_found_error("n"), R"({"kind":"not_found","message":"n"})"},
        {invalid_input_error("i"), R"({"kind":"invalid_input","message":"i"})"},
        {conflict_error("c"), R"({"kind":"conflict","message":"c"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_command_error(c.e).dump(), c.json);
    // The record carries any text, including invalid UTF-8, without failing.
    EXPECT_NO_THROW(serialize_command_error(internal_error("bad \xFF byte")));
}

// ---------------------------------------------------------------------------------------------
// State locks

namespace {
struct Counter {
    int value = 0;
};

// Locks the state and leaves by an unexpected failure while holding it.
void fail_while_holding(StateMutex<Counter>& m) {
    // The guard is destroyed during unwinding, before the catch body runs. Whether the state is
    // poisoned is settled afterwards, when the exception is known.
    try {
        auto guard = lock_state(m);
        guard->value = 99;
        throw std::out_of_range("index past the end");
    } catch (const std::out_of_range&) {
        // Has to be called inside the catch block, where std::current_exception() still refers to
        // the failure. An out_of_range counts as unexpected, so the state is poisoned.
        settle_unwound_locks(std::current_exception());
    }
}

// Locks the state and leaves by an expected failure (an error record) while holding it.
void fail_expectedly_while_holding(StateMutex<Counter>& m) {
    // The same steps as above with a CommandError in place of the out_of_range. That type alone
    // makes the difference: the state stays usable and keeps the 7.
    try {
        auto guard = lock_state(m);
        guard->value = 7;
        throw not_found_error("Node not found: 01B");
    } catch (const CommandError&) {
        settle_unwound_locks(std::current_exception());
    }
}
}  // namespace

TEST(StateLock, AHolderLeavingByAFailurePoisonsTheStateForGood) {
    StateMutex<Counter> m;
    { lock_state(m)->value = 1; }
    // The assignment above took and released the lock in the ordinary way, which must not poison
    // it.
    EXPECT_FALSE(m.is_poisoned());
    fail_while_holding(m);
    EXPECT_TRUE(m.is_poisoned());
    // Asking several times shows that the refusal does not clear the mark: each attempt gets the
    // same error and no guard.
    for (int i = 0; i < 3; ++i) {
        try {
            lock_state(m);
            FAIL() << "a poisoned lock was handed out";
        } catch (const CommandError& e) {
            EXPECT_EQ(serialize_command_error(e).dump(), R"({"kind":"internal","message":"internal state lock poisoned"})");
        }
    }
    // The mutex itself is free: another thread can take it at once.
    auto other = std::async(std::launch::async, [&] { return m.lock_ignoring_poison()->value; });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The 99 was written just before the failure and is not rolled back. lock_ignoring_poison
    // shows the state as the failed holder left it.
    EXPECT_EQ(other.get(), 99);
}

TEST(StateLock, AnExpectedFailureWhileHoldingDoesNotPoison) {
    StateMutex<Counter> m;
    fail_expectedly_while_holding(m);
    EXPECT_FALSE(m.is_poisoned());
    // The lock is handed out again, and the change made before the expected failure is still
    // there.
    EXPECT_EQ(lock_state(m)->value, 7);
}

TEST(StateLock, ReleasingBeforeAnExpectedFailureDoesNotPoison) {
    StateMutex<Counter> m;
    try {
        auto guard = lock_state(m);
        // With the guard released early, nothing is held when the exception passes. That is why
        // the catch block here has no call to settle_unwound_locks.
        guard.unlock();
        throw no_project_open();
    } catch (const CommandError&) {
    }
    EXPECT_FALSE(m.is_poisoned());
    EXPECT_NO_THROW(lock_state(m));
}

TEST(StateLock, CurrentProjectRootAnswersTheRootOrNoProjectOpen) {
    SnapshotState state;
    for (int i = 0; i < 2; ++i) {  // asking twice: the first answer must not poison the state
        try {
            current_project_root(state);
            FAIL() << "no project is open";
        } catch (const CommandError& e) {
            EXPECT_EQ(serialize_command_error(e).dump(), R"({"kind":"internal","message":"No project open"})");
        }
    }
    EXPECT_FALSE(state.inner.is_poisoned());
    // The temporary guard is gone at the end of this statement, so current_project_root can take
    // the lock on the next line.
    lock_state(state.inner)->project_root = "/home/writer/Novel.vantrel";
    EXPECT_EQ(current_project_root(state), std::filesystem::path("/home/writer/Novel.vantrel"));
}

// ---------------------------------------------------------------------------------------------
// Events and resource notices

namespace {

// An application context on a temporary folder with one collecting sink. The folder is declared
// before the context that uses it, so it is created first and removed last.
struct EmitterFixture : ::testing::Test {
    vantrel::test_support::TempDir dir;
    AppContext app{dir.path()};
    std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();

    EmitterFixture() { app.events.add_sink(sink); }

    // Indexing the map creates a session with default contents when the id is new and leaves an
    // existing one alone.
    void connect(const std::string& id) { app.states.mcp.sessions->lock().sessions[id]; }
    // Returns a copy made under the lock, so the test can compare it after the lock is released.
    // An id that was never connected makes at() throw.
    std::vector<std::string> pending(const std::string& id) {
        return app.states.mcp.sessions->lock().sessions.at(id).pending;
    }
    // Whether the session's notifier holds a wake-up (which a waiter then takes at once).
    bool take_wake(const std::string& id) {
        // The notifier is fetched in its own statement, so the session table is unlocked again
        // before a waiter is added.
        auto notifier = app.states.mcp.sessions->lock().sessions.at(id).notify;
        // An id of 0 means a stored wake-up was waiting and has now been used up. Another id means
        // the waiter was registered, and it is removed again so that the probe leaves nothing
        // behind.
        std::uint64_t waiter = notifier->add_waiter([] {});
        if (waiter == 0) return true;
        notifier->remove_waiter(waiter);
        return false;
    }
};

}  // namespace

TEST_F(EmitterFixture, QueuesTheNoticeThatMatchesEachEvent) {
    struct Case {
        const char* name;
        ordered_json payload;
        const char* notice;  // "" when none
    };
    // The bible address needs the exact prefix "StoryBible/": the bare "StoryBible" and the
    // lower-case "storybible/a.md" are addressed as documents. A payload that is not an object, or
    // whose "path" is missing or not a string, queues nothing. Event names are matched with their
    // case. The three binder events share one address.
    const Case cases[] = {
        {"document-changed", {{"path", "StoryBible/People/Ann.md"}, {"new_hash", "h"}},
         "vantrel://bible/StoryBible/People/Ann.md"},
        {"document-changed", {{"path", "StoryBible/"}}, "vantrel://bible/StoryBible/"},
        {"document-changed", {{"path", "StoryBible"}}, "vantrel://document/StoryBible"},
        {"document-changed", {{"path", "storybible/a.md"}}, "vantrel://document/storybible/a.md"},
        {"document-changed", {{"path", "Manuscript/Chapter 1.md"}}, "vantrel://document/Manuscript/Chapter 1.md"},
        {"document-changed", ordered_json("Manuscript/a.md"), ""},
        {"document-changed", {{"path", 5}}, ""},
        {"document-changed", {{"file", "a.md"}}, ""},
        {"Document-Changed", {{"path", "a.md"}}, ""},
        {"binder-reload", nullptr, "vantrel://binder"},
        {"binder-node-added", {{"node", {{"ulid", "x"}}}}, "vantrel://binder"},
        {"binder-node-removed", {{"ulid", "x"}}, "vantrel://binder"},
        {"project-meta-changed", nullptr, ""},
        {"cloud_sync_status", {{"state", "idle"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.payload.dump());
        connect("s1");
        emit_event(app, c.name, c.payload);
        auto queued = pending("s1");
        if (*c.notice) {
            EXPECT_EQ(queued, std::vector<std::string>{c.notice});
        } else {
            EXPECT_TRUE(queued.empty());
        }
        // The event itself always goes out, unchanged.
        auto events = sink->take();
        // Each pass expects exactly one event, which relies on take() emptying the sink as well as
        // reading it.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, c.name);
        EXPECT_EQ(events[0].payload, c.payload);
        // Drops the session, so the next row connects a fresh one with an empty queue.
        app.states.mcp.sessions->lock().sessions.clear();
    }
}

TEST_F(EmitterFixture, NoticesAreDeduplicatedPerSessionAndEverySessionIsWokenEachTime) {
    connect("a");
    connect("b");
    emit_event(app, "binder-reload", nullptr);
    // The probe also uses up the wake-up, so the check after the second event can succeed only if
    // that event woke the session again.
    EXPECT_TRUE(take_wake("a"));
    EXPECT_TRUE(take_wake("b"));
    emit_event(app, "binder-reload", nullptr);
    EXPECT_TRUE(take_wake("a"));  // woken again although nothing new was queued
    EXPECT_EQ(pending("a"), std::vector<std::string>{"vantrel://binder"});
    emit_event(app, "document-changed", {{"path", "a.md"}});
    // The queue keeps the order in which addresses first came in, and the repeated binder notice
    // still stands there once.
    EXPECT_EQ(pending("b"), (std::vector<std::string>{"vantrel://binder", "vantrel://document/a.md"}));
    // An event without a notice wakes no one.
    take_wake("a");
    emit_event(app, "backup_started", nullptr);
    EXPECT_FALSE(take_wake("a"));
    // Two reloads, one document change and one backup event make four: the sink gets each event,
    // whether or not a notice was queued or dropped as a duplicate.
    EXPECT_EQ(sink->take().size(), 4u);
}

TEST_F(EmitterFixture, ASessionTableLeftByAFailedHolderStillTakesNotices) {
    connect("a");
    try {
        // The exception leaves while the guard is held. Unlike a state taken through lock_state,
        // the session table must go on working after this.
        auto g = app.states.mcp.sessions->lock();
        throw std::logic_error("session task failed");
    } catch (const std::logic_error&) {
    }
    emit_event(app, "binder-node-added", {{"node", nullptr}});
    EXPECT_EQ(pending("a"), std::vector<std::string>{"vantrel://binder"});
    EXPECT_EQ(sink->take().size(), 1u);
}

TEST_F(EmitterFixture, RefusedNamesAreDroppedQuietlyAndTextPayloadsAreStrings) {
    connect("a");
    // A space, an empty name and a dot are each refused. The caller sees no exception, and neither
    // the sink nor the session gets anything.
    EXPECT_NO_THROW(emit_event(app, "document changed", {{"path", "a.md"}}));
    EXPECT_NO_THROW(emit_event(app, "", nullptr));
    EXPECT_NO_THROW(emit_event(app, "bad.name", nullptr));
    EXPECT_TRUE(sink->take().empty());
    EXPECT_TRUE(pending("a").empty());

    // The text looks like JSON but is not parsed: it arrives as one string that contains the
    // braces and quotes.
    emit_json_event(app, "autosave_done", "{\"nodeId\":\"x\"}");
    // The status emitter is built on the same context, so its event lands in the same sink and in
    // the order of sending.
    StatusEmitter status(app);
    status.emit_event("lt_status", {{"state", "ready"}});
    emit_event(app, "a-Z_0:9/x", nullptr);  // every allowed character
    auto events = sink->take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload, ordered_json("{\"nodeId\":\"x\"}"));
    EXPECT_EQ(events[1].name, "lt_status");
    EXPECT_EQ(events[2].name, "a-Z_0:9/x");
}

TEST_F(EmitterFixture, WithNoSessionNothingIsQueuedAndTheEventIsSent) {
    emit_event(app, "document-changed", {{"path", "a.md"}});
    EXPECT_EQ(sink->take().size(), 1u);
    // Emitting looks at the sessions that exist and must not create one as a side effect.
    EXPECT_TRUE(app.states.mcp.sessions->lock().sessions.empty());
}

TEST_F(EmitterFixture, RemovedSinksReceiveNothing) {
    // The test keeps its own pointer to the second sink, so what it collected can still be read
    // after it is removed.
    auto second = std::make_shared<CollectingSink>();
    app.events.add_sink(second);
    emit_event(app, "binder-reload", nullptr);
    app.events.remove_sink(second);
    emit_event(app, "binder-reload", nullptr);
    // The removed sink holds just the event from before its removal, while the fixture's sink got
    // both.
    EXPECT_EQ(second->take().size(), 1u);
    EXPECT_EQ(sink->take().size(), 2u);
}
