#pragma once
// The ambient-sound bundle: one ZIP of the recordings, downloaded on demand, checked against its
// pinned SHA-256 and unpacked into the bundle folder, with a status the front-end follows.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vantrel::ambient_sounds {

/// Where the bundle comes from. An empty digest means this build pins no bundle: an install is
/// refused without downloading.
struct BundleDescriptor {
    std::string url;
    std::string sha256;
    std::uint64_t expected_size = 110'000'000;
};

/// The descriptor this build pins, with VANTREL_AMBIENT_BUNDLE_URL and
/// VANTREL_AMBIENT_BUNDLE_SHA256 replacing location and digest when set.
BundleDescriptor bundle_descriptor_from_build();

struct FocusNoiseStatus {
    enum class Kind { NotInstalled, Downloading, Ready, Error };
    Kind kind = Kind::NotInstalled;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::string message;
    bool operator==(const FocusNoiseStatus&) const = default;

    static FocusNoiseStatus not_installed() { return {}; }
    static FocusNoiseStatus ready() { return {Kind::Ready, 0, std::nullopt, {}}; }
    static FocusNoiseStatus downloading(std::uint64_t d, std::optional<std::uint64_t> t) {
        return {Kind::Downloading, d, t, {}};
    }
    static FocusNoiseStatus error(std::string m) { return {Kind::Error, 0, std::nullopt, std::move(m)}; }
};

/// {"kind":…} with "downloaded" and "total" for downloading, "message" for error.
nlohmann::ordered_json to_json(const FocusNoiseStatus& status);

/// The engine behind the ambient sounds: status, folder, descriptor and the uninstall generation,
/// all under one mutex. Shared by handle between the commands and a running install.
class FocusNoiseEngine {
public:
    /// The folder starts as the placeholder "__unconfigured__"; the status comes from checking it.
    explicit FocusNoiseEngine(BundleDescriptor descriptor);

    /// Sets the bundle folder and the status from what is in it (ready when current, else
    /// not_installed). Does not create the folder. Thread-safe.
    void set_data_dir(const std::filesystem::path& folder);
    std::filesystem::path data_dir() const;
    FocusNoiseStatus status() const;
    /// Whether this build names a bundle with its digest, so that an install can be tried.
    bool pinned() const;
    std::uint64_t generation() const;

    /// Stores `status` only while the generation is still `generation`. Thread-safe.
    bool set_status_if_current(std::uint64_t generation, const FocusNoiseStatus& status);

    /// Removes the bundle from its folder (everything but the writer's mixes.json, and the folder
    /// itself when nothing else is left), sets not_installed and starts a new generation, so a
    /// run in flight ends at its next status store. Throws FocusNoiseError(Io) when a removal
    /// fails; status and generation then stay.
    void uninstall();

    enum class Outcome { AlreadyInstalled, Installed, Ignored, Cancelled };
    using Emit = std::function<void(const FocusNoiseStatus&)>;

    /// One provisioning run: skip a current folder, ignore a second run, download to
    /// bundle.zip.part with progress (emitted through `emit`), verify, unpack, write
    /// .version.json, store and emit ready. Blocks. Throws FocusNoiseError after storing it as
    /// the error status when the run had started downloading (or the bundle is not pinned).
    Outcome provision(const Emit& emit);

private:
    mutable std::mutex mu_;
    BundleDescriptor descriptor_;
    std::filesystem::path data_dir_;
    FocusNoiseStatus status_;
    std::uint64_t generation_ = 0;
    bool in_flight_ = false;
};

/// True when "<folder>/.version.json" names `sha256` (exactly) with schema_version 1 and every
/// catalog sound's file exists. Never throws.
bool read_bundle_version(const std::filesystem::path& folder, const std::string& sha256);

/// Writes .version.json: {"bundle_sha256": …, "schema_version": 1}, pretty, no final newline.
/// Throws FocusNoiseError(Io).
void write_version_file(const std::filesystem::path& folder, const std::string& sha256);

/// Unpacks the ZIP at `archive` into `folder`. Names with NUL, absolute names, drive prefixes and
/// ".." components ("\" counts as a separator) are skipped, as are links and devices; only
/// folders and regular files are made, each checked to stay inside `folder`. Existing files are
/// overwritten, others left alone. Throws FocusNoiseError (Io, Archive); files written before a
/// failure stay.
void extract_bundle(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace vantrel::ambient_sounds
