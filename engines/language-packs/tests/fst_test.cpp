#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>

#include "vantrel/language_packs/fst.hpp"

using namespace vantrel::language_packs;

namespace {

std::string hex_bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

std::string u64le(std::uint64_t v) {
    std::string s;
    for (int k = 0; k < 8; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
}

}  // namespace

TEST(FstMap, WorkedExampleMapsTheOneKey) {
    std::string file = u64le(3) + u64le(0) + hex_bytes({0x05, 0x00, 0x11, 0x85}) + u64le(1) + u64le(19) + "ZZZZ";
    ASSERT_EQ(file.size(), 40u);
    FstMap m = open_fst_map(file);
    EXPECT_EQ(fst_get(m, "a"), 5u);
    for (std::string_view absent : {"", "b", "aa", "A"}) EXPECT_EQ(fst_get(m, absent), std::nullopt) << absent;
}

TEST(FstMap, OpenChecks) {
    const std::string body = hex_bytes({0x05, 0x00, 0x11, 0x85});
    struct Case {
        const char* what;
        std::string bytes;
        bool opens;
    } cases[] = {
        {"35 bytes", std::string(35, '\0'), false},
        {"version 0", u64le(0) + u64le(0) + body + u64le(1) + u64le(19) + "ZZZZ", false},
        {"version 4", u64le(4) + u64le(0) + body + u64le(1) + u64le(19) + "ZZZZ", false},
        {"root 0 in a longer file", u64le(3) + u64le(0) + body + u64le(1) + u64le(0) + "ZZZZ", false},
        {"root 0, 36 bytes, v3", u64le(3) + u64le(7) + u64le(1) + u64le(0) + "ZZZZ", true},
        {"version 2 without checksum", u64le(2) + u64le(99) + body + std::string(4, '\0') + u64le(1) + u64le(19), true},
    };
    for (const Case& c : cases) {
        if (c.opens) {
            EXPECT_NO_THROW(open_fst_map(c.bytes)) << c.what;
        } else {
            try {
                open_fst_map(c.bytes);
                ADD_FAILURE() << c.what << " opened";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "FST error") << c.what;
            }
        }
    }
    FstMap empty_key = open_fst_map(u64le(3) + u64le(7) + u64le(1) + u64le(0) + "ZZZZ");
    EXPECT_EQ(fst_get(empty_key, ""), 0u);
    EXPECT_EQ(fst_get(empty_key, "a"), std::nullopt);
    FstMap v2 = open_fst_map(u64le(2) + u64le(99) + body + std::string(4, '\0') + u64le(1) + u64le(19));
    EXPECT_EQ(fst_get(v2, "a"), 5u);
}

// A one-transition node whose pack sizes differ (address 2 bytes, output 1) and whose stored
// delta is not zero, under a general node: the delta counts from the holder's lowest byte.
TEST(FstMap, NonZeroDeltasAndAsymmetricPackSizes) {
    std::string f = u64le(3) + u64le(0);
    // Node A at 16..18: general, final, no transitions, final output 7 (ops 1): [07][10|01=0x11? ]
    // general final node: [final out 1 byte][pack 0x11][count 0][state 0x40]
    f += hex_bytes({0x07, 0x11, 0x00, 0x40});  // offsets 16..19, address 19
    // Node B: one-transition, input stored ('z' = 0x7A, not common), output 3, delta to A.
    // Layout: [output 1][delta 2][pack 0x21][input][state 0x80]; start = 20, delta = 20 - 19 = 1.
    f += hex_bytes({0x03, 0x01, 0x00, 0x21, 0x7A, 0x80});  // offsets 20..25, address 25
    f += u64le(1) + u64le(25) + "ZZZZ";
    FstMap m = open_fst_map(f);
    EXPECT_EQ(fst_get(m, "z"), 10u);  // 3 on the transition + 7 final
    EXPECT_EQ(fst_get(m, ""), std::nullopt);
    EXPECT_EQ(fst_get(m, "zz"), std::nullopt);
}

TEST(FstMap, WriterRoundTripsAcrossVersionsAndNodeForms) {
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    std::set<std::string> keys;
    // Words, plus a node with 33 children and one with all 256 bytes as children.
    for (int i = 0; i < 400; ++i) {
        std::string k;
        int len = 1 + static_cast<int>(rng() % 9);
        for (int j = 0; j < len; ++j) k += static_cast<char>('a' + rng() % 26);
        keys.insert(k);
    }
    for (int b = 0; b < 33; ++b) keys.insert(std::string("q") + static_cast<char>(0x30 + b));
    for (int b = 0; b < 256; ++b) keys.insert(std::string("x") + static_cast<char>(b));
    keys.insert("");
    std::uint64_t v = 0;
    for (const auto& k : keys) entries.emplace_back(k, (v++ * 7919) % 100000);
    for (std::uint64_t version : {1, 2, 3}) {
        for (bool compact : {false, true}) {
            FstMap m = open_fst_map(write_fst_map(entries, {version, compact}));
            for (const auto& [k, value] : entries) ASSERT_EQ(fst_get(m, k), value) << "v" << version << " key " << k;
            for (std::string_view absent : {"zzzzzzzzzz", "q", "qA", "x\x01y"}) {
                if (!keys.contains(std::string(absent))) {
                    EXPECT_EQ(fst_get(m, absent), std::nullopt);
                }
            }
        }
    }
}

TEST(FstMap, DamagedMapsNeverReadOutsideTheirBytes) {
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    for (int i = 0; i < 200; ++i) entries.emplace_back("w" + std::to_string(i * 37), static_cast<std::uint64_t>(i));
    const std::string good = write_fst_map(entries);
    std::mt19937 rng(11);
    int opened = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string bad = good;
        for (int k = 0; k < 3; ++k) bad[16 + rng() % (bad.size() - 16)] = static_cast<char>(rng());
        if (round % 5 == 0) bad.resize(36 + rng() % (bad.size() - 36));
        std::optional<FstMap> m;
        try {
            m.emplace(open_fst_map(bad));
        } catch (const std::runtime_error& e) {
            // Only the opening checks refuse a map, and only in their own words.
            EXPECT_STREQ(e.what(), "FST error");
            continue;
        }
        ++opened;
        // Lookups run outside the try: one that threw would fail the test. A damaged map keeps no
        // state between them, so the same question gets the same answer.
        for (int i = 0; i < 20; ++i) {
            const std::string key = "w" + std::to_string(rng() % 8000);
            const std::optional<std::uint64_t> first = fst_get(*m, key);
            EXPECT_EQ(fst_get(*m, key), first) << key;
        }
    }
    EXPECT_GT(opened, 1000) << "most damaged maps open, so their lookups were walked";

    // What a lookup never reads (the map type and the version 3 checksum) can be anything: every
    // key keeps its value and no other key appears.
    std::string unread = good;
    for (std::size_t k = 8; k < 16; ++k) unread[k] = static_cast<char>(0xA5);
    for (std::size_t k = unread.size() - 4; k < unread.size(); ++k) unread[k] = static_cast<char>(0x5A);
    const FstMap m = open_fst_map(unread);
    for (const auto& [key, value] : entries) EXPECT_EQ(fst_get(m, key), value) << key;
    for (std::string_view absent : {"w1", "w36", "w", "x0", ""}) EXPECT_EQ(fst_get(m, absent), std::nullopt) << absent;

    // Cut below its fixed header and footer, a map is refused.
    for (std::size_t size : {0, 16, 35}) EXPECT_THROW(open_fst_map(good.substr(0, size)), std::runtime_error) << size;
}
