// The private runtime: addresses and overrides, the hardened unpacking, and the verified install
// from a file source on 127.0.0.1.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "file_server.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/ollama/error.hpp"
#include "vantrel/ollama/runtime.hpp"
#include "vantrel/ollama/server.hpp"
#include "vantrel/platform/hash.hpp"

namespace fs = std::filesystem;

namespace vantrel::ollama {
namespace {

// One archive member for make_tar. The defaults describe a plain file with mode 0644, so a name
// and data are enough for the simple cases.
struct Entry {
    std::string name;
    std::string data;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string link;  // symlink target or hard link source
};

// A tar archive compressed with zstd (or gzip) holding exactly `entries`, names unchecked.
std::string make_tar(const std::vector<Entry>& entries, bool gzip = false) {
    test_support::TempDir dir("vantrel-tar");
    const auto path = dir.path() / "a.tar";
    struct archive* a = archive_write_new();
    // libarchive needs the format and the filter set before the archive is opened.
    archive_write_set_format_pax_restricted(a);
    if (gzip)
        archive_write_add_filter_gzip(a);
    else
        archive_write_add_filter_zstd(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& e : entries) {
        struct archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        if (e.type == AE_IFLNK && e.name.find("hard") == std::string::npos) {
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.link.c_str());
        } else if (!e.link.empty()) {
            // A regular entry with a link becomes a hard link: the archive stores just the name of
            // its source and no data.
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_hardlink(en, e.link.c_str());
        } else {
            archive_entry_set_filetype(en, e.type);
        }
        archive_entry_set_perm(en, e.perm);
        // The header must state the size before the data follows. Links, folders and the fifo
        // carry no data, so theirs is 0.
        archive_entry_set_size(en, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
        archive_write_header(a, en);
        if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    // Closing flushes the compressor and writes the end of the archive; the file is complete only
    // after this and must not be read back earlier.
    archive_write_close(a);
    archive_write_free(a);
    return test_support::read_file(path);
}

TEST(RuntimeAddresses, LoopbackOnlyForHostAndDigestOverrides) {
    struct Case {
        std::string value;
        std::optional<std::string> host;
        bool base_ok;
    };
    // The host must end right after the port, while a download base may go on with a path. Ports 0
    // and 99999 lie outside 1 to 65535. In the last case the text before "@" is user information,
    // so the real host is the name after it; in the one before, the loopback digits are merely the
    // start of a longer host name.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:11434", "http://127.0.0.1:11434", true},
        {"http://127.0.0.1:8080/", std::nullopt, true},
        {"http://127.0.0.1:8080/files/x", std::nullopt, true},
        {"http://127.0.0.1:0", std::nullopt, false},
        {"http://0.0.0.0:11434", std::nullopt, false},
        {"http://localhost:11434", std::nullopt, false},
        {"https://127.0.0.1:11434", std::nullopt, false},
        {"http://127.0.0.1:", std::nullopt, false},
        {"http://127.0.0.1:99999", std::nullopt, false},
        {"http://127.0.0.1.evil.example:80", std::nullopt, false},
        {"http://127.0.0.1:80@evil.example/", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback_base_url(c.value), c.host) << c.value;
        EXPECT_EQ(is_loopback_base(c.value), c.base_ok) << c.value;
    }
    // The slash at the end of the base must not be doubled.
    EXPECT_EQ(runtime_url("http://h/x/", "v1", "a.tar.zst"), "http://h/x/v1/a.tar.zst");

    std::string warning;
    // An override of the download base is honoured for any host, but a digest override counts only
    // for a base on loopback. Here the pinned digest stays in force and the warning says why.
    auto d = runtime_with_overrides(std::string("https://mirror.example/dl"), std::string("ab"), &warning);
    EXPECT_EQ(d.url, "https://mirror.example/dl/v0.30.10/ollama-linux-amd64.tar.zst");
    EXPECT_EQ(d.sha256, pinned_runtime().sha256);
    EXPECT_EQ(warning, "VANTREL_OLLAMA_SHA256 ignored: the download base is not on 127.0.0.1");
    // Cleared so that the empty string expected below proves that the second call gave no warning.
    warning.clear();
    d = runtime_with_overrides(std::string("http://127.0.0.1:5000/rel"), std::string("ab"), &warning);
    EXPECT_EQ(d.sha256, "ab");
    EXPECT_EQ(warning, "");
}

TEST(RuntimeAddresses, PathLookupSkipsRelativeAndEmptyEntries) {
    test_support::TempDir dir("vantrel-path");
    const auto abs = dir.path() / "abs";
    const auto home = dir.path() / "home";
    fs::create_directories(abs);
    fs::create_directories(home / "bin");
    test_support::write_file(abs / "ollama", "#!/bin/sh\n");
    test_support::write_file(home / "bin" / "ollama", "#!/bin/sh\n");
    // The copy under home is made executable from the start, the one in abs only after the first
    // check.
    fs::permissions(home / "bin" / "ollama", fs::perms::owner_all);
    // Present but not executable: skipped.
    EXPECT_EQ(find_on_path(abs.string(), home.string()), std::nullopt);
    fs::permissions(abs / "ollama", fs::perms::owner_all);
    // The text before the absolute folder splits into "", "", "." and "bin"; all four are passed
    // over and the fifth entry matches. Home is empty here, which does not matter without a "~"
    // entry.
    EXPECT_EQ(find_on_path("::.:bin:" + abs.string(), ""), abs / "ollama");
    // Both folders now hold an executable program, so this also shows that the earlier entry wins.
    EXPECT_EQ(find_on_path("~/bin:" + abs.string(), home.string()), home / "bin" / "ollama");
    EXPECT_EQ(find_on_path("", home.string()), std::nullopt);
    EXPECT_EQ(find_on_path(".", home.string()), std::nullopt);
}

TEST(RuntimeAddresses, ServerEnvironmentIsPinnedToLoopbackAndDropsOrigins) {
    ::setenv("OLLAMA_HOST", "0.0.0.0:11434", 1);
    ::setenv("OLLAMA_ORIGINS", "*", 1);
    ::setenv("OLLAMA_MODELS", "/elsewhere", 1);
    // The strings are copied out of the process environment, so the variables can be unset right
    // afterwards without changing env. Unsetting them keeps the values from reaching later tests.
    auto env = server_environment("http://127.0.0.1:4321", "/data/assistant", true);
    ::unsetenv("OLLAMA_HOST");
    ::unsetenv("OLLAMA_ORIGINS");
    ::unsetenv("OLLAMA_MODELS");
    // Looks up a name in env and fails the test if it occurs twice. It captures env by reference,
    // so the calls after the reassignment below see the new list.
    auto value = [&](const std::string& name) -> std::optional<std::string> {
        std::optional<std::string> found;
        for (const auto& e : env)
            if (e.starts_with(name + "=")) {
                EXPECT_FALSE(found) << name << " given twice";
                found = e.substr(name.size() + 1);
            }
        return found;
    };
    EXPECT_EQ(value("OLLAMA_HOST"), "127.0.0.1:4321");
    EXPECT_EQ(value("OLLAMA_ORIGINS"), std::nullopt);
    EXPECT_EQ(value("OLLAMA_MODELS"), "/data/assistant/models");
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(value("PATH"));
    EXPECT_TRUE(value("PATH")->starts_with("/data/assistant/runtime/bin"));
    env = server_environment("http://127.0.0.1:4321", "/data/assistant", false);
    // OLLAMA_MODELS was unset above, so its absence shows that the unmanaged call adds no model
    // folder of its own.
    EXPECT_EQ(value("OLLAMA_MODELS"), std::nullopt);
}

TEST(RuntimeUnpack, KeepsTheTreeAndSkipsWhatCouldLeaveIt) {
    test_support::TempDir dir("vantrel-unpack");
    const auto archive = dir.path() / "rt.tar.zst";
    // The entries mix harmless members with ones that could reach outside. "lib/outside" climbs
    // two levels from lib and so leaves the root. "lib/up" points to the root itself, so following
    // "up/.." in "lib/chain" would end in the parent of the root, although the text alone looks as
    // if it stayed in lib.
    test_support::write_file(archive, make_tar({
                                          {"bin/", "", AE_IFDIR, 0755},
                                          {"bin/ollama", "program", AE_IFREG, 06755},
                                          {"./lib/ollama/libx.so", "lib", AE_IFREG, 0666},
                                          {"/abs/y", "abs", AE_IFREG, 0644},
                                          {"../escape", "no", AE_IFREG, 0644},
                                          {"lib/../../escape2", "no", AE_IFREG, 0644},
                                          {"lib/inside", "", AE_IFLNK, 0777, "ollama/libx.so"},
                                          {"lib/outside", "", AE_IFLNK, 0777, "../../etc/passwd"},
                                          {"lib/absolute", "", AE_IFLNK, 0777, "/etc/passwd"},
                                          {"lib/up", "", AE_IFLNK, 0777, ".."},
                                          {"lib/chain", "", AE_IFLNK, 0777, "up/.."},
                                          {"lib/hardcopy", "", AE_IFREG, 0644, "bin/ollama"},
                                          {"dev/fifo", "", AE_IFIFO, 0644},
                                      }));
    const auto dest = dir.path() / "data" / "runtime";
    // A folder from an earlier runtime: unpacking must replace the whole destination, not merge
    // into it.
    fs::create_directories(dest / "old");
    unpack_runtime(archive, dest);
    EXPECT_EQ(test_support::read_file(dest / "bin" / "ollama"), "program");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "bin" / "ollama").c_str(), &st), 0);
    // The mask 07777 cuts off the file type and keeps the special bits, so 06755 in the archive
    // has to arrive as 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-uid and set-gid dropped
    ASSERT_EQ(::stat((dest / "lib" / "ollama" / "libx.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // group and other write dropped
    EXPECT_TRUE(fs::exists(dest / "abs" / "y"));  // a leading "/" is cleaned away, not followed
    EXPECT_TRUE(fs::is_symlink(dest / "lib" / "inside"));
    // symlink_status looks at the link itself. A plain exists() follows links and would report a
    // dangling one as absent, hiding a link that was wrongly created.
    for (const char* gone : {"lib/outside", "lib/absolute", "lib/chain", "lib/hardcopy", "dev/fifo", "old"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / gone))) << gone;
    // The destination is data/runtime, so "../escape" would land in data. The folder listing below
    // would also show any other file dropped there.
    EXPECT_FALSE(fs::exists(dir.path() / "escape"));
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "escape"));
    EXPECT_FALSE(fs::exists(dir.path() / "escape2"));
    // Nothing but the runtime folder is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"runtime"});
}

TEST(RuntimeUnpack, GzipAlsoReadsAndAGarbledArchiveLeavesNothing) {
    test_support::TempDir dir("vantrel-unpack");
    // The second argument picks gzip instead of zstd; unpack_runtime gets no argument that names
    // the compression.
    test_support::write_file(dir.path() / "g.tgz", make_tar({{"bin/ollama", "x"}}, true));
    unpack_runtime(dir.path() / "g.tgz", dir.path() / "runtime");
    EXPECT_EQ(test_support::read_file(dir.path() / "runtime" / "bin" / "ollama"), "x");
    test_support::write_file(dir.path() / "bad", "this is no archive at all");
    EXPECT_THROW(unpack_runtime(dir.path() / "bad", dir.path() / "other"), AssistantError);
    EXPECT_FALSE(fs::exists(dir.path() / "other"));
    // A failed unpack must also clear away any sibling whose name is the destination's plus a dot
    // and more.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("other.")) << e.path();
}

TEST(RuntimeInstall, TamperedArchiveLeavesNothingThenTheGenuineOneInstalls) {
    test_support::TempDir dir("vantrel-install");
    const std::string genuine = make_tar({{"bin/ollama", "#!/bin/sh\n", AE_IFREG, 0755}, {"lib/ollama/a", "a"}});
    // The digest covers the genuine bytes and stays in the descriptor for both attempts, so only
    // the served file changes between them.
    const std::string digest = platform::sha256_hex(genuine);
    test_support::FileServer files;
    // The added text comes after a complete archive that might still unpack, so the digest over
    // the whole file is what has to reject it.
    files.put("/v0.30.10/ollama-linux-amd64.tar.zst", genuine + "tampered", true);
    const auto data = dir.path() / "assistant";
    RuntimeDescriptor rt{"v0.30.10", files.url("/v0.30.10/ollama-linux-amd64.tar.zst"), digest};
    std::vector<TransferProgress> seen;
    try {
        install_private_runtime(data, rt, [&](const TransferProgress& p) { seen.push_back(p); });
        ADD_FAILURE() << "a tampered archive was accepted";
    } catch (const AssistantError& e) {
        // rfind with position 0 tests for a prefix. The digest actually found follows it and is
        // left open here.
        EXPECT_EQ(std::string(e.what()).rfind("Ollama install failed: SHA-256 mismatch: expected " + digest + ", got ", 0), 0u)
            << e.what();
    }
    // After the mismatch neither the partial download, the runtime folder nor the version marker
    // may remain, or a later start could take the install for complete.
    EXPECT_FALSE(fs::exists(data / "ollama.part"));
    EXPECT_FALSE(fs::exists(data / "runtime"));
    EXPECT_FALSE(fs::exists(data / "ollama-version.json"));
    // Guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().total, std::nullopt);  // sent without a length

    // The same path now serves the genuine bytes, this time with a length. The retry must succeed
    // after the failed attempt with no cleanup in between.
    files.put("/v0.30.10/ollama-linux-amd64.tar.zst", genuine);
    seen.clear();
    install_private_runtime(data, rt, [&](const TransferProgress& p) { seen.push_back(p); });
    EXPECT_EQ(test_support::read_file(data / "runtime" / "bin" / "ollama"), "#!/bin/sh\n");
    // The marker holds the descriptor's version with "-1" added, in this exact layout;
    // read_ollama_version_file must accept it.
    EXPECT_EQ(test_support::read_file(data / "ollama-version.json"), "{\n  \"version\": \"v0.30.10-1\"\n}");
    EXPECT_TRUE(read_ollama_version_file(data));
    EXPECT_FALSE(fs::exists(data / "ollama.part"));
    // The last report has to reach the full size, with the total equal to it.
    EXPECT_EQ(seen.back().downloaded, genuine.size());
    EXPECT_EQ(seen.back().total, genuine.size());

    try {
        // An empty digest must stop the install instead of skipping the check, even though the
        // served archive is the genuine one.
        install_private_runtime(data, RuntimeDescriptor{"v0.30.10", rt.url, ""}, {});
        ADD_FAILURE();
    } catch (const AssistantError& e) {
        EXPECT_STREQ(e.what(), "Ollama install failed: no SHA-256 digest is configured for the runtime archive");
    }
}

TEST(RuntimeInstall, VersionMarkerReadStrictly) {
    test_support::TempDir dir("vantrel-marker");
    struct Case {
        std::string text;
        bool ok;
    };
    // Only an object with the exact version string, given once, is accepted. The others fail for a
    // missing "-1", a repeated key, text after the object, a number in place of a string, and an
    // array. Each case overwrites the same file, so they do not affect one another.
    for (const auto& c : std::vector<Case>{{"{\"version\":\"v0.30.10-1\"}", true},
                                           {"{\"version\":\"v0.30.10\"}", false},
                                           {"{\"version\":\"v0.30.10-1\",\"version\":\"v0.30.10-1\"}", false},
                                           {"{\"version\":\"v0.30.10-1\"} x", false},
                                           {"{\"version\":1}", false},
                                           {"[]", false}}) {
        test_support::write_file(dir.path() / "ollama-version.json", c.text);
        EXPECT_EQ(read_ollama_version_file(dir.path()), c.ok) << c.text;
    }
}

}  // namespace
}  // namespace vantrel::ollama
