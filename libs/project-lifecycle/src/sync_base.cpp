/*
 * Stores base copies of project data as files in one `sync-base` folder under the cache and reads
 * some of them back. Each kind has a function that builds its path, and the writers pass that path
 * to write_sync_base_file, which creates the folder and replaces the file atomically. Reads go
 * through read_optional, so a file that can't be read and one that isn't there both come back as
 * nullopt, whereas failed writes throw std::system_error. Documents end in `.md` and the other
 * kinds in `.json`, so a node id can't collide with a reserved name.
 */
#include "vantrel/project_lifecycle/sync_base.hpp"

#include <system_error>

#include "text.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> read_optional(const fs::path& p) {
    try {
        return detail::read_file(p.string());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}
}  // namespace

fs::path sync_base_dir(const fs::path& cache) { return cache / "sync-base"; }

// Only letters, digits, '-' and '_' pass, up to 64 of them; with no dot or separator allowed, an
// id can't name anything outside its folder.
bool is_valid_base_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::optional<fs::path> sync_base_document_path(const fs::path& cache, std::string_view node_ulid) {
    if (!is_valid_base_id(node_ulid)) return std::nullopt;
    return sync_base_dir(cache) / (std::string(node_ulid) + ".md");
}

std::optional<std::string> read_sync_base_document(const fs::path& cache, std::string_view node_ulid) {
    auto p = sync_base_document_path(cache, node_ulid);
    if (!p) return std::nullopt;
    return read_optional(*p);
}

void write_sync_base_document(const fs::path& cache, std::string_view node_ulid, std::string_view bytes) {
    auto p = sync_base_document_path(cache, node_ulid);
    if (!p) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a node id");
    write_sync_base_file(*p, bytes, cache);
}

fs::path sync_base_layout_path(const fs::path& cache) { return sync_base_dir(cache) / "__project_layout__.json"; }

std::optional<std::string> read_sync_base_layout(const fs::path& cache) {
    return read_optional(sync_base_layout_path(cache));
}

void write_sync_base_layout(const fs::path& cache, std::string_view bytes) {
    // Equal bytes leave the file untouched; an unreadable or missing file counts as different and
    // is written.
    if (auto present = read_sync_base_layout(cache); present && *present == bytes) return;
    write_sync_base_file(sync_base_layout_path(cache), bytes, cache);
}

fs::path sync_base_settings_path(const fs::path& cache) { return sync_base_dir(cache) / "__settings__.json"; }

void write_sync_base_settings(const fs::path& cache, std::string_view bytes) {
    write_sync_base_file(sync_base_settings_path(cache), bytes, cache);
}

std::string encode_base_folder_path(std::string_view folder_path) {
    std::string out;
    for (char c : folder_path) {
        // '%' is escaped too, so names stay distinct: `A/B` becomes `A%2FB`, while a folder really
        // named `A%2FB` becomes `A%252FB`.
        if (c == '%') out += "%25";
        else if (c == '/') out += "%2F";
        else if (c == '\\') out += "%5C";
        else out += c;
    }
    return out;
}

fs::path sync_base_folder_path(const fs::path& cache, std::string_view folder_path) {
    return sync_base_dir(cache) / ("__folder__" + encode_base_folder_path(folder_path) + ".json");
}

void write_sync_base_folder(const fs::path& cache, std::string_view folder_path, std::string_view bytes) {
    write_sync_base_file(sync_base_folder_path(cache, folder_path), bytes, cache);
}

void write_sync_base_file(const fs::path& target, std::string_view bytes, const fs::path& cache) {
    std::error_code ec;
    fs::create_directories(sync_base_dir(cache), ec);
    if (ec) throw std::system_error(ec);
    try {
        util_io::atomic_write(target, bytes);
    } catch (const util_io::AtomicWriteError& e) {
        // An error without an errno becomes EIO, since code 0 would mean success.
        throw std::system_error(std::error_code(e.os_errno() ? e.os_errno() : EIO, std::generic_category()), e.what());
    }
}

}  // namespace vantrel::project_lifecycle
