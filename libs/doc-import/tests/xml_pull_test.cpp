#include <gtest/gtest.h>

#include "vantrel/doc_import/xml_pull.hpp"

using namespace vantrel::doc_import;

namespace {

// Renders the events of a text as one line: "<a>", "</a>", "<a/>", "'text'", and "!error" at the
// point where reading stopped.
std::string events(std::string_view text, XmlOptions opt = {}) {
    XmlPullReader r(text, opt);
    XmlEvent ev;
    std::string out;
    for (int guard = 0; guard < 1000; ++guard) {
        if (!r.next(ev)) return out + "!error";
        switch (ev.kind) {
            case XmlEventKind::StartTag: out += "<" + std::string(ev.name) + ">"; break;
            case XmlEventKind::EndTag: out += "</" + std::string(ev.name) + ">"; break;
            case XmlEventKind::EmptyTag: out += "<" + std::string(ev.name) + "/>"; break;
            case XmlEventKind::Text: out += "'" + ev.text + "'"; break;
            case XmlEventKind::End: return out;
        }
    }
    return out + "!loop";
}

}  // namespace

TEST(XmlPull, EventTable) {
    struct Case {
        const char* in;
        const char* want;
        bool check_end = true;
    } cases[] = {
        {"<p>Hello <b>world</b>!</p>", "<p>'Hello '<b>'world'</b>'!'</p>"},
        {"a<br/>b", "'a'<br/>'b'"},
        {"a<br>b", "'a'<br>'b'"},  // a start tag; never closed, which is no error
        {"<br />", "<br/>"},
        {"Tom &amp; Jerry &lt;&gt;&quot;&apos;", "'Tom & Jerry <>\"''"},
        {"a&nbsp;b", "'ab'"},                      // undefined entity: nothing, no error
        {"don&#8217;t &#x41;&#65;", "'don\u2019t AA'"},
        {"x&#0;y&#xD800;z&#x110000;", "'xyz'"},   // references to non-characters give nothing
        {"a & b", "!error"},                       // a bare ampersand
        {"a&amp b", "!error"},
        {"a&#;b", "!error"},
        {"<p>a</q>", "<p>'a'!error"},              // mismatched end tag, checked
        {"<p>a</q>b", "<p>'a'</q>'b'", false},     // not checked
        {"</p>", "!error"},                        // nothing open: an error in both modes
        {"</p>", "!error", false},
        {"<?xml version=\"1.0\"?><a><!-- c --><![CDATA[<x>]]>t<?pi x?></a>", "<a>'t'</a>"},
        {"a<!--x-->b", "'a''b'"},
        {"<!DOCTYPE x [<!ENTITY e \"boom\"> <!ELEMENT a ANY>]><a>&e;</a>", "<a></a>"},
        {"<!doctype html><p>x</p>", "<p>'x'</p>"},
        {"<a", "!error"},
        {"<a b=\"1>", "!error"},
        {"<!-- open", "!error"},
        {"a < b", "'a '!error"},
        {"<w:p w:val=\"1\"><w:r/></w:p>", "<w:p><w:r/></w:p>"},
        {"\xEF\xBB\xBF<a/>", "<a/>"},
        {"<a>  \n </a>", "<a>'  \n '</a>"},        // white space kept as it is
        {"<a><b></a>", "<a><b>!error"},
        {"<a><b></a>", "<a><b></a>", false},
    };
    for (const auto& c : cases) {
        XmlOptions opt;
        opt.check_end_names = c.check_end;
        EXPECT_EQ(events(c.in, opt), c.want) << c.in;
    }
}

TEST(XmlPull, ErrorStopsAndStays) {
    XmlPullReader r("<a>x</b><c/>");
    XmlEvent ev;
    ASSERT_TRUE(r.next(ev));
    ASSERT_TRUE(r.next(ev));
    EXPECT_FALSE(r.next(ev));
    EXPECT_NE(r.error().find("does not match"), std::string::npos) << r.error();
    EXPECT_FALSE(r.next(ev));
}

TEST(XmlPull, DepthBound) {
    std::string deep;
    for (int i = 0; i < 50; ++i) deep += "<d>";
    XmlOptions opt;
    opt.max_depth = 49;
    EXPECT_TRUE(events(deep, opt).ends_with("!error"));
    opt.max_depth = 50;
    EXPECT_FALSE(events(deep, opt).ends_with("!error"));
}

TEST(XmlPull, Attributes) {
    XmlPullReader r(R"(<r:x Id="rId1" r:embed='a&amp;b' junk x:val="&nbsp;v&#33;" bad=unquoted Target="t&lt;"/>)");
    XmlEvent ev;
    ASSERT_TRUE(r.next(ev));
    ASSERT_EQ(ev.kind, XmlEventKind::EmptyTag);
    EXPECT_EQ(local_name(ev.name), "x");
    // Raw, by full name.
    EXPECT_EQ(find_attribute(ev, "r:embed"), "a&amp;b");
    EXPECT_EQ(xml_attr_value(ev, "Target"), "t&lt;");
    EXPECT_FALSE(find_attribute(ev, "embed"));
    // Decoded, by local name.
    EXPECT_EQ(xml_attr(ev, "embed"), "a&b");
    EXPECT_EQ(xml_attr(ev, "val"), "v!");
    EXPECT_EQ(xml_attr(ev, "Id"), "rId1");
    EXPECT_FALSE(xml_attr(ev, "junk"));
    EXPECT_FALSE(xml_attr(ev, "bad"));

    // A value with a malformed reference is passed over for the next one of that local name.
    XmlPullReader r2(R"(<a w:val="x & y" val="ok"/>)");
    ASSERT_TRUE(r2.next(ev));
    EXPECT_EQ(xml_attr(ev, "val"), "ok");
    // Invalid UTF-8 in a value is replaced.
    XmlPullReader r3("<a v=\"\xFF\"/>");
    ASSERT_TRUE(r3.next(ev));
    EXPECT_EQ(find_attribute(ev, "v"), "\xEF\xBF\xBD");
}

TEST(XmlPull, LocalName) {
    EXPECT_EQ(local_name("dc:title"), "title");
    EXPECT_EQ(local_name("title"), "title");
    EXPECT_EQ(local_name("a:"), "");
    EXPECT_EQ(local_name("a:b:c"), "b:c");
}

TEST(Utf8, ValidityAndLossyDecode) {
    EXPECT_TRUE(vantrel::platform::utf8::valid("plain \xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80 \xEF\xBF\xBD"));
    EXPECT_FALSE(vantrel::platform::utf8::valid("\xC0\xAF"));          // overlong
    EXPECT_FALSE(vantrel::platform::utf8::valid("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(vantrel::platform::utf8::valid("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(vantrel::platform::utf8::valid("ab\xE2\x80"));        // cut off
    EXPECT_EQ(vantrel::platform::utf8::lossy("a\xFF" "b\xE2\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}
