// The error body, the guard's decisions, the token and the endpoint files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/mcp_server/agent_error.hpp"
#include "vantrel/mcp_server/endpoint_file.hpp"
#include "vantrel/mcp_server/guard.hpp"
#include "vantrel/mcp_server/sessions.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel::mcp_server;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;
namespace fs = std::filesystem;
namespace util_io = vantrel::util_io;

namespace {

// Keeps the nine permission bits alone, so a regular file whose full mode is 0100600 compares
// equal to 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// error_body wraps the object in an outer "error" key, while serialize_agent_error gives the inner
// object bare. Sorting by key bytes puts "Z" (0x5A) before "z" (0x7A). Whole strings are compared,
// so a change in spacing or key order fails here.
TEST(AgentErrorBody, KindsDataAndEscapes) {
    // With no data the key is left out altogether, unlike the explicit null further down.
    EXPECT_EQ(error_body(AgentError(AgentErrorKind::not_found, "session expired; say hello again")),
              R"({"error":{"kind":"not_found","message":"session expired; say hello again"}})");
    // Data comes last although it sorts first; objects inside it are sorted by key bytes.
    EXPECT_EQ(error_body(AgentError(AgentErrorKind::ambiguous, "m", nlohmann::json{{"b", 1}, {"a", {{"z", 0}, {"Z", 1}}}})),
              R"({"error":{"kind":"ambiguous","message":"m","data":{"a":{"Z":1,"z":0},"b":1}}})");
    // A present null is written; control bytes use the short escapes or lowercase \u00xx; "/",
    // DEL and non-ASCII stay raw.
    EXPECT_EQ(serialize_agent_error(AgentError(AgentErrorKind::internal, std::string("q\"\n\t\\\x01\x1f/\x7f\xc3\xa9"),
                                               nullptr)),
              "{\"kind\":\"internal\",\"message\":\"q\\\"\\n\\t\\\\\\u0001\\u001f/\x7f\xc3\xa9\",\"data\":null}");

    // Listed in the enumerators' numeric order, because the loop casts the index to a kind: index
    // 2 must be paused. A kind inserted in the middle has to be inserted here at the same
    // position.
    const std::vector<std::string> words = {"not_running", "protocol_mismatch", "paused",    "no_project",
                                            "access_off",  "permission_required", "declined", "stale",
                                            "not_found",   "ambiguous",         "invalid_input", "timeout",
                                            "internal"};
    for (std::size_t i = 0; i < words.size(); ++i) {
        auto kind = static_cast<AgentErrorKind>(i);
        EXPECT_EQ(kind_word(kind), words[i]);
        EXPECT_EQ(kind_from_word(words[i]), kind);
    }
    // Lookup is case-sensitive, and an unknown or empty word gives no kind instead of a default
    // one.
    EXPECT_FALSE(kind_from_word("Paused"));
    EXPECT_FALSE(kind_from_word(""));
}

// One row of the guard table. An admitted row leaves the message empty, since the loop skips the
// comparison for status 0.
struct GuardCase {
    const char* name;
    GuardHeaders headers;
    unsigned status;  // 0: admitted
    const char* message;
};

// Rows that break two rules pin the order: a bad Origin or Host is answered with 403 even though
// the token is wrong too. Origin is refused for being present, so the empty string fails like
// "null" does.
TEST(Guard, ChecksRunInOrderAndCompareExactly) {
    // These strings are named locals because the header fields take string views; a view of a
    // temporary would dangle by the time the loop reads it.
    const std::string token(64, 'a');
    const std::string bearer = "Bearer " + token;
    const std::string upper = "Bearer " + std::string(64, 'A');
    const std::string longer = bearer + "a", shorter = bearer.substr(0, bearer.size() - 1);
    const std::string two_spaces = "Bearer  " + token, lower = "bearer " + token;
    const std::string host_bad_byte = std::string("127.0.0.1:47917\x80");
    // Fills in a valid Host when the row gives none, so a row about a missing Host has to bypass
    // this helper.
    const auto ok = [&](GuardHeaders h) {
        if (!h.host) h.host = "127.0.0.1:47917";
        return h;
    };
    const char* proto_msg =
        "This version of the Vantrel MCP bridge is not supported by the running Vantrel. Update the MCP module in "
        "Vantrel (Settings \u2192 Modules).";
    std::vector<GuardCase> cases = {
        {"all good", ok({std::nullopt, "127.0.0.1:47917", bearer, "1"}), 0, ""},
        {"localhost", {std::nullopt, "localhost:47917", bearer, "1"}, 0, ""},
        {"plus one", ok({std::nullopt, std::nullopt, bearer, "+1"}), 0, ""},
        {"leading zero", ok({std::nullopt, std::nullopt, bearer, "01"}), 0, ""},
        {"origin beats a wrong token", ok({"", std::nullopt, "Bearer x", "1"}), 403, "requests from web pages are not accepted"},
        {"origin null", ok({"null", std::nullopt, bearer, "1"}), 403, "requests from web pages are not accepted"},
        {"wrong host beats a wrong token", {std::nullopt, "localhost", "x", "1"}, 403, "unexpected Host"},
        {"host case", {std::nullopt, "LOCALHOST:47917", bearer, "1"}, 403, "unexpected Host"},
        {"host without port", {std::nullopt, "127.0.0.1", bearer, "1"}, 403, "unexpected Host"},
        {"ipv6 host", {std::nullopt, "[::1]:47917", bearer, "1"}, 403, "unexpected Host"},
        {"port with zero", {std::nullopt, "127.0.0.1:047917", bearer, "1"}, 403, "unexpected Host"},
        {"no host", {std::nullopt, std::nullopt, bearer, "1"}, 403, "unexpected Host"},
        {"host with a bad byte", {std::nullopt, host_bad_byte, bearer, "1"}, 403, "unexpected Host"},
        {"lowercase scheme", ok({std::nullopt, std::nullopt, lower, "1"}), 401, "authentication failed"},
        {"two spaces", ok({std::nullopt, std::nullopt, two_spaces, "1"}), 401, "authentication failed"},
        {"uppercase token", ok({std::nullopt, std::nullopt, upper, "1"}), 401, "authentication failed"},
        {"one more", ok({std::nullopt, std::nullopt, longer, "1"}), 401, "authentication failed"},
        {"one less", ok({std::nullopt, std::nullopt, shorter, "1"}), 401, "authentication failed"},
        {"no authorization", ok({std::nullopt, std::nullopt, std::nullopt, "1"}), 401, "authentication failed"},
        {"no protocol", ok({std::nullopt, std::nullopt, bearer, std::nullopt}), 426, proto_msg},
    };
    // The value doubles as the row's name. 4294967297 is 2^32 + 1 and would pass as 1 if parsing
    // wrapped at 32 bits.
    for (const char* p : {"", "0", "2", "1.0", "-1", "+", "4294967297", " 1", "++1"})
        cases.push_back({p, ok({std::nullopt, std::nullopt, bearer, std::string_view(p)}), 426, proto_msg});
    const auto allowed = allowed_hosts(47917);
    for (const auto& c : cases) {
        auto r = check_request(c.headers, token, allowed);
        if (c.status == 0) {
            EXPECT_FALSE(r) << c.name;
            continue;
        }
        // A fatal check, because the lines below dereference the result.
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->error.message, c.message) << c.name;
        // 401 and 403 share the kind internal, so a client tells them apart by status and message;
        // 426 has a kind of its own.
        EXPECT_EQ(r->error.kind, c.status == 426 ? AgentErrorKind::protocol_mismatch : AgentErrorKind::internal) << c.name;
        EXPECT_FALSE(r->error.data) << c.name;
    }
    // Counts bytes, not characters: the arrow takes three bytes in UTF-8, so the text is 134
    // characters long.
    EXPECT_EQ(std::string(proto_msg).size(), 136u);
    // 2^32 - 1 still parses, which puts the limit at the top of the 32-bit range.
    EXPECT_EQ(parse_protocol_number("4294967295"), 4294967295u);
}

TEST(Token, SixtyFourLowercaseHexAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string t = new_token();
        ASSERT_EQ(t.size(), 64u);
        // Lowercase matters because the guard compares exactly and refuses an uppercase token.
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        // insert reports false for a value already in the set, so one repeat among the twenty
        // fails.
        EXPECT_TRUE(seen.insert(t).second);
    }
}

TEST(EndpointFiles, AtomicWriteModesAndLeftovers) {
    TempDir dir;
    fs::path target = dir / "a/mcp/endpoint.json";
    // Makes the parent folder but not the target, so the first write covers creation and the
    // second replacement.
    fs::create_directories(target.parent_path());
    util_io::atomic_write(target, endpoint_json(47917, std::string(64, 'f')), 0600);
    EXPECT_EQ(read_file(target), "{\"port\":47917,\"token\":\"" + std::string(64, 'f') + "\",\"protocol\":1}");
    EXPECT_EQ(mode_of(target), 0600u);

    // A temporary file another run left is left alone, and the write leaves none of its own.
    write_file(dir / "a/mcp/.~endpoint.json.1", "other");
    util_io::atomic_write(target, "new", 0600);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(dir / "a/mcp/.~endpoint.json.1"), "other");
    // Two entries are the target and the other run's leftover; a temporary file left by this write
    // would make three.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/mcp"), fs::directory_iterator()), 2);

    EXPECT_THROW(util_io::atomic_write("/", "x", 0600), util_io::AtomicWriteError) << "a bare root has no parent";

    // A failed write (the target is a folder) leaves the target as it was.
    fs::create_directories(dir / "b/target");
    EXPECT_THROW(util_io::atomic_write(dir / "b/target", "x", 0600), util_io::AtomicWriteError);
    EXPECT_TRUE(fs::is_directory(dir / "b/target"));
}

TEST(EndpointFiles, TokenFileAndModesRepairedAtStart) {
    TempDir dir;
    // Modes start wider than wanted, so the 0700 and 0600 checked below show that
    // write_fresh_token tightened them, including on an endpoint file it did not create.
    fs::create_directories(dir / "mcp");
    ::chmod((dir / "mcp").c_str(), 0755);
    write_file(dir / "mcp/endpoint.json", "{}");
    ::chmod((dir / "mcp/endpoint.json").c_str(), 0644);
    std::string token = write_fresh_token(dir.path());
    EXPECT_EQ(read_file(dir / "mcp/token"), token);  // no line end
    EXPECT_EQ(mode_of(dir / "mcp"), 0700u);
    EXPECT_EQ(mode_of(dir / "mcp/token"), 0600u);
    EXPECT_EQ(mode_of(dir / "mcp/endpoint.json"), 0600u);
    // A second call makes a new token instead of reusing the one on disk.
    EXPECT_NE(write_fresh_token(dir.path()), token);
}

TEST(SessionTable, NoticesAreQueuedOnceAndWakeEverySession) {
    SessionTable table;
    {
        // Held for this scope alone, so the table is unlocked again before queue_notice is called
        // on it.
        auto t = table.lock();
        // Inserted as "b" then "a", so the final list shows ordering by id and not by insertion.
        t.sessions["b"].client = "x";
        t.sessions["a"].client = "y";
    }
    queue_notice(table, "vantrel://binder");
    queue_notice(table, "vantrel://project");
    // A repeat of a notice still pending is dropped, and the first one keeps its place in the
    // queue.
    queue_notice(table, "vantrel://binder");
    auto t = table.lock();
    for (auto& [id, s] : t.sessions) {
        EXPECT_EQ(s.pending, (std::vector<std::string>{"vantrel://binder", "vantrel://project"}));
        // One stored wake-up, consumed by the next waiter instead of waiting.
        EXPECT_EQ(s.notify->add_waiter([] {}), 0u);
        // The first waiter got 0 because it used up the stored wake-up; this one has to wait and
        // gets a nonzero id. Three notices therefore left one wake-up, not three.
        EXPECT_NE(s.notify->add_waiter([] {}), 0u);
    }
    // Unlocked by hand because t is still in scope when session_list is called on the same table.
    t.lock.unlock();
    EXPECT_EQ(session_list(table), (std::vector<SessionInfo>{{"a", "y"}, {"b", "x"}}));
}

TEST(SessionTable, SweepPeriodAndIdleLimit) {
    using namespace std::chrono;
    // A quarter of the idle limit: 45 s / 4 = 11.25 s. For 100 ms the quarter would be 25 ms,
    // which the next line shows raised to 50 ms.
    EXPECT_EQ(sweep_period(seconds(45)), seconds(11) + milliseconds(250));
    EXPECT_EQ(sweep_period(milliseconds(100)), milliseconds(50));
    EXPECT_EQ(sweep_period(seconds(1)), milliseconds(250));

    SessionTable table;
    // Read once and passed to each sweep, so the one-millisecond edge below does not depend on how
    // fast the test runs.
    auto now = SteadyClock::now();
    {
        auto t = table.lock();
        // Idle for exactly the limit counts as expired; 44.999 s does not.
        t.sessions["exact"].last_seen = now - seconds(45);
        t.sessions["short"].last_seen = now - (seconds(45) - milliseconds(1));
    }
    EXPECT_EQ(sweep_sessions(table, seconds(45), now), 1u);
    EXPECT_EQ(session_list(table), (std::vector<SessionInfo>{{"short", ""}}));
    // Sweeping again at the same moment removes nothing, so the survivor was not merely missed.
    EXPECT_EQ(sweep_sessions(table, seconds(45), now), 0u);
}

}  // namespace
