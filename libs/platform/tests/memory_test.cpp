// The allocator's policy: freed memory held by the heap goes back to the system when asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "vantrel/platform/memory.hpp"

namespace {

// Bytes of this process's memory that are resident now.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(ReleaseFreedMemory, GivesBackFreedBlocksFromTheMiddleOfTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    GTEST_SKIP() << "only the system allocator of glibc holds freed heap this way";
#else
    vantrel::platform::keep_freed_memory();
    // 96 MiB of 4 KiB blocks, every one written; one in 32 stays allocated, so the freed space
    // lies between live blocks, where trimming the top of the heap cannot reach it.
    constexpr std::size_t kBlock = 4096, kBlocks = 96 * 256;
    std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
    for (auto& b : blocks) {
        b.reset(new char[kBlock]);
        std::memset(b.get(), 0x5a, kBlock);
    }
    for (std::size_t i = 0; i < kBlocks; ++i)
        if (i % 32 != 31) blocks[i].reset();
    const std::size_t held = resident_bytes();
    vantrel::platform::release_freed_memory();
    const std::size_t after = resident_bytes();
    EXPECT_GT(held, after + (std::size_t{48} << 20)) << "resident before " << held << ", after " << after;
    // What stayed allocated is intact.
    for (std::size_t i = 31; i < kBlocks; i += 32) ASSERT_EQ(blocks[i][kBlock - 1], 0x5a);
#endif
}
