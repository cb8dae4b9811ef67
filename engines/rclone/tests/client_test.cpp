// The pure parts of the remote-control client and its calls: request bodies, reply decoding,
// filter rules, escape removal, version numbers, status and error texts.
#include <gtest/gtest.h>

#include "vantrel/rclone/calls.hpp"
#include "vantrel/rclone/client.hpp"

using namespace vantrel::rclone;
using nlohmann::json;

// Each dump is compared as one string, so the order of the keys is checked as well as their
// values. An unknown total is written as null, not left out.
TEST(RcloneTexts, StatusJsonAndErrorDisplayTexts) {
    EXPECT_EQ(to_json(RcloneStatus::not_installed()).dump(), R"({"kind":"notInstalled"})");
    EXPECT_EQ(to_json(RcloneStatus::downloading(10, std::nullopt)).dump(),
              R"({"kind":"downloading","downloaded":10,"total":null})");
    EXPECT_EQ(to_json(RcloneStatus::downloading(10, 99)).dump(), R"({"kind":"downloading","downloaded":10,"total":99})");
    EXPECT_EQ(to_json(RcloneStatus::error("boom")).dump(), R"({"kind":"error","message":"boom"})");
    EXPECT_EQ(to_json(RcloneStatus::ready()).dump(), R"({"kind":"ready"})");

    struct Case {
        RcloneError e;
        std::string text;
    };
    // Every factory but the last puts its argument after a fixed prefix. checksum_mismatch takes
    // the expected digest first and the actual one second; swapping them would still compile, and
    // only the text would show it. startup_timeout takes whole seconds.
    const std::vector<Case> cases = {
        {RcloneError::provision("call provision() before start()"), "provision error: call provision() before start()"},
        {RcloneError::checksum_mismatch("aa", "bb"), "checksum mismatch \u2014 expected aa, got bb"},
        {RcloneError::startup_timeout(15), "rclone rcd startup timed out after 15s"},
        {RcloneError::rc("rc/x HTTP error: y"), "rclone rc error: rc/x HTTP error: y"},
        {RcloneError::job_failed("job 12 timed out after 600s"), "async job failed: job 12 timed out after 600s"},
        {RcloneError::io("nope"), "I/O error: nope"},
        {RcloneError::http("down"), "HTTP error: down"},
        {RcloneError::json("bad"), "JSON error: bad"},
        {RcloneError::not_started(), "rclone daemon not started; call start() first"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(c.e.what()), c.text);
}

TEST(RcloneFilters, SplitTrimsAndSortsRulesIntoTheirLists) {
    struct Case {
        std::vector<std::string> rules;
        std::vector<std::string> include, exclude;
    };
    // A rule is trimmed first, then a sign followed by a space picks its list. "+pattern" has no
    // space after the sign, so the whole text becomes an exclude rule. "+   " trims to a bare "+"
    // and goes the same way. Blank rules vanish, and the rules within a list keep their order.
    const std::vector<Case> cases = {
        {{"- .lock", "+ backup 1.zip", "- *"}, {"backup 1.zip"}, {".lock", "*"}},
        {{"  -   *.part  "}, {}, {"*.part"}},
        {{"+pattern"}, {}, {"+pattern"}},
        {{"+   "}, {}, {"+"}},
        {{"", "   "}, {}, {}},
    };
    for (const auto& c : cases) {
        auto f = filter_rules_split(c.rules);
        EXPECT_EQ(f.include_rule, c.include);
        EXPECT_EQ(f.exclude_rule, c.exclude);
    }
    // Bodies carry _filter only when a list is not empty, and each list only when filled.
    EXPECT_FALSE(copy_body("a", "b", {"  "}).contains("_filter"));
    // "+ x" fills the include list alone, so ExcludeRule is absent instead of being an empty
    // array.
    EXPECT_EQ(copy_body("a", "b", {"+ x"}).dump(), R"({"srcFs":"a","dstFs":"b","_async":true,"_filter":{"IncludeRule":["x"]}})");
    // A file name in a rule matches only itself.
    EXPECT_EQ(escape_filter_name("a*b?[c]{d}\\e.zip"), "a\\*b\\?\\[c\\]\\{d\\}\\\\e.zip");
    EXPECT_EQ(escape_filter_name("plain name.zip"), "plain name.zip");
}

TEST(RcloneFilters, StripAnsiRemovesEscapeSequences) {
    EXPECT_EQ(strip_ansi("\x1b[31mred\x1b[0m"), "red");
    // The literal is split because a b right after \x1b would be read as another hex digit. Only
    // the escape byte is removed here, and the letter after it stays.
    EXPECT_EQ(strip_ansi("a\x1b" "b"), "ab");
    // A sequence cut off before its final letter is dropped up to the end of the text.
    EXPECT_EQ(strip_ansi("tail\x1b[12"), "tail");
    EXPECT_EQ(strip_ansi("end\x1b"), "end");
    // Bytes above 0x7f belong to UTF-8 characters and must pass through unchanged.
    EXPECT_EQ(strip_ansi("caf\xc3\xa9 plain"), "caf\xc3\xa9 plain");
}

// One request is encoded twice, so the second dump shows which keys depend on it. resilient,
// recover, checksum and _async are true in both bodies although the request never sets them here.
TEST(RcloneCalls, BisyncBodyKeysFollowTheRequest) {
    BisyncRequest r;
    r.path1 = "/p";
    r.path2 = "rem:base/P";
    r.resync = true;
    r.max_delete = -5;
    r.max_lock = "15m";
    r.rules = {"- .lock"};
    EXPECT_EQ(bisync_body(r).dump(),
              R"({"path1":"/p","path2":"rem:base/P","resync":true,"resilient":true,"recover":true,"checksum":true,)"
              R"("maxDelete":-5,"maxLock":"15m","_async":true,"_filter":{"ExcludeRule":[".lock"]}})");
    // force appears only once it is set, between resync and resilient. The two cleared optionals
    // and the empty rule list take their keys with them; none is sent as null.
    r.force = true;
    r.max_delete.reset();
    r.max_lock.reset();
    r.rules.clear();
    EXPECT_EQ(bisync_body(r).dump(),
              R"({"path1":"/p","path2":"rem:base/P","resync":true,"force":true,"resilient":true,"recover":true,)"
              R"("checksum":true,"_async":true})");
}

TEST(RcloneCalls, RepliesDecodeStrictlyWhereRequired) {
    // job/status: output null or absent means none; an empty object has three empty texts; a
    // string in output cannot be decoded; escape codes leave the error text only.
    auto s = parse_job_status(json::parse(R"({"id":3,"finished":true,"success":false,"error":"\u001b[31mbad\u001b[0m","output":null})"));
    EXPECT_EQ(s.error, "bad");
    EXPECT_FALSE(s.output);
    s = parse_job_status(json::parse(R"({"id":3,"finished":false,"success":false,"error":"","output":{}})"));
    ASSERT_TRUE(s.output);
    EXPECT_EQ(s.output->output, "");
    s = parse_job_status(json::parse(R"({"id":3,"finished":true,"success":true,"error":"","output":{"output":"\u001b[1mx"}})"));
    EXPECT_EQ(s.output->output, "\x1b[1mx");
    EXPECT_THROW(parse_job_status(json::parse(R"({"id":3,"finished":true,"success":true,"error":"","output":"x"})")), RcloneError);
    // success is missing. Reading that as false would turn a malformed reply into a failed job, so
    // decoding throws.
    EXPECT_THROW(parse_job_status(json::parse(R"({"id":3,"finished":true,"error":""})")), RcloneError);

    // Statistics decode leniently, unlike the job status above: an absent number is 0, an absent
    // text is empty, and eta has no value whether it is absent or null.
    auto st = parse_job_stats(json::parse(R"({"bytes":5})"));
    EXPECT_EQ(st.bytes, 5u);
    EXPECT_EQ(st.total_bytes, 0u);
    EXPECT_FALSE(st.eta);
    EXPECT_EQ(st.last_error, "");
    EXPECT_EQ(*parse_job_stats(json::parse(R"({"eta":12})")).eta, 12.0);
    EXPECT_FALSE(parse_job_stats(json::parse(R"({"eta":null})")).eta);

    // State and Error are both present, which is all a question needs; an absent Option becomes a
    // JSON null.
    auto q = parse_config_question(json::parse(R"({"State":"s1","Error":""})"));
    EXPECT_EQ(q.state, "s1");
    EXPECT_TRUE(q.option.is_null());
    // The option is kept as raw JSON, so a key the decoder does not know, such as Odd, survives.
    // Unknown keys beside it, such as Extra, are ignored.
    q = parse_config_question(json::parse(R"({"State":"","Error":"","Option":{"Name":"remote","Odd":[1]},"Extra":1})"));
    EXPECT_EQ(q.option, json::parse(R"({"Name":"remote","Odd":[1]})"));
    EXPECT_THROW(parse_config_question(json::parse(R"({"State":"","Option":null})")), RcloneError);
    try {
        parse_config_question(json::parse(R"({"State":""})"));
    } catch (const RcloneError& e) {
        // The missing Error key is reported with kind Http, not Json.
        EXPECT_EQ(e.kind(), RcloneError::Kind::Http);
    }
}

TEST(RcloneCalls, ErrorRepliesKeepOnlyTheErrorText) {
    // An error reply can echo the request, including an answer typed into the dialogue, so the
    // error field alone is taken.
    EXPECT_EQ(rc_error_text(R"({"error":"bad token","input":{"opt":{"result":"hunter2"}},"status":500})"), "bad token");
    // JSON without an error field gives an empty text. Falling back to the whole body, as is done
    // for plain text below, would show the echoed input.
    EXPECT_EQ(rc_error_text(R"({"input":{"result":"hunter2"}})"), "");
    EXPECT_EQ(rc_error_text("plain text"), "plain text");
    EXPECT_EQ(rc_error_text(""), "");
}

TEST(RcloneCalls, VersionsCompare) {
    struct Case {
        std::string text;
        bool bisync;
    };
    // The leading v is optional and a suffix such as -DEV or -beta does not change the result.
    // Parts compare as numbers from the left: 1.100.0 passes because 100 is more than 74, though
    // as text it would sort lower, and 2.0.0 passes on its major number alone.
    for (const auto& c : std::vector<Case>{{"v1.60.1-DEV", false}, {"v1.74.0", true}, {"v1.74.3", true},
                                            {"1.73.9", false}, {"v2.0.0", true}, {"v1.100.0-beta", true}}) {
        auto v = parse_rclone_version(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->at_least(1, 74, 0), c.bisync) << c.text;
    }
    EXPECT_FALSE(parse_rclone_version("unknown"));
}

TEST(RcloneCalls, WaitWithNoTimeLeftSendsNothing) {
    // Port 1 on the loopback refuses connections: a request would fail with an HTTP error.
    RcClient c(DaemonEndpoint{1, "u", "p"});
    try {
        // The time limit is checked before the first request. With 0 ms allowed the error is
        // therefore the timeout, not the refused connection.
        wait_job(c, 12, std::chrono::milliseconds(500), std::chrono::milliseconds(0));
        FAIL();
    } catch (const RcloneError& e) {
        EXPECT_EQ(std::string(e.what()), "async job failed: job 12 timed out after 0s");
    }
    try {
        // With 600 s allowed the first request goes out and is refused. That error ends the wait;
        // polling on until the limit would give a job failure of another kind.
        wait_job(c, 12, std::chrono::milliseconds(500), std::chrono::milliseconds(600000));
        FAIL();
    } catch (const RcloneError& e) {
        EXPECT_EQ(e.kind(), RcloneError::Kind::Http);
    }
}
