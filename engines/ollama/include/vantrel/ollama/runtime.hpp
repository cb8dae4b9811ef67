#pragma once
// The private runtime: the pinned archive, its verified download and its unpacking into the
// assistant data folder, and the installed-version marker.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantrel::ollama {

/// The pinned runtime build: version, the archive's download address and its SHA-256 (64
/// lowercase hexadecimal characters; empty when the build was configured without one).
struct RuntimeDescriptor {
    std::string version;
    std::string url;
    std::string sha256;
};

/// The build settings: version, download base, archive name and digest.
RuntimeDescriptor pinned_runtime();
/// base + "/" + version + "/" + archive.
std::string runtime_url(const std::string& base, const std::string& version, const std::string& archive);
/// The pinned descriptor with the download base (and, only for a base on http://127.0.0.1:<port>,
/// the digest) replaced. `warning` receives the reason an override was ignored.
RuntimeDescriptor runtime_with_overrides(const std::optional<std::string>& base, const std::optional<std::string>& sha256,
                                         std::string* warning);
/// Whether a download base is plain HTTP on 127.0.0.1 with a port, optionally followed by a path.
bool is_loopback_base(const std::string& base);

/// The version the marker records: the pinned version followed by "-1".
std::string installed_version_tag();
/// True when ollama-version.json in `data_dir` holds exactly that tag as "version".
bool read_ollama_version_file(const std::filesystem::path& data_dir);
/// Writes the marker ({"version": tag}, two-space indent, no final newline). Throws AssistantError (Io).
void write_ollama_version_file(const std::filesystem::path& data_dir);

/// Unpacks a tar archive (zstd or gzip, told from the content) into a fresh folder beside `dest`
/// and renames it to `dest` once complete (an earlier `dest` is replaced). Entries with "..",
/// absolute names, links leaving the tree, hard links, devices and FIFOs are skipped; set-uid and
/// set-gid bits are dropped and files keep only their 0755 bits. Throws AssistantError
/// (InstallFailed) and leaves no partial `dest`.
void unpack_runtime(const std::filesystem::path& archive, const std::filesystem::path& dest);

struct TransferProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};

/// Downloads the archive to data_dir/ollama.part with its digest computed as it arrives, unpacks
/// it to runtime/ only when the digest matches, removes the part file and writes the marker.
/// Throws AssistantError: InstallFailed (no digest configured, a mismatch, unpacking), Http, Io.
/// A mismatch leaves no part file, no runtime and no marker.
void install_private_runtime(const std::filesystem::path& data_dir, const RuntimeDescriptor& runtime,
                             const std::function<void(const TransferProgress&)>& on_progress);

}  // namespace vantrel::ollama
