// The writer's mixes in mixes.json.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "error_of.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/ambient_sounds/error.hpp"
#include "vantrel/ambient_sounds/mixes.hpp"
#include "vantrel/platform/ulid.hpp"

using namespace vantrel::ambient_sounds;
using vantrel::ambient_sounds::test::error_of;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;
namespace fs = std::filesystem;

// Exercises the mixes file from three sides: the exact text written, the cycle of saving, loading
// and deleting, and files edited by hand. Saving and deleting start from what the file already
// holds, so a file that cannot be read blocks both and keeps its bytes. Failures arrive as
// FocusNoiseError, which error_of turns into text for comparison; an empty text means the call
// went through.
TEST(Mixes, FileTextIsPrettyWithShortestFloatVolumes) {
    const std::vector<UserMix> mixes{{"a", "Rain \"and\" wind", {{"heavy_rain", 0.8f}, {"wind_forest", 3.5f}}},
                                     {"b", "", {}}};
    EXPECT_EQ(mixes_json_text(mixes),
              "[\n"
              "  {\n"
              "    \"id\": \"a\",\n"
              "    \"name\": \"Rain \\\"and\\\" wind\",\n"
              "    \"sounds\": [\n"
              "      {\n"
              "        \"id\": \"heavy_rain\",\n"
              "        \"volume\": 0.8\n"
              "      },\n"
              "      {\n"
              "        \"id\": \"wind_forest\",\n"
              "        \"volume\": 3.5\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"b\",\n"
              "    \"name\": \"\",\n"
              "    \"sounds\": []\n"
              "  }\n"
              "]");
    EXPECT_EQ(mixes_json_text({}), "[]");
    // The compact form must shorten volumes too: 0.8f widened to double would print as
    // 0.800000011920929.
    EXPECT_EQ(mix_dto(mixes[0]).dump(),
              R"({"id":"a","name":"Rain \"and\" wind","sounds":[{"id":"heavy_rain","volume":0.8},{"id":"wind_forest","volume":3.5}]})");
    EXPECT_EQ(volume_text(0.65f), "0.65");
    // JSON has no number for infinity, so the text is null.
    EXPECT_EQ(volume_text(std::numeric_limits<float>::infinity()), "null");
}

TEST(Mixes, SaveLoadAndDeleteKeepOrderAndIds) {
    TempDir dir{"vantrel-mixes"};
    const fs::path folder = dir / "ambient-sounds";  // does not exist yet
    // A missing folder reads as no mixes, and the first save below has to create it.
    EXPECT_TRUE(read_mixes(folder).empty());

    // Passing no id asks for a new one; the answer is kept because later steps address the mix by
    // it.
    const std::string first = save_mix(folder, std::nullopt, "Evening", {{"river", 0.45f}});
    EXPECT_TRUE(vantrel::platform::is_valid_ulid(first)) << first;
    // A given id is used as it stands even when the file does not hold it yet. The sound id and
    // the volume of 3.5 are stored without a check against the catalog or a clamp.
    EXPECT_EQ(save_mix(folder, std::string("rainy_night"), "Mine", {{"not_a_sound", 3.5f}}), "rainy_night");
    // An empty string counts as an id of its own, unlike nullopt, so no new id is made.
    EXPECT_EQ(save_mix(folder, std::string(""), "Empty id", {}), "");
    // Saving an existing id changes it in place.
    EXPECT_EQ(save_mix(folder, first, "Evening 2", {{"campfire", 0.1f}}), first);
    const auto mixes = read_mixes(folder);
    ASSERT_EQ(mixes.size(), 3u);
    // The mix keeps its first place but its content is replaced whole: the river sound from the
    // first save is gone, not merged.
    EXPECT_EQ(mixes[0], (UserMix{first, "Evening 2", {{"campfire", 0.1f}}}));
    EXPECT_EQ(mixes[1], (UserMix{"rainy_night", "Mine", {{"not_a_sound", 3.5f}}}));
    EXPECT_EQ(load_mix(folder, "rainy_night").name, "Mine");
    EXPECT_EQ(error_of([&] { load_mix(folder, "cafe_focus"); }), "unknown mix: cafe_focus");

    const std::string before = read_file(folder / "mixes.json");
    EXPECT_EQ(error_of([&] { delete_mix(folder, "nope"); }), "unknown mix: nope");
    // A delete that finds nothing leaves the file's text unchanged.
    EXPECT_EQ(read_file(folder / "mixes.json"), before);
    delete_mix(folder, first);
    ASSERT_EQ(read_mixes(folder).size(), 2u);
    EXPECT_EQ(read_mixes(folder)[0].id, "rainy_night");
}

TEST(Mixes, AHandEditedFileIsReadStrictlyAndNeverOverwrittenWhenBad) {
    TempDir dir{"vantrel-mixes-bad"};
    const struct {
        const char* text;
        const char* error_prefix;  // nullptr: reads
    } cases[] = {
        {"{}", "JSON error: "},
        {R"([{"id":"a","name":"n"}])", "JSON error: "},
        {R"([{"id":"a","name":"n","sounds":[{"id":"x","volume":null}]}])", "JSON error: "},
        {R"([{"id":"a","name":"n","sounds":[{"id":"x"}]}])", "JSON error: "},
        {R"([{"id":"a","id":"b","name":"n","sounds":[]}])", "JSON error: "},
        {R"([{"id":1,"name":"n","sounds":[]}])", "JSON error: "},
        {"", "JSON error: "},
        {"[{\"id\":\"a\",\"name\":\"\xff\",\"sounds\":[]}]", "I/O error: "},
        {R"([{"id":"a","name":"n","sounds":[{"id":"x","volume":1,"pan":0}],"extra":true}])", nullptr},
    };
    // The one readable text must stay last, since the save after the loop works on the file this
    // loop leaves behind. An empty file is an error here, whereas a missing one reads as no mixes.
    for (const auto& c : cases) {
        write_file(dir / "mixes.json", c.text);
        const std::string err = error_of([&] { read_mixes(dir.path()); });
        if (!c.error_prefix) {
            EXPECT_EQ(err, "") << c.text;
            continue;
        }
        EXPECT_TRUE(err.starts_with(c.error_prefix)) << c.text << " -> " << err;
        // Both writers must fail with the very message the read gave, which shows that they stop
        // at reading, before anything is written.
        EXPECT_EQ(error_of([&] { save_mix(dir.path(), std::nullopt, "new", {}); }), err) << c.text;
        EXPECT_EQ(error_of([&] { delete_mix(dir.path(), "a"); }), err) << c.text;
        // Compares the whole text, so even a reformatting of the bad file would fail.
        EXPECT_EQ(read_file(dir / "mixes.json"), c.text);
    }
    // The last case read: its extra members are dropped at the next write; an integer volume reads.
    save_mix(dir.path(), std::string("a"), "n", {{"x", 1.0f}});
    EXPECT_EQ(read_file(dir / "mixes.json").find("extra"), std::string::npos);

    // A mix held twice by a hand-edited file goes whole.
    write_file(dir / "mixes.json", R"([{"id":"d","name":"1","sounds":[]},{"id":"k","name":"2","sounds":[]},{"id":"d","name":"3","sounds":[]}])");
    // Both "d" entries must go and leave only "k"; a delete that stopped at the first match would
    // leave two mixes.
    delete_mix(dir.path(), "d");
    ASSERT_EQ(read_mixes(dir.path()).size(), 1u);
    EXPECT_EQ(read_mixes(dir.path())[0].id, "k");
}
