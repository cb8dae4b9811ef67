// The entry-name rule of unpacking, in its three strictnesses: the default (".." applied while it
// stays inside), no ".." at all, and leading separators dropped.
#include <gtest/gtest.h>

#include "vantrel/platform/archive.hpp"

using namespace vantrel::platform;

namespace {

// The placed components joined with "/", or "refused".
std::string placed(std::string_view name, EntryNameRule rule) {
    auto components = entry_path_components(name, rule);
    if (!components) return "refused";
    std::string out;
    for (const auto& part : *components) out += (out.empty() ? "" : "/") + part;
    return out;
}

}  // namespace

TEST(EntryNameRule, PlacesOrRefusesByTheRule) {
    const EntryNameRule standard{}, no_dot_dot{.strip_root = false, .apply_dot_dot = false},
        stripped{.strip_root = true, .apply_dot_dot = false};
    struct Case {
        std::string name;
        std::string standard, no_dot_dot, stripped;
    };
    const std::vector<Case> cases = {
        {"a/b.txt", "a/b.txt", "a/b.txt", "a/b.txt"},
        {"a\\b.txt", "a/b.txt", "a/b.txt", "a/b.txt"},
        {"./a//b/", "a/b", "a/b", "a/b"},
        {"a/../b", "b", "refused", "refused"},
        {"a/../../b", "refused", "refused", "refused"},
        {"../b", "refused", "refused", "refused"},
        {"/abs/x", "refused", "refused", "abs/x"},
        {"\\\\share\\x", "refused", "refused", "share/x"},
        {"C:x", "refused", "refused", "refused"},
        {"/C:/x", "refused", "refused", "refused"},
        {"1:x", "1:x", "1:x", "1:x"},
        {std::string("a\0b", 3), "refused", "refused", "refused"},
        {"x..y/..z", "x..y/..z", "x..y/..z", "x..y/..z"},
        {"", "", "", ""},
        {"/", "refused", "refused", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(placed(c.name, standard), c.standard) << c.name;
        EXPECT_EQ(placed(c.name, no_dot_dot), c.no_dot_dot) << c.name;
        EXPECT_EQ(placed(c.name, stripped), c.stripped) << c.name;
        EXPECT_EQ(is_safe_entry_name(c.name), c.standard != "refused") << c.name;
    }
    EXPECT_EQ(entry_name_components("../x"), std::vector<std::string>{});
}
