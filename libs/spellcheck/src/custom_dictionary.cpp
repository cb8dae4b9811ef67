/*
 * Keeps a project's own words in a set in memory, backed by a text file under the project root
 * with one word per line. activate_project fills the set from the file, add_word extends it and
 * rewrites the whole file, and list_words reads memory only. Because each save replaces the file
 * with the set, a failed load is remembered in custom_load_failed and has to be settled before the
 * next save. The functions take no lock themselves.
 */
#include "vantrel/spellcheck/custom_dictionary.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/spellcheck/error.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::spellcheck {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenTarget = "command_api::project_open";
constexpr std::string_view kDictionaryTarget = "spellcheck";

// Reads the file as UTF-8 text; the error text otherwise.
std::optional<std::string> read_utf8(const fs::path& p, std::string& error) {
    std::string text;
    try {
        // Regular files only: a pipe or device in its place is refused rather than waited on.
        text = util_io::read_whole_file(p);
    } catch (const util_io::ReadFileError& e) {
        error = e.what();
        return std::nullopt;
    }
    if (!platform::is_valid_utf8(text)) {
        error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    return text;
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Drops dashes and colons, giving YYYYMMDDTHHMMSSZ: short enough for a file name suffix, and free
// of the colons some file systems refuse.
std::string compact_utc_now() {
    std::string t = util_io::now_timestamp_z();  // YYYY-MM-DDTHH:MM:SSZ
    t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '-' || c == ':'; }), t.end());
    return t;
}

}  // namespace

// Empty when no project is open, which add_word uses as its test for that case.
std::optional<fs::path> custom_dictionary_path(const SpellcheckData& data) {
    if (!data.project_root) return std::nullopt;
    return *data.project_root / ".vantrel" / "custom-dictionary.dic";
}

// Splits at LF, drops a CR before it and skips blank lines: "cat\r\n\ndog" gives "cat" and "dog".
// Order and duplicates are kept here; the set merges duplicates later.
std::vector<std::string> read_custom_words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // After a final newline pos equals the size. That pass is still valid, sees an empty line and
    // leaves through the break.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = platform::utf8::trim(line);
        if (!line.empty()) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// The inverse of read_custom_words: {"a", "b"} becomes "a\nb\n". An empty list gives an empty
// text, not a lone newline.
std::string custom_words_text(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += '\n';
        out += words[i];
    }
    if (!out.empty()) out += '\n';
    return out;
}

// The old project's words and failure flag are cleared before anything is read, so they cannot
// carry over into the new project. A failed load does not throw: the project opens without custom
// words and the flag is set for add_word.
void activate_project(SpellcheckData& data, const fs::path& root) {
    data.project_root = root;
    data.custom_words.clear();
    data.custom_load_failed = false;
    const fs::path path = *custom_dictionary_path(data);
    // A project without the file is a normal case, so the flag stays false.
    if (!file_exists(path)) return;
    std::string error;
    std::optional<std::string> text = read_utf8(path, error);
    if (!text) {
        data.custom_load_failed = true;
        logging::warn(kOpenTarget, "spellcheck: failed to load custom dictionary: {}", SpellcheckError::io(error).display());
        return;
    }
    for (std::string& w : read_custom_words(*text)) data.custom_words.insert(std::move(w));
}

// The order matters: the folder must exist before the write, and a failed load must be settled
// before the set is saved. Throws SpellcheckError of the io kind when no project is open or a step
// fails.
void add_word(SpellcheckData& data, const std::string& word) {
    std::optional<fs::path> path = custom_dictionary_path(data);
    if (!path) throw SpellcheckError::io("No project open");
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) throw SpellcheckError::io(ec.message());

    // The words of a file that failed to load are not in memory: writing the set alone would lose
    // them. Read it again; if it still cannot be read, keep its bytes under another name first.
    if (data.custom_load_failed) {
        std::string error;
        if (!file_exists(*path)) {
            data.custom_load_failed = false;
        } else if (std::optional<std::string> text = read_utf8(*path, error)) {
            // Merged into the set rather than replacing it, so words already in memory survive.
            for (std::string& w : read_custom_words(*text)) data.custom_words.insert(std::move(w));
            data.custom_load_failed = false;
        } else {
            fs::path aside = *path;
            // += extends the file name itself instead of adding a path component, so the old file
            // stays in the same folder and the rename does not cross file systems.
            aside += ".unreadable-" + compact_utc_now();
            fs::rename(*path, aside, ec);
            // Throwing here stops before the write, so the old bytes stay in place and the flag
            // stays set for the next attempt.
            if (ec) throw SpellcheckError::io("could not move the unreadable " + path->string() + " aside: " + ec.message());
            logging::warn(kDictionaryTarget, "add_to_dictionary: moved the unreadable custom dictionary aside to {}", aside.string());
            data.custom_load_failed = false;
        }
    }

    data.custom_words.insert(word);
    // The file follows the set's iteration order; only list_words sorts.
    std::vector<std::string> words(data.custom_words.begin(), data.custom_words.end());
    try {
        util_io::atomic_write(*path, custom_words_text(words));
    } catch (const std::exception& e) {
        throw SpellcheckError::io(e.what());
    }
}

// The sort compares bytes, so ASCII capitals come first: "Zebra" before "apple".
std::vector<std::string> list_words(const SpellcheckData& data) {
    std::vector<std::string> out(data.custom_words.begin(), data.custom_words.end());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vantrel::spellcheck
