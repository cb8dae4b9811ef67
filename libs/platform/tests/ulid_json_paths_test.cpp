/*
 * Checks ULIDs, JSON reading and writing, UTF-8 repair, path rules and the task runner, mostly
 * through tables of input and expected result. The JSON tests set several readers against one
 * another: the strict one reports PlatformError, parse_json gives the parser's own parse_error or
 * a discarded value, and parse_request_json, which turns byte arrays into binary values, must
 * agree with the strict reader under matching options. The path tests depend on environment
 * variables, which the whole process shares. The runtime tests use one shared Runtime and wait for
 * tasks that refer to their local variables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "test_helpers.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/runtime.hpp"
#include "vantrel/platform/ulid.hpp"

using namespace vantrel::platform;

using EnvVar = vantrel::test_support::ScopedEnv;

// ---------------------------------------------------------------------------------------------
// ULID

TEST(Ulid, FreshIdsAreValidDistinctAndOrderedByTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string id = new_ulid();
        ASSERT_TRUE(is_valid_ulid(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // The first ten characters are the millisecond time, most significant first.
    EXPECT_EQ(new_ulid_at(0).substr(0, 10), "0000000000");
    EXPECT_EQ(new_ulid_at(1).substr(0, 10), "0000000001");
    // Each character carries five bits, so 32 ms is a one in the second-last place and a zero in
    // the last: "10" after eight zeros.
    EXPECT_EQ(new_ulid_at(32).substr(0, 10), "0000000010");
    // Ten characters have room for 50 bits but the time has 48, so the first character holds only
    // three and reaches at most 7; the other nine are full at Z, which stands for 31.
    EXPECT_EQ(new_ulid_at((1ull << 48) - 1).substr(0, 10), "7ZZZZZZZZZ");
    EXPECT_LT(new_ulid_at(1000).substr(0, 10), new_ulid_at(1001).substr(0, 10));
}

TEST(Ulid, ValidityTable) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"01ARZ3NDEKTSV4RRFFQ69G5FAV", true},
        {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
        {"00000000000000000000000000", true},
        {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", false},  // time past 48 bits
        {"01arz3ndektsv4rrffq69g5fav", false},  // lower case
        {"01ARZ3NDEKTSV4RRFFQ69G5FA", false},   // 25 characters
        {"01ARZ3NDEKTSV4RRFFQ69G5FAVX", false}, // 27 characters
        {"01ARZ3NDEKTSV4RRFFQ69G5FAI", false},  // I, L, O and U are not in the alphabet
        {"01ARZ3NDEKTSV4RRFFQ69G5FAL", false},
        {"01ARZ3NDEKTSV4RRFFQ69G5FAO", false},
        {"01ARZ3NDEKTSV4RRFFQ69G5FAU", false},
        {"01ARZ3NDEKTSV4RRFFQ69G5FA-", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_ulid(c.text), c.valid) << c.text;
    // The 25 characters plus the zero byte make the right length of 26, so this text must fail on
    // the character itself. The length is passed because the string would otherwise end at the
    // zero.
    EXPECT_FALSE(is_valid_ulid(std::string("01ARZ3NDEKTSV4RRFFQ69G5FA\0", 26)));
}

// ---------------------------------------------------------------------------------------------
// Strict JSON

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
    for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"b":1,"b":1}})", R"([{"k":1},{"k":2,"k":3}])"}) {
        try {
            parse_json_strict(text);
            FAIL() << "accepted " << text;
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.kind(), PlatformError::Kind::Json);
            EXPECT_NE(std::string(e.what()).find("duplicate field"), std::string::npos) << e.what();
        }
        EXPECT_THROW(parse_ordered_json_strict(text), PlatformError);
        EXPECT_NO_THROW(parse_json_strict(text, {.allow_duplicate_keys = true}));
    }
    // The same key in sibling objects is fine.
    EXPECT_NO_THROW(parse_json_strict(R"([{"k":1},{"k":2}])"));
}

TEST(StrictJson, LimitsNesting) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit is inclusive: without options 128 levels pass and the 129th is refused.
    EXPECT_NO_THROW(parse_json_strict(nested(128)));
    EXPECT_THROW(parse_json_strict(nested(129)), PlatformError);
    EXPECT_THROW(parse_json_strict(nested(100000)), PlatformError);  // no stack overflow
    EXPECT_NO_THROW(parse_json_strict(nested(3), {.max_depth = 3}));
    // Objects count as levels just as arrays do: the value of "b" opens the third level, one past
    // the limit of 2.
    EXPECT_THROW(parse_json_strict(R"({"a":{"b":{"c":1}}})", {.max_depth = 2}), PlatformError);
}

// The bound every reader of outside input shares: brackets inside strings do not count, and text
// nested deeper is refused as the reader's ordinary error before anything is built.
TEST(BoundedJson, NestingBeyondTheLimitIsAnOrdinaryParseError) {
    // Each level adds the five characters {"a": so the brace of level n, counted from zero, lies
    // at offset 5 * n. The first one past the limit is therefore at 5 * 512 = 2560.
    auto objects = [](std::size_t depth) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
        return s + "1" + std::string(depth, '}');
    };
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const struct {
        std::string text;
        // The offset, counted from zero, of the first bracket past the limit; empty when the text
        // stays within it. In the case with the escaped backslash, five characters precede the
        // arrays and the outer bracket is level 1, so the 512th inner bracket is level 513, at
        // offset 5 + 511 = 516.
        std::optional<std::size_t> overflow;
    } cases[] = {
        {arrays(kJsonNestingLimit), std::nullopt},
        {arrays(kJsonNestingLimit + 1), kJsonNestingLimit},
        {objects(kJsonNestingLimit + 1), 5 * kJsonNestingLimit},
        {"[" + arrays(kJsonNestingLimit) + "]", kJsonNestingLimit},
        {"[" + arrays(kJsonNestingLimit - 1) + "," + arrays(kJsonNestingLimit - 1) + "]", std::nullopt},
        {"[\"" + std::string(2000, '[') + "\"]", std::nullopt},      // inside a string
        {"[\"\\\"" + std::string(2000, '{') + "\"]", std::nullopt},  // after an escaped quote
        {"[\"\\\\\"" + arrays(kJsonNestingLimit) + "]", kJsonNestingLimit + 4},  // the quote after an escaped backslash ends the string
        {std::string(600, ']') + arrays(kJsonNestingLimit), std::nullopt},  // stray closers count for nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_nesting_overflow(c.text), c.overflow) << c.text.substr(0, 40);
        if (c.overflow) {
            EXPECT_TRUE(parse_json(c.text, nullptr, false).is_discarded());
            EXPECT_THROW(parse_request_json(c.text), PlatformError);
        }
    }
    EXPECT_EQ(json_nesting_overflow("[[[]]]", 2), 2u);

    // A hundred thousand levels: the error of any malformed text, with where the bound was passed.
    for (const std::string& deep : {objects(100000), arrays(400000)}) {
        try {
            parse_json(deep);
            FAIL() << "accepted";
        } catch (const nlohmann::json::parse_error& e) {
            EXPECT_NE(std::string(e.what()).find("parse error at line 1, column "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("nesting deeper than 512 levels"), std::string::npos) << e.what();
        }
        EXPECT_THROW(parse_ordered_json(deep), nlohmann::json::parse_error);
        EXPECT_TRUE(parse_ordered_json(deep, false).is_discarded());
    }
    try {
        // The outer brace is level 1, so 511 of the array brackets fit and the 512th is refused.
        // Two spaces come before them on the third line, which puts it in column 2 + 512 = 514,
        // counted from one.
        parse_json("{\n\"a\":\n  " + arrays(600));
        FAIL() << "accepted";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("at line 3, column 514"), std::string::npos) << e.what();
    }
    EXPECT_EQ(parse_json(arrays(kJsonNestingLimit)).size(), 1u);
    EXPECT_EQ(parse_json(R"({"k":[1,"]"]})"), nlohmann::json::parse(R"({"k":[1,"]"]})"));
}

TEST(StrictJson, RefusesTrailingTextAndBrokenInput) {
    EXPECT_NO_THROW(parse_json_strict(" [1, 2] \n\t "));
    for (const char* text : {"[1] x", "{} {}", "[1,]", "", "   ", "{\"a\":}", "nul", "\"open"}) {
        EXPECT_THROW(parse_json_strict(text), PlatformError) << text;
    }
}

TEST(StrictJson, ReadsValuesAndKeepsKeyOrderWhenAsked) {
    auto v = parse_json_strict(R"([{"question":"q","tags":["a"]},["q","a","a_es","intent",[]],1.5,-2,true,null])");
    ASSERT_TRUE(v.is_array());
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0]["question"], "q");
    EXPECT_EQ(v[1].size(), 5u);
    EXPECT_EQ(v[2], 1.5);
    EXPECT_EQ(v[3], -2);
    EXPECT_TRUE(v[5].is_null());
    // Plain nlohmann::json sorts its keys, which would give a, m, z; the ordered form keeps them
    // as written.
    auto o = parse_ordered_json_strict(R"({"z":1,"a":2,"m":3})");
    EXPECT_EQ(o.dump(), R"({"z":1,"a":2,"m":3})");
    EXPECT_EQ(to_pretty_json(o), "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": 3\n}");
}

// ---------------------------------------------------------------------------------------------
// Text and paths

// A request's "bytes" arrays become binary values as they are read, never trees of numbers; an
// array of that name that holds anything but bytes stays an array, as does any other array.
TEST(JsonString, EscapesQuotesBackslashesAndControlsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c/", R"("a\"b\\c/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f caf\xC3\xA9 \xE2\x80\xA8", "\"\x7f caf\xC3\xA9 \xE2\x80\xA8\""},
    };
    for (const auto& [text, json] : cases) {
        // The starting "x" shows that the text is appended and that what the string already held
        // is kept.
        std::string out = "x";
        append_json_string(out, text);
        EXPECT_EQ(out, "x" + json);
        EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text) << "reads back as the same text";
    }
}

TEST(JsonString, ShortEscapesAreTheOnesTheJsonParserTakes) {
    // Each byte from 1 to 255 except u is tried after a backslash, so json_short_escape must agree
    // with the parser both on what it accepts and on what it refuses. For byte 110, the letter n,
    // both must give a line feed.
    for (int b = 1; b < 256; ++b) {
        const char e = static_cast<char>(b);
        if (e == 'u') continue;  // four hexadecimal digits follow
        const std::string text = std::string("\"\\") + e + "\"";
        std::optional<std::string> parsed;
        try {
            parsed = parse_json_strict(text).get<std::string>();
        } catch (const PlatformError&) {
            // The parser refuses the escape: `parsed` stays empty, which is what is compared.
        }
        const std::optional<char> escape = json_short_escape(e);
        EXPECT_EQ(escape.has_value(), parsed.has_value()) << b;
        if (escape && parsed) EXPECT_EQ(std::string(1, *escape), *parsed) << b;
    }
}

TEST(RequestJson, ByteArraysAreReadAsBytes) {
    using nlohmann::json;
    // A binary value and an array of the same numbers are unequal in nlohmann's JSON, so the
    // comparison below tells the two apart.
    const auto bin = [](std::vector<std::uint8_t> b) { return json::binary(std::move(b)); };
    // One element that is not an integer from 0 to 255 leaves the whole array as it was: 256, -1,
    // a string, a nested array and even 1.0. An empty array counts as bytes, and a repeated key
    // keeps its last value.
    const std::vector<std::pair<std::string, json>> cases = {
        {R"({"args":{"bytes":[0,1,255],"other":[1,2]}})",
         json{{"args", {{"bytes", bin({0, 1, 255})}, {"other", {1, 2}}}}}},
        {R"({"bytes":[]})", json{{"bytes", bin({})}}},
        {R"({"bytes":[1,256,2]})", json{{"bytes", {1, 256, 2}}}},
        {R"({"bytes":[1,-1]})", json{{"bytes", {1, -1}}}},
        {R"({"bytes":[1,"2",[3]]})", json{{"bytes", {1, "2", {3}}}}},
        {R"({"bytes":[[1,2],3]})", json{{"bytes", {{1, 2}, 3}}}},
        {R"({"bytes":[1.0]})", json{{"bytes", {1.0}}}},
        {R"({"bytes":"text","list":[{"bytes":[7]}]})", json{{"bytes", "text"}, {"list", {{{"bytes", bin({7})}}}}}},
        {R"([[1,2],{"k":1,"k":2}])", json{{1, 2}, {{"k", 2}}}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_request_json(text), want) << text;
    EXPECT_THROW(parse_request_json(R"({"bytes":[1,2)"), PlatformError);
    EXPECT_THROW(parse_request_json(R"({"a":1} x)"), PlatformError);
}

// Long string values are read apart from the JSON reader; whatever they hold, a request reads
// exactly as the reader reads it, and a malformed one fails with the reader's own message.
TEST(RequestJson, LongStringsReadAsTheReaderReadsThem) {
    using nlohmann::json;
    const std::string prose(70 * 1024, 'a');
    const std::string escapes = R"(\"\\\/\b\f\n\r\t \u0041\u00e9\u20AC\ud83d\ude00\u0000 )";
    const std::string mixed = prose + escapes + "caf\xC3\xA9 \xF0\x9F\x8C\x8A" + prose;
    const std::vector<std::string> good = {
        R"({"cmd":"write_document_cmd","args":{"args":{"path":"A.md","meta":{"id":"X"},"body":")" + mixed +
            R"(","expected_hash":""}}})",
        "[\"" + prose + "\", \"short\", \"" + prose + "b\"]",
        "{\"" + prose + "\" : \"" + prose + "\", \"k\":1}",  // a long key stays the reader's
        "{\"bytes\":[1,2],\"s\":\"" + prose + "\",\"bytes\":[3], \"s\" :\n \"" + prose + "c\"}",
        "\"" + prose + "\"",
    };
    // These options make the strict reader the reference for parse_request_json: the shared
    // nesting limit, repeated keys allowed and "bytes" arrays read as binary. With other settings
    // the two could differ for reasons that have nothing to do with long strings.
    StrictJsonOptions plain;
    plain.max_depth = kJsonNestingLimit;
    plain.allow_duplicate_keys = true;
    plain.byte_array_key = "bytes";
    for (const std::string& text : good) {
        const json want = parse_json_strict(text, plain);
        EXPECT_EQ(parse_request_json(text), want) << text.substr(0, 60);
    }
    // Two readers could agree on the same wrong text, so the decoded body is also compared with
    // one written out in full.
    EXPECT_EQ(parse_request_json(good[0])["args"]["args"]["body"].get<std::string>(),
              prose + "\"\\/\b\f\n\r\t A\u00e9\u20ac\U0001F600" + std::string(1, '\0') + " caf\u00e9 \U0001F30A" + prose);
    const std::vector<std::string> bad = {
        "{\"s\":\"" + prose + "\\x\"}",             // an unknown escape
        "{\"s\":\"" + prose + "\\ud83d\"}",         // a lone high surrogate
        "{\"s\":\"" + prose + "\\ude00\"}",         // a lone low surrogate
        "{\"s\":\"" + prose + "\\u12G4\"}",         // not hexadecimal
        "{\"s\":\"" + prose + "\x01\"}",              // a control character
        "{\"s\":\"" + prose + "\xC3\x28\"}",          // not UTF-8
        "{\"s\":\"" + prose + "\xED\xA0\x80\"}",      // an encoded surrogate
        "{\"s\":\"" + prose,                          // never closed
        "{\"s\":\"" + prose + "\" \"t\":1}",          // a comma missing after it
        "{\"s\":\"" + prose + "\"} x",                 // text after the value
    };
    for (const std::string& text : bad) {
        std::string want, got;
        try {
            parse_json_strict(text, plain);
        } catch (const PlatformError& e) {
            want = e.what();
        }
        try {
            parse_request_json(text);
        } catch (const PlatformError& e) {
            got = e.what();
        }
        // The reference must have refused the text; otherwise two accepted texts would compare
        // equal as empty messages. The tail is printed because the texts begin alike and differ at
        // the end.
        EXPECT_FALSE(want.empty()) << text.substr(text.size() - 20);
        EXPECT_EQ(got, want) << text.substr(text.size() - 20);
    }
}

TEST(Utf8, LossyReplacesEachInvalidSequence) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string R = "\xEF\xBF\xBD";
    // A cut-off sequence whose bytes so far are well formed gives one replacement, as with E2 82
    // before x. ED A0 80 goes wrong at its second byte and C0 AF at its first, so there each byte
    // is replaced by itself.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3", R},                              // truncated sequence at the end
        {"\xE2\x82" "x", R + "x"},                // truncated in the middle
        {"\xED\xA0\x80", R + R + R},              // a surrogate is not UTF-8
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // four-byte sequence
        {"\xC0\xAF", R + R},                      // overlong form
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
    EXPECT_EQ(path_to_text(std::filesystem::path("/p/a\xFF.md")), "/p/a" + R + ".md");
}

TEST(Paths, AppDataFolderFollowsXdgThenHome) {
    {
        EnvVar xdg("XDG_DATA_HOME", "/data/xdg");
        EnvVar home("HOME", "/home/writer");
        EXPECT_EQ(app_data_dir(), std::filesystem::path("/data/xdg/com.vantrel.app"));
        EXPECT_EQ(app_log_dir(), std::filesystem::path("/data/xdg/com.vantrel.app/logs"));
    }
    {
        // A relative or empty XDG_DATA_HOME is ignored.
        EnvVar xdg("XDG_DATA_HOME", "relative/dir");
        // The XDG rules take only absolute paths, so the relative value is passed over and
        // .local/share under HOME is used.
        EnvVar home("HOME", "/home/writer");
        EXPECT_EQ(app_data_dir(), std::filesystem::path("/home/writer/.local/share/com.vantrel.app"));
    }
    {
        EnvVar xdg("XDG_DATA_HOME", nullptr);
        EnvVar home("HOME", nullptr);
        EXPECT_THROW(app_data_dir(), PlatformError);
        EXPECT_THROW(app_log_dir(), PlatformError);
    }
}

// ---------------------------------------------------------------------------------------------
// Runtime

TEST(Paths, IsWithinComparesNamesAndRefusesWhatCannotBeToldWithoutTheDisk) {
    struct Case {
        const char* path;
        const char* root;
        bool within;       // root itself counted within
        bool strictly;     // root itself counted outside
    };
    // Whole names are compared, so /a/bc is not in /a/b, while repeated slashes, "." and a closing
    // slash make no difference. A ".." on either side gives false, even where the names seem to
    // cancel out, since a symbolic link could lead elsewhere. An absolute path does not match a
    // relative one, and an empty path or root matches nothing here.
    const Case cases[] = {
        {"/a/b/c", "/a/b", true, true},
        {"/a/b/c/d.md", "/a/b/", true, true},
        {"/a/b", "/a/b", true, false},
        {"/a/b/", "/a/b", true, false},
        {"/a/./b/.", "/a/b", true, false},
        {"/a//b//c", "/a/b", true, true},
        {"/a/bc", "/a/b", false, false},
        {"/a", "/a/b", false, false},
        {"/x/b/c", "/a/b", false, false},
        {"/a/b/../c", "/a/b", false, false},
        {"/a/b/c/..", "/a/b", false, false},
        {"/a/b/c", "/a/../a/b", false, false},
        {"a/b/c", "/a/b", false, false},
        {"/a/b/c", "a/b", false, false},
        {"a/b/c", "a/b", true, true},
        {"/any", "/", true, true},
        {"", "/a", false, false},
        {"/a", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.root);
        EXPECT_EQ(is_within(c.path, c.root, RootItself::Within), c.within);
        EXPECT_EQ(is_within(c.path, c.root, RootItself::Outside), c.strictly);
    }
}

TEST(Runtime, BlockingTasksNeverWaitForAFreeThread) {
    // More waiting tasks than workers: each must start although the others block.
    constexpr int kTasks = 64;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> finished{0};
    for (int i = 0; i < kTasks; ++i) {
        // The tasks refer to the test's own locals, so the test has to outlive them; the wait for
        // `finished` at the end serves that.
        Runtime::instance().spawn_blocking([&] {
            std::unique_lock lk(mu);
            ++started;
            cv.notify_all();
            // Waiting releases the mutex, so the other tasks can get in and count themselves. No
            // task passes before all 64 have started, so a pool that queued one behind the others
            // would stay stuck.
            cv.wait(lk, [&] { return started == kTasks; });
            finished.fetch_add(1);
        });
    }
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return started == kTasks; }));
    // The woken tasks need the mutex to leave their wait, so holding it here would keep `finished`
    // from rising.
    lk.unlock();
    for (int i = 0; i < 3000 && finished.load() < kTasks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(finished.load(), kTasks);
}

TEST(Runtime, TimersAndPostedTasksRunAndFailuresStayInside) {
    std::promise<void> posted, timed;
    // The failing task goes in first, so the promises kept afterwards show that a throwing task
    // neither ends the process nor stops the runtime.
    Runtime::instance().post([] { throw std::runtime_error("a failing task"); });
    Runtime::instance().post([&] { posted.set_value(); });
    Runtime::instance().run_after(std::chrono::milliseconds(20), [&] { timed.set_value(); });
    EXPECT_EQ(posted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(timed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(Runtime::instance().worker_count(), 1u);
}
