// The sound catalog, the presets and the display names from names.json.
#include <gtest/gtest.h>

#include <set>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/ambient_sounds/catalog.hpp"

using namespace vantrel::ambient_sounds;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;

// Checks the built-in sound catalog as fixed data and the names.json reader by its results. The
// first test gathers the catalog's ids in one pass, then uses that set to prove that presets refer
// only to sounds that exist. The name tests write a names.json into a temporary folder, read it
// back with read_names_file and ask lookup_display_name for single names. A file that is wrong in
// one place must give empty maps, not the names that were still readable.
TEST(SoundCatalog, RowsCategoriesAndPaths) {
    EXPECT_EQ(SOUND_CATALOG.front().id, "river");
    EXPECT_EQ(SOUND_CATALOG.back().id, "air_tone_noise");
    std::set<std::string_view> ids;
    std::vector<std::string_view> categories;
    for (const auto& e : SOUND_CATALOG) {
        EXPECT_EQ(e.license, "CC0") << e.id;
        EXPECT_FALSE(e.author.empty()) << e.id;
        EXPECT_TRUE(ids.insert(e.id).second) << "twice: " << e.id;
        // Only a change of category is recorded, so a category split into two runs, such as rain,
        // animals, rain, would be listed twice and fail the comparison below.
        if (categories.empty() || categories.back() != e.category) categories.push_back(e.category);
    }
    // Each category's rows lie together, in this order.
    EXPECT_EQ(categories, (std::vector<std::string_view>{"nature", "rain", "animals", "urban", "places", "transport",
                                                         "things", "noise"}));
    // The row is picked by position, so adding a row before the eighth breaks this check even when
    // the path rule is unchanged.
    EXPECT_EQ(audio_path(SOUND_CATALOG[7]), "rain/light_rain.ogg");
    for (const auto& p : BUILTIN_PRESETS)
        for (const auto& s : p.sounds) EXPECT_TRUE(ids.contains(s.id)) << p.id << ": " << s.id;
    EXPECT_EQ(BUILTIN_PRESETS[6].id, "deep_focus_noise");
    // Stops the test on a wrong size, because the next lines index the first sound.
    ASSERT_EQ(BUILTIN_PRESETS[6].sounds.size(), 1u);
    EXPECT_EQ(BUILTIN_PRESETS[6].sounds[0].id, "brown_noise");
    EXPECT_EQ(BUILTIN_PRESETS[6].sounds[0].volume, 0.5f);
}

TEST(DisplayNames, LanguageThenEnglishThenTheId) {
    TempDir dir{"vantrel-names"};
    write_file(dir / "names.json", R"({"sounds": {"en": {"river": "River", "rain_thunder": "Storm", "x": ""},
                                                  "es": {"river": "Río"}},
                                       "presets": {"es": {"rainy_night": "Noche lluviosa"}},
                                       "other": [1, 2]})");
    const NamesFile names = read_names_file(dir.path());
    const struct {
        std::string lang, id, want;
    } cases[] = {
        {"es", "river", "Río"},       {"es", "rain_thunder", "Storm"}, {"en", "campfire", "campfire"},
        {"", "river", "River"},       {"EN", "river", "River"},         {"es-ES", "river", "River"},
        {"en", "x", ""},  // a name found is used as it is, even empty
    };
    // Language codes match exactly: "EN" and "es-ES" find no map and fall back to English, so
    // "es-ES" gives "River", not "Río". "campfire" is in no map and comes back as its own id.
    for (const auto& c : cases) EXPECT_EQ(lookup_display_name(names.sounds, c.lang, c.id), c.want) << c.lang << "/" << c.id;
    EXPECT_EQ(lookup_display_name(names.presets, "es", "rainy_night"), "Noche lluviosa");
    // Spanish is no fallback for English: with no English preset map the id is returned.
    EXPECT_EQ(lookup_display_name(names.presets, "en", "rainy_night"), "rainy_night");
}

TEST(DisplayNames, APartlyInvalidFileGivesNoNamesAtAll) {
    TempDir dir{"vantrel-names-bad"};
    const char* bad[] = {
        R"({"sounds": {"en": {"river": "River",}}})",                        // trailing comma
        R"({"sounds": {"en": {"river": 7}}})",                               // a number for a name
        R"({"sounds": {"en": {"river": "River"}}, "sounds": {}})",           // a member given twice
        R"({"sounds": {"en": {"river": "River"}}} x)",                       // something after the value
        R"(["river"])",                                                       // not an object
        "{\"sounds\": {\"en\": {\"river\": \"R\xff\"}}}",                    // not UTF-8
    };
    for (const char* text : bad) {
        write_file(dir / "names.json", text);
        const NamesFile names = read_names_file(dir.path());
        // In the third text the first "sounds" object is valid by itself, yet its "River" must not
        // survive.
        EXPECT_TRUE(names.sounds.empty() && names.presets.empty()) << text;
    }
    // A key given twice inside a map keeps the later value.
    write_file(dir / "names.json", R"({"sounds": {"en": {"river": "One", "river": "Two"}}})");
    EXPECT_EQ(lookup_display_name(read_names_file(dir.path()).sounds, "en", "river"), "Two");
    EXPECT_TRUE(read_names_file(dir / "missing").sounds.empty());
}
