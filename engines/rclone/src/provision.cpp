// Installing the pinned rclone build: download, digest check, unpacking, version record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "engine_shared.hpp"
#include "vantrel/download/download.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/archive.hpp"
#include "vantrel/rclone/engine.hpp"

namespace fs = std::filesystem;

namespace vantrel::rclone {

namespace {

constexpr const char* kProvisionLog = "rclone";

// Streams the archive into `part`, checking its digest as it arrives; a mismatch leaves no file.
void download(RcloneEngine& engine, const std::string& url, const std::string& sha256, const fs::path& part,
              const std::function<void(const RcloneStatus&)>& on_status) {
    download::Request req;
    req.url = url;
    // Takes the suffix off again: "rclone.part" gives the destination "rclone". As the rename is
    // switched off, run_provision goes on to read the archive under the .part name.
    req.destination = part.parent_path() / part.stem();
    req.expected_sha256 = sha256;
    req.rename_into_place = false;  // unpacked from the part file, then removed
    req.on_progress = [&](const download::Progress& p) {
        RcloneStatus st = RcloneStatus::downloading(p.downloaded, p.total);
        // The engine's status is set before the callback runs, so a callback that asks the engine
        // already finds this progress there.
        engine.set_status(st);
        if (on_status) on_status(st);
    };
    try {
        download::fetch(req);
    } catch (const download::DownloadError& e) {
        switch (e.kind()) {
            case download::DownloadError::Kind::ChecksumMismatch:
                throw RcloneError::checksum_mismatch(e.expected(), e.actual());
            case download::DownloadError::Kind::Io: throw RcloneError::io(e.detail());
            // Kinds other than a wrong digest or an I/O failure are all reported as Http.
            default: throw RcloneError::http(e.detail());
        }
    }
}

// The last part of the path must be exactly "rclone", after either kind of slash:
// "rclone-v1.74.3-linux-amd64/rclone" fits, while "rclone.1" and the folder entry "rclone/" do
// not.
bool is_executable_entry(const std::string& name) {
    if (name.empty() || name.back() == '/' || name.back() == '\\') return false;
    auto slash = name.find_last_of("/\\");
    return (slash == std::string::npos ? name : name.substr(slash + 1)) == "rclone";
}

// Writes the executable under a temporary name and renames it into place: a running rclone
// cannot be overwritten in place.
void extract_rclone_binary(const fs::path& archive, const fs::path& exe) {
    // Held in an optional so that opening can sit inside the try block while the reader outlives
    // it.
    std::optional<platform::ZipReader> opened;
    try {
        opened.emplace(platform::ZipReader::open_file(archive));
    } catch (const platform::ArchiveError& e) {
        throw RcloneError::provision("read zip: " + e.detail());
    }
    platform::ZipReader& z = *opened;
    const std::size_t n = z.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::optional<platform::ZipReader::Entry> f;
        std::string name;
        try {
            name = z.raw_name(i);
            // The entry's name serves for this comparison alone; the output path comes from exe,
            // so folders inside the archive have no effect on where the file lands.
            if (!is_executable_entry(name)) continue;
            f.emplace(z.open(i));
        } catch (const platform::ArchiveError& e) {
            throw RcloneError::provision("zip entry " + std::to_string(i) + ": " + e.detail());
        }
        std::error_code ec;
        fs::create_directories(exe.parent_path(), ec);
        if (ec) throw RcloneError::provision("mkdir: " + ec.message());
        // Placed in the target's own folder, because a rename cannot cross file systems. The
        // process id keeps two processes that install at once from writing to the same temporary
        // file.
        const fs::path tmp = exe.parent_path() / (".rclone.new." + std::to_string(getpid()));
        std::FILE* out = std::fopen(tmp.c_str(), "wb");
        if (!out) throw RcloneError::provision(std::string("create binary: ") + std::strerror(errno));
        char buf[1 << 16];
        bool ok = true;
        std::string why;
        try {
            // A read of 0 bytes ends the loop, and a read failure arrives as an exception. Both
            // kinds of failure set ok to false instead of leaving at once, so the file is still
            // closed and the temporary one removed below.
            while (std::size_t got = f->read(buf, sizeof buf)) {
                if (std::fwrite(buf, 1, got, out) != got) {
                    ok = false;
                    why = std::strerror(errno);
                    break;
                }
            }
        } catch (const platform::ArchiveError& e) {
            ok = false;
            why = e.detail();
        }
        f.reset();
        // fclose writes out what is still buffered, so a full disk may show up here first. The
        // test of ok keeps an earlier reason from being replaced.
        if (std::fclose(out) != 0 && ok) {
            ok = false;
            why = std::strerror(errno);
        }
        // Done before the rename, so the program does not appear under its final name without the
        // right to execute.
        if (ok && chmod(tmp.c_str(), 0755) != 0) {
            ok = false;
            why = std::strerror(errno);
        }
        if (ok) {
            fs::rename(tmp, exe, ec);
            if (ec) {
                ok = false;
                why = ec.message();
            }
        }
        if (!ok) {
            fs::remove(tmp, ec);
            throw RcloneError::provision("extract binary: " + why);
        }
        // The first matching entry is enough; the throw below is reached when no entry matches.
        return;
    }
    throw RcloneError::provision("rclone binary 'rclone' not found in zip");
}

// The keys must stay the ones is_installed_at reads, or each provision would install again.
std::string version_json(const std::string& version, const std::string& sha) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["rclone_version"] = version;
    j["sha256"] = sha;
    return j.dump(2);
}

// Downloads and checks the archive, unpacks it and writes the version record, in that order.
// Failures are thrown, and provision() turns them into the engine's status. When the configured
// version is already in place it returns without calling on_status.
void run_provision(RcloneEngine& engine, const RcloneConfig& cfg,
                   const std::function<void(const RcloneStatus&)>& on_status) {
    if (cfg.data_dir.empty() || cfg.data_dir.is_relative())
        throw RcloneError::provision("the rclone engine has no data folder");
    std::error_code ec;
    fs::create_directories(cfg.data_dir / "bin", ec);
    if (ec) throw RcloneError::io(ec.message() + ": " + (cfg.data_dir / "bin").string());
    chmod(cfg.data_dir.c_str(), 0700);
    if (is_installed_at(cfg)) {
        logging::info(kProvisionLog, "rclone {} already installed, skipping provision", cfg.version);
        return;
    }
    // Never run a build that cannot be verified.
    if (cfg.sha256.empty())
        throw RcloneError::provision("no pinned SHA-256 digest is configured for rclone " + cfg.version +
                                     "; refusing to install a build that cannot be verified");
    const fs::path part = cfg.data_dir / "rclone.part";
    const fs::path exe = rclone_binary_path(cfg.data_dir);
    logging::info(kProvisionLog, "Downloading rclone {} from {}", cfg.version, cfg.url);
    download(engine, cfg.url, cfg.sha256, part, on_status);
    logging::info(kProvisionLog, "rclone checksum ok");
    engine.set_status(RcloneStatus::installing());
    if (on_status) on_status(RcloneStatus::installing());
    extract_rclone_binary(part, exe);
    fs::remove(part, ec);
    const std::string vj = version_json(cfg.version, cfg.sha256);
    // Comes last because this record is what marks the install as complete. If a step before it
    // fails, is_installed_at finds no record of this version and the next provision starts over.
    std::ofstream out(cfg.data_dir / "version.json", std::ios::binary | std::ios::trunc);
    if (!out) throw RcloneError::io(std::string(std::strerror(errno)) + ": " + (cfg.data_dir / "version.json").string());
    out << vj;
    out.close();
    // Buffered text may reach the disk as late as close(), so the stream is tested once more after
    // it.
    if (!out) throw RcloneError::io("could not write " + (cfg.data_dir / "version.json").string());
    logging::info(kProvisionLog, "rclone {} provisioned at {}", cfg.version, exe.string());
}

}  // namespace

void RcloneEngine::provision(const std::function<void(const RcloneStatus&)>& on_status) {
    // A second caller waits here and then finds the version installed, so it does not download
    // again.
    std::lock_guard install(s_->install_mu);
    set_status(RcloneStatus::downloading(0, std::nullopt));
    const RcloneConfig cfg = config();
    try {
        run_provision(*this, cfg, on_status);
    } catch (const RcloneError& e) {
        logging::error(kProvisionLog, "rclone provision failed: {}", e.what());
        set_status(RcloneStatus::error(e.what()));
        throw;
    }
    // install_mu does not hold back a start() on another thread. If one has set Starting or Ready
    // meanwhile, that stays; otherwise Stopped replaces the Downloading or Installing left by this
    // run.
    auto now = status();
    if (now.kind != RcloneStatus::Kind::Starting && now.kind != RcloneStatus::Kind::Ready)
        set_status(RcloneStatus::stopped());
}

}  // namespace vantrel::rclone
