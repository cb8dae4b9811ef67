#pragma once
// The window layer's plain parts, kept apart from GTK so they can be tested alone: popup window
// labels and addresses, remembered window geometry, the mascot's action table, the
// distraction-free background store and the checked download of a page-supplied address.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/platform/http.hpp"

namespace vantrel::app_context {

/// The failure of the operations below. InvalidInput: the caller's input was refused (nothing was
/// written, removed or requested). Io: the work itself failed.
class WindowsError : public std::runtime_error {
public:
    enum class Kind { InvalidInput, Io };
    WindowsError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// ---- popup windows ----

enum class PopupKind { Document, Notes, Entry };

/// "document", "notes" or "entry": the route name and the `kind` of "popup-closed".
const char* popup_kind_name(PopupKind kind);

/// The window label of a popup: "doc-", "notes-" or "entry-" and the first 12 lower-case
/// hexadecimal characters of SHA-256(project root text, a NUL byte, the project-relative path).
/// One document always gets the same label.
std::string popup_label(PopupKind kind, std::string_view project_root, std::string_view path);

/// The popup's page: "index.html#/popup/<kind>?projectId=<id>&path=<path>", both values
/// URI-encoded.
std::string popup_page(PopupKind kind, std::string_view project_id, std::string_view path);

/// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - _ . ! ~ * ' ( )), as
/// the page's encodeURIComponent does.
std::string uri_encode_component(std::string_view text);

/// The popup kind whose label prefix `label` carries, if any.
std::optional<PopupKind> popup_kind_of_label(std::string_view label);

// ---- window geometry ----

/// Outer position and inner size, logical pixels.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowGeometry&) const = default;
};

/// A monitor's work area, logical pixels.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

inline constexpr int kPopupDefaultWidth = 760;
inline constexpr int kPopupDefaultHeight = 820;
inline constexpr int kPopupMinWidth = 420;
inline constexpr int kPopupMinHeight = 320;
/// How many popup labels the settings store remembers a geometry for.
inline constexpr std::size_t kRememberedPopups = 200;

/// {"x","y","width","height"} with integer values, or nothing for any other value.
std::optional<WindowGeometry> popup_geometry_from_json(const nlohmann::json& value);
nlohmann::ordered_json popup_geometry_to_json(const WindowGeometry& g);

/// The `popupGeometry` object with `label` set to `g` and moved to the end (the latest), keeping
/// the `keep` last labels in the object's order. The settings file keeps its keys sorted, so the
/// order is a true recency only among the labels remembered since the object was read. A stored
/// value that is not an object starts afresh; entries that are not geometries are dropped.
nlohmann::ordered_json remember_popup_geometry(const nlohmann::ordered_json& stored, const std::string& label,
                                               const WindowGeometry& g, std::size_t keep = kRememberedPopups);

/// A remembered geometry as the window should open with it: nothing when no part of its title
/// bar's reach (its top 32 pixels, at least 64 pixels wide) lies on one of `screens` (then the
/// window opens at its default place), else the geometry with its size raised to the minimum.
std::optional<WindowGeometry> usable_popup_geometry(const WindowGeometry& g, const std::vector<ScreenArea>& screens);

/// `mascotGeometry` {"x","y"} as a position, or nothing for any other value.
std::optional<std::pair<int, int>> mascot_position_from_json(const nlohmann::json& value);
/// The mascot's default place: the bottom right of `work_area`, 24 pixels in.
std::pair<int, int> mascot_default_position(const ScreenArea& work_area, int width, int height);
/// Whether a window of this size at `pos` would show at least partly on one of `screens`.
bool position_on_screen(std::pair<int, int> pos, int width, int height, const std::vector<ScreenArea>& screens);

// ---- mascot actions ----

struct MascotAction {
    const char* name;
    /// True for the actions that change something: they run only once the writer confirmed.
    bool write;
    /// The main window's navigation target of an interface action; nullptr for the actions the
    /// native side carries out itself (word_count, create_snapshot).
    const char* navigate;
};

/// The nine actions, in table order.
const std::vector<MascotAction>& mascot_actions();
/// The action named exactly `name`, or nullptr.
const MascotAction* find_mascot_action(std::string_view name);

// ---- distraction-free background ----

/// The most a background file may hold.
inline constexpr std::uint64_t kMaxBackgroundBytes = 256ull * 1024 * 1024;

/// The extension lower-cased when it is one of jpg, jpeg, png, webp, webm, ogg, mp4; else nothing.
std::optional<std::string> background_extension(std::string_view ext);
/// Whether `bytes` begin with the signature of files of the (lower-case, admitted) extension.
bool background_bytes_match(std::string_view ext, std::string_view bytes);

/// The folder the background files are kept in: "backgrounds" in the application data folder
/// `app_data_dir`; none when there is no application data folder (an empty path).
std::optional<std::filesystem::path> backgrounds_dir(const std::filesystem::path& app_data_dir);

/// Writes `bytes` atomically to `<dir>/background-<ULID>.<ext>` (creating `dir`), then removes
/// every other regular file in `dir`, and answers the new file's name. Throws WindowsError:
/// InvalidInput for an extension outside the list, bytes of another kind or too many bytes
/// (nothing written or removed), Io when the write fails.
std::string save_background(const std::filesystem::path& dir, std::string_view bytes, std::string_view ext);

/// Removes the regular files in `dir` (a missing folder is fine). Throws WindowsError (Io) with
/// the first file that could not be removed.
void clear_backgrounds(const std::filesystem::path& dir);

// ---- checked download ----

/// The public-address rule the download checks each address against (platform/http.hpp).
using platform::is_public_address;
using platform::is_public_address_text;

struct DownloadLimits {
    std::uint64_t max_bytes = kMaxBackgroundBytes;
    long timeout_ms = 30'000;
    int max_redirects = 5;
};

/// Downloads `url` into memory. Admitted: https to public addresses, checked on each address
/// actually connected to and again at each of at most `max_redirects` redirects; and, when
/// `test_origin` is given (exactly "scheme://host:port" form, e.g. "http://127.0.0.1:8123"),
/// that one origin over http or https and on any address, with no redirect leaving it. No
/// proxy is used. Throws WindowsError: InvalidInput for a refused address, scheme or redirect
/// ("download refused: …"); Io for a failure ("download failed: …"), an error status, a body
/// over `max_bytes` or the time limit. Safe from several threads.
std::string download_checked(const std::string& url, const std::optional<std::string>& test_origin,
                             const DownloadLimits& limits = {});

}  // namespace vantrel::app_context
