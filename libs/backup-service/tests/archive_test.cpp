/*
 * Checks zip export, import and extraction of a project folder against real files in a temporary
 * directory. Tests built on ArchiveFixture start from an empty scratch area, fill it through
 * make_project or with hand-made archives from write_raw_zip, run an operation, then compare what
 * is on disk, often through tree_of. Failures are captured as text by error_text and compared with
 * the expected wording. Raw archives supply entries with climbing names, wrong checksums or other
 * compression methods. After a refusal the tests often look at the disk as well as the message,
 * because leftovers matter as much as the error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <lzma.h>
#include <map>
#include <sys/stat.h>
#include <zip.h>

#include "temp_dir.hpp"
#include "vantrel/backup_service/archive.hpp"
#include "zip_fixtures.hpp"

using namespace vantrel::backup_service;
using namespace zip_fixtures;
namespace fs = std::filesystem;

namespace {

// Maps the path of each regular file, relative to root and with forward slashes, to its content,
// so that two trees can be compared with a single equality check. Folders are not recorded, so an
// empty folder makes no difference to the result.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = slurp(it->path());
    return out;
}

// tmp has to stay the first member: project and out are initialised from tmp.path(), and members
// are initialised in the order of their declaration.
struct ArchiveFixture : ::testing::Test {
    vantrel::test_support::TempDir tmp;
    fs::path project = tmp.path() / "My Novel";
    fs::path out = tmp.path() / "out";

    // Covers shapes that a round trip could lose: nested folders, a dot folder, names with spaces
    // or accents, and a file of 301000 bytes ending in NULs, which would expose text handling or a
    // short copy. The empty nested folders hold no file and are expected to vanish on export.
    void make_project() {
        spit(project / "project.json", R"({"nodes":[]})");
        spit(project / "Manuscript" / "Chapter 1" / "Scene.md", "---\ntitle: Scene\n---\nIt was a dark night.");
        spit(project / ".vantrel" / "snapshots" / "manifest-ABCDEFGH.json", "{\n  \"entries\": []\n}");
        spit(project / "Trash" / "old.md", "gone");
        spit(project / "Récit été.md", "accents");
        spit(project / "big.bin", std::string(300000, 'x') + std::string(1000, '\0'));
        fs::create_directories(project / "Empty" / "Nested");
    }
};

}  // namespace

TEST(ExportTempPath, ReplacesTheLastExtension) {
    // Only the last extension gives way, so "My.Novel.vanl" keeps its inner dot. A leading dot
    // does not start an extension for std::filesystem, so ".hidden" is kept whole and gains the
    // full suffix. The temporary file stays in the destination's own folder.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/d/Book.vanl", "/d/Book.vanl.tmp"}, {"/d/Book", "/d/Book.vanl.tmp"},
        {"/d/Book.zip", "/d/Book.vanl.tmp"},  {"/d/My.Novel.vanl", "/d/My.Novel.vanl.tmp"},
        {"/d/.hidden", "/d/.hidden.vanl.tmp"},
    };
    for (const auto& [dest, temp] : cases) EXPECT_EQ(export_temp_path(dest).string(), temp);
}

TEST_F(ArchiveFixture, ExportCarriesEveryFileWithTheSameEntryOptions) {
    make_project();
    // The links and the pipe must be left out: following the links would carry in content from
    // outside the project, and opening a pipe with no writer for reading would block the export.
    fs::create_directories(tmp.path() / "outside");
    spit(tmp.path() / "outside" / "private.txt", "not part of the project");
    fs::create_symlink(tmp.path() / "outside", project / "linked-folder");
    fs::create_symlink(tmp.path() / "outside" / "private.txt", project / "linked-file.txt");
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0644), 0);

    fs::path dest = out / "Book";  // no extension: written as given
    auto bytes = export_archive(project, dest);
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(export_temp_path(dest)));

    auto records = read_central_directory(dest);
    std::map<std::string, CdRecord> by_name;
    // Keying by name sorts the records bytewise, so the comparison below does not depend on the
    // order in which the exporter walked the folders.
    for (const auto& r : records) by_name[r.name] = r;
    std::vector<std::string> names;
    for (const auto& [n, r] : by_name) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{".vantrel/snapshots/manifest-ABCDEFGH.json", "Manuscript/Chapter 1/Scene.md",
                                               "Récit été.md", "Trash/old.md", "big.bin", "project.json"}));
    std::uint64_t total = 0;
    for (const auto& r : records) {
        // Method 8 is deflate in the zip format, and it is expected even for tiny entries.
        EXPECT_EQ(r.method, 8) << r.name;
        EXPECT_EQ(r.made_by >> 8, 3) << r.name;     // Unix
        EXPECT_EQ(r.made_by & 0xFF, 45) << r.name;  // version 4.5
        // The upper 16 bits of the external attributes hold the Unix mode: 0100644 is a regular
        // file with permissions rw-r--r--.
        EXPECT_EQ(r.external, 0100644u << 16) << r.name;
        EXPECT_EQ(r.time, records.front().time);
        EXPECT_EQ(r.date, records.front().date);
        // Flag bit 0x0800 marks a name as UTF-8. It is expected only on the one name that is not
        // plain ASCII. Bit 0x0001 below would mean an encrypted entry.
        EXPECT_EQ((r.flags & 0x0800) != 0, r.name == "Récit été.md") << r.name;
        EXPECT_EQ(r.flags & 0x0001, 0);
        total += r.uncompressed;
    }
    // The export returns the sum of the unpacked sizes, not the size of the archive on disk.
    EXPECT_EQ(bytes, total);
    // The modification time is the UTC moment of the export (DOS date fields).
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The top seven bits of a DOS date count years from 1980, while tm_year counts from 1900. For
    // 2024 that is 124 + 1900 - 1980 = 44.
    EXPECT_EQ(records.front().date >> 9, tm.tm_year + 1900 - 1980);
}

TEST_F(ArchiveFixture, ExportThenImportGivesBackIdenticalFiles) {
    make_project();
    fs::path dest = out / "Book.vanl";
    spit(dest, "an older archive that must be replaced");
    export_archive(project, dest);
    // Neither "imported" nor "deep" exists, so the import has to create the whole path before it
    // can return it.
    fs::path imported = tmp.path() / "imported" / "deep";
    EXPECT_EQ(import_archive(dest, imported), imported);
    EXPECT_EQ(tree_of(imported), tree_of(project));
    EXPECT_FALSE(fs::exists(imported / "Empty"));  // empty folders leave no trace
}

TEST_F(ArchiveFixture, EmptyProjectGivesAValidEmptyArchive) {
    // The project has folders but not a single file, which is the case where an archive writer
    // might produce no file at all. The destination must still open as a zip with zero entries.
    fs::create_directories(project / "only" / "folders");
    fs::path dest = out / "Empty.vanl";
    EXPECT_EQ(export_archive(project, dest), 0u);
    int err = 0;
    zip_t* za = zip_open(dest.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr) << err;
    EXPECT_EQ(zip_get_num_entries(za, 0), 0);
    // Releases the handle without writing anything back to the archive under test.
    zip_discard(za);
}

TEST_F(ArchiveFixture, FailedExportLeavesTheDestinationAlone) {
    make_project();
    // A regular file stands where the destination's parent folder would have to be, so the export
    // fails before it has a place to write.
    spit(out / "blocker", "a file where a folder should be");
    std::string text = error_text([&] { export_archive(project, out / "blocker" / "Book.vanl"); });
    EXPECT_TRUE(text.starts_with("I/O error: ")) << text;
    EXPECT_EQ(slurp(out / "blocker"), "a file where a folder should be");
}

// An export that fails while it writes (its disk full) or as it moves the archive into place
// (a folder at the destination) takes its temporary file with it: it sits in the writer's own
// folder, where nothing else would ever clear it.
TEST_F(ArchiveFixture, FailedExportLeavesNoTemporaryFileBehind) {
    make_project();
    // Bytes that do not pack, so that the archive outgrows the limit.
    spit(project / "noise.bin", noise(400 << 10, 1));
    // Each case stops the export at a different stage. The noise file alone is 409600 bytes, well
    // over the 102400 of the first limit, so writing fails. The 64 MiB of the second limit is
    // ample, so the archive gets written and only the move onto the folder fails.
    struct Case {
        const char* what;
        std::size_t limit;
        bool folder_at_dest;
    };
    for (const Case& c : {Case{"disk full", 100 << 10, false}, Case{"rename refused", 64u << 20, true}}) {
        SCOPED_TRACE(c.what);
        // A fresh directory per case, so the listing below shows what this one export left and
        // nothing from the case before.
        vantrel::test_support::TempDir where;
        const fs::path dest = where.path() / "Book.vanl";
        spit(where.path() / "other.txt", "the writer's own file");
        if (c.folder_at_dest) spit(dest / "inside.txt", "kept");
        std::string text;
        {
            // The limit lives in a block of its own, so that it ends with the export and does not
            // affect the checks that follow.
            vantrel::test_support::FileSizeLimit limit(c.limit);
            text = error_text([&] { export_archive(project, dest); });
        }
        // Either prefix is accepted, since the failure may surface in the zip library or in a
        // plain file operation.
        EXPECT_TRUE(text.starts_with("I/O error: ") || text.starts_with("Zip error: ")) << text;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(where.path())) left.push_back(e.path().filename().string());
        // directory_iterator gives no guaranteed order, so the names are sorted before they are
        // compared.
        std::sort(left.begin(), left.end());
        const std::vector<std::string> kept =
            c.folder_at_dest ? std::vector<std::string>{"Book.vanl", "other.txt"} : std::vector<std::string>{"other.txt"};
        EXPECT_EQ(left, kept);
        if (c.folder_at_dest) {
            EXPECT_EQ(slurp(dest / "inside.txt"), "kept");
        }
    }
}

TEST(EntryNameRule, RefusesEveryEscapeAndNormalisesTheRest) {
    struct Case {
        std::string name;
        bool safe;
        std::string written;
    };
    // What counts is whether the path ever climbs above its start. "a/../b.md" goes down one level
    // and back, then names b.md, so it is accepted. "a/../../x.md" takes one step up too many and
    // is refused. Backslashes count as separators, and a drive prefix is refused even without a
    // slash. The NUL case needs an explicit length, because a plain literal would end at "a".
    const std::vector<Case> cases = {
        {"../notes.md", false, ""},     {"/x.md", false, ""},        {"\\x.md", false, ""},
        {"C:x.md", false, ""},          {"C:/x.md", false, ""},      {"a/../../x.md", false, ""},
        {"..\\x.md", false, ""},        {std::string("a\0b", 3), false, ""},
        {"a/./b.md", true, "a/b.md"},   {"a/../b.md", true, "b.md"}, {"a\\b.md", true, "a/b.md"},
        {"Notes/", true, "Notes"},      {"x..y/..z", true, "x..y/..z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_entry_name(c.name), c.safe) << c.name;
        // The components are only asked for once the name has passed the check; a refused name has
        // no expected split.
        if (!c.safe) continue;
        std::string joined;
        // Rejoins the parts with single slashes. "Notes/" comes back as "Notes", which shows that
        // a trailing slash yields no empty component.
        for (const auto& part : entry_name_components(c.name)) joined += (joined.empty() ? "" : "/") + part;
        EXPECT_EQ(joined, c.written) << c.name;
    }
    // The quoted form escapes backslash, double quote and newline, so a hostile name cannot break
    // the layout of an error message that contains it.
    EXPECT_EQ(quote_text("C:\\a \"b\"\n"), "\"C:\\\\a \\\"b\\\"\\n\"");
}

TEST_F(ArchiveFixture, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    for (std::string bad : {"../notes.md", "/x.md", "\\x.md", "C:x.md", "C:/x.md", "ok/../../x.md"}) {
        fs::path archive = tmp.path() / "hostile.zip";
        // The harmless entry comes first on purpose: an import that checked names only as it
        // reached them would already have written first.md.
        write_raw_zip(archive, {{"first.md", "harmless"}, {bad, "payload"}});
        fs::path dest = tmp.path() / "dest";
        fs::remove_all(dest);
        std::string text = error_text([&] { import_archive(archive, dest); });
        EXPECT_EQ(text, "I/O error: refusing to extract " + quote_text(archive.string()) +
                            ": it contains an entry whose path would write outside the destination (" +
                            quote_text(bad) + "). The archive is corrupt or crafted; nothing has been extracted.");
        EXPECT_FALSE(fs::exists(dest)) << bad;
        // These are the places where an escape would land: from dest, "../notes.md" resolves to
        // notes.md beside it, and "ok/../../x.md" to x.md beside it.
        EXPECT_FALSE(fs::exists(tmp.path() / "notes.md"));
        EXPECT_FALSE(fs::exists(tmp.path() / "x.md"));
    }
}

// An import that fails after some files are written leaves nothing that looks like a project:
// neither at the destination nor in a folder beside it.
TEST_F(ArchiveFixture, AnImportThatFailsHalfWayLeavesNothingBehind) {
    fs::path archive = tmp.path() / "half.zip";
    // The last entry needs a folder where an earlier entry made a file.
    write_raw_zip(archive, {{"project.json", "{\"version\": 1, \"nodes\": []}"}, {"settings.json", "{}"},
                            {"Chapter.md", "words"}, {"Chapter.md/inner.md", "cannot be written"}});
    const fs::path parent = tmp.path() / "imports";
    // Both starting states count. A folder the import made itself must go again, while an empty
    // folder that was there before must remain, still empty.
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "into an empty folder" : "into a new folder");
        fs::remove_all(parent);
        fs::create_directories(parent);
        const fs::path dest = parent / "Book";
        if (existed) fs::create_directory(dest);
        EXPECT_NE(error_text([&] { import_archive(archive, dest); }), "<no error>");
        EXPECT_EQ(fs::exists(dest), existed);
        if (existed) {
            EXPECT_TRUE(fs::is_empty(dest));
        }
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(parent)) beside.push_back(e.path().filename().string());
        // Listing the parent also catches a working folder left beside the destination, which a
        // look at dest alone would miss.
        EXPECT_EQ(beside, existed ? std::vector<std::string>{"Book"} : std::vector<std::string>{});
    }
}

TEST_F(ArchiveFixture, ExtractionWritesFoldersDuplicatesAndNormalisedNames) {
    fs::path archive = tmp.path() / "plain.zip";
    // Each entry tests one rule: a name ending in a slash makes a folder, "." and ".." are
    // resolved, the later of two equal names wins, and a backslash separates folders. "a/../c.md"
    // therefore lands on the c.md that already exists below and replaces it, while keep.md, which
    // no entry names, must survive.
    write_raw_zip(archive, {{"Notes/", ""}, {"a/./b.md", "b"}, {"a/../c.md", "c"}, {"dup.md", "first"},
                            {"dup.md", "second"}, {"win\\path.md", "w"}});
    fs::path dest = tmp.path() / "dest";
    fs::create_directories(dest);
    spit(dest / "keep.md", "untouched");
    spit(dest / "c.md", "replaced");
    extract_zip(archive, dest);
    EXPECT_TRUE(fs::is_directory(dest / "Notes"));
    EXPECT_EQ(slurp(dest / "a" / "b.md"), "b");
    EXPECT_EQ(slurp(dest / "c.md"), "c");
    EXPECT_EQ(slurp(dest / "dup.md"), "second");
    EXPECT_EQ(slurp(dest / "win" / "path.md"), "w");
    EXPECT_EQ(slurp(dest / "keep.md"), "untouched");
}

TEST_F(ArchiveFixture, LinksInTheDestinationAreNeverWrittenThrough) {
    fs::path outside = tmp.path() / "outside";
    spit(outside / "target.md", "precious");
    struct Case {
        std::string link;
        fs::path points_to;
        std::string entry;
    };
    // The link is met in two positions: as a folder on the way to the file, and as the file
    // itself. Without the refusal, both entries would end up overwriting outside/target.md.
    const std::vector<Case> cases = {
        {"dir-link", outside, "dir-link/target.md"},
        {"file-link.md", outside / "target.md", "file-link.md"},
    };
    for (const auto& c : cases) {
        fs::path dest = tmp.path() / ("dest-" + c.link);
        fs::create_directories(dest);
        fs::create_symlink(c.points_to, dest / c.link);
        fs::path archive = tmp.path() / "links.zip";
        write_raw_zip(archive, {{c.entry, "overwritten"}});
        std::string text = error_text([&] { extract_zip(archive, dest); });
        EXPECT_NE(text.find("would be written through a link"), std::string::npos) << text;
        EXPECT_EQ(slurp(outside / "target.md"), "precious");
    }
    // A hard link to a file outside is refused as well.
    fs::path dest = tmp.path() / "dest-hard";
    fs::create_directories(dest);
    // A hard link is an ordinary file to a check that looks only for symbolic links, yet writing
    // into it in place would change target.md, because both names share the same data.
    fs::create_hard_link(outside / "target.md", dest / "hard.md");
    fs::path archive = tmp.path() / "hard.zip";
    write_raw_zip(archive, {{"hard.md", "overwritten"}});
    EXPECT_NE(error_text([&] { extract_zip(archive, dest); }).find("through a link"), std::string::npos);
    EXPECT_EQ(slurp(outside / "target.md"), "precious");
}

TEST_F(ArchiveFixture, UnpackingIsCappedBySizeAndEntryCount) {
    fs::path archive = tmp.path() / "bomb.zip";
    // A real deflated entry: small on disk, large once unpacked.
    {
        int err = 0;
        zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        // zip_source_buffer keeps a pointer and does not copy, and libzip reads the data only in
        // zip_close. The buffer must therefore outlive that call.
        static std::string zeros(4 << 20, '\0');
        zip_source_t* src = zip_source_buffer(za, zeros.data(), zeros.size(), 0);
        zip_file_add(za, "zeros.bin", src, 0);
        ASSERT_EQ(zip_close(za), 0);
    }
    EXPECT_LT(fs::file_size(archive), 100000u);
    fs::path dest = tmp.path() / "dest";
    fs::create_directories(dest);
    ExtractLimits small;
    // The entry unpacks to 4 MiB, four times this cap of 1048576 bytes. The destination must still
    // be empty after the refusal.
    small.max_total_bytes = 1 << 20;
    EXPECT_EQ(error_text([&] { extract_zip(archive, dest, small); }),
              "I/O error: refusing to extract " + quote_text(archive.string()) + ": it unpacks to more than 1048576 bytes");
    EXPECT_TRUE(fs::is_empty(dest));

    fs::path many = tmp.path() / "many.zip";
    write_raw_zip(many, {{"1", "a"}, {"2", "b"}, {"3", "c"}});
    ExtractLimits few;
    // Three entries against a cap of two. The count is refused however small the entries are.
    few.max_entries = 2;
    EXPECT_EQ(error_text([&] { extract_zip(many, dest, few); }),
              "I/O error: refusing to extract " + quote_text(many.string()) + ": it holds 3 entries, more than 2");
}

TEST_F(ArchiveFixture, ReaderFailuresUseTheirTexts) {
    fs::path dest = tmp.path() / "dest";
    fs::create_directories(dest);
    EXPECT_EQ(error_text([&] { extract_zip(tmp.path() / "missing.zip", dest); }),
              "I/O error: No such file or directory (os error 2)");
    spit(tmp.path() / "text.zip", "this is not an archive at all, just some words");
    EXPECT_TRUE(error_text([&] { extract_zip(tmp.path() / "text.zip", dest); }).starts_with("ZIP error: invalid Zip archive: "));

    fs::path crc = tmp.path() / "crc.zip";
    // The true asks for a checksum that does not match the content, so the archive is readable but
    // the entry's data fails verification.
    write_raw_zip(crc, {{"a.md", "content", true}});
    EXPECT_EQ(error_text([&] { extract_zip(crc, dest); }), "I/O error: Invalid checksum");

    fs::path enc = tmp.path() / "enc.zip";
    {
        int err = 0;
        zip_t* za = zip_open(enc.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        static const char secret[] = "secret text";
        zip_int64_t i = zip_file_add(za, "secret.md", zip_source_buffer(za, secret, sizeof secret - 1, 0), 0);
        // The password is needed only to write the entry. extract_zip is given none, so it must
        // report the encryption and not produce garbled text.
        ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(i), ZIP_EM_TRAD_PKWARE, "pw"), 0);
        ASSERT_EQ(zip_close(za), 0);
    }
    EXPECT_EQ(error_text([&] { extract_zip(enc, dest); }),
              "ZIP error: unsupported Zip archive: Password required to decrypt file");
}

TEST_F(ArchiveFixture, EntriesBeyondLibzipAreReadThroughLibarchive) {
    // XZ-compressed entries (method 95), which this libzip cannot read.
    auto xz = [](const std::string& plain) {
        // The buffer is sized for the worst case, which for short texts is longer than the input.
        // The encoder advances pos from 0 to the number of bytes written, and the string is then
        // cut to that length.
        std::string packed(lzma_stream_buffer_bound(plain.size()), '\0');
        std::size_t pos = 0;
        EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(plain.data()),
                                          plain.size(), reinterpret_cast<uint8_t*>(packed.data()), &pos, packed.size()),
                  LZMA_OK);
        packed.resize(pos);
        return packed;
    };
    std::string one;
    for (int i = 0; i < 100; ++i) one += "xz text ";
    fs::path archive = tmp.path() / "xz.zip";
    // The 95 labels the entry as XZ and the last value supplies the bytes already packed, next to
    // the plain text they must unpack to.
    write_raw_zip(archive, {{"Chapter/one.md", one, false, 95, xz(one)}, {"two.md", "second", false, 95, xz("second")}});
    fs::path dest = tmp.path() / "dest";
    import_archive(archive, dest);
    EXPECT_EQ(slurp(dest / "Chapter" / "one.md"), one);
    EXPECT_EQ(slurp(dest / "two.md"), "second");

    fs::path hostile = tmp.path() / "xz-hostile.zip";
    // The second reader must keep the same name rule as the first: the good entry leads, and still
    // dest2 may not come into being.
    write_raw_zip(hostile, {{"fine.md", "x", false, 95, xz("x")}, {"../escape.md", "y", false, 95, xz("y")}});
    fs::path dest2 = tmp.path() / "dest2";
    EXPECT_NE(error_text([&] { import_archive(hostile, dest2); }).find("would write outside the destination"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dest2));
}

// What a failed unpacking of many entries leaves: after a damaged entry, every entry before it and
// none after it, and no temporary file anywhere.
TEST_F(ArchiveFixture, ManyEntriesUnpackAsIfOneByOne) {
    // Builds 306 entries: 300 files, plus a folder entry before each run of 50. File sizes grow
    // from a few bytes to about 11 KB, so neighbouring entries take differing amounts of work.
    std::vector<RawEntry> entries;
    for (int i = 0; i < 300; ++i) {
        if (i % 50 == 0) entries.push_back({"Part " + std::to_string(i / 50) + "/", ""});
        entries.push_back({"Part " + std::to_string(i / 50) + "/scene-" + std::to_string(i) + ".md",
                           "Scene " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 37, 'w')});
    }
    // Gives the files expected from the first upto entries, in the same form as tree_of. Folder
    // entries are skipped because tree_of does not report them.
    auto files_of = [](const std::vector<RawEntry>& es, std::size_t upto) {
        std::map<std::string, std::string> out;
        for (std::size_t k = 0; k < upto; ++k)
            if (!es[k].name.ends_with('/')) out[es[k].name] = es[k].data;
        return out;
    };
    auto everything_in = [](const fs::path& root) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().filename().string());
        return out;
    };

    const fs::path whole = tmp.path() / "whole.zip";
    write_raw_zip(whole, entries);
    const fs::path dest = tmp.path() / "dest";
    fs::create_directories(dest);
    extract_zip(whole, dest);
    EXPECT_EQ(tree_of(dest), files_of(entries, entries.size()));
    EXPECT_TRUE(fs::is_directory(dest / "Part 5"));

    // Damages the start, the middle and the end. Entry 0 is the folder "Part 0/", which has no
    // content to damage, so the index moves on to 1 and nothing but that folder may come before
    // it. Entry 150 is scene-147, and the last entry, 305, is scene-299.
    for (std::size_t damaged : {std::size_t{0}, std::size_t{150}, entries.size() - 1}) {
        SCOPED_TRACE("damaged entry " + std::to_string(damaged));
        auto broken = entries;
        if (broken[damaged].name.ends_with('/')) ++damaged;
        broken[damaged].break_crc = true;
        const fs::path archive = tmp.path() / "broken.zip";
        write_raw_zip(archive, broken);
        fs::remove_all(dest);
        fs::create_directories(dest);
        EXPECT_EQ(error_text([&] { extract_zip(archive, dest); }), "I/O error: Invalid checksum");
        EXPECT_EQ(tree_of(dest), files_of(broken, damaged));
        // Names starting with ".~" are temporary ones. tree_of would show a leftover file as a
        // mismatch, while this listing also covers folders.
        for (const auto& name : everything_in(dest)) EXPECT_FALSE(name.starts_with(".~")) << name;
    }
}
