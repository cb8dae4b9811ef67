/*
 * Turns a project tree into a ZIP archive and unpacks archives again, with the ZIP work left to
 * the platform library. Each call into that library passes through one wrapper that rethrows its
 * archive errors as BackupError. Archiving walks the tree recursively, feeds regular files to the
 * writer under a temporary name and renames the result once it is finished, so the final path does
 * not show a half-written archive.
 */
#include "vantrel/backup_service/zip.hpp"

#include <utility>

#include "vantrel/platform/paths.hpp"

namespace vantrel::backup_service {

namespace {

std::string prefix_for(BackupError::Kind k) {
    switch (k) {
        case BackupError::Kind::Io: return "I/O error: ";
        case BackupError::Kind::Zip: return "ZIP error: ";
        case BackupError::Kind::Json: return "JSON error: ";
        case BackupError::Kind::Manifest: return "Manifest error: ";
    }
    return "";
}

// Runs `f`, its archive failures thrown again as BackupErrors.
template <class F>
auto translated(F&& f) {
    // Works for callables with and without a result, since the return type is deduced. Exceptions
    // other than ArchiveError pass through unchanged.
    try {
        return std::forward<F>(f)();
    } catch (const platform::ArchiveError& e) {
        throw backup_error(e);
    }
}

}  // namespace

std::string os_error_text(int err) { return platform::os_error_text(err); }

// The message carries the kind's prefix while `detail_` keeps the bare text for callers that add
// their own wording.
BackupError::BackupError(Kind kind, const std::string& detail)
    : std::runtime_error(prefix_for(kind) + detail), kind_(kind), detail_(detail) {}

BackupError BackupError::io_errno(int err) { return io(os_error_text(err)); }

BackupError backup_error(const platform::ArchiveError& e) {
    return {e.kind() == platform::ArchiveError::Kind::Io ? BackupError::Kind::Io : BackupError::Kind::Zip, e.detail()};
}

// The platform writer is created inside the wrapper, so a failure while constructing it is
// translated as well.
ZipWriter::ZipWriter(const fs::path& path, ZipEntryOptions options, ZipWriterTuning tuning)
    : writer_(translated([&] { return std::make_unique<platform::ZipWriter>(path, options, tuning); })) {}

void ZipWriter::add_file(const std::string& name, const fs::path& source, std::uint64_t size) {
    translated([&] { writer_->add_file(name, source, size); });
}

std::uint64_t ZipWriter::finish() {
    return translated([&] { return writer_->finish(); });
}

void extract_zip(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits) {
    translated([&] { platform::unpack_zip(archive, dest, limits); });
}

namespace {

// Depth-first walk that names entries by their path below the start, joined with "/". Skipping a
// folder's name leaves out everything beneath it.
void walk(const fs::path& folder, const std::string& prefix, ZipWriter& writer, const SkipRule& skip) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw BackupError::io_errno(ec.value());
        std::string name = platform::path_to_text(it->path().filename());
        if (skip && skip(name)) continue;
        std::string entry_name = prefix.empty() ? name : prefix + "/" + name;
        // Reads the entry's own type, so a link to a folder is not descended into and cannot cause
        // a loop.
        auto st = it->symlink_status(ec);
        if (ec) throw BackupError::io_errno(ec.value());
        if (fs::is_directory(st)) {
            walk(it->path(), entry_name, writer, skip);
        } else if (fs::is_regular_file(st)) {
            auto size = it->file_size(ec);
            if (ec) throw BackupError::io_errno(ec.value());
            writer.add_file(entry_name, it->path(), size);
        }
        // Links are not followed and special files (pipes, sockets, devices) are never read.
    }
    // A failed increment turns the iterator into the end value, which ends the loop before the
    // check inside it runs. Without this test a folder read halfway would pass as complete.
    if (ec) throw BackupError::io_errno(ec.value());
}

}  // namespace

void walk_project(const fs::path& root, const fs::path& folder, ZipWriter& writer, const SkipRule& skip) {
    std::string prefix;
    // For "/p/a/b" under "/p" the prefix becomes "a/b". The root itself is left out because its
    // relative path is ".", which would put "./" before each entry name.
    if (folder != root) {
        for (const auto& part : fs::relative(folder, root)) {
            if (!prefix.empty()) prefix += "/";
            prefix += platform::path_to_text(part);
        }
    }
    walk(folder, prefix, writer, skip);
}

std::uint64_t archive_project_to(const fs::path& root, const fs::path& temp, const fs::path& final_path,
                                 std::time_t when, const SkipRule& skip) {
    std::error_code ec;
    try {
        std::uint64_t bytes = 0;
        {
            // The inner scope destroys the writer before the rename, and also before the cleanup
            // below when something throws.
            ZipWriter writer(temp, make_entry_options(when));
            walk_project(root, root, writer, skip);
            bytes = writer.finish();
        }
        // Replaces an existing file at the final path in one step; until then that file is
        // untouched.
        fs::rename(temp, final_path, ec);
        if (ec) throw BackupError::io_errno(ec.value());
        return bytes;
    } catch (...) {
        // A failure to remove the temporary file is ignored so that the original error reaches the
        // caller.
        fs::remove(temp, ec);
        throw;
    }
}

}  // namespace vantrel::backup_service
