// The check request's form body, the reading of /v2/check answers, the ranges counted in
// characters, and the status texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vantrel/languagetool/client.hpp"
#include "vantrel/languagetool/error.hpp"
#include "vantrel/languagetool/status.hpp"

using namespace vantrel::languagetool;
using nlohmann::json;

namespace {

// Builds a complete, valid match and appends `fields` after the last key. Passing a key that is
// already there therefore yields a duplicate, which the malformed-answer test relies on.
std::string match_json(const std::string& fields) {
    return R"({"message":"m","shortMessage":"s","offset":0,"length":1,"replacements":[],)"
           R"("rule":{"id":"R","issueType":"misspelling","category":{"id":"C","name":"N"}})" +
           (fields.empty() ? std::string() : "," + fields) + "}";
}

std::string answer(const std::string& match) { return R"({"matches":[)" + match + "]}"; }

// Gives the error text for a body that should be refused, or an empty string when parsing
// succeeds, which then fails the caller's check for the "JSON error: " prefix. The kind is checked
// without stopping, so the text is still returned for the caller's message. An exception of
// another type is not caught here.
std::string json_error_of(const std::string& body, const std::string& text = "abc") {
    try {
        parse_check_response(body, text);
    } catch (const LtError& e) {
        EXPECT_EQ(e.kind(), LtError::Kind::Json);
        return e.what();
    }
    return "";
}

}  // namespace

// Letters, digits and * - . _ stay as they are, a space becomes a plus, and every other byte
// becomes %XX in upper case. Encoding works on bytes, not characters: the two UTF-8 bytes of é
// give %C3%A9, and the emoji gives four escapes. The tilde is escaped too, unlike in ordinary URL
// encoding.
TEST(FormEncoding, EncodesAsBrowsersDo) {
    struct Case {
        std::string value, encoded;
    } cases[] = {
        {"", ""},
        {"a b", "a+b"},
        {"AZaz09*-._", "AZaz09*-._"},
        {"~!'()", "%7E%21%27%28%29"},
        {"a+b&c=d%", "a%2Bb%26c%3Dd%25"},
        {"line\nnext\r", "line%0Anext%0D"},
        {"\xC2\xBFQu\xC3\xA9?", "%C2%BFQu%C3%A9%3F"},  // ¿Qué?
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},          // one character outside the BMP
    };
    for (const auto& c : cases) EXPECT_EQ(form_urlencode({{"text", c.value}}), "text=" + c.encoded) << c.value;
    // Keys are encoded by the same rule as values, and an empty value keeps its equals sign.
    EXPECT_EQ(form_urlencode({{"a b", "1"}, {"c", ""}}), "a+b=1&c=");
}

// Text and language are sent even when the text is empty, but an empty rule or category list adds
// no key at all. Several ids are joined by a comma before encoding, so A and B arrive as A%2CB.
TEST(FormEncoding, CheckFormSendsRuleListsOnlyWhenGiven) {
    EXPECT_EQ(check_form("Hi there", "en", {}, {}), "text=Hi+there&language=en");
    EXPECT_EQ(check_form("", "es", {}, {}), "text=&language=es");
    EXPECT_EQ(check_form("x", "en", {"A", "B"}, {}), "text=x&language=en&disabledRules=A%2CB");
    EXPECT_EQ(check_form("x", "en", {}, {"TYPOS"}), "text=x&language=en&disabledCategories=TYPOS");
}

// Unknown keys are placed at the top level, in the match, in a replacement and in the rule, so
// each level must skip what it does not know, including a null value.
TEST(CheckResponse, ReadsEveryFieldAndIgnoresOthers) {
    const std::string body =
        R"({"software":{"name":"LanguageTool"},"matches":[{"message":"Possible typo","shortMessage":"Typo",)"
        R"("offset":2,"length":3,"replacements":[{"value":"one","extra":1},{"value":"two"}],"context":{"text":"x"},)"
        R"("rule":{"id":"R1","issueType":"misspelling","category":{"id":"TYPOS","name":"Typos"},"urls":[]},"unknown":null}]})";
    const auto matches = parse_check_response(body, "abcdefgh");
    // An assertion that ends the test, because the next line indexes the first match.
    ASSERT_EQ(matches.size(), 1u);
    const auto& m = matches[0];
    EXPECT_EQ(m.message, "Possible typo");
    EXPECT_EQ(m.short_message, "Typo");
    EXPECT_EQ(m.replacements, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(m.rule_id, "R1");
    EXPECT_EQ(m.issue_type, "misspelling");
    EXPECT_EQ(m.category_id, "TYPOS");
    EXPECT_EQ(m.category_name, "Typos");
    EXPECT_EQ(m.offset, 2u);
    EXPECT_EQ(m.length, 3u);
    // The end is offset plus length, 2 + 3 = 5, and is exclusive, so the original is "cde". Of the
    // two replacements only the first becomes the suggestion.
    EXPECT_EQ(grammar_issues(matches, "abcdefgh").dump(), R"([{"start":2,"end":5,"original":"cde","suggestion":"one"}])");
}

// issueType is the optional key: its absence reads as an empty string, whereas a missing
// shortMessage is refused in the test below. An empty replacement list likewise gives an empty
// suggestion, not an error.
TEST(CheckResponse, MissingIssueTypeIsEmpty) {
    const std::string body = answer(
        R"({"message":"m","shortMessage":"","offset":0,"length":1,"replacements":[],"rule":{"id":"R","category":{"id":"C","name":"N"}}})");
    const auto matches = parse_check_response(body, "abc");
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].issue_type, "");
    EXPECT_EQ(grammar_issues(matches, "abc")[0]["suggestion"], "");
}

// Covers unparsable text, a wrong top-level type, missing keys at each depth, duplicates, null for
// a string, and negative or fractional numbers. An empty `names` means only the error prefix is
// checked, since no single key is at fault.
TEST(CheckResponse, RefusesMalformedAnswersNamingTheKey) {
    struct Case {
        std::string body, names;
    } cases[] = {
        {"", ""},
        {"not json", ""},
        {"[]", ""},
        {"{}", "matches"},
        {answer(R"({"message":"m","offset":0,"length":1,"replacements":[],"rule":{"id":"R","category":{"id":"C","name":"N"}}})"),
         "shortMessage"},
        {answer(match_json(R"("offset":1)")), "duplicate field `offset`"},
        {R"({"matches":[],"matches":[]})", "duplicate field `matches`"},
        {answer(R"({"message":null,"shortMessage":"s","offset":0,"length":1,"replacements":[],"rule":{"id":"R","category":{"id":"C","name":"N"}}})"),
         "message"},
        {answer(R"({"message":"m","shortMessage":"s","offset":-1,"length":1,"replacements":[],"rule":{"id":"R","category":{"id":"C","name":"N"}}})"),
         "offset"},
        {answer(R"({"message":"m","shortMessage":"s","offset":0,"length":1.5,"replacements":[],"rule":{"id":"R","category":{"id":"C","name":"N"}}})"),
         "length"},
        {answer(R"({"message":"m","shortMessage":"s","offset":0,"length":1,"replacements":[{}],"rule":{"id":"R","category":{"id":"C","name":"N"}}})"),
         "value"},
        {answer(R"({"message":"m","shortMessage":"s","offset":0,"length":1,"replacements":[],"rule":{"id":"R"}})"), "category"},
        {answer(R"({"message":"m","shortMessage":"s","offset":0,"length":1,"replacements":[],"rule":{"id":"R","category":{"id":"C"}}})"),
         "name"},
    };
    for (const auto& c : cases) {
        const std::string text = json_error_of(c.body);
        EXPECT_TRUE(text.starts_with("JSON error: ")) << c.body << " -> " << text;
        if (!c.names.empty()) {
            EXPECT_NE(text.find(c.names), std::string::npos) << c.body << " -> " << text;
        }
    }
}

// Start and end are both limited to the text's length in characters. For "abc" with offset 10 and
// length 2, both become 3 and the original is empty; for "abcdef" with offset 4 and length 10, the
// end 14 becomes 6. An offset past the end is thus no error.
TEST(CheckResponse, RangesAreClampedAndCountedInCharacters) {
    struct Case {
        std::string text;
        std::uint64_t offset, length;
        std::string issue;
    } cases[] = {
        {"abc", 10, 2, R"({"start":3,"end":3,"original":"","suggestion":"x"})"},
        {"abcdef", 4, 10, R"({"start":4,"end":6,"original":"ef","suggestion":"x"})"},
        {"", 0, 3, R"({"start":0,"end":0,"original":"","suggestion":"x"})"},
        {"abc", 1, 0, R"({"start":1,"end":1,"original":"","suggestion":"x"})"},
        // ¿Qué tal? : characters, not bytes
        {"\xC2\xBFQu\xC3\xA9 tal?", 1, 3, "{\"start\":1,\"end\":4,\"original\":\"Qu\xC3\xA9\",\"suggestion\":\"x\"}"},
        // one character outside the BMP counts once
        {"a\xF0\x9F\x98\x80" "bc", 1, 2, "{\"start\":1,\"end\":3,\"original\":\"\xF0\x9F\x98\x80" "b\",\"suggestion\":\"x\"}"},
    };
    for (const auto& c : cases) {
        // Two replacements are sent so that the expected "x" also shows that the first one is
        // chosen.
        const std::string body = answer(R"({"message":"m","shortMessage":"s","offset":)" + std::to_string(c.offset) +
                                        R"(,"length":)" + std::to_string(c.length) +
                                        R"(,"replacements":[{"value":"x"},{"value":"y"}],"rule":{"id":"R","category":{"id":"C","name":"N"}}})");
        const auto issues = grammar_issues(parse_check_response(body, c.text), c.text);
        ASSERT_EQ(issues.size(), 1u);
        EXPECT_EQ(issues[0].dump(), c.issue) << c.text;
    }
}

TEST(CheckResponse, KeepsEveryMatchInOrder) {
    // The second match is the same text with its offset changed to 2. The 10 is the length of the
    // replaced piece, "offset":0 with its quotes, so it must change if the default offset in
    // match_json gets more digits.
    const std::string two = answer(match_json("") + "," + match_json("").replace(match_json("").find("\"offset\":0"), 10, "\"offset\":2"));
    const auto issues = grammar_issues(parse_check_response(two, "abc"), "abc");
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0]["start"], 0);
    EXPECT_EQ(issues[1]["start"], 2);
    // No matches must give an empty array, not null.
    EXPECT_EQ(grammar_issues(parse_check_response(R"({"matches":[]})", "abc"), "abc").dump(), "[]");
}

// The JSON is compared as dumped text, so the order of the keys is part of what is checked. In the
// error case the JSON escapes the quotes and the newline, while the plain text carries them
// through unchanged.
TEST(Status, JsonAndTextForms) {
    struct Case {
        LtStatus status;
        std::string json, text;
    } cases[] = {
        {LtStatus::not_installed(), R"({"kind":"not_installed"})", "not_installed"},
        {LtStatus::downloading(5, std::nullopt), R"({"kind":"downloading","downloaded":5,"total":null})", "downloading (5 bytes)"},
        {LtStatus::downloading(5, 10), R"({"kind":"downloading","downloaded":5,"total":10})", "downloading (5/10 bytes)"},
        {LtStatus::installing(), R"({"kind":"installing"})", "installing"},
        {LtStatus::starting(), R"({"kind":"starting"})", "starting"},
        {LtStatus::ready(true), R"({"kind":"ready","using_system_java":true})", "ready"},
        {LtStatus::stopped(), R"({"kind":"stopped"})", "stopped"},
        {LtStatus::error("say \"no\"\nnow"), R"({"kind":"error","message":"say \"no\"\nnow"})", "error: say \"no\"\nnow"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.status).dump(), c.json);
        EXPECT_EQ(lt_status_text(c.status), c.text);
    }
}

// Pins the exact wording per kind. A checksum mismatch has no prefix because its payload is
// already a full sentence, and the timeout gets its unit "s" from the text function.
TEST(Errors, Texts) {
    EXPECT_STREQ(LtError::not_ready("stopped").what(), "engine not ready (state: stopped)");
    EXPECT_STREQ(LtError::provision("call provision() before start()").what(),
                 "provisioning failed: call provision() before start()");
    EXPECT_STREQ(LtError::checksum_mismatch("aa", "bb").what(), "checksum mismatch: expected aa, got bb");
    EXPECT_STREQ(LtError::no_java().what(),
                 "no usable Java runtime found (need \xE2\x89\xA5" "17); provide via JAVA_HOME or PATH, or configure a JRE download URL");
    EXPECT_STREQ(LtError::startup_timeout(30).what(), "server startup timed out after 30s");
    EXPECT_STREQ(LtError::io("x").what(), "IO error: x");
    EXPECT_STREQ(LtError::http("x").what(), "HTTP error: x");
    EXPECT_STREQ(LtError::json("x").what(), "JSON error: x");
    EXPECT_STREQ(LtError::zip("x").what(), "zip error: x");
}

// Offsets here jump back from 10 to 1, repeat 5, and end with a range inside the first one. A
// reader that only walks forward through the UTF-8 text from the previous match would fail, so
// this guards any shortcut in turning character positions into byte positions.
TEST(CheckResponse, RangesHoldWhateverTheOrderOfTheMatches) {
    const std::string text = "\xC2\xBF" "Qu\xC3\xA9 tal? \xC3\xB1u \xC3\xB1u";  // ¿Qué tal? ñu ñu
    auto match = [](int offset, int length) {
        return R"({"message":"m","shortMessage":"s","offset":)" + std::to_string(offset) + R"(,"length":)" +
               std::to_string(length) + R"(,"replacements":[],"rule":{"id":"R","category":{"id":"C","name":"N"}}})";
    };
    // Counted in characters, Q is at 1, t at 5, the first ñ at 10 and the second at 13, with 15
    // characters in all. So (10, 5) runs exactly to the end and gives "ñu ñu", and (13, 2) gives
    // the last "ñu".
    const std::string body = R"({"matches":[)" + match(10, 5) + "," + match(1, 3) + "," + match(5, 3) + "," + match(5, 3) +
                             "," + match(13, 2) + "]}";
    const auto issues = grammar_issues(parse_check_response(body, text), text);
    ASSERT_EQ(issues.size(), 5u);
    const std::vector<std::string> originals{"\xC3\xB1u \xC3\xB1u", "Qu\xC3\xA9", "tal", "tal", "\xC3\xB1u"};
    // Results are expected in the order of the answer, not sorted by position, and the repeated
    // match is kept twice.
    for (std::size_t i = 0; i < originals.size(); ++i) EXPECT_EQ(issues[i]["original"], originals[i]) << i;
}
