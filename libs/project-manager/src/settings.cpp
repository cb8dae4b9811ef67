/*
 * Turns project settings into JSON text and back, and keeps them in one file under the project
 * root. A key table gives each key a number, and the reader picks the member to fill by that
 * number. Loading reads the file, parses it and reports a missing file or bad JSON as a FileError;
 * saving serialises the whole record first and then replaces the file. The display name comes from
 * a load, with the folder's name as the fallback.
 */
#include "vantrel/project_manager/settings.hpp"

#include "file_io.hpp"
#include "json_codec.hpp"
#include "layout_codec.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::project_manager {

namespace {

// A key's position is its field number: "version" is 0, "name" is 1 and "created" is 15.
// text_field() and the switch in deserialize_project_settings() rely on these numbers, so
// inserting or moving a key means renumbering both.
constexpr std::string_view kSettingsKeys[] = {
    "version",    "name",     "author",           "default_language", "backup_enabled", "backup_interval_mins",
    "backup_keep_count", "backup_dir", "subtitle", "author_full_name", "author_sort", "publisher",
    "description", "copyright", "keywords",        "created"};
// The 16 is the length of kSettingsKeys and has to change along with it.
constexpr detail::RecordSpec kSettingsSpec{"ProjectSettings", kSettingsKeys, 16, 0b11};

// The text field a field number names, for the fields that are plain texts.
std::string* text_field(ProjectSettings& s, int i) {
    // Numbers 0, 4, 5, 6 and 14 are not plain texts and give null; the reader's own switch handles
    // them. The pointer refers into `s`, so it is good only while that object lives.
    switch (i) {
        case 1: return &s.name;
        case 2: return &s.author;
        case 3: return &s.default_language;
        case 7: return &s.backup_dir;
        case 8: return &s.subtitle;
        case 9: return &s.author_full_name;
        case 10: return &s.author_sort;
        case 11: return &s.publisher;
        case 12: return &s.description;
        case 13: return &s.copyright;
        case 15: return &s.created;
        default: return nullptr;
    }
}

}  // namespace

ProjectSettings new_project_settings(std::string name) {
    ProjectSettings s;
    s.name = std::move(name);
    return s;
}

std::optional<int> project_settings_field(std::string_view key) {
    int i = kSettingsSpec.find(key);
    if (i < 0) return std::nullopt;
    return i;
}

ProjectSettings deserialize_project_settings(std::string_view text) {
    // Start from the values a missing key takes (backups off, unlike a new project).
    ProjectSettings s;
    s.backup_enabled = false;
    detail::TextReader r(text);
    r.read_record(kSettingsSpec, [&](int i) {
        if (std::string* t = text_field(s, i)) {
            *t = r.read_string();
            return;
        }
        switch (i) {
            // The limit passed is the largest 32-bit value, which is what makes the narrowing cast
            // lossless.
            case 0: s.version = static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32")); break;
            case 4: s.backup_enabled = r.read_bool(); break;
            case 5: s.backup_interval_mins = static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32")); break;
            case 6: s.backup_keep_count = static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32")); break;
            case 14:
                // Clearing first makes the list hold just what the text gives, whatever the record
                // started with.
                s.keywords.clear();
                r.read_seq([&] { s.keywords.push_back(r.read_string()); });
                break;
        }
    });
    r.finish();
    return s;
}

std::string write_project_settings_json(const ProjectSettings& s) {
    detail::JsonWriter w(true);
    w.begin_object();
    w.key("version");
    w.u64(s.version);
    w.key("name");
    w.string(s.name);
    w.key("author");
    w.string(s.author);
    w.key("default_language");
    w.string(s.default_language);
    w.key("backup_enabled");
    w.boolean(s.backup_enabled);
    w.key("backup_interval_mins");
    w.u64(s.backup_interval_mins);
    w.key("backup_keep_count");
    w.u64(s.backup_keep_count);
    // An empty text writes neither key nor value. The test has to come before w.key(), or a key
    // would be left without its value. The seven members above are written even when empty, zero
    // or false.
    auto optional_text = [&](std::string_view key, const std::string& v) {
        if (v.empty()) return;
        w.key(key);
        w.string(v);
    };
    optional_text("backup_dir", s.backup_dir);
    optional_text("subtitle", s.subtitle);
    optional_text("author_full_name", s.author_full_name);
    optional_text("author_sort", s.author_sort);
    optional_text("publisher", s.publisher);
    optional_text("description", s.description);
    optional_text("copyright", s.copyright);
    if (!s.keywords.empty()) {
        w.key("keywords");
        detail::write_string_list(w, s.keywords);
    }
    optional_text("created", s.created);
    w.end_object();
    return w.take();
}

ProjectSettings load_settings(const std::filesystem::path& project_root) {
    const auto file = project_root / kProjectSettingsFileName;
    auto text = detail::read_file_if_present(file, true);
    if (!text) {
        // Unlike load_layout(), which answers a default layout, a missing settings file is an
        // error here, and it carries the not-found code.
        throw FileError::io(file, "No such file or directory",
                            std::make_error_code(std::errc::no_such_file_or_directory));
    }
    try {
        return deserialize_project_settings(*text);
    } catch (const JsonError& e) {
        // The parser knows only the text, so the path is added here, and callers can catch one
        // exception type.
        throw FileError::json(file, e);
    }
}

void save_settings(const std::filesystem::path& project_root, const ProjectSettings& settings) {
    // The JSON text is built before replace_file() starts, so a throwing writer leaves the old
    // file as it was.
    detail::replace_file(project_root / kProjectSettingsFileName, write_project_settings_json(settings));
}

std::string folder_name_text(const std::filesystem::path& path) {
    std::string last;
    for (const auto& part : path) {
        const std::string& s = part.native();
        // A trailing slash gives an empty last part and "/." gives a dot; skipping both makes
        // "/a/Book/" and "/a/Book/." answer "Book".
        if (s.empty() || s == ".") continue;
        last = s;
    }
    // A path ending in ".." or made of the root alone has no usable folder name, so the answer is
    // empty.
    if (last.empty() || last == ".." || last == "/") return {};
    return platform::lossy_utf8(last);
}

std::string project_display_name(const std::filesystem::path& project_root) {
    try {
        ProjectSettings s = load_settings(project_root);
        // A stored name is returned as it is; the suffix is cut only from a folder name.
        if (!s.name.empty()) return s.name;
    } catch (const FileError&) {
        // An unreadable settings file falls back on the folder's name.
    }
    std::string name = folder_name_text(project_root);
    constexpr std::string_view suffix = ".vantrel";
    // "Novel.vantrel" becomes "Novel". The size test runs first because the unsigned subtraction
    // would wrap for a shorter name.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    return name;
}

}  // namespace vantrel::project_manager
