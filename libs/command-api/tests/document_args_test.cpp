// The document save's argument records, read by the one argument reader: every refusal in the
// reader's own words, whether the record came as an object or as an array.
#include <gtest/gtest.h>

#include "vantrel/command_api/document_args.hpp"

using namespace vantrel::command_api;
using nlohmann::json;

namespace {

// decode_meta_args hands its failure back as a value rather than throwing, so the text is taken
// from error(). "<read>" stands for a successful decode.
std::string refusal(const json& meta) {
    auto r = decode_meta_args(meta);
    return r ? "<read>" : r.error();
}

}  // namespace

TEST(DocumentArgs, MetaArgsRefusalsAreTheReadersTexts) {
    const json base = {{"id", "01J9ZQ4V7C2D8K3M5N6P7R8S9T"}, {"title", "T"}};
    // Works on a copy of the valid base, so each row differs from a readable record in one key.
    auto with = [&](const char* k, json v) {
        json j = base;
        j[k] = std::move(v);
        return j;
    };
    struct Case {
        json meta;
        std::string want;
    };
    // The largest u32, 4294967295, is read and one more is refused. Null is accepted for "target"
    // but not for "keywords" or "extra", and an unknown key such as "foo" is ignored. As an array
    // the record needs at least its first six positions: six are read, five are refused with a
    // text that still speaks of 11 elements, and twelve are too many.
    const Case cases[] = {
        {base, "<read>"},
        {with("foo", 1), "<read>"},
        {with("target", 4294967295u), "<read>"},
        {with("target", nullptr), "<read>"},
        {with("target", 4294967296u), "invalid value: integer `4294967296`, expected u32"},
        {with("target", -1), "invalid value: integer `-1`, expected u32"},
        {with("target", 500.0), "invalid type: floating point `500.0`, expected u32"},
        {with("target", "5"), "invalid type: string \"5\", expected u32"},
        {with("keywords", nullptr), "invalid type: null, expected a sequence"},
        {with("keywords", {"a", 1}), "invalid type: integer `1`, expected a string"},
        {with("extra", nullptr), "invalid type: null, expected a map"},
        {with("extra", json::array()), "invalid type: sequence, expected a map"},
        {with("synopsis", 3), "invalid type: integer `3`, expected a string"},
        {json{{"title", "T"}}, "missing field `id`"},
        {json{{"id", "X"}}, "missing field `title`"},
        {json::array({"X", "T", nullptr, "en", nullptr, "draft"}), "<read>"},
        {json::array({"X", "T", nullptr, nullptr, nullptr}), "invalid length 5, expected struct MetaArgs with 11 elements"},
        {json::array({"X", "T", nullptr, nullptr, nullptr, nullptr, nullptr, json::array(), 5, nullptr, json::object(), 1}),
         "invalid length 12, expected fewer elements in array"},
        {json("text"), "invalid type: string \"text\", expected struct MetaArgs"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.meta), c.want) << c.meta.dump();

    // Nine positions, with keywords at index 7 and target at index 8. The positions after them are
    // left out, and "extra" then comes back empty.
    auto arr = decode_meta_args(json::array({"X", "T", nullptr, nullptr, nullptr, nullptr, nullptr, {"k"}, 5}));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->keywords, std::vector<std::string>{"k"});
    EXPECT_EQ(arr->target, 5u);
    EXPECT_TRUE(arr->extra.empty());
}

TEST(DocumentArgs, WriteArgsNeedAllFourFields) {
    const json meta = {{"id", "X"}, {"title", "T"}};
    // The empty expected_hash is a present field and is accepted, and the unknown "foo" does no
    // harm.
    const json full = {{"path", "a.md"}, {"meta", meta}, {"body", "b"}, {"expected_hash", ""}, {"foo", 1}};
    ASSERT_TRUE(decode_write_document_args(full));
    // Each pass removes one field from a fresh copy, so the field named in the error can only be
    // the one just erased.
    for (const char* k : {"path", "meta", "body", "expected_hash"}) {
        json j = full;
        j.erase(k);
        auto r = decode_write_document_args(j);
        ASSERT_FALSE(r) << k;
        EXPECT_EQ(r.error(), std::string("missing field `") + k + "`");
    }
    // The refusal of the nested record comes out in its own words, without the name of the field
    // it stood in.
    auto bad_meta = decode_write_document_args(json{{"path", "a"}, {"meta", 5}, {"body", ""}, {"expected_hash", ""}});
    ASSERT_FALSE(bad_meta);
    EXPECT_EQ(bad_meta.error(), "invalid type: integer `5`, expected struct MetaArgs");
    // By position the order is path, meta, body, expected_hash. Unlike the meta record, this one
    // has no tail that may be left out, so three elements are refused below.
    auto arr = decode_write_document_args(json::array({"a.md", meta, "body", "h"}));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->expected_hash, "h");
    auto short_arr = decode_write_document_args(json::array({"a.md", meta, "body"}));
    ASSERT_FALSE(short_arr);
    EXPECT_EQ(short_arr.error(), "invalid length 3, expected struct WriteDocumentArgs with 4 elements");
}
