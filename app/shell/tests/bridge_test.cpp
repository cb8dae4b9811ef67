/*
 * Checks the text that crosses between a page's script and the shell, and the thread that runs
 * posted jobs, with no window or web view. Inbound text goes through read_bridge_message, which
 * yields a message or nothing; outbound values become reply or deliver texts that the injected
 * script must understand. The tests stand alone and share just one constant key.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "bridge.hpp"

using namespace vantrel::shell;

namespace {
// The JSON literals below spell this key out by hand, so a change here must be made there too.
const std::string kKey = "abcdefghij0123456789";
}

// The refused keys include near misses: one with its last character changed, one a character
// longer, and a number. Malformed text must give an empty result, since an exception would fail
// the test.
TEST(BridgeMessage, KeyIsCheckedOnEveryMessage) {
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {R"({"key":"abcdefghij0123456789","cmd":"get_app_version","args":{}})", true},
        {R"({"key":"abcdefghij0123456789","cmd":"get_app_version"})", true},
        {R"({"cmd":"get_app_version","args":{}})", false},
        {R"({"key":"","cmd":"get_app_version"})", false},
        {R"({"key":"abcdefghij012345678X","cmd":"get_app_version"})", false},
        {R"({"key":"abcdefghij0123456789x","cmd":"get_app_version"})", false},
        {R"({"key":7,"cmd":"get_app_version"})", false},
        {R"({"key":"abcdefghij0123456789","cmd":""})", false},
        {R"({"key":"abcdefghij0123456789","cmd":5})", false},
        {R"(["abcdefghij0123456789","get_app_version"])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_bridge_message(c.text, kKey).has_value(), c.accepted) << c.text;
    auto m = read_bridge_message(R"({"key":"abcdefghij0123456789","cmd":"plugin:store|get","args":{"path":"settings.json","key":"a"}})", kKey);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cmd, "plugin:store|get");
    EXPECT_EQ(m->args["key"], "a");
    // Left-out args arrive as JSON null, not as an empty object.
    EXPECT_TRUE(read_bridge_message(R"({"key":"abcdefghij0123456789","cmd":"x"})", kKey)->args.is_null());
}

TEST(BridgeScript, CarriesKeyAndLabelAsJsonTexts) {
    // The quote in the label shows the escaping: it must come out as \" or it would end the
    // script's string early.
    std::string s = bridge_script(kKey, "doc-\"x</script>");
    EXPECT_NE(s.find("\"abcdefghij0123456789\""), std::string::npos);
    EXPECT_NE(s.find(R"("doc-\"x</script>")"), std::string::npos);
    EXPECT_NE(s.find("location.protocol !== \"vantrel:\""), std::string::npos);
    EXPECT_EQ(s.find("__KEY__"), std::string::npos);
    EXPECT_EQ(s.find("__LABEL__"), std::string::npos);
}

TEST(BridgeReplies, OkOrErrAndNeverThrowOnBadText) {
    EXPECT_EQ(reply_text(true, "1.92.3"), R"({"ok":"1.92.3"})");
    EXPECT_EQ(reply_text(false, "Command nope not found"), R"({"err":"Command nope not found"})");
    EXPECT_EQ(reply_text(true, nullptr), R"({"ok":null})");
    // 0xE9 opens a three-byte UTF-8 sequence that the end of the string cuts short.
    std::string bad = "caf\xe9";  // not UTF-8
    EXPECT_NO_THROW(reply_text(true, bad));
    EXPECT_NO_THROW(deliver_script("e", bad));
    EXPECT_EQ(deliver_script("menu-invoke", "app.openSettings"),
              R"(window.__VANTREL__&&window.__VANTREL__.__deliver("menu-invoke","app.openSettings");)");
}

TEST(IpcThread, RunsJobsInOrderOffTheCaller) {
    IpcThread t;
    // No lock guards this: jobs write it on the other thread, and it is read here only after the
    // last job's promise and stop().
    std::vector<int> seen;
    std::promise<std::thread::id> where;
    for (int i = 0; i < 50; ++i) t.post([&seen, i] { seen.push_back(i); });
    // Were the thread's loop to end here, the promise below would never be set and get() would
    // wait forever.
    t.post([] { throw std::runtime_error("a failing job does not stop the thread"); });
    t.post([&] { where.set_value(std::this_thread::get_id()); });
    EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
    t.stop();
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
    t.post([] {});  // after stop: ignored, no crash
}

TEST(BridgeReplies, BytesTravelAsBase64TheScriptDecodes) {
    // The lengths cover each padding: one byte ends in "==", two in "=", three in none. 00 FF 80
    // splits into 0, 15, 62, 0, which gives "AP+A" and pins the alphabet with "+".
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{}, "bytes:"},
        {{'R'}, "bytes:Ug=="},
        {{'R', 'I'}, "bytes:Ukk="},
        {{'R', 'I', 'F', 'F'}, "bytes:UklGRg=="},
        {{0x00, 0xff, 0x80}, "bytes:AP+A"},
    };
    for (const auto& c : cases) EXPECT_EQ(bytes_reply_text(c.bytes), c.text);
    // A JSON reply never starts like that, so the script cannot mistake one for the other.
    EXPECT_EQ(reply_text(true, "bytes:x").rfind("bytes:", 0), std::string::npos);
    EXPECT_NE(bridge_script("k", "main").find("\"bytes:\""), std::string::npos);
}
