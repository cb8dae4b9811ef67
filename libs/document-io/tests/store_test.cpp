#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <vector>
#include <sstream>

#include "temp_dir.hpp"
#include "vantrel/document_io/format.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel::document_io;
using vantrel::test_support::TempDir;
namespace dr = vantrel::document_revision;

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void put(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

DocumentMeta meta_titled(const std::string& title) {
    DocumentMeta m;
    m.id = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";
    m.title = title;
    return m;
}

DocumentError::Kind error_kind(const std::function<void()>& f) {
    try {
        f();
    } catch (const DocumentError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return DocumentError::Kind::InvalidPath;
}

struct StoreTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path doc = dir.path() / "chapter.md";
    const std::string& me = dr::installer_id();
};

}  // namespace

TEST_F(StoreTest, WriteToAMissingFileIgnoresTheExpectedHashAndStartsTheVector) {
    std::string hash = write_document(doc, meta_titled("One"), "Body", "ffff");
    EXPECT_EQ(hash, vantrel::util_io::content_hash(read_file(doc)));
    Document back = read_document(doc);
    EXPECT_EQ(back.meta.rev, (RevVector{{me, 1}}));
    EXPECT_EQ(back.meta.title, "One");
    EXPECT_EQ(back.body, "Body\n");
    EXPECT_EQ(back.hash, hash);
}

TEST_F(StoreTest, IdenticalSaveWritesNothingAndKeepsTheVector) {
    std::string h1 = write_document(doc, meta_titled("One"), "Body\n", "");
    struct stat before{};
    ::stat(doc.c_str(), &before);
    // The caller's vector is ignored: the disk's vector decides what "identical" means.
    DocumentMeta m = meta_titled("One");
    m.rev = {{"ZZZZZZZZ", 9}};
    std::string h2 = write_document(doc, m, "Body\n", h1);
    EXPECT_EQ(h2, h1);
    struct stat after{};
    ::stat(doc.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
    EXPECT_EQ(read_document(doc).meta.rev, (RevVector{{me, 1}}));
}

TEST_F(StoreTest, ChangedSaveAdvancesOnlyThisInstallationOnTheDiskVector) {
    DocumentMeta other = meta_titled("One");
    write_document_with_vector(doc, other, "Body\n", {{"K3M5N6P7", 4}, {me, 2}}, "");
    std::string disk_hash = vantrel::util_io::content_hash(read_file(doc));
    DocumentMeta mine = meta_titled("Two");
    mine.rev = {{"IGNORED1", 50}};
    write_document(doc, mine, "Body\n", disk_hash);
    EXPECT_EQ(read_document(doc).meta.rev, (RevVector{{"K3M5N6P7", 4}, {me, 3}}));
}

TEST_F(StoreTest, WhatAnEarlierSaveWroteGivesTheSameOutcomeAsReadingTheDisk) {
    // The same saves on two files, one told what it wrote last and one not: after each step both
    // hold the same bytes and answer the same hashes and conflicts, whatever happened on disk.
    const std::filesystem::path plain = dir.path() / "plain.md";
    WrittenText last;
    std::string expected;
    std::vector<std::string> flushed;
    auto both = [&](const std::string& title, const std::string& body, const std::string& expect) {
        std::optional<DocumentError::Kind> failed[2];
        std::string hashes[2];
        try {
            hashes[0] = write_document(doc, meta_titled(title), body, expect,
                                       [&](const std::string& h) { flushed.push_back(h); }, &last);
        } catch (const DocumentError& e) {
            failed[0] = e.kind();
            hashes[0] = e.actual();
        }
        try {
            hashes[1] = write_document(plain, meta_titled(title), body, expect);
        } catch (const DocumentError& e) {
            failed[1] = e.kind();
            hashes[1] = e.actual();
        }
        EXPECT_EQ(failed[0], failed[1]) << title;
        EXPECT_EQ(hashes[0], hashes[1]) << title;
        EXPECT_EQ(read_file(doc), read_file(plain)) << title;
        return hashes[0];
    };
    expected = both("One", "First words.\n", "");
    EXPECT_FALSE(last.followed_last);
    expected = both("One", "More words.\n", expected);
    EXPECT_TRUE(last.followed_last);
    EXPECT_EQ(last.hash, expected);
    EXPECT_EQ(last.bytes, read_file(doc));
    // Nothing new: nothing written, nothing flushed.
    const std::size_t flushes = flushed.size();
    EXPECT_EQ(both("One", "More words.\n", expected), expected);
    EXPECT_EQ(flushed.size(), flushes);
    EXPECT_TRUE(last.followed_last);
    // Another installation rewrites both files with a vector of its own: the remembered text no
    // longer matches, so a stale expected hash is a conflict with the disk's real hash, and a
    // save without one starts from the disk's vector.
    for (const auto& p : {doc, plain}) write_document_with_vector(p, meta_titled("One"), "Theirs.\n", {{"K3M5N6P7", 7}}, "");
    EXPECT_EQ(both("One", "Mine.\n", expected), vantrel::util_io::content_hash(read_file(plain)));
    expected = both("One", "Mine.\n", "");
    EXPECT_FALSE(last.followed_last);
    EXPECT_EQ(read_document(doc).meta.rev, (RevVector{{"K3M5N6P7", 7}, {me, 1}}));
    // The same length and a changed byte is no match either.
    std::string bytes = read_file(doc);
    bytes[bytes.size() - 3] = 'X';
    put(doc, bytes);
    put(plain, bytes);
    EXPECT_EQ(both("One", "Again.\n", expected), vantrel::util_io::content_hash(bytes));
    EXPECT_FALSE(last.followed_last);
    // Every write was flushed with the hash it answered.
    EXPECT_EQ(flushed.back(), expected);
}

// A body past the size a save remembers is written from its pieces: the file holds what the
// rendering gives, the answer is its hash, an unchanged save writes nothing, and nothing of the
// text is kept for the next save.
TEST_F(StoreTest, ALargeBodyIsWrittenAsTheRenderingWouldGiveIt) {
    const std::string prose(kLargestRememberedText + 100, 'w');
    const std::string cases[] = {prose, "\n\n" + prose + "\n", prose + "\r\nend\r\n", "\n" + prose + "\n\n"};
    for (const std::string& body : cases) {
        WrittenText last;
        const std::string hash = write_document(doc, meta_titled("Big"), body, "", {}, &last);
        const std::string disk = read_file(doc);
        DocumentMeta written = meta_titled("Big");
        written.rev = read_document(doc).meta.rev;
        EXPECT_TRUE(disk == render_front_matter(written, body)) << body.substr(0, 3);
        EXPECT_EQ(hash, vantrel::util_io::content_hash(disk));
        EXPECT_TRUE(last.hash.empty() && last.bytes.empty());
        struct stat before{};
        ::stat(doc.c_str(), &before);
        EXPECT_EQ(write_document(doc, meta_titled("Big"), body, hash, {}, &last), hash);
        struct stat after{};
        ::stat(doc.c_str(), &after);
        EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged save writes nothing";
        EXPECT_TRUE(last.hash.empty() && last.bytes.empty());
    }
}

TEST_F(StoreTest, ConflictsLeaveTheFileAlone) {
    std::string h = write_document(doc, meta_titled("One"), "Body\n", "");
    std::string before = read_file(doc);
    std::string upper = h;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& expected : {upper, std::string(64, '0')}) {
        try {
            write_document(doc, meta_titled("Two"), "Other\n", expected);
            ADD_FAILURE() << "no conflict";
        } catch (const DocumentError& e) {
            EXPECT_EQ(e.kind(), DocumentError::Kind::Conflict);
            EXPECT_EQ(e.expected(), expected);
            EXPECT_EQ(e.actual(), h);
            EXPECT_EQ(std::string(e.what()), "Write conflict: expected hash " + expected + ", got " + h);
        }
        EXPECT_EQ(read_file(doc), before);
    }
    // The empty expected hash turns the check off.
    put(doc, before + "edited elsewhere\n");
    EXPECT_NO_THROW(write_document(doc, meta_titled("Two"), "Other\n", ""));
    EXPECT_EQ(read_document(doc).meta.title, "Two");
}

TEST_F(StoreTest, ASaveKeepsTheReplacedFilesBitsAndChecksWhatALinkShows) {
    // A plain document and a link to a file of the folder: the check compares the bytes the name
    // shows, the new file keeps their permission bits, and a link is replaced by the document
    // itself, leaving the file it pointed to as it was.
    struct Case {
        const char* name;
        bool link;
    } cases[] = {{"plain.md", false}, {"linked.md", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path place = dir.path() / c.name;
        std::filesystem::path file = c.link ? dir.path() / "target-of-link.txt" : place;
        put(file, "---\nid: X\nrev: {K3M5N6P7: 2}\ntitle: \"T\"\n---\n\nOld\n");
        ::chmod(file.c_str(), 0640);
        if (c.link) std::filesystem::create_symlink(file.filename(), place);
        const std::string shown = read_file(place);
        EXPECT_EQ(error_kind([&] { write_document(place, meta_titled("T"), "New", "0000"); }), DocumentError::Kind::Conflict);

        std::string hash = write_document(place, meta_titled("T"), "New", vantrel::util_io::content_hash(shown));
        EXPECT_FALSE(std::filesystem::is_symlink(place));
        EXPECT_EQ(hash, vantrel::util_io::content_hash(read_file(place)));
        EXPECT_EQ(read_document(place).meta.rev, (RevVector{{"K3M5N6P7", 2}, {me, 1}}));
        struct stat st{};
        ASSERT_EQ(::stat(place.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (c.link) {
            EXPECT_EQ(read_file(file), shown);
        }
    }
}

TEST_F(StoreTest, UnreadableOrForeignDiskVersions) {
    // CR LF on disk: the rendering differs, so the file is rewritten with LF and the counter moves.
    std::string lf = "---\nid: X\nrev: {K3M5N6P7: 2}\ntitle: \"T\"\n---\n\nBody\n";
    std::string crlf = lf;
    for (std::size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.insert(p, "\r");
    put(doc, crlf);
    DocumentMeta m;
    m.id = "X";
    m.title = "T";
    write_document(doc, m, "Body", vantrel::util_io::content_hash(crlf));
    EXPECT_EQ(read_file(doc).find('\r'), std::string::npos);
    EXPECT_EQ(read_document(doc).meta.rev, (RevVector{{"K3M5N6P7", 2}, {me, 1}}));

    // Bytes that are not UTF-8, or front matter that does not parse: other counters are not carried.
    for (std::string bad : {std::string("---\nrev: {K3M5N6P7: 2}\n---\n\xFF\xFE"), std::string("---\nrev: {K3M5N6P7: 2}\ntitle: [\n---\n")}) {
        put(doc, bad);
        write_document(doc, m, "Body", "");
        EXPECT_EQ(read_document(doc).meta.rev, (RevVector{{me, 1}}));
    }
}

TEST_F(StoreTest, ReadErrors) {
    EXPECT_EQ(error_kind([&] { read_document(dir.path() / "missing.md"); }), DocumentError::Kind::Io);
    try {
        read_document(dir.path() / "missing.md");
    } catch (const DocumentError& e) {
        EXPECT_EQ(std::string(e.what()), "I/O error: No such file or directory");
        EXPECT_EQ(e.detail(), "No such file or directory");
    }
    // Not UTF-8: an error, never a lossy text that a later save would write back.
    put(doc, "---\ntitle: x\n---\nna\xEFve \xFF\n");
    EXPECT_EQ(error_kind([&] { read_document(doc); }), DocumentError::Kind::Io);
    EXPECT_EQ(error_kind([&] { parse_document_bytes("\xC3"); }), DocumentError::Kind::Io);
    put(doc, "---\ntitle: [\n---\n");
    EXPECT_EQ(error_kind([&] { read_document(doc); }), DocumentError::Kind::Yaml);
    EXPECT_EQ(error_kind([&] { read_document(dir.path()); }), DocumentError::Kind::Io);

    // The hash covers the raw bytes, before line endings are normalised.
    std::string raw = "---\r\ntitle: x\r\n---\r\nBody\r\n";
    Document d = parse_document_bytes(raw);
    EXPECT_EQ(d.hash, vantrel::util_io::content_hash(raw));
    EXPECT_EQ(d.meta.title, "x");
    EXPECT_EQ(d.body, "Body\n");
    EXPECT_EQ(parse_document_bytes("").body, "");
}

TEST_F(StoreTest, NewDocumentAndVectorWrites) {
    Document fresh = new_document(doc, "Opening", "");
    EXPECT_TRUE(vantrel::platform::is_valid_ulid(fresh.meta.id));
    EXPECT_EQ(fresh.hash, vantrel::util_io::content_hash(read_file(doc)));
    EXPECT_EQ(read_file(doc), "---\nid: " + fresh.meta.id + "\ntitle: \"Opening\"\n---\n");
    EXPECT_EQ(new_document(dir.path() / "b.md", "", "GIVEN").meta.id, "GIVEN");
    EXPECT_EQ(error_kind([&] { new_document(dir.path() / "no" / "c.md", "t", ""); }), DocumentError::Kind::Write);

    // With a vector: always rewritten, the vector taken as given; a missing file skips the check.
    auto other = dir.path() / "other.md";
    std::string h = write_document_with_vector(other, meta_titled("V"), "b", {{"K3M5N6P7", 7}}, "abc");
    struct stat before{};
    ::stat(other.c_str(), &before);
    EXPECT_EQ(write_document_with_vector(other, meta_titled("V"), "b", {{"K3M5N6P7", 7}}, h), h);
    struct stat after{};
    ::stat(other.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(read_document(other).meta.rev, (RevVector{{"K3M5N6P7", 7}}));
    EXPECT_EQ(error_kind([&] { write_document_with_vector(other, meta_titled("V"), "c", {}, "stale"); }),
              DocumentError::Kind::Conflict);

    try {
        write_document(dir.path() / "no" / "d.md", meta_titled("x"), "b", "");
        ADD_FAILURE();
    } catch (const DocumentError& e) {
        EXPECT_EQ(e.kind(), DocumentError::Kind::Write);
        EXPECT_EQ(std::string(e.what()).rfind("Write error: I/O error writing ", 0), 0u) << e.what();
    }
}

TEST_F(StoreTest, HashIgnoringVector) {
    DocumentMeta a = meta_titled("T"), b = meta_titled("T");
    a.rev = {{"K3M5N6P7", 1}};
    b.rev = {{"R4TZ8W1C", 9}};
    EXPECT_EQ(content_hash_ignoring_rev(a, "x"), content_hash_ignoring_rev(b, "x"));
    EXPECT_NE(content_hash_ignoring_rev(a, "x"), content_hash_ignoring_rev(a, "y"));
}
