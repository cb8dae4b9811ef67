/*
 * Downloads a ZIP of sound recordings, checks its digest, unpacks it into a folder and keeps a
 * status that others can read meanwhile. provision copies the descriptor, folder and generation
 * under the engine's mutex and does the slow work without it. The statuses it stores pass through
 * set_status_if_current and take effect only while the generation is unchanged; uninstall raises
 * that number, which makes a running install stop. The version file is written after unpacking,
 * and read_bundle_version accepts a folder only when that file matches and the catalog's
 * recordings are there.
 */
#include "vantrel/ambient_sounds/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vantrel/ambient_sounds/catalog.hpp"
#include "vantrel/ambient_sounds/error.hpp"
#include "vantrel/platform/archive.hpp"
#include "vantrel/download/download.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::ambient_sounds {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "focus_noise";
constexpr const char* kVersionFile = ".version.json";
constexpr const char* kMixesFile = "mixes.json";

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Removes what the bundle put in the folder, keeping the writer's mixes; the folder goes too when
// nothing else is left in it. Throws FocusNoiseError(Io).
void remove_bundle_files(const fs::path& folder) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is dealt with below.
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        // A plain file or a link stands where the folder should be. Only that entry is removed;
        // what a link points to is left alone.
        fs::remove(folder, ec);
        if (ec) throw FocusNoiseError::io(ec.message());
        return;
    }
    bool kept = false;
    fs::directory_iterator it(folder, ec);
    if (ec) throw FocusNoiseError::io(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A temporary name may belong to an atomic write still under way, so it is spared like the
        // mixes file. Either one also keeps the folder itself.
        if (it->path().filename() == kMixesFile || util_io::is_temporary_name(it->path().filename().string())) {
            kept = true;
            continue;
        }
        fs::remove_all(it->path(), ec);
        if (ec) throw FocusNoiseError::io(ec.message());
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be looked at here.
    if (ec) throw FocusNoiseError::io(ec.message());
    if (!kept) {
        fs::remove(folder, ec);
        if (ec) throw FocusNoiseError::io(ec.message());
    }
}

// An archive entry name as a path inside the folder, or none when it must be skipped: the
// entry-name rule with no ".." at all, and a name that places nothing.
std::optional<fs::path> safe_relative(std::string_view raw) {
    auto components = platform::entry_path_components(raw, {.strip_root = false, .apply_dot_dot = false});
    // An empty list would name the bundle folder itself, so it is treated like a refused name.
    if (!components || components->empty()) return std::nullopt;
    fs::path out;
    for (const std::string& part : *components) out /= part;
    return out;
}

// Whether `path` (which exists) resolves to `root` or a place below it.
bool stays_inside(const fs::path& root_canonical, const fs::path& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    // canonical follows links and fails on a path that does not exist; a failure counts as
    // outside. The root itself is accepted because it is the parent of files at the top level of
    // the archive.
    return !ec && platform::is_within(real, root_canonical, platform::RootItself::Within);
}

}  // namespace

BundleDescriptor bundle_descriptor_from_build() {
    BundleDescriptor d;
    d.url = VANTREL_AMBIENT_BUNDLE_PINNED_URL;
    d.sha256 = VANTREL_AMBIENT_BUNDLE_PINNED_SHA256;
    // The two variables work separately, and one that is set but empty still replaces the built-in
    // value. An empty digest therefore turns installing off.
    if (const char* url = std::getenv("VANTREL_AMBIENT_BUNDLE_URL")) d.url = url;
    if (const char* sha = std::getenv("VANTREL_AMBIENT_BUNDLE_SHA256")) d.sha256 = sha;
    return d;
}

nlohmann::ordered_json to_json(const FocusNoiseStatus& s) {
    switch (s.kind) {
        case FocusNoiseStatus::Kind::NotInstalled: return {{"kind", "not_installed"}};
        case FocusNoiseStatus::Kind::Ready: return {{"kind", "ready"}};
        case FocusNoiseStatus::Kind::Downloading: {
            // "total" is present from the start, as null, so readers find the same keys whether or
            // not the size is known.
            nlohmann::ordered_json j{{"kind", "downloading"}, {"downloaded", s.downloaded}, {"total", nullptr}};
            if (s.total) j["total"] = *s.total;
            return j;
        }
        case FocusNoiseStatus::Kind::Error: return {{"kind", "error"}, {"message", s.message}};
    }
    return nullptr;
}

bool read_bundle_version(const fs::path& folder, const std::string& sha256) {
    try {
        std::error_code ec;
        auto text = util_io::read_whole_file(folder / kVersionFile, ec);
        if (!text) return false;
        const nlohmann::json j = platform::parse_json(*text);
        if (!j.is_object()) return false;
        auto sha = j.find("bundle_sha256");
        auto schema = j.find("schema_version");
        // The schema must be a non-negative whole number in the JSON: 1 passes this test, while
        // -1, 1.0 and "1" do not.
        if (sha == j.end() || schema == j.end() || !sha->is_string() || !schema->is_number_unsigned()) return false;
        // The digest is compared as text, so the same digest in other letter case does not match.
        if (sha->get<std::string>() != sha256 || schema->get<std::uint64_t>() != 1) return false;
        for (const SoundCatalogEntry& e : SOUND_CATALOG)
            if (!fs::exists(fs::symlink_status(folder / audio_path(e), ec))) return false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void write_version_file(const fs::path& folder, const std::string& sha256) {
    // The 1 must stay equal to the number read_bundle_version accepts, or a finished install would
    // never count as ready.
    nlohmann::ordered_json j{{"bundle_sha256", sha256}, {"schema_version", 1}};
    const std::string text = platform::to_pretty_json(j);
    const fs::path path = folder / kVersionFile;
    // With O_NOFOLLOW the open fails when the name is a link, instead of writing through it to a
    // file elsewhere.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw FocusNoiseError::io(errno_text(errno));
    const ssize_t n = ::write(fd, text.data(), text.size());
    // Saved before close, which may set errno itself.
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) throw FocusNoiseError::io(n < 0 ? errno_text(err) : "short write");
}

void extract_bundle(const fs::path& archive, const fs::path& folder) {
    {
        // Opened just to find out whether it can be: a missing or unreadable archive is thus
        // reported as Io with the system's text, while a failure in open_file below becomes an
        // Archive error.
        const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw FocusNoiseError::io(errno_text(errno));
        ::close(fd);
    }
    // The optional lets the reader be built inside the try block and still live on after it.
    std::optional<platform::ZipReader> opened;
    try {
        opened.emplace(platform::ZipReader::open_file(archive));
    } catch (const platform::ArchiveError& e) {
        throw FocusNoiseError::archive(e.detail());
    }
    platform::ZipReader& z = *opened;

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw FocusNoiseError::io(ec.message());
    // Resolved once the folder exists, so that each entry's real parent can be compared with the
    // folder's real place.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) throw FocusNoiseError::io(ec.message());

    const std::size_t count = z.size();
    std::vector<char> buf(1 << 16);
    for (std::size_t i = 0; i < count; ++i) {
        std::string raw;
        try {
            raw = z.raw_name(i);
        } catch (const platform::ArchiveError& e) {
            throw FocusNoiseError::archive(e.detail());
        }
        const std::string_view name(raw);
        auto rel = safe_relative(name);
        if (!rel) continue;
        std::optional<std::uint32_t> mode;
        try {
            mode = z.stat(i).unix_mode;
        } catch (const platform::ArchiveError&) {
            // No attributes to judge by: taken as a plain entry.
        }
        if (mode) {
            // Keeps just the file-type bits: 0100644 gives 0100000, a regular file, and 0120777
            // gives 0120000, a link, which is skipped. Zero means the entry records no type, and
            // it is taken as plain.
            const mode_t type = *mode & S_IFMT;
            if (type != 0 && type != S_IFREG && type != S_IFDIR) continue;  // links, devices, pipes
        }
        const fs::path target = folder / *rel;
        if (name.ends_with('/') || name.ends_with('\\')) {
            fs::create_directories(target, ec);
            if (ec) throw FocusNoiseError::io(ec.message());
            continue;
        }
        // An archive need not list its folders before the files in them, so the parents are made
        // here.
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw FocusNoiseError::io(ec.message());
        // A folder on the way that is a link elsewhere must not carry the file out.
        if (!stays_inside(root, target.parent_path())) continue;
        std::optional<platform::ZipReader::Entry> entry;
        try {
            entry.emplace(z.open(i));
        } catch (const platform::ArchiveError& e) {
            // A fault in the ZIP itself becomes an Archive error; other kinds are reported as Io.
            if (e.kind() == platform::ArchiveError::Kind::Zip) throw FocusNoiseError::archive(e.detail());
            throw FocusNoiseError::io(e.detail());
        }
        // stays_inside judged the parent only; O_NOFOLLOW covers the last part of the path, where
        // a link makes the open fail. O_TRUNC leaves no tail of a longer file that was there
        // before.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) throw FocusNoiseError::io(errno_text(errno));
        // Closes the descriptor at the end of each entry, also when a read or write below throws.
        struct FdCloser {
            int fd;
            ~FdCloser() { ::close(fd); }
        } dcloser{fd};
        for (;;) {
            std::size_t n = 0;
            try {
                n = entry->read(buf.data(), buf.size());
            } catch (const platform::ArchiveError& e) {
                throw FocusNoiseError::io(e.detail());
            }
            if (n == 0) break;
            const char* p = buf.data();
            std::size_t left = n;
            while (left > 0) {
                // write may take less than it is given: if 40000 of 65536 bytes go out, the next
                // round starts 40000 further on with 25536 left. An interrupted call is repeated
                // with nothing advanced.
                const ssize_t w = ::write(fd, p, left);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw FocusNoiseError::io(errno_text(errno));
                }
                p += w;
                left -= static_cast<std::size_t>(w);
            }
        }
    }
}

FocusNoiseEngine::FocusNoiseEngine(BundleDescriptor descriptor)
    : descriptor_(std::move(descriptor)), data_dir_("__unconfigured__") {
    // No lock is needed, since no other thread can know the object yet. Without a match the status
    // keeps its default, not installed.
    if (!descriptor_.sha256.empty() && read_bundle_version(data_dir_, descriptor_.sha256))
        status_ = FocusNoiseStatus::ready();
}

void FocusNoiseEngine::set_data_dir(const fs::path& folder) {
    // Held while the folder is checked, so no reader sees the new folder with the old status.
    std::lock_guard lk(mu_);
    data_dir_ = folder;
    status_ = !descriptor_.sha256.empty() && read_bundle_version(folder, descriptor_.sha256)
                  ? FocusNoiseStatus::ready()
                  : FocusNoiseStatus::not_installed();
}

fs::path FocusNoiseEngine::data_dir() const {
    std::lock_guard lk(mu_);
    return data_dir_;
}

FocusNoiseStatus FocusNoiseEngine::status() const {
    std::lock_guard lk(mu_);
    return status_;
}

bool FocusNoiseEngine::pinned() const {
    std::lock_guard lk(mu_);
    return !descriptor_.url.empty() && !descriptor_.sha256.empty();
}

std::uint64_t FocusNoiseEngine::generation() const {
    std::lock_guard lk(mu_);
    return generation_;
}

bool FocusNoiseEngine::set_status_if_current(std::uint64_t generation, const FocusNoiseStatus& status) {
    // Comparing and storing under one lock keeps an uninstall from slipping in between. False
    // tells a run that its generation is over.
    std::lock_guard lk(mu_);
    if (generation != generation_) return false;
    status_ = status;
    return true;
}

void FocusNoiseEngine::uninstall() {
    // Held through the removal, so a new provision cannot start in a half-emptied folder. Removal
    // comes first because it may throw. A run that began with generation 0 finds 1 afterwards, and
    // its next store is refused.
    std::lock_guard lk(mu_);
    remove_bundle_files(data_dir_);
    status_ = FocusNoiseStatus::not_installed();
    ++generation_;
}

FocusNoiseEngine::Outcome FocusNoiseEngine::provision(const Emit& emit) {
    BundleDescriptor d;
    fs::path folder;
    std::uint64_t gen = 0;
    {
        std::lock_guard lk(mu_);
        // Tested before the in-progress check, so a complete folder is answered as installed even
        // while another run has not yet finished.
        if (!descriptor_.sha256.empty() && read_bundle_version(data_dir_, descriptor_.sha256)) {
            logging::info(kTarget, "[focus-noise] already installed");
            return Outcome::AlreadyInstalled;
        }
        // The flag closes the window between this test and the first progress store, in which a
        // second run would otherwise pass too and write the same part file.
        if (status_.kind == FocusNoiseStatus::Kind::Downloading || in_flight_) {
            logging::info(kTarget, "[focus-noise] install already in progress, ignoring concurrent trigger");
            return Outcome::Ignored;
        }
        // Copies for the rest of the run, which works without the lock so that status() and
        // uninstall() can get in during the download.
        d = descriptor_;
        folder = data_dir_;
        gen = generation_;
        in_flight_ = true;
    }
    // Clears the flag on each way out, exceptions included. It is declared after the early
    // returns, so an ignored second run cannot clear the flag of the first. It takes mu_, which
    // therefore must not be held when the method ends.
    struct InFlight {
        FocusNoiseEngine* e;
        ~InFlight() {
            std::lock_guard lk(e->mu_);
            e->in_flight_ = false;
        }
    } in_flight{this};

    // Failures after the transfer started are stored before they are answered.
    auto fail = [&](const FocusNoiseError& err) -> FocusNoiseError {
        // Stores the error for those who ask for the status, but does not emit it; the caller
        // learns of it from the exception. After an uninstall the store is refused and the status
        // stays not installed.
        set_status_if_current(gen, FocusNoiseStatus::error(err.what()));
        return err;
    };
    // Without a pinned digest nothing could tell a good bundle from a bad one.
    if (d.sha256.empty()) throw fail(FocusNoiseError::not_pinned());

    std::error_code ec;
    fs::create_directories(folder, ec);
    // Thrown without fail: nothing has been transferred yet, so the stored status stays as it was.
    if (ec) throw FocusNoiseError::io(ec.message());
    logging::info(kTarget, "[focus-noise] downloading bundle from {}", d.url);

    // `started` turns true at the first progress that is stored and decides below whether a
    // download error is kept as the status. `cancelled` carries a refused store from the progress
    // callback to the cancellation check.
    bool started = false, cancelled = false;
    download::Request req;
    req.url = d.url;
    req.destination = folder / "bundle.zip";
    req.expected_sha256 = d.sha256;
    // The archive is only needed until it is unpacked, so it stays under its part name; got.path
    // says where.
    req.rename_into_place = false;
    // Whatever body arrives is judged by its digest, an error page included.
    req.fail_on_http_error = false;
    req.on_progress = [&](const download::Progress& p) {
        if (cancelled) return;
        // Without a length from the server the expected size stands in, so a share can still be
        // worked out: 55,000,000 of the default 110,000,000 is half.
        const auto st = FocusNoiseStatus::downloading(p.downloaded, p.total.value_or(d.expected_size));
        if (!set_status_if_current(gen, st)) {
            cancelled = true;
            if (started) logging::info(kTarget, "[focus-noise] install cancelled mid-download (uninstalled concurrently)");
            return;
        }
        started = true;
        // No engine lock is held here, so `emit` may call the engine's own methods.
        emit(st);
    };
    req.cancelled = [&] { return cancelled; };

    download::Result got;
    try {
        got = download::fetch(req);
    } catch (const download::DownloadError& e) {
        using K = download::DownloadError::Kind;
        switch (e.kind()) {
            // A cancelled run is an outcome, not an error; the status set by the uninstall is left
            // alone.
            case K::Cancelled: return Outcome::Cancelled;
            case K::ChecksumMismatch:
                logging::warn(kTarget, "[focus-noise] checksum mismatch: expected {} got {}", d.sha256, e.actual());
                throw fail(FocusNoiseError::checksum(d.sha256, e.actual()));
            case K::Io: throw fail(FocusNoiseError::io(e.detail()));
            default: {
                auto err = FocusNoiseError::download(e.detail());
                if (!started) throw err;  // no response: the status stays as it was
                throw fail(err);
            }
        }
    }
    // The last progress call may have been the one refused, with fetch still returning a complete
    // file. That file is removed here.
    if (cancelled) {
        fs::remove(got.path, ec);
        return Outcome::Cancelled;
    }
    logging::info(kTarget, "[focus-noise] checksum ok");
    try {
        // Unpacking does not look at the generation; an uninstall during it is noticed when ready
        // is stored.
        extract_bundle(got.path, folder);
    } catch (const FocusNoiseError& e) {
        fs::remove(got.path, ec);
        logging::warn(kTarget, "[focus-noise] extract failed: {}", e.what());
        throw fail(e);
    }
    // The result is ignored: an archive left behind does not spoil a finished install.
    fs::remove(got.path, ec);
    try {
        write_version_file(folder, d.sha256);
    } catch (const FocusNoiseError& e) {
        throw fail(e);
    }
    if (!set_status_if_current(gen, FocusNoiseStatus::ready())) {
        // An uninstall came in while the files were being put in place.
        try {
            // The uninstall swept the folder while this run was still writing, so what came after
            // that sweep is removed now. A failure here is dropped, since the run is answered as
            // cancelled either way.
            remove_bundle_files(folder);
        } catch (const FocusNoiseError&) {
        }
        return Outcome::Cancelled;
    }
    emit(FocusNoiseStatus::ready());
    logging::info(kTarget, "[focus-noise] provision complete");
    return Outcome::Installed;
}

}  // namespace vantrel::ambient_sounds
