/*
 * Tests the reading and writing of a document: front matter between two fence lines, then a body.
 * The early tests feed text to the parser and check fields, body boundary and errors; later ones
 * pin the exact bytes the writer gives; the last sends random metadata through writer, reader and
 * writer again. Texts without an id get a fresh one on each parse, so comparisons have to allow
 * for that.
 */
#include <gtest/gtest.h>

#include <random>

#include "vantrel/document_io/format.hpp"
#include "vantrel/platform/ulid.hpp"

using namespace vantrel::document_io;

namespace {

// The block must end with a line feed, or the closing fence would run into its last line and no
// longer close it.
DocumentMeta parse_meta(const std::string& block) { return parse_document("---\n" + block + "---\n", "h").meta; }

// Gives the message of the parse failure, or an empty string when the text parses, so callers test
// for a non-empty result. The message is copied before the exception goes away.
std::string yaml_error(const std::string& text) {
    try {
        parse_document(text, "h");
    } catch (const DocumentError& e) {
        EXPECT_EQ(e.kind(), DocumentError::Kind::Yaml);
        EXPECT_EQ(std::string(e.what()).rfind("YAML parse error: ", 0), 0u) << e.what();
        return e.what();
    }
    return "";
}

}  // namespace

TEST(DocumentFormat, NormalizeLineEndings) {
    // A carriage return and line feed pair counts as one break, and a lone carriage return as one
    // too. That is why \r\r\n below gives two line feeds, and why a second pass finds nothing to
    // change.
    EXPECT_EQ(normalize_line_endings("a\r\nb\rc\n\r\n\r"), "a\nb\nc\n\n\n");
    EXPECT_EQ(normalize_line_endings(normalize_line_endings("x\r\r\n")), "x\n\n");
}

TEST(DocumentFormat, FrontMatterBoundaries) {
    struct Case {
        const char* text;
        bool has_front_matter;
        const char* body;
    };
    // Front matter counts only when something stands between the fences and the closing line is
    // exactly three dashes followed by a line feed. One blank line after it belongs to the
    // separator, so two blank lines there leave one line feed at the start of the body.
    const Case cases[] = {
        {"---\n---\ntext", false, "---\n---\ntext"},
        {"plain text", false, "plain text"},
        {"", false, ""},
        {"---\ntitle: x\n--- \nmore\n", false, "---\ntitle: x\n--- \nmore\n"},
        {"---\ntitle: x\n----\n", false, "---\ntitle: x\n----\n"},
        {"---\ntitle: x\n---", false, "---\ntitle: x\n---"},
        {"---\ntitle: x\n---\nbody", true, "body"},
        {"---\ntitle: x\n---\n\nbody\n", true, "body\n"},
        {"---\ntitle: x\n---\n\n\nbody", true, "\nbody"},
        {"---\ntitle: x\n---\n", true, ""},
    };
    for (const auto& c : cases) {
        Document d = parse_document(c.text, "hash");
        EXPECT_EQ(d.body, c.body) << c.text;
        EXPECT_EQ(d.hash, "hash");
        EXPECT_EQ(d.meta.title, c.has_front_matter ? "x" : "") << c.text;
        EXPECT_TRUE(vantrel::platform::is_valid_ulid(d.meta.id)) << c.text;
    }
}

TEST(DocumentFormat, ReaderFieldTable) {
    struct Case {
        const char* block;
        // An empty function marks a block that has to fail to parse.
        std::function<void(const DocumentMeta&)> check;
    };
    // title takes a plain ~ and id a plain null as text, while synopsis and target read ~ as
    // unset. A repeated rev or unknown key keeps the last value. In rev, keys turn into text and
    // entries with a zero, negative, fractional or non-numeric count are dropped: A7KQ2M9X: 0
    // goes, 5: 1 stays as "5". The keys 5 and '5' differ in YAML but meet as the same text, where
    // the later count, 3, wins. A tag on a count is looked through; a tag on a key drops the
    // entry.
    const std::vector<Case> cases = {
        {"title: 123\n", [](auto& m) { EXPECT_EQ(m.title, "123"); }},
        {"title:\n", [](auto& m) { EXPECT_EQ(m.title, ""); }},
        {"title: ~\n", [](auto& m) { EXPECT_EQ(m.title, "~"); }},
        {"id: null\n", [](auto& m) { EXPECT_EQ(m.id, "null"); }},
        {"id: 'X1'\n", [](auto& m) { EXPECT_EQ(m.id, "X1"); }},
        {"synopsis:\n", [](auto& m) { EXPECT_FALSE(m.synopsis); }},
        {"synopsis: ~\n", [](auto& m) { EXPECT_FALSE(m.synopsis); }},
        {"synopsis: NULL\n", [](auto& m) { EXPECT_FALSE(m.synopsis); }},
        {"synopsis: !!null x\n", nullptr},
        {"synopsis: ''\n", [](auto& m) { EXPECT_EQ(m.synopsis, ""); }},
        {"status: 12\n", [](auto& m) { EXPECT_EQ(m.status, "12"); }},
        {"label: yes\n", [](auto& m) { EXPECT_EQ(m.label, "yes"); }},
        {"keywords:\n", [](auto& m) { EXPECT_TRUE(m.keywords.empty()); }},
        {"keywords: [a, 2]\n", [](auto& m) { EXPECT_EQ(m.keywords, (std::vector<std::string>{"a", "2"})); }},
        {"keywords:\n  - \"door\"\n  - mystery\n",
         [](auto& m) { EXPECT_EQ(m.keywords, (std::vector<std::string>{"door", "mystery"})); }},
        {"target: 4294967295\n", [](auto& m) { EXPECT_EQ(m.target, 4294967295u); }},
        {"target: ~\n", [](auto& m) { EXPECT_FALSE(m.target); }},
        {"target: 0\n", [](auto& m) { EXPECT_EQ(m.target, 0u); }},
        {"a: 1\na: 2\n", [](auto& m) { EXPECT_EQ(m.extra.at("a"), YamlValue::integer(std::uint64_t{2})); }},
        {"rev: {A: 1}\nrev: {B: 2}\n", [](auto& m) { EXPECT_EQ(m.rev, (RevVector{{"B", 2}})); }},
        {"rev: {A7KQ2M9X: 0, R4TZ8W1C: 2, Q1: x, 5: 1, true: 4}\n",
         [](auto& m) { EXPECT_EQ(m.rev, (RevVector{{"5", 1}, {"R4TZ8W1C", 2}, {"true", 4}})); }},
        {"rev: {5: 1, '5': 3}\n", [](auto& m) { EXPECT_EQ(m.rev, (RevVector{{"5", 3}})); }},
        {"rev: [1, 2]\n", [](auto& m) { EXPECT_TRUE(m.rev.empty()); }},
        {"rev: {A: 18446744073709551615, B: -1, C: 1.5, ~: 3, !t D: 2, E: !t 7}\n",
         [](auto& m) { EXPECT_EQ(m.rev, (RevVector{{"A", 18446744073709551615ull}, {"E", 7}})); }},
        {"Title: x\nflag: yes\nn: null\n",
         [](auto& m) {
             // Known keys match by exact case, so Title lands in the extras. Plain yes stays text,
             // but null becomes a real null.
             EXPECT_EQ(m.title, "");
             EXPECT_EQ(m.extra.at("Title"), YamlValue::string("x"));
             EXPECT_EQ(m.extra.at("flag"), YamlValue::string("yes"));
             EXPECT_EQ(m.extra.at("n"), YamlValue::null());
         }},
        {"base: &b {k: v}\ncopy: *b\n", [](auto& m) { EXPECT_EQ(m.extra.at("copy"), m.extra.at("base")); }},
        {"t: !custom {a: 1}\n",
         [](auto& m) {
             ASSERT_EQ(m.extra.at("t").kind(), YamlValue::Kind::Tagged);
             EXPECT_EQ(m.extra.at("t").tag(), "!custom");
         }},
        {"# a comment\ntitle: \"A\" # trailing\n", [](auto& m) { EXPECT_EQ(m.title, "A"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        if (!c.check) {
            EXPECT_NE(yaml_error(std::string("---\n") + c.block + "---\n"), "");
            continue;
        }
        try {
            c.check(parse_meta(c.block));
        } catch (const DocumentError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(DocumentFormat, MetadataAloneReadsWhatTheWholeParseReads) {
    // The body is never read for the metadata: a body holding marker lines, a missing front
    // matter and a front matter that ends the text must all give the whole parse's fields.
    const std::string texts[] = {
        "---\nid: A1\nrev: {K3M5N6P7: 2, ABCDEFGH: 1}\ntitle: \"T\"\nextra: [1, 2]\n---\n\nBody\n---\ntitle: y\n---\n",
        "---\nid: A1\ntitle: x\n---\n",
        "---\nid: A1\n---\n---\ntitle: later\n---\n",
        "---\n---\nid: A1\n---\n",
        "---\nid: A1\ntitle: x\n---",
        "plain text\n---\ntitle: x\n---\n",
        "",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        DocumentMeta whole = parse_document(t, "").meta;
        DocumentMeta alone = parse_document_meta(t);
        // Only a missing id differs: each parse makes a fresh one.
        if (whole.id != "A1") {
            EXPECT_TRUE(vantrel::platform::is_valid_ulid(alone.id));
            alone.id = whole.id;
        }
        EXPECT_EQ(alone, whole);
    }
    for (const char* bad : {"---\ntitle: [\n---\nbody", "---\ntitle: a\ntitle: b\n---\n"}) {
        try {
            parse_document_meta(bad);
            ADD_FAILURE() << bad << " was read";
        } catch (const DocumentError& e) {
            EXPECT_EQ(std::string(e.what()), yaml_error(bad)) << bad;
        }
    }
}

TEST(DocumentFormat, ReaderErrors) {
    // A repeated known key such as title is an error, and so is a repeated key inside a value,
    // even with equal values as in {a: 1, a: 1}. An unknown key repeated at the top level is
    // accepted, as the reader table shows. For target, 4294967296 is one past the largest 32-bit
    // value, and quotes make '5' a text.
    const char* bad[] = {
        "---\n\n---\ntext",               // a block with no YAML document
        "---\n# note\n---\n",             // comments only
        "---\nkeywords: ~\n---\n",        // not a sequence
        "---\nkeywords: word\n---\n",     //
        "---\nkeywords: [[a]]\n---\n",    // nested item
        "---\ntarget: 4294967296\n---\n", // out of range
        "---\ntarget: -1\n---\n",         //
        "---\ntarget: 1.5\n---\n",        //
        "---\ntarget: '5'\n---\n",        // quoted
        "---\ntitle: a\ntitle: b\n---\n", // duplicate known key
        "---\nrev: {A: 1, A: 2}\n---\n",  // repeated key inside a value
        "---\nx: {a: 1, a: 1}\n---\n",    //
        "---\ntitle: [a]\n---\n",         // not a scalar
        "---\n- a\n- b\n---\n",           // root not a mapping
        "---\njust text\n---\n",          //
        "---\na: b\n--- \nc: d\n---\n",   // two documents
        "---\na: *nothing\n---\n",        // unknown anchor
        "---\na: \"\x01\"\n---\n",        // control character
        "---\na: [b\n---\n",              // unterminated
    };
    for (const char* t : bad) EXPECT_NE(yaml_error(t), "") << t;
    EXPECT_NE(yaml_error("---\n- a\n---\n").find("struct DocumentMeta"), std::string::npos);
}

TEST(DocumentFormat, ReaderLimitsDepthAndAliasExpansion) {
    std::string deep = "a: " + std::string(129, '[') + std::string(129, ']') + "\n";
    EXPECT_NE(yaml_error("---\n" + deep + "---\n").find("recursion limit"), std::string::npos);
    std::string ok = "a: " + std::string(100, '[') + std::string(100, ']') + "\n";
    EXPECT_NO_THROW(parse_document("---\n" + ok + "---\n", "h"));

    // A billion-laughs block must be refused, not expanded.
    std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level holds ten aliases of the one before it, so a9 would stand for 10^10 strings when
    // written out, from less than a kilobyte of text. An alias can only name an anchor that came
    // earlier, hence the upward loop.
    for (int i = 1; i <= 9; ++i)
        laughs += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i,
                              i - 1);
    EXPECT_NE(yaml_error("---\n" + laughs + "---\n").find("repetition limit"), std::string::npos);
}

TEST(DocumentFormat, WriterGoldenBytes) {
    DocumentMeta m;
    m.id = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";
    m.rev = {{"A7KQ2M9X", 3}};
    m.title = "The \"Red\" Door";
    m.status = "final";
    m.keywords = {"door", "mystery"};
    m.extra["tags"] = YamlValue::sequence({YamlValue::string("one"), YamlValue::string("two")});
    // Known fields come first in a fixed order, then the extras. Title and keywords are quoted
    // even when plain would do, status is not, and unset fields leave no line. The body starts
    // after one blank line and gets a final line feed when it has none.
    EXPECT_EQ(render_front_matter(m, "Chapter text"),
              "---\n"
              "id: 01J9ZQ4V7C2D8K3M5N6P7R8S9T\n"
              "rev: {A7KQ2M9X: 3}\n"
              "title: \"The \\\"Red\\\" Door\"\n"
              "status: final\n"
              "keywords:\n"
              "  - \"door\"\n"
              "  - \"mystery\"\n"
              "tags: \n"
              "  - one\n"
              "  - two\n"
              "---\n"
              "\n"
              "Chapter text\n");

    DocumentMeta all;
    all.id = "ID";
    all.rev = {{"R4TZ8W1C", 1}, {"A7KQ2M9X", 3}};
    all.title = "T";
    // Set but empty, so it is written as "" and not left out like an unset field.
    all.synopsis = "";
    all.language = "en";
    all.label = "Red";
    all.status = "draft";
    all.notes = "a\tb\r\nc\\";
    all.target = 500;
    all.deadline = "2025-01-01";
    // Extras are added out of order and come out sorted by byte, capitals first: Beta before
    // alpha.
    all.extra["zeta"] = YamlValue::boolean(true);
    all.extra["alpha"] = YamlValue::null();
    all.extra["Beta"] = YamlValue::floating(1.0);
    all.extra["gamma"] = YamlValue::string("yes");
    all.extra["map"] = YamlValue::mapping({{YamlValue::string("k"), YamlValue::integer(std::int64_t{-2})}});
    // A tag at the top of an extra is not written: only the text appears, so this value would not
    // read back as tagged.
    all.extra["tagged"] = YamlValue::tagged("!x", YamlValue::string("plain"));
    EXPECT_EQ(render_front_matter(all, ""),
              "---\n"
              "id: ID\n"
              "rev: {A7KQ2M9X: 3, R4TZ8W1C: 1}\n"
              "title: \"T\"\n"
              "synopsis: \"\"\n"
              "language: en\n"
              "label: Red\n"
              "status: draft\n"
              "notes: \"a\\tb\\r\\nc\\\\\"\n"
              "target: 500\n"
              "deadline: 2025-01-01\n"
              "Beta: 1.0\n"
              "alpha: ~\n"
              "gamma: \"yes\"\n"
              "map: \n"
              "  k: -2\n"
              "tagged: plain\n"
              "zeta: true\n"
              "---\n");

    DocumentMeta empty;
    // Leading line feeds of the body shrink to the one separating blank line; a body of nothing
    // but line feeds writes neither separator nor body. An empty id still gets its line.
    EXPECT_EQ(render_front_matter(empty, "\n\nx"), "---\nid: \n---\n\nx\n");
    EXPECT_EQ(render_front_matter(empty, "a\r\nb\r\n"), "---\nid: \n---\n\na\nb\n");
    EXPECT_EQ(render_front_matter(empty, "\n\n"), "---\nid: \n---\n");
}

TEST(DocumentFormat, EscapeQuotedOnlyTouchesFiveCharacters) {
    // The control byte \x01 passes through raw, and the reader refuses it inside quotes, so text
    // holding such a byte needs more than this function to be read back.
    EXPECT_EQ(escape_quoted("\\\"\r\n\t\x01#: x"), "\\\\\\\"\\r\\n\\t\x01#: x");
}

// Every value, however hostile, must come back as the same field: nothing may add a line,
// move the body boundary or change another key.
TEST(DocumentFormat, RoundTripOverHostileStrings) {
    // Texts that YAML could take for something else: nulls, numbers, fences, indicators, odd line
    // breaks. The 1100 letters exceed the 1024 characters YAML allows a simple key. The text with
    // a NUL is given its length, since it would otherwise end at the NUL, and bom stands in a
    // literal of its own because its b would extend the hex escape before it.
    const std::vector<std::string> hostile = {
        "", " ", "  lead", "trail ", "x\n---\nbody text", "---", "...", "- item", "-", "?", ":", "a: b", "a:b",
        "key:", "# not a comment", "a #b", "a#b", "\"quoted\"", "'single'", "back\\slash", "tab\there",
        "cr\rlf\n", "~", "null", "NULL", "Null", "true", "False", "yes", "no", "12", "-5", "0x1F", "0o7", "1.5",
        "1e3", ".inf", ".nan", "[list]", "{map}", "a, b", "&anchor", "*alias", "!tag", "|", ">", "%dir", "@at",
        "`tick`", "\x01\x02\x7f", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x96", "\xC2\x85nel", "line\xE2\x80\xA8sep",
        "\xEF\xBB\xBF" "bom", "\xE2\x80\x8Bzw", "ends with colon:", "{A7KQ2M9X: 3}", "title", "rev", "\x7f",
        std::string(1100, 'k'), std::string("nul\0byte", 8), "=", "a\n", "\n", "---\n", "\n---\n",
    };
    // A fixed seed gives the same 600 rounds on each run, so a failure can be repeated.
    std::mt19937 rng(20240601);
    auto pick = [&] { return hostile[rng() % hostile.size()]; };
    auto roll = [&](int n) { return static_cast<int>(rng() % n); };

    for (int round = 0; round < 600; ++round) {
        DocumentMeta m;
        m.id = round % 7 == 0 ? vantrel::platform::new_ulid() : pick();
        if (m.id.empty()) m.id = "X";  // an empty id is replaced by a fresh one on reading
        // Counts start at 1 because the reader drops zero counts, and the comparison would then
        // fail.
        for (int i = roll(3); i > 0; --i) m.rev[pick()] = 1 + rng() % 1000;
        m.title = pick();
        if (roll(2)) m.synopsis = pick();
        if (roll(2)) m.language = pick();
        if (roll(2)) m.label = pick();
        if (roll(2)) m.status = pick();
        if (roll(2)) m.notes = pick();
        for (int i = roll(3); i > 0; --i) m.keywords.push_back(pick());
        if (roll(2)) m.target = static_cast<std::uint32_t>(rng());
        if (roll(2)) m.deadline = pick();
        for (int i = roll(4); i > 0; --i) {
            std::string key = pick();
            switch (roll(6)) {
                case 0: m.extra[key] = YamlValue::string(pick()); break;
                case 1: m.extra[key] = YamlValue::sequence({YamlValue::string(pick()), YamlValue::null(),
                                                            YamlValue::sequence({YamlValue::string(pick())})});
                    break;
                // Keys in one mapping must differ, or the reader refuses it; the integer 7 equals
                // none of the hostile texts.
                case 2: m.extra[key] = YamlValue::mapping({{YamlValue::string(pick()), YamlValue::string(pick())},
                                                           {YamlValue::integer(std::uint64_t{7}), YamlValue::mapping()}});
                    break;
                case 3: m.extra[key] = YamlValue::floating(rng() / 7.0); break;
                // The tag sits inside a sequence because the writer leaves out a tag on the extra
                // itself.
                case 4: m.extra[key] = YamlValue::sequence({YamlValue::tagged("!inner", YamlValue::string(pick()))});
                    break;
                default: m.extra[key] = YamlValue::integer(static_cast<std::int64_t>(rng()) - 1000000); break;
            }
        }
        // The fence line in the body must not be taken for the end of the front matter. The text
        // ends in a line feed because the writer would add one and the bodies would then differ.
        std::string body = roll(2) ? "Body line\n---\nstill body\n" : "";

        std::string text = render_front_matter(m, body);
        Document back;
        try {
            back = parse_document(text, "h");
        } catch (const DocumentError& e) {
            FAIL() << e.what() << "\n" << text;
        }
        // Extra keys named like a known key cannot be told apart from it and are left out.
        DocumentMeta want = m;
        std::erase_if(want.extra, [](const auto& kv) { return is_known_key(kv.first); });
        EXPECT_EQ(back.meta, want) << text;
        EXPECT_EQ(back.body, body) << text;
        // And writing it again gives the same bytes.
        EXPECT_EQ(render_front_matter(back.meta, back.body), text);
    }
}
