// Popup labels and pages, remembered geometry, the mascot's action table and the background store.
#include "vantrel/app_context/windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::app_context {
namespace fs = std::filesystem;

namespace {

// Each prefix ends in a dash, and popup_kind_of_label recognises a popup by it, so a new kind
// needs a distinct prefix here and an entry in that function's list.
const char* label_prefix(PopupKind kind) {
    switch (kind) {
        case PopupKind::Document: return "doc-";
        case PopupKind::Notes: return "notes-";
        case PopupKind::Entry: return "entry-";
    }
    return "doc-";
}

// Missing, fractional, non-numeric and out-of-range values all read as absent. The limit of one
// million either way also keeps sums such as x + width far inside int.
std::optional<int> int_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<std::int64_t>();
    if (v < -1'000'000 || v > 1'000'000) return std::nullopt;
    return static_cast<int>(v);
}

// Edges that merely touch do not overlap: on a screen from 0 with width 1920, a window at x 1919
// counts and one at 1920 does not.
bool overlaps(int x, int y, int w, int h, const ScreenArea& s) {
    return x < s.x + s.width && x + w > s.x && y < s.y + s.height && y + h > s.y;
}

}  // namespace

const char* popup_kind_name(PopupKind kind) {
    switch (kind) {
        case PopupKind::Document: return "document";
        case PopupKind::Notes: return "notes";
        case PopupKind::Entry: return "entry";
    }
    return "document";
}

// The same kind, project and path give the same label, which lets stored geometry be found again.
// Twelve hex digits keep 48 bits of the hash.
std::string popup_label(PopupKind kind, std::string_view project_root, std::string_view path) {
    std::string keyed;
    keyed.reserve(project_root.size() + 1 + path.size());
    keyed.append(project_root);
    // The zero byte marks where the root ends; without it "ab" with "c" and "a" with "bc" would
    // hash alike.
    keyed.push_back('\0');
    keyed.append(path);
    return label_prefix(kind) + platform::sha256_hex(keyed).substr(0, 12);
}

std::optional<PopupKind> popup_kind_of_label(std::string_view label) {
    for (PopupKind k : {PopupKind::Document, PopupKind::Notes, PopupKind::Entry})
        if (label.starts_with(label_prefix(k))) return k;
    return std::nullopt;
}

// Works byte by byte, so a UTF-8 "é" becomes %C3%A9 and a slash %2F.
std::string uri_encode_component(std::string_view text) {
    static constexpr std::string_view kKeep = "-_.!~*'()";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The 0x80 test matters because isalnum follows the locale and may accept bytes above
        // ASCII.
        if (std::isalnum(c) && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Both values are encoded because a raw "&" or "#" in a path would break up the query.
std::string popup_page(PopupKind kind, std::string_view project_id, std::string_view path) {
    return fmt::format("index.html#/popup/{}?projectId={}&path={}", popup_kind_name(kind),
                       uri_encode_component(project_id), uri_encode_component(path));
}

std::optional<WindowGeometry> popup_geometry_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto x = int_field(value, "x"), y = int_field(value, "y");
    auto w = int_field(value, "width"), h = int_field(value, "height");
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
    return WindowGeometry{*x, *y, *w, *h};
}

nlohmann::ordered_json popup_geometry_to_json(const WindowGeometry& g) {
    return {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}};
}

// Returns a new object ordered from oldest to newest. The label's old entry is left out and added
// again at the end, and entries that no longer parse are dropped. With keep 2, storing "a" into
// {a, b} gives {b, a}, and storing "c" next gives {a, c}. A keep of 0 leaves the object empty.
nlohmann::ordered_json remember_popup_geometry(const nlohmann::ordered_json& stored, const std::string& label,
                                               const WindowGeometry& g, std::size_t keep) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (stored.is_object())
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (it.key() != label && popup_geometry_from_json(it.value())) out[it.key()] = it.value();
    out[label] = popup_geometry_to_json(g);
    while (out.size() > keep) out.erase(out.begin());
    return out;
}

// Returns nullopt when the window could not be grabbed on one of the screens, including when there
// are none. Otherwise the position stays and the size is raised to the minimum.
std::optional<WindowGeometry> usable_popup_geometry(const WindowGeometry& g, const std::vector<ScreenArea>& screens) {
    // The title bar must be reachable: the top strip of the window overlapping a monitor.
    const int strip_w = std::max(g.width, 64);
    const bool reachable = std::any_of(screens.begin(), screens.end(), [&](const ScreenArea& s) {
        // The strip is 32 high and may stick out above the screen by half: with the screen top at
        // 0, y of -16 passes and -17 does not.
        return overlaps(g.x, g.y, strip_w, 32, s) && g.y >= s.y - 16;
    });
    if (!reachable) return std::nullopt;
    WindowGeometry out = g;
    out.width = std::max(out.width, kPopupMinWidth);
    out.height = std::max(out.height, kPopupMinHeight);
    return out;
}

std::optional<std::pair<int, int>> mascot_position_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto x = int_field(value, "x"), y = int_field(value, "y");
    if (!x || !y) return std::nullopt;
    return std::pair{*x, *y};
}

// Puts the mascot in the bottom right corner with a margin of 24. A work area of 1920 by 1040 at
// the origin and a size of 200 by 200 give 1696, 816.
std::pair<int, int> mascot_default_position(const ScreenArea& work_area, int width, int height) {
    return {work_area.x + work_area.width - width - 24, work_area.y + work_area.height - height - 24};
}

// Looser than the popup check: overlap of any part with any screen is enough.
bool position_on_screen(std::pair<int, int> pos, int width, int height, const std::vector<ScreenArea>& screens) {
    return std::any_of(screens.begin(), screens.end(),
                       [&](const ScreenArea& s) { return overlaps(pos.first, pos.second, width, height, s); });
}

const std::vector<MascotAction>& mascot_actions() {
    static const std::vector<MascotAction> kActions = {
        {"word_count", false, nullptr},
        {"create_snapshot", true, nullptr},
        {"open_compile_panel", false, "compile"},
        {"open_statistics_panel", false, "statistics"},
        {"ambient_sounds_play", true, "ambientSoundsPlay"},
        {"ambient_sounds_stop", true, "ambientSoundsStop"},
        {"open_ambient_mixer", false, "ambientMixer"},
        {"toggle_distraction_free", true, "distractionFree"},
        {"open_settings", false, "settings"},
    };
    return kActions;
}

// Matches the name exactly, case included. The pointer leads into the static table, so it stays
// valid and must not be deleted.
const MascotAction* find_mascot_action(std::string_view name) {
    for (const auto& a : mascot_actions())
        if (name == a.name) return &a;
    return nullptr;
}

// "PNG" becomes "png", while ".png" is refused because the dot is not expected.
std::optional<std::string> background_extension(std::string_view ext) {
    static constexpr std::array<std::string_view, 7> kAllowed = {"jpg", "jpeg", "png", "webp", "webm", "ogg", "mp4"};
    std::string lower(ext);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(kAllowed.begin(), kAllowed.end(), lower) == kAllowed.end()) return std::nullopt;
    return lower;
}

// Looks only at the leading signature, not at the rest of the file. The extension must already be
// lower case, as background_extension returns it.
bool background_bytes_match(std::string_view ext, std::string_view b) {
    // The size is tested first because substr throws when the offset lies past the end.
    auto at = [&](std::size_t offset, std::string_view sig) { return b.size() >= offset + sig.size() && b.substr(offset, sig.size()) == sig; };
    if (ext == "jpg" || ext == "jpeg") return at(0, "\xFF\xD8\xFF");
    if (ext == "png") return at(0, std::string_view("\x89PNG\r\n\x1A\n", 8));
    // Bytes 4 to 7 hold the RIFF length, which varies, so they are skipped; for mp4 the first four
    // bytes are likewise a box size.
    if (ext == "webp") return at(0, "RIFF") && at(8, "WEBP");
    if (ext == "webm") return at(0, "\x1A\x45\xDF\xA3");
    if (ext == "ogg") return at(0, "OggS");
    if (ext == "mp4") return at(4, "ftyp");
    return false;
}

std::optional<fs::path> backgrounds_dir(const fs::path& app_data_dir) {
    // An empty base would otherwise yield a relative "backgrounds" under the current directory.
    if (app_data_dir.empty()) return std::nullopt;
    return app_data_dir / "backgrounds";
}

// Type, size and signature are checked before the disk is touched, and the old background goes
// only after the new one is written, so a failed write leaves it in place. Returns the file name
// without the folder.
std::string save_background(const fs::path& dir, std::string_view bytes, std::string_view ext) {
    auto lower = background_extension(ext);
    if (!lower) throw WindowsError(WindowsError::Kind::InvalidInput, fmt::format("unsupported background type: {}", ext));
    if (bytes.size() > kMaxBackgroundBytes)
        throw WindowsError(WindowsError::Kind::InvalidInput,
                           fmt::format("background too large: {} bytes (at most {})", bytes.size(), kMaxBackgroundBytes));
    if (!background_bytes_match(*lower, bytes))
        throw WindowsError(WindowsError::Kind::InvalidInput, fmt::format("the bytes are not a .{} file", *lower));
    const std::string name = fmt::format("background-{}.{}", platform::new_ulid(), *lower);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw WindowsError(WindowsError::Kind::Io, fmt::format("could not create {}: {}", dir.string(), ec.message()));
    try {
        util_io::atomic_write(dir / name, bytes);
    } catch (const std::exception& e) {
        throw WindowsError(WindowsError::Kind::Io, e.what());
    }
    // Only the new background stays; a leftover that cannot be removed does no harm.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->path().filename() != name && it->is_regular_file(kind_ec)) fs::remove(it->path(), kind_ec);
    }
    return name;
}

// A folder that does not exist counts as already clear. Subfolders and symbolic links are left
// alone, and the first file that cannot be removed stops the work with an exception.
void clear_backgrounds(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    // Names are gathered first so that nothing is deleted while the directory is being walked.
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_regular_file(kind_ec) && !it->is_symlink(kind_ec)) files.push_back(it->path());
    }
    if (ec) throw WindowsError(WindowsError::Kind::Io, fmt::format("could not list {}: {}", dir.string(), ec.message()));
    for (const auto& f : files) {
        // remove also returns false without an error when the file is already gone, which is no
        // failure here.
        if (!fs::remove(f, ec) && ec)
            throw WindowsError(WindowsError::Kind::Io, fmt::format("could not remove {}: {}", f.string(), ec.message()));
    }
}

}  // namespace vantrel::app_context
