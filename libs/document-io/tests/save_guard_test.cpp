// What keeps a save from losing or damaging a document: the folder lock around the hash check and
// the rename, the refusal of a front matter the reader would refuse, and the refusal of anything
// that is not a regular file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel::document_io;
using vantrel::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

DocumentMeta meta(const std::string& title) {
    DocumentMeta m;
    m.id = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";
    m.title = title;
    return m;
}

YamlValue nested_list(int depth) {
    YamlValue v = YamlValue::string("deep");
    for (int i = 0; i < depth; ++i) v = YamlValue::sequence({std::move(v)});
    return v;
}

}  // namespace

TEST(SaveGuard, ASaveWaitsForTheFolderLockAndThenSeesTheOtherWritersFile) {
    TempDir dir;
    const fs::path doc = dir.path() / "chapter.md";
    const std::string first = write_document(doc, meta("One"), "First.\n", "");

    std::future<std::string> outcome;
    {
        // Another writer (another thread or process) holds the folder while it replaces the file.
        vantrel::util_io::FolderLock other(dir.path());
        ASSERT_TRUE(other.held());
        outcome = std::async(std::launch::async, [&] {
            try {
                write_document(doc, meta("One"), "Mine.\n", first);
                return std::string("written");
            } catch (const DocumentError& e) {
                return std::string(e.kind() == DocumentError::Kind::Conflict ? "conflict" : e.what());
            }
        });
        // Give the save every chance to run past a missing lock before the other writer's change lands.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        DocumentMeta theirs = meta("One");
        vantrel::util_io::atomic_write(doc, render_front_matter(theirs, "Theirs.\n"));
    }
    EXPECT_EQ(outcome.get(), "conflict");
    EXPECT_NE(slurp(doc).find("Theirs."), std::string::npos);
}

TEST(SaveGuard, ConcurrentSavesWithOneExpectedHashWriteExactlyOne) {
    TempDir dir;
    const fs::path doc = dir.path() / "chapter.md";
    for (int round = 0; round < 50; ++round) {
        const std::string base = write_document(doc, meta("One"), "Base " + std::to_string(round) + "\n", "");
        std::atomic<int> ready{0};
        auto save = [&](const std::string& body) {
            ++ready;
            while (ready.load() < 2) {
            }
            try {
                write_document(doc, meta("One"), body, base);
                return true;
            } catch (const DocumentError& e) {
                EXPECT_EQ(e.kind(), DocumentError::Kind::Conflict);
                return false;
            }
        };
        auto a = std::async(std::launch::async, save, "A\n");
        auto b = std::async(std::launch::async, save, "B\n");
        const bool wa = a.get(), wb = b.get();
        ASSERT_NE(wa, wb) << "round " << round << ": exactly one save may succeed";
        EXPECT_NE(slurp(doc).find(wa ? "A\n" : "B\n"), std::string::npos);
    }
}

TEST(SaveGuard, AFrontMatterTheReaderRefusesIsNeverWritten) {
    TempDir dir;
    const fs::path doc = dir.path() / "chapter.md";
    // What this save wrote is remembered: a later save that knows it still checks its new text.
    WrittenText last;
    write_document(doc, meta("One"), "Kept.\n", "", {}, &last);
    const std::string before = slurp(doc);

    DocumentMeta deep = meta("One");
    deep.extra.emplace("outline", nested_list(128));
    struct Case {
        const char* name;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"write_document", [&] { write_document(doc, deep, "Lost?\n", ""); }},
        {"write_document after its last save", [&] { write_document(doc, deep, "Lost?\n", "", {}, &last); }},
        {"write_document_with_vector", [&] { write_document_with_vector(doc, deep, "Lost?\n", {}, ""); }},
    };
    for (const auto& c : cases) {
        try {
            c.write();
            ADD_FAILURE() << c.name << " wrote a document that does not read back";
        } catch (const DocumentError& e) {
            EXPECT_EQ(e.kind(), DocumentError::Kind::Invalid) << c.name << ": " << e.what();
        }
        EXPECT_EQ(slurp(doc), before) << c.name;
        EXPECT_NO_THROW(read_document(doc)) << c.name;
    }

    // A shallow nesting is kept as it is.
    DocumentMeta shallow = meta("One");
    shallow.extra.emplace("outline", nested_list(8));
    write_document(doc, shallow, "Kept.\n", "");
    EXPECT_EQ(read_document(doc).meta.extra.at("outline"), nested_list(8));
}

TEST(SaveGuard, APipeInADocumentsPlaceIsRefusedWithoutWaiting) {
    TempDir dir;
    const fs::path fifo = dir.path() / "chapter.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto outcome = std::async(std::launch::async, [&]() -> std::string {
        try {
            read_document(fifo);
            return "read";
        } catch (const DocumentError& e) {
            return e.kind() == DocumentError::Kind::Io ? "io" : e.what();
        }
    });
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the stuck reader so the test can end, then fail.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        ADD_FAILURE() << "reading a pipe blocked";
    }
    EXPECT_EQ(outcome.get(), "io");

    // The save refuses it too, and leaves it as it was.
    try {
        write_document(fifo, meta("One"), "Body\n", "");
        ADD_FAILURE() << "saved over a pipe";
    } catch (const DocumentError& e) {
        EXPECT_EQ(e.kind(), DocumentError::Kind::Io);
    }
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
