/*
 * Tests the zip reader against real archives built on the spot by short Python scripts, so python3
 * has to be on the machine. Each test makes a temporary directory, has a script write an archive
 * there or writes plain bytes itself, then opens the result and reads entries by name. A failed
 * open or read gives an empty result and puts the reason in the shared ZipError, so its kind is
 * checked right after the call that failed. The cases run from good archives through non-archives
 * and damaged data to size limits.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/doc_import/zip_reader.hpp"

using namespace vantrel::doc_import;
using vantrel::test_support::TempDir;

namespace {

// Runs a python3 script with the target path as its argument.
void python(const std::string& script, const std::filesystem::path& out) {
    TempDir d("zip-fixture");
    auto py = d / "make.py";
    vantrel::test_support::write_file(py, script);
    // The single quotes keep paths with spaces whole for the shell; a path that itself holds a
    // single quote would end the quoting early.
    std::string cmd = "python3 '" + py.string() + "' '" + out.string() + "'";
    // A fatal assertion leaves only this helper, not the calling test, which then goes on and
    // stops at its own check that the archive opened.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
}

// The raw string passes the backslash escapes through to Python, which interprets them. Two names
// differ only in case, and latin.txt ends in the lone byte E9, which is not valid UTF-8.
const char* kGood = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('word/document.xml', '<w:document>caf\u00e9</w:document>')
    z.writestr('word/media/Image1.PNG', b'\x89PNG\r\n\x1a\nrest')
    z.writestr('latin.txt', b'caf\xe9')
    z.writestr('Word/Document.xml', 'other case')
)";

}  // namespace

TEST(ZipReader, ReadsEntriesByExactName) {
    TempDir d;
    auto path = d / "good.docx";
    python(kGood, path);

    ZipError err;
    auto za = ZipArchive::open_file(path, err);
    ASSERT_TRUE(za) << err.message;
    // Names come back in the order they were written, with their case kept.
    EXPECT_EQ(za->entry_names(),
              (std::vector<std::string>{"word/document.xml", "word/media/Image1.PNG", "latin.txt", "Word/Document.xml"}));
    EXPECT_TRUE(za->has_entry("word/document.xml"));
    EXPECT_FALSE(za->has_entry("word/Document.xml"));
    EXPECT_FALSE(za->has_entry("./word/document.xml"));

    EXPECT_EQ(za->read_text("word/document.xml", err), "<w:document>caf\xC3\xA9</w:document>");
    EXPECT_EQ(za->read_text("Word/Document.xml", err), "other case");
    // Twelve bytes: the eight of the PNG signature and the four of "rest".
    EXPECT_EQ(za->read("word/media/Image1.PNG", err), std::string("\x89PNG\r\n\x1a\nrest", 12));

    EXPECT_FALSE(za->read("word/missing.xml", err));
    EXPECT_EQ(err.kind, ZipErrorKind::Missing);
    // The entry exists, so the kind is Read and not Missing: its bytes were found but are not
    // UTF-8 text.
    EXPECT_FALSE(za->read_text("latin.txt", err));
    EXPECT_EQ(err.kind, ZipErrorKind::Read);
    EXPECT_TRUE(za->read("latin.txt", err));  // the same entry as bytes

    // The same archive from memory.
    std::string bytes = vantrel::test_support::read_file(path);
    auto zm = ZipArchive::open_memory(bytes, err);
    ASSERT_TRUE(zm) << err.message;
    EXPECT_EQ(zm->read_text("Word/Document.xml", err), "other case");

    EXPECT_TRUE(zip_has_entry(path, "word/document.xml"));
    EXPECT_FALSE(zip_has_entry(path, "content.xml"));
    // A file that does not exist answers false, just like an archive without the entry.
    EXPECT_FALSE(zip_has_entry(d / "absent.zip", "word/document.xml"));
}

TEST(ZipReader, RejectsWhatIsNotAnArchive) {
    TempDir d;
    vantrel::test_support::write_file(d / "plain.docx", "just some text, not a zip archive at all");
    ZipError err;
    EXPECT_FALSE(ZipArchive::open_file(d / "plain.docx", err));
    EXPECT_EQ(err.kind, ZipErrorKind::NotZip);
    EXPECT_FALSE(err.message.empty());
    // Starting with a local header signature is not enough to be accepted as an archive.
    EXPECT_FALSE(ZipArchive::open_memory("PK\x03\x04 broken", err));
    EXPECT_FALSE(ZipArchive::open_memory("", err));
    vantrel::test_support::write_file(d / "empty.docx", "");
    EXPECT_FALSE(ZipArchive::open_file(d / "empty.docx", err));
    EXPECT_EQ(err.kind, ZipErrorKind::NotZip);
}

TEST(ZipReader, DetectsADamagedEntry) {
    TempDir d;
    auto path = d / "crc.zip";
    // A stored entry whose data is changed after the archive was written: the CRC no longer fits.
    python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    z.writestr('content.xml', 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA')
data = bytearray(open(sys.argv[1], 'rb').read())
i = data.index(b'AAAA')
data[i + 10] = ord('B')
open(sys.argv[1], 'wb').write(bytes(data))
)", path);
    ZipError err;
    // Opening still succeeds, because the changed byte lies in the entry's data and the directory
    // is intact; the damage shows only on reading.
    auto za = ZipArchive::open_file(path, err);
    ASSERT_TRUE(za) << err.message;
    EXPECT_FALSE(za->read("content.xml", err));
    EXPECT_EQ(err.kind, ZipErrorKind::Read) << err.message;
}

TEST(ZipReader, RefusesBombs) {
    TempDir d;
    auto path = d / "bomb.zip";
    // Two megabytes of zeros deflate to a few kilobytes: far beyond any real document's ratio.
    // The second entry lies about its size: it declares 1000 bytes and inflates to 100,000.
    python(R"(
import sys, zipfile, struct
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('zeros.xml', b'\0' * (2 << 20))
    z.writestr('liar.xml', b'x' * 100000)
    z.writestr('small.xml', b'<a/>' * 1000)
data = bytearray(open(sys.argv[1], 'rb').read())
name = b'liar.xml'
for sig, size_off, name_off in ((b'PK\x03\x04', 22, 30), (b'PK\x01\x02', 24, 46)):
    pos = 0
    while True:
        pos = data.find(sig, pos)
        if pos < 0: break
        if data[pos + name_off:pos + name_off + len(name)] == name:
            struct.pack_into('<I', data, pos + size_off, 1000)
        pos += 4
open(sys.argv[1], 'wb').write(bytes(data))
)", path);
    ZipError err;
    auto za = ZipArchive::open_file(path, err);
    ASSERT_TRUE(za) << err.message;
    EXPECT_FALSE(za->read("zeros.xml", err));
    EXPECT_EQ(err.kind, ZipErrorKind::Limit) << err.message;
    // The script patched the size in both the local header and the central directory, so the two
    // agree with each other and only the data contradicts them.
    EXPECT_FALSE(za->read("liar.xml", err));
    EXPECT_TRUE(err.kind == ZipErrorKind::Limit || err.kind == ZipErrorKind::Read) << err.message;
    // Small, highly repetitive entries are fine; the ratio only counts above a floor.
    EXPECT_TRUE(za->read("small.xml", err)) << err.message;

    // Each entry and the total are capped too.
    ZipLimits tight;
    // small.xml is 4 x 1000 = 4000 bytes, over this cap of 3000.
    tight.max_entry_size = 3000;
    auto zt = ZipArchive::open_file(path, err, tight);
    ASSERT_TRUE(zt);
    EXPECT_FALSE(zt->read("small.xml", err));
    EXPECT_EQ(err.kind, ZipErrorKind::Limit);
    ZipLimits total;
    // The total adds up over reads of one open archive, repeats included: the first read brings it
    // to 4000, the second would make 8000, over 6000.
    total.max_total_size = 6000;
    auto zs = ZipArchive::open_file(path, err, total);
    ASSERT_TRUE(zs);
    EXPECT_TRUE(zs->read("small.xml", err));
    EXPECT_FALSE(zs->read("small.xml", err));
    EXPECT_EQ(err.kind, ZipErrorKind::Limit);
}
