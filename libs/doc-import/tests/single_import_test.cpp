// The single-document conversion's cap: a file larger than one package entry may be is refused
// before any of its bytes is decoded.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "vantrel/doc_import/single_import.hpp"

using namespace vantrel::doc_import;

TEST(SingleImportCap, FilesOverTheCapAreRefusedUnread) {
    // One byte over the cap, in pages that are reserved and never touched: reading any of them
    // would show in the process's memory, refusing them costs nothing.
    const std::size_t size = kMaxDocumentBytes + 1;
    void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    for (const char* name : {"huge.txt", "huge.docx", "huge.html", "huge.rtf", "huge.odt"}) {
        ConvertResult r = convert_document(std::string_view(static_cast<const char*>(pages), size), name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error.kind, "invalid_input");
        EXPECT_EQ(r.error.message, "the file is too large to import: 268435457 bytes, at most 268435456 bytes can be read");
    }
    ::munmap(pages, size);
    // A file within the cap is read as usual.
    ConvertResult small = convert_document("# Title\n", "notes.md");
    ASSERT_TRUE(small);
    EXPECT_EQ(small.doc->body, "# Title\n");
}
