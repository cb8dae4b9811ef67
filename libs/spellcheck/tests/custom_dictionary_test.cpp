/*
 * Checks the custom words of a project through their whole life: activate_project loads the file
 * below the project's directory, add_word changes the set and rewrites that file, and the next
 * activation reads it back. The tests compare the set in memory with the bytes on disk, since the
 * two may differ until a reload. They also cover a file that cannot be decoded, whose old bytes
 * must survive the next addition.
 */
#include <gtest/gtest.h>

#include "spell_fixtures.hpp"
#include "temp_dir.hpp"
#include "vantrel/spellcheck/custom_dictionary.hpp"
#include "vantrel/spellcheck/error.hpp"

using namespace vantrel::spellcheck;
namespace fs = std::filesystem;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;

namespace {

// The paths a and b are built from projects, so it has to be declared before them. Neither project
// directory is created here; a test that needs a file in place before activation makes the
// directory itself.
struct CustomDictionary : ::testing::Test {
    TempDir projects;
    fs::path a = projects / "A.vantrel";
    fs::path b = projects / "B.vantrel";
    SpellcheckData d;
    fs::path file(const fs::path& root) { return root / ".vantrel" / "custom-dictionary.dic"; }
    std::vector<std::string> lines_of(const fs::path& root) {
        std::vector<std::string> out;
        std::string text = read_file(file(root));
        EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        // The order of lines in the file is left open; sorting them by bytes makes them comparable
        // with list_words.
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(CustomDictionary, AddingWritesTheWholeSetAndListingSortsByBytes) {
    try {
        add_word(d, "x");
        FAIL() << "added without a project";
    } catch (const SpellcheckError& e) {
        EXPECT_EQ(e.display(), "I/O error: No project open");
    }
    EXPECT_TRUE(list_words(d).empty());

    activate_project(d, a);  // no file yet: nothing said, nothing loaded
    EXPECT_EQ(custom_dictionary_path(d), file(a));
    add_word(d, "Zorblax");
    EXPECT_EQ(read_file(file(a)), "Zorblax\n");
    add_word(d, "Zorblax");
    EXPECT_EQ(read_file(file(a)), "Zorblax\n");
    for (const char* w : {"b", "a", "apple", "Apple", "Zebra"}) add_word(d, w);
    // Byte order puts capitals before small letters, so "Zorblax" comes before "a".
    EXPECT_EQ(list_words(d), (std::vector<std::string>{"Apple", "Zebra", "Zorblax", "a", "apple", "b"}));
    EXPECT_EQ(lines_of(a), list_words(d));
}

TEST_F(CustomDictionary, ActivationReadsLinesTrimmedAndSwitchesProjects) {
    fs::create_directories(b / ".vantrel");
    // Covers CRLF endings, blank lines and padding by tabs, spaces, a no-break space and an em
    // space; three words must remain.
    write_file(file(b), "Quenth\r\n\r\n   \n\t  Orrin  \n\u00a0Vel\u2003\n");
    activate_project(d, a);
    add_word(d, "onlyA");
    activate_project(d, b);
    EXPECT_EQ(list_words(d), (std::vector<std::string>{"Orrin", "Quenth", "Vel"}));
    add_word(d, "forB");
    // The word added after the switch must reach B's file and leave A's as it was.
    EXPECT_EQ(lines_of(a), (std::vector<std::string>{"onlyA"}));
    EXPECT_EQ(lines_of(b), (std::vector<std::string>{"Orrin", "Quenth", "Vel", "forB"}));
}

TEST_F(CustomDictionary, WordsAreStoredAsSentAndNormalisedOnlyByTheNextLoad) {
    activate_project(d, a);
    add_word(d, "");
    EXPECT_EQ(read_file(file(a)), "");  // a set holding only "" is an empty file
    add_word(d, " spaced ");
    add_word(d, "two\nwords");
    EXPECT_EQ(list_words(d), (std::vector<std::string>{"", " spaced ", "two\nwords"}));
    // Activating the same project again reads the file anew: the empty word is gone, the padding
    // is trimmed, and the word with a newline inside comes back as two.
    activate_project(d, a);
    EXPECT_EQ(list_words(d), (std::vector<std::string>{"spaced", "two", "words"}));
}

TEST_F(CustomDictionary, AnUnreadableFileIsNeverOverwrittenWithAnEmptySet) {
    fs::create_directories(a / ".vantrel");
    // Bytes that are not valid UTF-8. The literal is split because a hex escape takes in every hex
    // digit after it, and the "a" would become part of "\xed".
    const std::string latin1 = "caf\xe9\nGarc\xed" "a\n";
    write_file(file(a), latin1);
    activate_project(d, a);
    EXPECT_TRUE(list_words(d).empty());
    // The flag tells a failed load from a project that has no words; the list is empty in both
    // cases.
    EXPECT_TRUE(d.custom_load_failed);

    add_word(d, "Orrin");
    EXPECT_EQ(read_file(file(a)), "Orrin\n");
    std::vector<fs::path> aside;
    // The name of the saved copy goes on after this prefix with a part the test does not fix, so
    // the directory is searched for it.
    for (auto& e : fs::directory_iterator(a / ".vantrel"))
        if (e.path().filename().string().rfind("custom-dictionary.dic.unreadable-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), latin1);

    // Mended behind the application's back before the next addition: its words join the set.
    fs::create_directories(b / ".vantrel");
    // The byte 0xFF never occurs in UTF-8, so this activation fails to load. The addition must
    // then read the file again, or "Mended" would be lost.
    write_file(file(b), "\xff\n");
    activate_project(d, b);
    write_file(file(b), "Mended\n");
    add_word(d, "New");
    EXPECT_EQ(lines_of(b), (std::vector<std::string>{"Mended", "New"}));
}

TEST(CustomWordsText, ReadingRuleAndFileBytes) {
    EXPECT_EQ(read_custom_words("a\r\nb\n\n  c  \nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(read_custom_words("").empty());
    EXPECT_EQ(custom_words_text({"x", "y"}), "x\ny\n");
    EXPECT_EQ(custom_words_text({}), "");
    EXPECT_EQ(custom_words_text({""}), "");
}
