#pragma once
// Whole-file reads and writes for the project model's tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_all(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}
