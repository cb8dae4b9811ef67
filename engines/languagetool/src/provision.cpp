// Installing LanguageTool: a Java runtime of version 17 or later, the pinned archive downloaded
// and verified, unpacked, and the install record written last.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "engine_shared.hpp"
#include "vantrel/platform/archive.hpp"
#include "vantrel/download/download.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/paths.hpp"

namespace fs = std::filesystem;

namespace vantrel::languagetool {

namespace {

constexpr const char* kProvisionLog = "languagetool::provision";

// The ".lock" marker: present while a provisioning runs. Nothing reads it.
struct ProvisionLock {
    fs::path path;
    explicit ProvisionLock(fs::path p) : path(std::move(p)) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    ~ProvisionLock() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

std::string refuse_unpinned(const std::string& what) {
    return "no pinned SHA-256 digest is configured for " + what + "; refusing to install an archive that cannot be verified";
}

// Streams `url` into <destination>.part with its digest checked as it arrives. A mismatch or any
// other failure leaves no part file. `on_body_done` runs once the bytes are all in, before the
// verdict on the digest.
void fetch_verified(const std::string& url, const std::string& sha256, const fs::path& destination, bool rename,
                    const std::function<void(const download::Progress&)>& on_progress,
                    const std::function<void()>& on_body_done) {
    download::Request req;
    req.url = url;
    req.destination = destination;
    req.expected_sha256 = sha256;
    req.rename_into_place = rename;
    req.redirect_protocols = "http,https";
    req.on_progress = on_progress;
    try {
        download::fetch(req);
    } catch (const download::DownloadError& e) {
        switch (e.kind()) {
            case download::DownloadError::Kind::ChecksumMismatch:
                if (on_body_done) on_body_done();
                throw LtError::checksum_mismatch(e.expected(), e.actual());
            case download::DownloadError::Kind::Io: throw LtError::io(e.detail());
            default: throw LtError::http(e.detail());
        }
    }
    if (on_body_done) on_body_done();
}

std::optional<std::string> find_java_exe(const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(folder / "bin" / "java", ec)) return (folder / "bin" / "java").string();
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path candidate = it->path() / "bin" / "java";
        std::error_code e2;
        if (fs::exists(candidate, e2)) return candidate.string();
    }
    return std::nullopt;
}

// A Java 17 or later already on this machine (JAVA_HOME, the PATH, a runtime fetched earlier):
// its program and whether it is the system's own.
std::optional<std::pair<std::string, bool>> java_on_machine(const LtConfig& cfg) {
    if (const char* home = std::getenv("JAVA_HOME"); home && *home) {
        const fs::path candidate = fs::path(home) / "bin" / "java";
        std::error_code ec;
        if (fs::exists(candidate, ec) && java_major_version(candidate.string()) >= 17) return std::pair{candidate.string(), true};
    }
    if (const std::uint32_t major = java_major_version("java"); major > 0) {
        if (major >= 17) return std::pair{std::string("java"), true};
        logging::warn(kProvisionLog, "Found Java {} on PATH but need \xE2\x89\xA5" "17", major);
    }
    const fs::path earlier = cfg.dir / "jre" / "bin" / "java";
    std::error_code ec;
    if (fs::exists(earlier, ec) && java_major_version(earlier.string()) >= 17) return std::pair{earlier.string(), false};
    return std::nullopt;
}

// Where an entry of the runtime archive goes below the runtime's folder: its name without the
// archive's top folder (the first name before a "/", as unpacking tars with one component
// stripped counts it), placed by the entry-name rule with leading separators dropped and no ".."
// anywhere in the name. None for the top folder itself and for a refused name.
std::optional<fs::path> runtime_entry_path(std::string_view raw) {
    constexpr platform::EntryNameRule kRule{.strip_root = true, .apply_dot_dot = false};
    if (!platform::is_safe_entry_name(raw, kRule)) return std::nullopt;
    while (raw.starts_with('/')) raw.remove_prefix(1);
    const std::size_t slash = raw.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto components = platform::entry_path_components(raw.substr(slash + 1), kRule);
    if (!components || components->empty()) return std::nullopt;
    fs::path out;
    for (const std::string& part : *components) out /= part;
    return out;
}

// Writes the current entry's data to `target` as a new file with the entry's permission bits
// (less the umask), so the runtime's programs stay executable. A file or link already there is
// replaced, never written through.
void write_runtime_file(platform::TarReader& archive, const fs::path& target, std::uint32_t perm) {
    std::error_code ec;
    fs::remove(target, ec);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(perm & 0777));
    if (fd < 0) throw platform::ArchiveError::io("create " + target.string() + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } file{fd};
    char buf[64 * 1024];
    while (const std::size_t n = archive.read(buf, sizeof buf)) {
        for (std::size_t off = 0; off < n;) {
            const ssize_t w = ::write(fd, buf + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw platform::ArchiveError::io("write " + target.string() + ": " + std::strerror(errno));
            off += static_cast<std::size_t>(w);
        }
    }
    file.fd = -1;
    if (::close(fd) != 0) throw platform::ArchiveError::io("close " + target.string() + ": " + std::strerror(errno));
}

// Unpacks the Java runtime's .tar.gz into `folder` (which exists) without its top folder. Files
// and folders are written only where the entry-name rule places them and only below `folder`,
// also when a link already lies on the way; symbolic links are laid down after every file and
// only when they lead to a place inside the runtime. Hard links, devices and pipes are left out.
// Throws ArchiveError.
void unpack_runtime(const fs::path& archive, const fs::path& folder) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) throw platform::ArchiveError::io(ec.message() + ": " + folder.string());
    platform::TarReader tar = platform::TarReader::open_file(archive, platform::kTarGzip);
    std::vector<std::pair<fs::path, std::string>> links;
    while (std::optional<platform::TarItem> entry = tar.next()) {
        const std::string name = entry->name.value_or("");
        const std::optional<fs::path> rel = runtime_entry_path(name);
        if (!rel) continue;  // the top folder, or a name that would land outside
        if (entry->hardlink || entry->kind == platform::TarItem::Kind::Other) {
            logging::warn(kLog, "Java runtime: entry {} left out (not a file, folder or symbolic link)", name);
            continue;
        }
        const fs::path target = root / *rel;
        if (entry->kind == platform::TarItem::Kind::Symlink) {
            if (entry->link && !entry->link->empty()) links.emplace_back(target, *entry->link);
            continue;
        }
        const fs::path folder_of = entry->kind == platform::TarItem::Kind::Directory ? target : target.parent_path();
        fs::create_directories(folder_of, ec);
        if (ec) throw platform::ArchiveError::io(ec.message() + ": " + folder_of.string());
        // A link left in the folder by an earlier runtime must not carry the entry out of it.
        const fs::path real = fs::canonical(folder_of, ec);
        if (ec || !platform::is_within(real, root, platform::RootItself::Within)) {
            logging::warn(kLog, "Java runtime: entry {} left out (it would land outside {})", name, root.string());
            continue;
        }
        if (entry->kind == platform::TarItem::Kind::File) write_runtime_file(tar, target, entry->perm);
    }
    for (const auto& [link, to] : links) {
        // Resolved through the links already made, the target must still be inside the runtime.
        const fs::path resolved = fs::weakly_canonical(link.parent_path() / to, ec);
        if (ec || !platform::is_within(resolved, root, platform::RootItself::Within)) {
            logging::warn(kLog, "Java runtime: link {} -> {} left out (it leads outside {})", link.string(), to, root.string());
            continue;
        }
        fs::create_directories(link.parent_path(), ec);
        const fs::path real_folder = fs::canonical(link.parent_path(), ec);
        if (ec || !platform::is_within(real_folder, root, platform::RootItself::Within)) {
            logging::warn(kLog, "Java runtime: link {} left out (its folder lies outside {})", link.string(), root.string());
            continue;
        }
        fs::remove(link, ec);
        fs::create_symlink(to, link, ec);
        if (ec) throw platform::ArchiveError::io(ec.message() + ": " + link.string());
    }
}

std::pair<std::string, bool> ensure_java(const LtConfig& cfg) {
    if (auto found = java_on_machine(cfg)) return *found;
    std::error_code ec;
    if (!cfg.jre_url || cfg.jre_url->empty()) throw LtError::no_java();
    if (!cfg.jre_sha256 || cfg.jre_sha256->empty()) throw LtError::provision(refuse_unpinned("the Java runtime"));
    logging::info(kProvisionLog, "Downloading JRE from {}", *cfg.jre_url);
    const fs::path part = download::part_path(cfg.dir / "jre");
    fetch_verified(*cfg.jre_url, *cfg.jre_sha256, cfg.dir / "jre", false, {}, {});
    const fs::path jre = cfg.dir / "jre";
    fs::create_directories(jre, ec);
    if (ec) throw LtError::io(ec.message() + ": " + jre.string());
    try {
        unpack_runtime(part, jre);
    } catch (const platform::ArchiveError& e) {
        logging::warn(kLog, "Java runtime: unpacking {} failed: {}", part.string(), e.detail_or("unreadable archive"));
        throw LtError::provision("tar extraction failed");
    }
    fs::remove(part, ec);
    auto found = find_java_exe(jre);
    if (!found) throw LtError::no_java();
    return {*found, false};
}

// An entry name that stays inside the target folder: not empty, and passing the entry-name rule
// with no ".." at all.
bool safe_entry_name(const std::string& name) {
    return !name.empty() && platform::is_safe_entry_name(name, {.strip_root = false, .apply_dot_dot = false});
}

void unpack_zip(const fs::path& archive, const fs::path& folder) {
    try {
        platform::ZipReader z = platform::ZipReader::open_file(archive);
        const std::size_t n = z.size();
        std::vector<char> buf(1 << 16);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = z.raw_name(i);
            if (!safe_entry_name(name)) {
                logging::warn(kProvisionLog, "LT zip: entry {} left out (it would land outside {})", name, folder.string());
                continue;
            }
            const fs::path target = folder / name;
            std::error_code ec;
            if (name.back() == '/' || name.back() == '\\') {
                fs::create_directories(target, ec);
                if (ec) throw LtError::io(ec.message() + ": " + target.string());
                continue;
            }
            fs::create_directories(target.parent_path(), ec);
            if (ec) throw LtError::io(ec.message() + ": " + target.parent_path().string());
            platform::ZipReader::Entry f = z.open(i);
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            if (!out) throw LtError::io(std::string(std::strerror(errno)) + ": " + target.string());
            while (std::size_t got = f.read(buf.data(), buf.size())) out.write(buf.data(), static_cast<std::streamsize>(got));
            out.close();
            if (!out) throw LtError::io("could not write " + target.string());
        }
    } catch (const platform::ArchiveError& e) {
        throw LtError::zip(e.detail());
    }
}

}  // namespace

namespace {

void run_provision(LanguageToolEngine& engine, const LtConfig& cfg, const std::function<void(const LtStatus&)>& on_status) {
    // A status the engine shows while a server starts or runs is not the installer's to replace.
    auto store = [&](const LtStatus& s) {
        const auto now = engine.status().kind;
        if (now != LtStatus::Kind::Starting && now != LtStatus::Kind::Ready) engine.set_status(s);
        if (on_status) on_status(s);
    };
    if (cfg.dir.empty() || cfg.dir.is_relative()) throw LtError::io("the LanguageTool engine has no data folder");
    std::error_code ec;
    fs::create_directories(cfg.dir, ec);
    if (ec) throw LtError::io(ec.message() + ": " + cfg.dir.string());
    ProvisionLock lock(cfg.dir / ".lock");
    if (is_lt_installed(cfg)) {
        logging::info(kProvisionLog, "LT {} already installed, skipping provision", cfg.lt_version);
        try {
            const VersionJson r = read_version_json(cfg.dir);
            engine.set_java(r.java_path, r.using_system_java);
        } catch (const LtError&) {
        }
        return;
    }
    if (cfg.zip_sha256.empty()) throw LtError::provision(refuse_unpinned("LanguageTool " + cfg.lt_version));
    const auto [java, system] = ensure_java(cfg);
    engine.set_java(java, system);
    logging::info(kProvisionLog, "Using Java at {} (system={})", java, system ? "true" : "false");
    logging::info(kProvisionLog, "Downloading LT {} from {}", cfg.lt_version, cfg.zip_url);
    const fs::path zip = cfg.dir / "LanguageTool.zip";
    fetch_verified(
        cfg.zip_url, cfg.zip_sha256, zip, true,
        [&](const download::Progress& p) { store(LtStatus::downloading(p.downloaded, p.total)); },
        [&] { store(LtStatus::installing()); });
    logging::info(kProvisionLog, "LT zip checksum ok");
    const fs::path dist = cfg.dir / "dist";
    fs::create_directories(dist, ec);
    if (ec) throw LtError::io(ec.message() + ": " + dist.string());
    unpack_zip(zip, dist);
    fs::remove(zip, ec);
    const std::string record = version_json_text({cfg.lt_version, cfg.zip_sha256, java, system});
    std::ofstream out(cfg.dir / "version.json", std::ios::binary | std::ios::trunc);
    if (!out) throw LtError::io(std::string(std::strerror(errno)) + ": " + (cfg.dir / "version.json").string());
    out << record;
    out.close();
    if (!out) throw LtError::io("could not write " + (cfg.dir / "version.json").string());
    logging::info(kProvisionLog, "LT {} provisioned successfully", cfg.lt_version);
}

}  // namespace

std::optional<std::string> install_blocker(const LtConfig& cfg) {
    if (is_lt_installed(cfg)) return std::nullopt;
    if (cfg.zip_url.empty() || cfg.zip_sha256.empty()) return "not_pinned";
    if (java_on_machine(cfg)) return std::nullopt;
    if (!cfg.jre_url || cfg.jre_url->empty()) return "no_java";
    if (!cfg.jre_sha256 || cfg.jre_sha256->empty()) return "not_pinned";
    return std::nullopt;
}

void LanguageToolEngine::provision(const std::function<void(const LtStatus&)>& on_status) {
    struct Release {
        LanguageToolEngine* e;
        ~Release() { e->end_install(); }
    } release{this};
    {
        const auto now = status().kind;
        if (now != LtStatus::Kind::Starting && now != LtStatus::Kind::Ready) set_status(LtStatus::downloading(0, std::nullopt));
    }
    const LtConfig cfg = config();
    try {
        run_provision(*this, cfg, on_status);
    } catch (const LtError& e) {
        logging::error(kProvisionLog, "Provision failed: {}", e.what());
        set_status(LtStatus::error(e.what()));
        throw;
    }
    const auto now = status().kind;
    if (now != LtStatus::Kind::Starting && now != LtStatus::Kind::Ready) set_status(LtStatus::stopped());
}

}  // namespace vantrel::languagetool
