#pragma once
// The native menu bar as data: menus, item ids (the front-end's command ids), labels in English
// or Spanish, accelerator texts and the 14 highlight check items of the Tools menu. The window
// layer renders it; a click is sent to the front-end as "menu-invoke" with the item's id.
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::app_context {

struct MenuItem {
    std::string id;          // empty for a separator
    std::string label;
    std::string accelerator; // "Mod+Shift+E" style, shown only
    bool check = false;
    bool checked = false;
    bool enabled = true;
    /// Carried out by the window itself (Quit): never greyed, whatever the page runs.
    bool native = false;
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

/// The ids of the highlight check items, in the order of the 14 check states.
const std::array<std::string_view, 14>& highlight_item_ids();

/// Builds the menu bar: "es" gives Spanish labels, every other code English ones. `checks` holds
/// the states of the highlight items in the order of highlight_item_ids().
std::vector<Menu> build_app_menu(std::string_view lang, const std::array<bool, 14>& checks);

/// The id of File › Quit, which the window carries out itself.
inline constexpr std::string_view kQuitItemId = "app.quit";

/// Disables every item whose id is not in `live` (the commands the page can run), so that an
/// item with nothing behind it is shown greyed instead of doing nothing. Separators and the
/// window's own items stay as they are.
void mark_live_items(std::vector<Menu>& bar, const std::set<std::string, std::less<>>& live);

}  // namespace vantrel::app_context
