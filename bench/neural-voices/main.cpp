// The neural pipeline per sentence with the tests' tiny model: the seven session runs, the tensor
// copies and the voice style's reading, through synthesize_wav as the commands call it.
// Usage: neural-voices-bench <data folder> <sentences>; prints the mean milliseconds per sentence.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vantrel/supertonic/install.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <data folder> <sentences>\n", argv[0]);
        return 2;
    }
    using namespace vantrel::supertonic;
    const std::filesystem::path folder = argv[1];
    const int n = std::atoi(argv[2]);
    const std::string sentence = "The writer hears the chapter read back, one sentence at a time.";
    SupertonicState state;
    try {
        synthesize_wav(folder, state, sentence, "en", "F1", 1.0f);  // loads the engine
        const auto start = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        for (int i = 0; i < n; ++i) bytes += synthesize_wav(folder, state, sentence, "en", "F1", 1.0f).size();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.4f %zu\n", ms / n, bytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "neural-voices: %s\n", e.what());
        return 1;
    }
    return 0;
}
