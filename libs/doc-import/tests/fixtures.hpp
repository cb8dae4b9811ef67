#pragma once
// Fixture makers for the reader tests: documents written by pandoc and python3 into a temporary
// folder, read back as bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.hpp"
#include "test_helpers.hpp"

namespace doc_import_test {

// Runs a python3 script with the output path as its argument; gives the file's bytes.
inline std::string python_bytes(const std::string& script) {
    vantrel::test_support::TempDir d("doc-import-fixture");
    auto py = d / "make.py";
    auto out = d / "out.bin";
    vantrel::test_support::write_file(py, script);
    std::string cmd = "python3 '" + py.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << script;
    return vantrel::test_support::read_file(out);
}

// Converts Markdown (or HTML, by `from`) to a document of format `to` with pandoc.
inline std::string pandoc_bytes(const std::string& source, const std::string& from, const std::string& to,
                                 const std::string& extra = "") {
    vantrel::test_support::TempDir d("doc-import-fixture");
    auto in = d / "in.txt";
    auto out = d / ("out." + to);
    vantrel::test_support::write_file(in, source);
    std::string cmd = "cd '" + d.path().string() + "' && pandoc -f " + from + " -t " + to + " " + extra + " -o '" +
                      out.string() + "' '" + in.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return vantrel::test_support::read_file(out);
}

// Builds a ZIP archive (deflated) holding the given entries in order, with python3's zipfile.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    vantrel::test_support::TempDir d("doc-import-zip");
    std::string list;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        vantrel::test_support::write_file(d / ("e" + std::to_string(i)), entries[i].second);
        list += entries[i].first + "\n";
    }
    vantrel::test_support::write_file(d / "names", list);
    return python_bytes("import sys, zipfile, os\n"
                        "d = '" + d.path().string() + "'\n"
                        "names = open(os.path.join(d, 'names'), encoding='utf-8').read().split('\\n')[:-1]\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                        "    for i, n in enumerate(names):\n"
                        "        z.writestr(n, open(os.path.join(d, 'e%d' % i), 'rb').read())\n");
}

// A tiny valid PNG (1x1), as bytes.
inline std::string tiny_png() {
    static const unsigned char png[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
        0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
        0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

}  // namespace doc_import_test
