/*
 * Creates a uniquely named folder at construction and deletes it with its contents at destruction.
 * Copying is disabled, so two objects can't both remove one folder.
 */
#pragma once
// A temporary folder that removes itself, for tests.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vantrel::test_support {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vantrel-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        // mkdtemp replaces the six X's in place, so it needs a writable buffer.
        char* made = ::mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::path(made);
    }
    ~TempDir() {
        // With an error code, a failed removal doesn't throw from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

}  // namespace vantrel::test_support
