// The private runtime: verified download, hardened unpacking and the installed-version marker.
#include "vantrel/ollama/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "vantrel/platform/archive.hpp"
#include "vantrel/download/download.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/ollama/error.hpp"
#include "vantrel/ollama/server.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/paths.hpp"

namespace fs = std::filesystem;

namespace vantrel::ollama {

namespace {
// Provides the private copy of the model server: it chooses the archive's address and digest,
// downloads and checks it, unpacks it and records the version. install_private_runtime drives the
// sequence and needs a descriptor with a digest, from pinned_runtime or runtime_with_overrides.
// unpack_runtime builds the tree in a staging folder and renames it into place, so an extraction
// error does not touch the earlier runtime. The marker file is written last, and
// read_ollama_version_file compares it with the tag of the current build.
constexpr const char* kLog = "assistant_engine";

// The archive's name cleaned as the runtime layout expects: its components by the entry-name
// rule (leading separators dropped, no ".." at all), joined with "/". Empty when the entry must
// be skipped.
std::string clean_entry_name(std::string_view name) {
    auto components = platform::entry_path_components(name, {.strip_root = true, .apply_dot_dot = false});
    std::string out;
    if (!components) return out;
    for (const std::string& part : *components) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// Whether a symbolic link at `entry` (relative to the tree) pointing at `target` stays inside it.
bool link_stays_inside(const std::string& entry, const std::string& target) {
    // An absolute target would leave the tree wherever the link sits, and an empty one names
    // nothing.
    if (target.empty() || target.front() == '/') return false;
    int depth = 0;
    std::string path = entry;
    // The link's own folder depth.
    for (char c : path)
        if (c == '/') ++depth;
    // Walks the target from the link's own folder. For the entry "bin/a" the depth starts at 1, so
    // "../lib/x" goes 0, 1, 2 and is accepted.
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        std::string part = target.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Tested at each step, not at the end: from "bin/a", "../../out/x" dips to -1 and is
            // refused although it would finish at 1.
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

// Gives each unpacking its own staging name, so a folder left by an interrupted run is not reused.
std::string random_suffix() {
    std::random_device rd;
    std::ostringstream s;
    s << std::hex << rd() << rd();
    return s.str();
}

}  // namespace

RuntimeDescriptor pinned_runtime() {
    RuntimeDescriptor d;
    d.version = VANTREL_OLLAMA_VERSION;
    d.url = runtime_url(VANTREL_OLLAMA_DOWNLOAD_BASE, VANTREL_OLLAMA_VERSION, VANTREL_OLLAMA_ARCHIVE);
    d.sha256 = VANTREL_OLLAMA_SHA256;
    return d;
}

// Trailing slashes are dropped first, so "base" and "base/" give the same address.
std::string runtime_url(const std::string& base, const std::string& version, const std::string& archive) {
    std::string b = base;
    while (b.ends_with("/")) b.pop_back();
    return b + "/" + version + "/" + archive;
}

// Decides whether a digest override is accepted, so the match is strict: the literal address, then
// a port, then the end or a path.
bool is_loopback_base(const std::string& base) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!base.starts_with(prefix)) return false;
    // At most six digits are read, which keeps port from overflowing; 1234567 stops at 123456 and
    // fails the range check.
    std::size_t i = prefix.size(), digits = 0;
    long port = 0;
    while (i < base.size() && base[i] >= '0' && base[i] <= '9' && digits < 6) port = port * 10 + (base[i++] - '0'), ++digits;
    if (digits == 0 || port < 1 || port > 65535) return false;
    // Whatever follows the port must be a path. ":80/x" passes, while ":80@host" fails, because
    // there the real host would come after the "@".
    return i == base.size() || base[i] == '/';
}

// Replacing the base alone keeps the pinned digest, so an archive from another host must still
// match it. warning is written only when a digest is ignored and is otherwise left as it was.
RuntimeDescriptor runtime_with_overrides(const std::optional<std::string>& base, const std::optional<std::string>& sha256,
                                         std::string* warning) {
    RuntimeDescriptor d = pinned_runtime();
    if (base && !base->empty()) d.url = runtime_url(*base, VANTREL_OLLAMA_VERSION, VANTREL_OLLAMA_ARCHIVE);
    if (sha256) {
        // An empty digest is accepted here too, and install_private_runtime then refuses to run.
        if (base && is_loopback_base(*base))
            d.sha256 = *sha256;
        else if (warning)
            *warning = "VANTREL_OLLAMA_SHA256 ignored: the download base is not on 127.0.0.1";
    }
    return d;
}

// Writer and reader both take the tag from here; changing it makes every earlier marker stop
// matching.
std::string installed_version_tag() { return std::string(VANTREL_OLLAMA_VERSION) + "-1"; }

// A missing file, broken JSON or another version all give false rather than an exception, so a
// damaged marker simply counts as not installed.
bool read_ollama_version_file(const fs::path& data_dir) {
    std::ifstream in(data_dir / "ollama-version.json", std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    try {
        auto j = platform::parse_json_strict(ss.str());
        return j.is_object() && j.contains("version") && j["version"].is_string() &&
               j["version"].get<std::string>() == installed_version_tag();
    } catch (const std::exception&) {
        return false;
    }
}

void write_ollama_version_file(const fs::path& data_dir) {
    nlohmann::ordered_json j;
    j["version"] = installed_version_tag();
    const std::string text = platform::to_pretty_json(j);
    std::ofstream out(data_dir / "ollama-version.json", std::ios::binary | std::ios::trunc);
    out << text;
    // The stream buffers its output; without the flush a full disk would show up only in the
    // destructor, where the error is lost.
    out.flush();
    if (!out) throw AssistantError::io("could not write " + (data_dir / "ollama-version.json").string());
}

// Files and folders are created while the archive is read, links afterwards, and the finished tree
// replaces dest at the very end.
void unpack_runtime(const fs::path& archive, const fs::path& dest) {
    std::error_code ec;
    // Staging is a sibling of dest so that the final rename stays within one parent folder and
    // need not copy.
    const fs::path staging = dest.parent_path() / (dest.filename().string() + ".unpack-" + random_suffix());
    fs::create_directories(staging, ec);
    if (ec) throw AssistantError::install_failed("mkdir " + staging.string() + ": " + ec.message());
    // Runs before each throw once staging exists. Its own error code keeps it from throwing and
    // from overwriting ec.
    auto cleanup = [&] {
        std::error_code e2;
        fs::remove_all(staging, e2);
    };

    // Held in an optional so that the reader can be constructed inside the try block and still
    // live beyond it.
    std::optional<platform::TarReader> opened;
    try {
        opened.emplace(platform::TarReader::open_file(archive, platform::kTarZstd | platform::kTarGzip));
    } catch (const platform::ArchiveError& e) {
        cleanup();
        throw AssistantError::install_failed("open archive: " + e.detail());
    }
    platform::TarReader& a = *opened;
    // Advances for skipped entries as well, so an error message gives the entry's real position in
    // the archive.
    std::size_t index = 0;
    // Links are laid down after every file, so no file is ever written through one.
    std::vector<std::pair<std::string, std::string>> links;
    for (;; ++index) {
        std::optional<platform::TarItem> entry;
        try {
            entry = a.next(true);
        } catch (const platform::ArchiveError& e) {
            cleanup();
            throw AssistantError::install_failed("archive entry " + std::to_string(index) + ": " +
                                                 e.detail_or("unreadable"));
        }
        if (!entry) break;
        const std::string name = clean_entry_name(entry->name ? *entry->name : "");
        // An empty name would make the target the staging folder itself.
        if (name.empty()) continue;
        if (entry->hardlink) continue;
        const fs::path target = staging / name;
        const auto type = entry->kind;
        // An archive may list a file before its folder, or never list the folder.
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            cleanup();
            throw AssistantError::install_failed("mkdir " + target.parent_path().string() + ": " + ec.message());
        }
        if (type == platform::TarItem::Kind::Directory) {
            fs::create_directories(target, ec);
            continue;
        }
        if (type == platform::TarItem::Kind::Symlink) {
            // This first check only looks at the text of the target; the loop after extraction
            // checks it again against the real tree.
            if (entry->link && link_stays_inside(name, *entry->link)) links.emplace_back(name, *entry->link);
            continue;
        }
        if (type != platform::TarItem::Kind::File) continue;  // devices, FIFOs, sockets
        // Keeps at most 0755: 04755 becomes 0755 and 0666 becomes 0644.
        const mode_t mode = static_cast<mode_t>(entry->perm) & 0755;
        // A link laid down earlier must never be written through.
        fs::remove(target, ec);
        // O_NOFOLLOW makes the open fail if the last component is a link. The umask can still
        // reduce the mode given here, so fchmod sets it again after the data is written.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            // The text is built before cleanup, whose system calls may change errno.
            std::string msg = "create " + target.string() + ": " + std::strerror(errno);
            cleanup();
            throw AssistantError::install_failed(msg);
        }
        char buf[64 * 1024];
        for (;;) {
            std::size_t n = 0;
            try {
                n = a.read(buf, sizeof buf);
            } catch (const platform::ArchiveError& e) {
                ::close(fd);
                cleanup();
                throw AssistantError::install_failed("extract " + name + ": " +
                                                     e.detail_or("read failed"));
            }
            if (n == 0) break;
            // write may take fewer bytes than offered, so the loop goes on from where it stopped.
            for (std::size_t off = 0; off < n;) {
                ssize_t w = ::write(fd, buf + off, n - off);
                if (w < 0) {
                    std::string msg = "extract " + name + ": " + std::strerror(errno);
                    ::close(fd);
                    cleanup();
                    throw AssistantError::install_failed(msg);
                }
                off += static_cast<std::size_t>(w);
            }
        }
        ::fchmod(fd, mode);
        ::close(fd);
    }
    // The resolved targets below are canonical, so the root must be too; otherwise a data folder
    // reached through a link would never match.
    const fs::path root = fs::canonical(staging, ec);
    for (const auto& [name, to] : links) {
        const fs::path link = staging / name;
        // Resolved through the links already made, the target must still be inside the tree.
        const fs::path resolved = fs::weakly_canonical(link.parent_path() / to, ec);
        // Catches what the text check cannot. With "x" linking to ".", a link "y" to "x/../z"
        // counts 1, 0, 1 and passes there, but really resolves beside the tree. Such a link is
        // skipped without failing the unpacking.
        if (ec || !platform::is_within(resolved, root, platform::RootItself::Within)) continue;
        fs::remove(link, ec);
        // The relative target is stored as given, not the resolved path, which would still name
        // the staging folder after the rename.
        fs::create_symlink(to, link, ec);
    }
    // rename cannot replace a folder that has contents, so the old one goes first. An error here
    // is not tested separately: what remains makes the rename fail.
    fs::remove_all(dest, ec);
    fs::rename(staging, dest, ec);
    if (ec) {
        std::string msg = "rename " + staging.string() + ": " + ec.message();
        cleanup();
        throw AssistantError::install_failed(msg);
    }
}

void install_private_runtime(const fs::path& data_dir, const RuntimeDescriptor& runtime,
                             const std::function<void(const TransferProgress&)>& on_progress) {
    // Refused before anything is created or downloaded, since the archive could not be verified.
    if (runtime.sha256.empty())
        throw AssistantError::install_failed("no SHA-256 digest is configured for the runtime archive");
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) throw AssistantError::io(ec.message());
    logging::info(kLog, "[assistant] downloading Ollama from {}", runtime.url);
    download::Request req;
    req.url = runtime.url;
    req.destination = data_dir / "ollama";
    req.expected_sha256 = runtime.sha256;
    req.rename_into_place = false;  // unpacked straight from the verified part file
    req.redirect_protocols = "https";
    req.on_progress = [&](const download::Progress& p) {
        if (on_progress) on_progress(TransferProgress{p.downloaded, p.total});
    };
    download::Result got;
    try {
        got = download::fetch(req);
    } catch (const download::DownloadError& e) {
        // Both digests go into the mismatch text; failures other than a mismatch or local I/O are
        // reported as Http.
        switch (e.kind()) {
            case download::DownloadError::Kind::ChecksumMismatch:
                throw AssistantError::install_failed("SHA-256 mismatch: expected " + e.expected() + ", got " + e.actual());
            case download::DownloadError::Kind::Io: throw AssistantError::io(e.detail());
            default: throw AssistantError::http(e.detail());
        }
    }
    logging::info(kLog, "[assistant] Ollama archive checksum ok");
    // The part file is kept by the download for unpacking, so it must be removed here on failure
    // as well; the original exception then goes on to the caller.
    try {
        unpack_runtime(got.path, runtime_dir(data_dir));
    } catch (...) {
        fs::remove(got.path, ec);
        throw;
    }
    fs::remove(got.path, ec);
    // Comes after the rename into place, so a failed unpacking never records this version as
    // installed.
    write_ollama_version_file(data_dir);
    logging::info(kLog, "[assistant] Ollama {} provisioned at {}", installed_version_tag(), runtime_dir(data_dir).string());
}

}  // namespace vantrel::ollama
