/*
 * Keeps a project's own compile formats as one JSON file each, named after the format id, beside
 * the built-in ones that have no file here. Because the id becomes a file name, saving and
 * deleting check it before they build a path. A save picks a free name under a folder lock, so
 * that it does not replace a file holding another format, and returns the format with the id it
 * really got.
 */
#include "vantrel/compile_service/store.hpp"

#include <algorithm>
#include <system_error>

#include "text.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::compile_service {

namespace fs = std::filesystem;

fs::path formats_dir(const fs::path& root) { return root / ".vantrel" / "formats"; }

// An empty id passes: a save takes it as a request to make an id from the name, while a delete
// refuses it on its own.
bool format_id_passes_check(std::string_view id) {
    if (is_builtin_id(id)) return true;
    if (id == "." || id == "..") return false;
    // The length 4 is given so that the NUL character belongs to the refused set; without it the
    // literal would end before the NUL.
    return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// A run of other characters becomes one dash, written only when a letter or digit follows, so none
// stands at either end: "My  Novel!" gives "my-novel".
std::string format_slug(std::string_view name) {
    std::string lower = text::to_lower(name);
    std::string out;
    bool pending_dash = false;
    std::size_t i = 0;
    while (i < lower.size()) {
        char32_t c = platform::utf8::decode(lower, i);
        if (!text::is_alphanumeric(c)) {
            pending_dash = true;
            continue;
        }
        if (pending_dash && !out.empty()) out += '-';
        pending_dash = false;
        platform::utf8::append(out, c);
    }
    // A name without letters or digits would give the file name ".json", which the listing never
    // shows; such formats get a real stem instead.
    return out.empty() ? "format" : out;
}

namespace {

constexpr const char* kStoreTarget = "compile_service";

bool has_json_extension(const std::string& name) {
    auto dot = name.rfind('.');
    // A dot at position 0 is no extension, so a file named just ".json" is not listed.
    if (dot == std::string::npos || dot == 0) return false;
    return name.compare(dot + 1, std::string::npos, "json") == 0;
}

// Looks at the name itself without following links, so a dangling link also counts as taken.
bool exists_at(const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
}

}  // namespace

std::vector<CompileFormat> list_formats_task(const fs::path& root) {
    std::vector<CompileFormat> out = builtin_formats();
    fs::path dir = formats_dir(root);
    std::error_code ec;
    (void)fs::status(dir, ec);
    // A project without the folder has no formats of its own, so the built-in ones are the whole
    // answer.
    if (ec) return out;
    fs::directory_iterator it(dir, ec);
    if (ec) throw FormatStoreError::io(text::os_error_text(ec));
    std::vector<CompileFormat> user;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!has_json_extension(name)) continue;
        std::error_code rec;
        auto bytes = util_io::read_whole_file(it->path(), rec);
        // Unreadable or non-UTF-8 files are passed over silently; only a file that fails to parse
        // is logged.
        if (!bytes || !platform::utf8::valid(*bytes)) continue;
        try {
            user.push_back(parse_compile_format(*bytes));
        } catch (const FormatReadError& e) {
            logging::warn(kStoreTarget, "compile format {} skipped: {}", platform::path_to_text(it->path()), e.what());
        }
    }
    // Only the user's formats are sorted; the built-in ones keep their order in front. Equal names
    // keep the order in which the folder gave them.
    std::stable_sort(user.begin(), user.end(), [](const CompileFormat& a, const CompileFormat& b) { return a.name < b.name; });
    for (auto& f : user) out.push_back(std::move(f));
    return out;
}

CompileFormat save_compile_format(const fs::path& root, CompileFormat format) {
    if (is_builtin_id(format.id)) throw FormatStoreError::builtin_id(format.id);
    if (!format_id_passes_check(format.id)) throw FormatStoreError::invalid_id(format.id);
    fs::path dir = formats_dir(root);
    std::error_code ec;
    // The folder is made first because the lock below is taken on it.
    fs::create_directories(dir, ec);
    if (ec) throw FormatStoreError::io(text::os_error_text(ec));

    // Two saves into one folder choose their ids one after the other.
    util_io::FolderLock lock(dir);
    const std::string base = format.id.empty() ? format_slug(format.name) : format.id;
    auto file_of = [&](const std::string& id) { return dir / (id + ".json"); };
    std::string chosen;
    if (!exists_at(file_of(base))) {
        chosen = base;
    } else if (!format.id.empty()) {
        // The name is taken and the caller gave an id: the file is overwritten only if its content
        // carries that same id, which makes this an update.
        std::error_code rec;
        auto bytes = util_io::read_whole_file(file_of(base), rec);
        if (bytes && platform::utf8::valid(*bytes)) {
            try {
                if (parse_compile_format(*bytes).id == format.id) chosen = base;
            } catch (const FormatReadError&) {
                // Not a format of this id: the file is left alone and the save takes the next free name.
            }
        }
    }
    if (chosen.empty()) {
        // With "draft.json" taken by another format the tries run from "draft-2" to "draft-99";
        // after that a ULID makes the name.
        for (int n = 2; n <= 99; ++n) {
            std::string candidate = base + "-" + std::to_string(n);
            if (!exists_at(file_of(candidate))) {
                chosen = std::move(candidate);
                break;
            }
        }
        if (chosen.empty()) chosen = base + "-" + platform::new_ulid();
    }
    // The id is set before the text is made, so file name and content agree. The update check of a
    // later save depends on that.
    format.id = chosen;
    std::string bytes = write_compile_format_pretty(format);
    try {
        util_io::atomic_write(file_of(chosen), bytes);
    } catch (const util_io::AtomicWriteError& e) {
        throw FormatStoreError::write(e.what());
    }
    return format;
}

// Deleting a built-in id or a format that has no file does nothing and is no error.
void delete_format_task(const fs::path& root, const std::string& id) {
    if (is_builtin_id(id)) return;
    if (!format_id_passes_check(id) || id.empty()) throw FormatStoreError::invalid_id(id);
    fs::path file = formats_dir(root) / (id + ".json");
    if (!exists_at(file)) return;
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw FormatStoreError::io(text::os_error_text(ec));
}

}  // namespace vantrel::compile_service
