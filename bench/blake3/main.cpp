// Reads a file and computes its content hash on one thread; prints the digest and the seconds the
// hash took (reading excluded). With --portable the wide kernels are switched off.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "blake3_simd.hpp"
#include "vantrel/util_io/util_io.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: blake3_bench FILE [--portable]\n");
        return 2;
    }
    if (argc > 2 && std::strcmp(argv[2], "--portable") == 0) vantrel::platform::detail::blake3_force_portable(true);
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto start = std::chrono::steady_clock::now();
    std::string hex = vantrel::util_io::content_hash(bytes);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %.6f\n", hex.c_str(), secs);
    return 0;
}
