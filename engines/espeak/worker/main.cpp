// The speech worker: synthesises the sentences it reads from standard input with eSpeak NG.
#include "vantrel/espeak/espeak.hpp"

int main() { return vantrel::espeak::worker_main(); }
