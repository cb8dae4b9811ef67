/*
 * Installs a language pack into its data folder and keeps the engine's status and the reporter
 * informed. provision_pack() runs a Task, whose routine first decides whether there is anything to
 * do. If so, the pack is downloaded to a part file and checked against its pinned digest. A
 * thesaurus is then built into a database that replaces the old one, while the other packs are
 * unpacked into the folder and loaded. The version file is written once the content is in place,
 * and failures travel as exceptions up to provision_pack().
 */
#include "vantrel/language_packs/provision.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vantrel/platform/archive.hpp"
#include "vantrel/download/download.hpp"
#include "vantrel/language_packs/thesaurus.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::language_packs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProvisionTarget = "language_packs";

// The entry's path inside the folder, or none when it must be skipped: the entry-name rule with
// leading separators dropped and no ".." at all, and a name that places nothing.
std::optional<fs::path> safe_relative(std::string_view name) {
    auto components = platform::entry_path_components(name, {.strip_root = true, .apply_dot_dot = false});
    // Without the empty check, a name that places nothing would make the data folder itself the
    // target.
    if (!components || components->empty()) return std::nullopt;
    fs::path out;
    for (const std::string& part : *components) out /= part;
    return out;
}

// Replaces an existing file. The stream is closed before the second check because buffered bytes
// may reach the disk only then, and a full disk would otherwise go unnoticed.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(std::strerror(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error(std::strerror(errno));
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error(std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

}  // namespace

// Entries with an unusable name, hard links and kinds other than file or directory are logged and
// skipped. Archive and file system errors end the run as std::runtime_error, and what was
// extracted before that stays in the folder.
void unpack_tar_gz(const fs::path& archive_path, const fs::path& folder) {
    // Optional so that the reader can be opened inside the try block and still live after it.
    std::optional<platform::TarReader> opened;
    try {
        opened.emplace(platform::TarReader::open_file(archive_path, platform::kTarGzip));
    } catch (const platform::ArchiveError& e) {
        throw std::runtime_error(e.detail_or("cannot open archive"));
    }
    platform::TarReader& a = *opened;
    try {
        while (std::optional<platform::TarItem> entry = a.next()) {
            std::optional<fs::path> rel = entry->name ? safe_relative(*entry->name) : std::nullopt;
            const auto type = entry->kind;
            if (!rel || entry->hardlink || (type != platform::TarItem::Kind::File && type != platform::TarItem::Kind::Directory)) {
                logging::warn(kProvisionTarget, "unpack: skipped archive entry {}", entry->name ? *entry->name : "(unnamed)");
                continue;
            }
            const fs::path target = folder / *rel;
            std::error_code ec;
            if (type == platform::TarItem::Kind::Directory) {
                fs::create_directories(target, ec);
                if (ec) throw std::runtime_error(ec.message());
                continue;
            }
            // An archive need not list a directory before the files inside it, so the parents are
            // made here.
            fs::create_directories(target.parent_path(), ec);
            if (ec) throw std::runtime_error(ec.message());
            // A link already lying at the target is replaced, never followed.
            if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
            // The entry is read in full before its target is opened, so a read that fails midway
            // does not leave a half-written file.
            std::string bytes;
            char buf[64 * 1024];
            while (std::size_t n = a.read(buf, sizeof buf)) bytes.append(buf, n);
            write_file(target, bytes);
        }
    } catch (const platform::ArchiveError& e) {
        throw std::runtime_error(e.detail_or("corrupt archive"));
    }
}

namespace {

// One provisioning run for one engine and language. The steps throw PackError and leave it to
// provision_pack() to publish the failure.
struct Task {
    EngineHandle engine;
    PackKind kind;
    std::string lang;
    // A reference: the caller's reporter must outlive the run.
    const StatusReporter& report;
    const char* tag;

    // Puts the status into the engine data, where a later routine() looks to see whether a run is
    // in flight.
    void store(const PackStatus& s) {
        engine->with([&](EngineData& d) { d.status = s; });
    }
    void store_and_report(const PackStatus& s) {
        store(s);
        report(s);
    }

    // The suffix differs per pack, so packs of one language can share a folder: "de" gives
    // "de.pos.tar.gz" for pos and "de.tar.gz" for lemmatization.
    fs::path download_name() const {
        switch (kind) {
            case PackKind::Thesaurus: return lang + ".jsonl.gz";
            case PackKind::Pos: return lang + ".pos.tar.gz";
            case PackKind::Rhyme: return lang + ".rhyme.tar.gz";
            case PackKind::Lemmatization: return lang + ".tar.gz";
        }
        return {};
    }

    // Downloads into the part file and answers its path; the digest is verified.
    fs::path download(const PackConfig& c) {
        // Refused before any request is made, since without a digest there is nothing to compare
        // the download with.
        if (c.sha256.empty())
            throw PackError::http(kind, fmt::format("no pinned SHA-256 digest is configured for the {} {} pack; refusing to "
                                                    "install an archive that cannot be verified",
                                                    lang, kind == PackKind::Pos ? "part-of-speech" : tag));
        logging::info(kProvisionTarget, "[{}] downloading {} from {}", tag, lang, c.url);
        download::Request req;
        req.url = c.url;
        req.destination = c.data_dir / download_name();
        req.expected_sha256 = c.sha256;
        // The data stays at the path fetch() returns; the callers read it there and remove it
        // after a successful install.
        req.rename_into_place = false;
        // An error page is taken as the body: it then fails the digest comparison.
        req.fail_on_http_error = false;
        // A pack that ships with the application is installed from its file.
        if (c.url.starts_with("file://")) req.protocols = "file";
        req.on_progress = [&](const download::Progress& p) { store_and_report(PackStatus::downloading(p.downloaded, p.total)); };
        try {
            return download::fetch(req).path;
        } catch (const download::DownloadError& e) {
            using K = download::DownloadError::Kind;
            // A mismatch carries both digests, so it gets its own error. Below, local file errors
            // become Io and all remaining kinds become Http.
            if (e.kind() == K::ChecksumMismatch) {
                logging::warn(kProvisionTarget, "[{}] checksum mismatch for {}: expected {} got {}", tag, lang, e.expected(), e.actual());
                PackError err = PackError::checksum(kind, e.expected(), e.actual());
                store(PackStatus::error(err.what()));
                throw err;
            }
            if (e.kind() == K::Io) throw PackError::io(kind, e.detail());
            throw PackError::http(kind, e.detail());
        }
    }

    // The order protects the old database: reading, parsing and building all happen before it is
    // touched, so a bad source leaves it in use.
    void thesaurus(const PackConfig& c) {
        const fs::path part = download(c);
        logging::info(kProvisionTarget, "[{}] checksum ok for {}", tag, lang);
        store_and_report(PackStatus::indexing());
        std::string bytes;
        try {
            bytes = read_all(part);
        } catch (const std::exception& e) {
            throw PackError::io(kind, e.what());
        }
        std::vector<SourceEntry> entries = read_thesaurus_source(bytes);
        bytes.clear();
        const fs::path db = c.data_dir / (lang + ".db");
        const fs::path tmp = c.data_dir / (lang + ".db.tmp");
        // SQLite keeps "-wal" and "-shm" files beside a database, and a stale pair must not end up
        // next to a new one. A missing file is no error; the first failed removal ends the loop.
        // symlink_status() also finds a link whose target is gone.
        auto remove_db_files = [](const fs::path& p) {
            std::error_code ec;
            for (const char* suffix : {"", "-wal", "-shm"}) {
                fs::path f = p;
                f += suffix;
                if (fs::exists(fs::symlink_status(f, ec)) && !fs::remove(f, ec) && ec) return ec;
            }
            return std::error_code{};
        };
        if (auto ec = remove_db_files(tmp)) throw PackError::io(kind, ec.message());
        // The new database is built beside the old one, which stays in use until it is complete.
        try {
            build_thesaurus_db(tmp, entries);
        } catch (...) {
            (void)remove_db_files(tmp);
            throw;
        }
        std::error_code ec;
        // Removed before the database is, so that a failure on the way to write_version() does not
        // leave it describing a database that has been replaced.
        const fs::path version = c.data_dir / (lang + ".version.json");
        fs::remove(version, ec);
        // Lookups keep a connection open between calls; it has to go before its files are deleted.
        close_thesaurus(db);
        if (auto rec = remove_db_files(db)) {
            (void)remove_db_files(tmp);
            throw PackError::io(kind, rec.message());
        }
        // Both names are in the same folder, so this is a plain rename. It moves just the main
        // file: the builder's connection is gone by now, and SQLite folds the "-wal" into the main
        // file when the last connection closes.
        fs::rename(tmp, db, ec);
        if (ec) {
            (void)remove_db_files(tmp);
            throw PackError::io(kind, ec.message());
        }
        write_version(c);
        // The result is not looked at: a part file left behind does not undo a finished install.
        fs::remove(part, ec);
        store_and_report(PackStatus::ready());
        logging::info(kProvisionTarget, "[{}] provision complete for {}", tag, lang);
    }

    void write_version(const PackConfig& c) {
        try {
            write_file(version_path(kind, c), version_file_json(kind, lang, c.sha256));
        } catch (const std::exception& e) {
            throw PackError::io(kind, e.what());
        }
    }

    // Unpacks straight into the data folder, over what is there. The version file follows a
    // complete unpack, so a failed one does not get that far, and load_pack() runs after both.
    void archive_pack(const PackConfig& c) {
        const fs::path part = download(c);
        logging::info(kProvisionTarget, "[{}] checksum ok for {}", tag, lang);
        store_and_report(PackStatus::indexing());
        try {
            unpack_tar_gz(part, c.data_dir);
        } catch (const std::exception& e) {
            throw PackError::unpack(kind, e.what());
        }
        write_version(c);
        std::error_code ec;
        fs::remove(part, ec);
        load_pack(*engine);
        report(PackStatus::ready());
        logging::info(kProvisionTarget, "[{}] provision complete for {}", tag, lang);
    }

    // The routine: ends normally on success, throws PackError on failure.
    void routine() {
        if ((kind == PackKind::Pos || kind == PackKind::Rhyme)) {
            // These packs have nothing to install in two cases: pos without a URL, and rhyme for
            // "es". Both count as ready without a download.
            const bool no_pack = engine->with([&](EngineData& d) {
                return kind == PackKind::Pos ? d.config.url.empty() : d.config.lang == "es";
            });
            if (no_pack) {
                report(PackStatus::ready());
                return;
            }
        }
        enum class Next { Installed, InFlight, Go };
        PackConfig config;
        // The checks and the copy of the config are made in one with() call, so they see the same
        // engine data. The slow work then runs on the copy, outside the callback.
        const Next next = engine->with([&](EngineData& d) {
            if (pack_installed(kind, d.config)) return Next::Installed;
            if (kind != PackKind::Thesaurus && d.status.in_flight()) return Next::InFlight;
            std::error_code ec;
            fs::create_directories(d.config.data_dir, ec);
            if (ec) throw PackError::io(kind, ec.message());
            config = d.config;
            return Next::Go;
        });
        if (next == Next::Installed) {
            logging::info(kProvisionTarget, "[{}] already installed for {}", tag, lang);
            // The files are on disk, but the engine may not have them loaded. A thesaurus needs no
            // loading, as its database is opened at the first lookup.
            if (kind != PackKind::Thesaurus) load_pack(*engine);
            return;
        }
        if (next == Next::InFlight) {
            logging::info(kProvisionTarget, "[{}] provision already in flight for {}", tag, lang);
            return;
        }
        if (kind == PackKind::Thesaurus) thesaurus(config);
        else archive_pack(config);
    }
};

}  // namespace

// Both are needed: download() refuses a pack without a digest.
bool pack_installable(const PackConfig& config) { return !config.url.empty() && !config.sha256.empty(); }

// Standard exceptions from the run do not reach the caller; they are logged, stored in the engine
// and reported as an error status.
void provision_pack(const EngineHandle& engine, const std::string& lang, const StatusReporter& report) {
    Task task{engine, engine->kind(), lang, report, pack_name(engine->kind())};
    try {
        task.routine();
        // Also covers a pack that was already installed, for which routine() itself reports
        // nothing.
        report(PackStatus::ready());
    } catch (const std::exception& e) {
        logging::warn(kProvisionTarget, "[{}] provision failed for {}: {}", task.tag, lang, e.what());
        PackStatus s = PackStatus::error(e.what());
        task.store(s);
        report(s);
    }
    // Cleared after the final status is out, on success and failure alike.
    engine->with([](EngineData& d) { d.provisioning = false; });
}

}  // namespace vantrel::language_packs
