/*
 * Exercises the identity functions against real files in temporary folders. The central table
 * writes a starting file, runs load_or_mint_identity, then checks the id, the file's bytes and a
 * second run. Link handling, an unusable folder and the binding sources have tests of their own.
 * The process-wide id cannot be reset within a process, so its tests run in child processes that
 * report through their exit code.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.hpp"
#include "vantrel/document_revision/identity.hpp"

using namespace vantrel::document_revision;
using vantrel::test_support::TempDir;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    // A missing file reads as empty text, so a comparison with an expected record fails instead of
    // the helper throwing.
    ss << in.rdbuf();
    return ss.str();
}

void put(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Uses the renderer under test, so expectations built with it follow any change of format; the
// literal texts in FileIsPrettyJsonWithoutFinalLineBreak are what pin the format itself.
std::string file_text(const std::string& id, const char* binding) {
    return render_stored_identity({id, binding ? std::optional<std::string>(binding) : std::nullopt});
}

}  // namespace

TEST(InstallationIdentity, MintedIdsAreEightCrockfordCharactersStartingWithALetter) {
    // A single draw would start with a letter by chance about two times in three, so many rounds
    // are needed to show that the redraw works.
    for (int i = 0; i < 500; ++i) {
        std::string id = mint_installer_id();
        ASSERT_TRUE(is_valid_installer_id(id)) << id;
    }
    for (const char* bad : {"", "K3M5N6P", "K3M5N6P7X", "3K3M5N6P", "k3m5n6p7", "K3M5N6PI", "K3M5:6P7", "K3M5 6P7"})
        EXPECT_FALSE(is_valid_installer_id(bad)) << bad;
}

TEST(InstallationIdentity, FileIsPrettyJsonWithoutFinalLineBreak) {
    EXPECT_EQ(file_text("K3M5N6P7", "abc"), "{\n  \"installation_id\": \"K3M5N6P7\",\n  \"machine_binding\": \"abc\"\n}");
    EXPECT_EQ(file_text("K3M5N6P7", nullptr), "{\n  \"installation_id\": \"K3M5N6P7\",\n  \"machine_binding\": null\n}");
}

TEST(InstallationIdentity, LoadOrMintTable) {
    // Keeping the id and leaving the file alone are separate columns because adoption does the
    // first without the second: the id stays while the null binding is replaced by this machine's.
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        const char* binding;              // this machine's id
        bool keeps_stored;                // the stored id K3M5N6P7 is kept
        bool file_untouched;
    };
    const std::string stored_bound = file_text("K3M5N6P7", "machine-a");
    const std::string stored_null = file_text("K3M5N6P7", nullptr);
    const std::vector<Case> cases = {
        {"first start", std::nullopt, "machine-a", false, false},
        {"first start without machine id", std::nullopt, nullptr, false, false},
        {"same machine", stored_bound, "machine-a", true, true},
        {"copied from another machine", stored_bound, "machine-b", false, false},
        {"stored without binding is adopted", stored_null, "machine-a", true, false},
        {"machine id unreadable keeps stored", stored_bound, nullptr, true, true},
        {"neither binding", stored_null, nullptr, true, true},
        {"binding key missing counts as null", std::string("{\"installation_id\":\"K3M5N6P7\"}"), nullptr, true, true},
        {"array form", std::string("[\"K3M5N6P7\", \"machine-a\"]"), "machine-a", true, true},
        {"not json", std::string("{not json"), "machine-a", false, false},
        {"missing id", std::string("{\"machine_binding\":\"machine-a\"}"), "machine-a", false, false},
        {"id of wrong type", std::string("{\"installation_id\":5}"), "machine-a", false, false},
        {"duplicate key", std::string("{\"installation_id\":\"K3M5N6P7\",\"installation_id\":\"K3M5N6P8\"}"),
         "machine-a", false, false},
        {"trailing text", stored_bound + " x", "machine-a", false, false},
        // Ids that could not key a revision vector are replaced.
        {"id with colon", file_text("K3M5:6P7", "machine-a"), "machine-a", false, false},
        {"empty id", file_text("", "machine-a"), "machine-a", false, false},
        {"id starting with digit", file_text("3M5N6P7K", "machine-a"), "machine-a", false, false},
        {"lower-case id", file_text("k3m5n6p7", "machine-a"), "machine-a", false, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto data = dir.path() / "data" / "com.vantrel.app";
        auto file = data / kIdentityFileName;
        // Without a starting file the folder is not created either, so the first-start cases also
        // cover folder creation.
        if (c.file) {
            std::filesystem::create_directories(data);
            put(file, *c.file);
        }
        std::optional<std::string> binding = c.binding ? std::optional<std::string>(c.binding) : std::nullopt;
        std::string id = load_or_mint_identity(data, binding);
        ASSERT_TRUE(is_valid_installer_id(id)) << c.name;
        // A fresh id could equal the stored one just by chance, one in about 756 billion (22 times
        // 32 to the 7th power).
        EXPECT_EQ(id == "K3M5N6P7", c.keeps_stored) << c.name;
        if (c.file_untouched) {
            // Compared byte for byte, so the array form and the record without a binding key must
            // stay as they were, not be rewritten in the usual form.
            EXPECT_EQ(slurp(file), *c.file) << c.name;
        } else {
            // Rewritten (or first written) with the id in use and this machine's binding.
            EXPECT_EQ(slurp(file), file_text(id, c.binding)) << c.name;
        }
        // A second start reads back the same id.
        EXPECT_EQ(load_or_mint_identity(data, binding), id) << c.name;
    }
}

TEST(InstallationIdentity, UnwritableFolderStillGivesAnId) {
    TempDir dir;
    put(dir.path() / "blocker", "x");  // a file where the folder should be
    // A regular file in the middle of the path makes both creating the folder and opening the file
    // fail, whatever permissions the test runs with.
    std::string id = load_or_mint_identity(dir.path() / "blocker" / "app", std::string("m"));
    EXPECT_TRUE(is_valid_installer_id(id));
}

TEST(InstallationIdentity, FileWriteDoesNotFollowAPlantedLink) {
    TempDir dir;
    put(dir.path() / "victim", "precious");
    std::filesystem::create_symlink(dir.path() / "victim", dir.path() / kIdentityFileName);
    // "precious" is no usable record, so this call takes the minting path and attempts the write
    // that the link must not redirect.
    std::string id = load_or_mint_identity(dir.path(), std::string("m"));
    EXPECT_TRUE(is_valid_installer_id(id));
    EXPECT_EQ(slurp(dir.path() / "victim"), "precious");
}

TEST(InstallationIdentity, MachineBindingReadsTheFirstNonEmptySource) {
    TempDir dir;
    put(dir.path() / "empty", "  \n");
    put(dir.path() / "id", "  0123abcd\n");
    // The missing file is skipped, the blank one trims to nothing, and the third yields its text
    // without the surrounding white space.
    EXPECT_EQ(read_machine_binding_from({dir.path() / "missing", dir.path() / "empty", dir.path() / "id"}),
              std::optional<std::string>("0123abcd"));
    EXPECT_EQ(read_machine_binding_from({dir.path() / "missing", dir.path() / "empty"}), std::nullopt);
}

// The process-wide id is set once, so each scenario runs in a child process of its own.
TEST(InstallationIdentityDeathTest, ProcessWideIdIsSetOnce) {
    // In this style each child starts the test program anew and runs this test up to its own
    // EXPECT_EXIT, so no id has been fixed when a scenario begins.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    auto scenario_init_twice = [&] {
        init_installer_id(dir.path());
        std::string first = installer_id();
        // Removing the file makes a repeated load visible: it would find nothing, mint an id and
        // write the file again.
        std::filesystem::remove(dir.path() / kIdentityFileName);
        init_installer_id(dir.path());  // does nothing: no file comes back
        bool ok = installer_id() == first && !std::filesystem::exists(dir.path() / kIdentityFileName) &&
                  is_valid_installer_id(first);
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(scenario_init_twice(), ::testing::ExitedWithCode(0), "");

    auto scenario_ephemeral_first = [&] {
        std::string eph = installer_id();
        // The ephemeral id is already fixed, so this must return before it touches the folder; a
        // file appearing there would mean that it had loaded or minted.
        init_installer_id(dir.path());
        bool ok = installer_id() == eph && is_valid_installer_id(eph) &&
                  !std::filesystem::exists(dir.path() / kIdentityFileName);
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(scenario_ephemeral_first(), ::testing::ExitedWithCode(0), "");
}
