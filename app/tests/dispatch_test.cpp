/*
 * Runs commands through the dispatcher and checks what comes back: values, the exact texts for
 * refused names and arguments, and the records that C++ exceptions turn into. Real commands go
 * through the application's own dispatcher; behaviour that needs a body that throws, locks or
 * defers work is tried with small probe tables in a second Dispatcher over the same context. That
 * context is shared, so a state poisoned through a probe is poisoned for the application too.
 * Where the payload type or the moment of the answer matters, invoke with a callback takes the
 * place of call, which returns the answer.
 */
#include <gtest/gtest.h>

#include <future>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "vantrel/backup_service/error.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/state_lock.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/comments/store.hpp"
#include "vantrel/compile_service/store.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/project_manager/errors.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/spellcheck/error.hpp"
#include "vantrel/story_bible/error.hpp"
#include "vantrel/wav/wav.hpp"
#include "vantrel/platform/version.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// dir must come before application, which is built on its path. d() reaches the dispatcher with
// the real command table; probes are separate Dispatcher objects.
struct DispatchFixture : ::testing::Test {
    test_support::TempDir dir;
    std::unique_ptr<app::Application> application = app::make_application(dir.path());
    app::Dispatcher& d() { return *application->dispatcher; }
};

// Gives each caller a fresh table, since a Dispatcher is handed its table by value. The bodies
// cover a normal answer, an unplanned exception and a deliberate failure, on both arms.
app::CommandTable probe_table() {
    app::CommandTable t;
    t.add("probe_spawned", app::Arm::Spawned, [](command_api::Invocation& inv) -> ordered_json {
        // The name is read first, so a call without arguments fails on that key and not on count.
        auto name = inv.arg<std::string>("name");
        auto count = inv.opt<int>("count");
        // An absent or null count shows up as -1, which the tests can tell from a number that was
        // passed in.
        return {{"name", name}, {"count", count ? *count : -1}};
    });
    t.add("probe_throws", app::Arm::InPlace, [](command_api::Invocation&) -> ordered_json {
        throw std::runtime_error("boom");
    });
    t.add("probe_failure", app::Arm::Spawned, [](command_api::Invocation&) -> ordered_json {
        // A failure built from a string is answered as that bare string, without the kind and
        // message record that other exceptions get.
        throw command_api::CommandFailure("plain text failure");
    });
    return t;
}

}  // namespace

TEST_F(DispatchFixture, GetAppVersionAnswersTheConfiguredVersion) {
    auto a = d().call("get_app_version");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, vantrel::platform::kAppVersion);  // the number itself is checked once, with the fixed values
}

TEST_F(DispatchFixture, UnknownNamesAreNotFoundByteForByte) {
    // Case and surrounding spaces count: names are neither folded nor trimmed, and the error
    // repeats the name exactly as it was sent.
    for (std::string name : {"Get_app_version", " get_app_version", "get_app_version ", "nope"}) {
        auto a = d().call(name);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "Command " + name + " not found");
    }
}

TEST_F(DispatchFixture, ArgumentErrorsUseTheExactTexts) {
    app::Dispatcher probe(*application->context, probe_table());
    auto missing = probe.call("probe_spawned", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `name` for command `probe_spawned`: command probe_spawned missing required key name");

    auto wrong = probe.call("probe_spawned", {{"name", 5}});
    EXPECT_FALSE(wrong.ok);
    // Here rfind from position 0 acts as a starts-with test; the end of the message, which
    // describes the type mismatch, is left open.
    EXPECT_EQ(wrong.value.get<std::string>().rfind("invalid args `name` for command `probe_spawned`: ", 0), 0u);

    // Extra keys are ignored; null means absent for optional keys.
    auto ok = probe.call("probe_spawned", {{"name", "x"}, {"count", nullptr}, {"extra", true}});
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.value["count"], -1);

    // A command given no arguments object at all still reads its keys as missing.
    auto none = probe.call("probe_spawned", nullptr);
    EXPECT_FALSE(none.ok);
}

TEST_F(DispatchFixture, BytesPayloadIsRefusedWithTheExactText) {
    app::Dispatcher probe(*application->context, probe_table());
    std::promise<app::Answer> p;
    // The final true marks the payload as bytes, so the empty JSON beside it is not what the error
    // speaks of. The callback holds p by reference, so the test has to wait on the future before p
    // goes away.
    probe.invoke("probe_spawned", json(), "main", [&](app::Answer a) { p.set_value(a); }, true);
    auto a = p.get_future().get();
    EXPECT_EQ(a.value,
              "invalid args `name` for command `probe_spawned`: command probe_spawned expected a value for key name "
              "but the IPC call used a bytes payload");
}

TEST_F(DispatchFixture, ThrowingBodiesAnswerInternalAndTheProcessLivesOn) {
    app::Dispatcher probe(*application->context, probe_table());
    auto a = probe.call("probe_throws");
    EXPECT_FALSE(a.ok);
    // An exception the dispatcher has no special record for becomes kind internal, with what() as
    // the message.
    EXPECT_EQ(a.value, (ordered_json{{"kind", "internal"}, {"message", "boom"}}));
    auto f = probe.call("probe_failure");
    EXPECT_EQ(f.value, "plain text failure");
    // The same dispatcher has to go on serving commands after two bodies have thrown.
    EXPECT_TRUE(probe.call("probe_spawned", {{"name", "again"}}).ok);
}

TEST_F(DispatchFixture, AppReadyBroadcastsWithoutANotice) {
    auto sink = std::make_shared<command_api::CollectingSink>();
    // The sink joins just before the call, so the single event counted below belongs to this
    // command.
    application->context->events.add_sink(sink);
    auto a = d().call("app_ready");
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
    auto events = sink->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "app_ready");
    EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(DispatchFixture, LogEventAnswersNullForAnyLevel) {
    // The level is not checked against a fixed list: an upper-case spelling is accepted like the
    // rest, and so is a message with a line break in it.
    for (auto level : {"error", "warn", "WARN", "info", ""}) {
        auto a = d().call("log_event", {{"level", level}, {"target", ""}, {"message", "line\nbreak"}});
        EXPECT_TRUE(a.ok);
        EXPECT_TRUE(a.value.is_null());
    }
}

// An exception that leaves a body while it holds a state may have left that state half changed.
// Errors meant for the user do not count as such; anything unexpected marks the state as poisoned.
TEST_F(DispatchFixture, OnlyUnexpectedFailuresPoisonTheStatesTheyHeld) {
    app::CommandTable t;
    t.add("probe_expected", app::Arm::Spawned, [](command_api::Invocation& inv) -> ordered_json {
        // The guard must still be alive when the exception leaves the body; without it there would
        // be no held state to poison.
        auto g = command_api::lock_state(inv.ctx().states.snapshot.inner);
        throw command_api::not_found_error("Node not found: X");
    });
    t.add("probe_bug", app::Arm::Spawned, [](command_api::Invocation& inv) -> ordered_json {
        auto g = command_api::lock_state(inv.ctx().states.snapshot.inner);
        throw std::logic_error("index past the end");
    });
    app::Dispatcher probe(*application->context, std::move(t));
    auto& snapshot = application->context->states.snapshot.inner;

    // The expected failure goes first because poisoning lasts. After probe_bug, lock_state itself
    // fails, so the repeated probe_expected never reaches its own throw and answers with the
    // poisoned-lock message instead of not_found.
    EXPECT_EQ(probe.call("probe_expected").value["kind"], "not_found");
    EXPECT_FALSE(snapshot.is_poisoned());

    EXPECT_EQ(probe.call("probe_bug").value["kind"], "internal");
    EXPECT_TRUE(snapshot.is_poisoned());
    EXPECT_EQ(probe.call("probe_expected").value,
              (ordered_json{{"kind", "internal"}, {"message", "internal state lock poisoned"}}));
}

// A library's failure that a body lets through is answered with the record its type maps to,
// and, being expected, leaves the states it held usable.
TEST_F(DispatchFixture, LibraryFailuresAnswerTheirRecordsAndPoisonNothing) {
    // raise is a function, not a stored exception, so each library's own type is thrown and the
    // dispatcher can tell them apart. The name serves both as the command name and as the label on
    // a failed check.
    struct Case {
        const char* name;
        std::function<void()> raise;
        ordered_json answer;
    };
    const auto record = [](const char* kind, const std::string& message) {
        return ordered_json{{"kind", kind}, {"message", message}};
    };
    // One exception type can map to several kinds: a missing comment is not_found, while a
    // comments file error is io. Similar names need not map alike: a snapshot that is not found
    // answers io. Where the expected message is taken from the exception itself, the row checks
    // the kind and that the text passes through; where it is written out, the wording is fixed
    // too.
    const std::vector<Case> cases = {
        {"a tree error", [] { throw binder_model::TreeError::not_found("X"); }, record("not_found", "Node not found: X")},
        {"a tree error of the input", [] { throw binder_model::TreeError::invalid_move(); },
         record("invalid_input", binder_model::TreeError::invalid_move().command_message())},
        {"a snapshot store error", [] { throw snapshot_service::SnapshotError(snapshot_service::SnapshotError::Kind::NotFound, "S1"); },
         record("io", snapshot_service::SnapshotError(snapshot_service::SnapshotError::Kind::NotFound, "S1").what())},
        {"a backup error", [] { throw backup_service::BackupError::zip("bad"); },
         record("io", backup_service::BackupError::zip("bad").what())},
        {"a missing comment", [] { throw comments::CommentError::not_found("C1"); },
         record("not_found", comments::CommentError::not_found("C1").what())},
        {"a comments file error", [] { throw comments::CommentError::io("disk"); },
         record("io", comments::CommentError::io("disk").what())},
        {"a WAV write error", [] { throw wav::WavError(wav::WavError::Kind::Io, "I/O error writing x: full"); },
         record("io", "I/O error writing x: full")},
        {"a WAV format error", [] { throw wav::WavError::not_wav(); }, record("internal", wav::WavError::not_wav().what())},
        {"a format id refused", [] { throw compile_service::FormatStoreError(compile_service::FormatStoreError::Kind::InvalidId, "bad id"); },
         record("invalid_input", "bad id")},
        {"a format store failure", [] { throw compile_service::FormatStoreError::io("full"); }, record("internal", "I/O error: full")},
        {"a project file error", [] { throw project_manager::FileError::io("/p/project.json", "gone"); },
         record("io", project_manager::FileError::io("/p/project.json", "gone").what())},
        {"a spelling error", [] { throw spellcheck::SpellcheckError::dictionary_not_found("xx"); },
         record("internal", "Dictionary not found for language 'xx'")},
        {"a document path refused", [] { throw document_io::DocumentError::invalid_path("x.md leads outside the project folder"); },
         record("invalid_input", "Invalid path: x.md leads outside the project folder")},
        {"a document front matter unreadable", [] { throw document_io::DocumentError::yaml("bad indent"); },
         record("project_format", "bad indent")},
        {"a story-bible refusal", [] { throw story_bible::StoryBibleError::invalid_input(story_bible::kEntryOutsideBible); },
         record("invalid_input", story_bible::kEntryOutsideBible)},
        {"a story-bible file error", [] { throw story_bible::StoryBibleError::io("disk full"); }, record("io", "disk full")},
        {"a story-bible clash", [] { throw story_bible::StoryBibleError(story_bible::StoryBibleError::Kind::Conflict, "taken"); },
         record("conflict", "taken")},
    };
    app::CommandTable t;
    for (const auto& c : cases) {
        // raise is copied into the command body, so the table does not depend on the loop
        // variable.
        t.add(c.name, app::Arm::Spawned, [raise = c.raise](command_api::Invocation& inv) -> ordered_json {
            // Held during the throw so that the poison check after the loop means something.
            auto g = command_api::lock_state(inv.ctx().states.snapshot.inner);
            raise();
            // Reached only if raise fails to throw; the answer would then be a success and the
            // check on ok would catch it.
            return nullptr;
        });
    }
    app::Dispatcher probe(*application->context, std::move(t));
    for (const auto& c : cases) {
        auto a = probe.call(c.name);
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.value, c.answer) << c.name;
    }
    // One check at the end is enough, as poison would not wear off and would also have spoiled the
    // answers of the cases after it.
    EXPECT_FALSE(application->context->states.snapshot.inner.is_poisoned());
}

TEST_F(DispatchFixture, WorkACommandLeavesForAfterItsAnswerStartsOnlyOnceTheAnswerIsOut) {
    // A spawned command's leftover work runs after its answer, even when the command fails; an
    // in-place command's starts in the background at once.
    std::mutex mu;
    // The leftover work may run on another thread than the test, so order is guarded by mu, and
    // changed wakes the test when an entry arrives.
    std::condition_variable changed;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lk(mu);
        order.push_back(std::move(what));
        changed.notify_all();
    };
    app::CommandTable t;
    for (auto [name, arm, fails] : {std::tuple{"later_spawned", app::Arm::Spawned, false},
                                    std::tuple{"later_failing", app::Arm::Spawned, true},
                                    std::tuple{"later_in_place", app::Arm::InPlace, false}}) {
        // The name and the flag are copied because the body runs after this loop has ended. note
        // is still held by reference, so the test must wait for the work before its locals go.
        t.add(name, arm, [&, name = std::string(name), fails = fails](command_api::Invocation&) -> ordered_json {
            // The work outlives the body that leaves it, so it takes its own copy of the name.
            command_api::spawn_after_answer([&, name] { note(name + " after"); });
            // Thrown after the work is registered, which shows that a failure does not discard it.
            if (fails) throw command_api::CommandFailure("no");
            return name;
        });
    }
    app::Dispatcher probe(*application->context, std::move(t));
    for (const std::string name : {"later_spawned", "later_failing"}) {
        // No lock is needed here: the previous round has waited for both of its notes, and nothing
        // else is writing.
        order.clear();
        std::promise<void> answered;
        probe.invoke(name, json::object(), "main", [&](app::Answer) {
            // Noted before the promise is set, so the entry is in place by the time the test wakes
            // up.
            note(name + " answered");
            answered.set_value();
        });
        answered.get_future().wait();
        std::unique_lock lk(mu);
        // The answer alone leaves one entry, so the test waits for the second. The time limit
        // turns lost work into a failed check instead of a hang.
        ASSERT_TRUE(changed.wait_for(lk, std::chrono::seconds(10), [&] { return order.size() == 2; })) << name;
        EXPECT_EQ(order, (std::vector<std::string>{name + " answered", name + " after"}));
    }
    order.clear();
    EXPECT_TRUE(probe.call("later_in_place").ok);
    std::unique_lock lk(mu);
    // Only the arrival of the work is checked: it starts in the background at once, so its order
    // relative to the answer is not fixed.
    EXPECT_TRUE(changed.wait_for(lk, std::chrono::seconds(10), [&] { return order.size() == 1; }));
}
