#pragma once
// The tiny speech model of engines/supertonic/tests/fixtures/model (see make_models.py there) and
// the ONNX Runtime library that scripts/deps installs, put together as an installed data folder.
#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "file_server.hpp"
#include "vantrel/platform/hash.hpp"

namespace vantrel::test_support {

inline std::filesystem::path speech_model_fixture() {
    const char* src = std::getenv("VANTREL_SOURCE_DIR");
    if (!src) throw std::runtime_error("VANTREL_SOURCE_DIR is not set");
    return std::filesystem::path(src) / "engines/supertonic/tests/fixtures/model";
}

/// The npm package's libonnxruntime.so (VANTREL_TEST_ONNXRUNTIME).
inline std::filesystem::path test_onnxruntime() {
    const char* lib = std::getenv("VANTREL_TEST_ONNXRUNTIME");
    if (!lib || !std::filesystem::is_regular_file(lib))
        throw std::runtime_error("VANTREL_TEST_ONNXRUNTIME does not name the ONNX Runtime library (run scripts/deps)");
    return lib;
}

/// Copies the model's files into `folder` (onnx/, voice_styles/) and, when asked, links the
/// runtime library in as libonnxruntime.so.
inline void install_speech_model(const std::filesystem::path& folder, bool with_runtime = true) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    fs::copy(speech_model_fixture(), folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    if (with_runtime) {
        std::error_code ec;
        fs::remove(folder / "libonnxruntime.so", ec);
        fs::create_symlink(test_onnxruntime(), folder / "libonnxruntime.so");
    }
}

inline std::string read_fixture_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// A release archive laid out as the runtime's: the library as one regular file under lib/ with
/// the shorter names as symbolic links to it (gzip level 1: the library is large).
inline std::string runtime_archive(const std::string& library_bytes,
                                   const std::string& entry = "onnxruntime-linux-x64-1.31.1/lib/libonnxruntime.so.1.31.1") {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    auto add = [&](const std::string& name, unsigned type, const std::string& body, const char* link) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
        if (link) archive_entry_set_symlink(e, link);
        archive_entry_set_size(e, type == AE_IFREG ? static_cast<la_int64_t>(body.size()) : 0);
        archive_write_header(a, e);
        if (type == AE_IFREG) archive_write_data(a, body.data(), body.size());
        archive_entry_free(e);
    };
    add("onnxruntime-linux-x64-1.31.1/", AE_IFDIR, "", nullptr);
    add("onnxruntime-linux-x64-1.31.1/lib/libonnxruntime.so", AE_IFLNK, "", "libonnxruntime.so.1");
    add("onnxruntime-linux-x64-1.31.1/lib/libonnxruntime.so.1", AE_IFLNK, "", "libonnxruntime.so.1.31.1");
    add("onnxruntime-linux-x64-1.31.1/README.md", AE_IFREG, "the runtime\n", nullptr);
    add(entry, AE_IFREG, library_bytes, nullptr);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

/// Serves the model's sixteen files under /model/ and `archive` at /runtime.tgz, and answers the
/// descriptor that points at them, with the files' real sizes and digests.
inline nlohmann::json serve_speech_model(FileServer& server, const std::string& archive) {
    static const char* kPaths[] = {
        "onnx/duration_predictor.onnx", "onnx/text_encoder.onnx", "onnx/vector_estimator.onnx", "onnx/vocoder.onnx",
        "onnx/tts.json", "onnx/unicode_indexer.json", "voice_styles/F1.json", "voice_styles/F2.json",
        "voice_styles/F3.json", "voice_styles/F4.json", "voice_styles/F5.json", "voice_styles/M1.json",
        "voice_styles/M2.json", "voice_styles/M3.json", "voice_styles/M4.json", "voice_styles/M5.json"};
    nlohmann::json files = nlohmann::json::array();
    for (const char* p : kPaths) {
        std::string bytes = read_fixture_file(speech_model_fixture() / p);
        files.push_back({{"path", p}, {"size", bytes.size()}, {"sha256", platform::sha256_hex(bytes)}});
        server.put(std::string("/model/") + p, std::move(bytes));
    }
    server.put("/runtime.tgz", archive);
    return {{"base", server.url("/model")},
            {"files", std::move(files)},
            {"runtime", {{"url", server.url("/runtime.tgz")}, {"size", archive.size()}, {"sha256", platform::sha256_hex(archive)}}}};
}

}  // namespace vantrel::test_support
