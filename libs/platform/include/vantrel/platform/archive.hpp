#pragma once
// The one rule for where an archive entry's name may place it when it is unpacked below a
// folder. Sizes, entry counts and the kinds of entries written stay with each caller. Pure
// functions; safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

/// How strict the name rule is beyond what it always refuses (a NUL, a drive prefix such as
/// "C:", and ".." climbing above the start). "/" and "\" both separate components.
struct EntryNameRule {
    /// Leading separators are dropped ("/a/b" places "a/b") instead of refusing the name.
    bool strip_root = false;
    /// A ".." that stays inside is applied ("a/../b" places "b"); when false any ".." refuses.
    bool apply_dot_dot = true;
};

/// The components an entry name places its entry at ("." and empty parts dropped, ".."
/// applied), or none when the rule refuses the name. An empty name (or one of "." and
/// separators only) gives no components: the folder itself.
std::optional<std::vector<std::string>> entry_path_components(std::string_view name, EntryNameRule rule = {});

/// True when the rule accepts the name.
bool is_safe_entry_name(std::string_view name, EntryNameRule rule = {});

/// The components an accepted name places its entry at (empty for a refused one).
std::vector<std::string> entry_name_components(std::string_view name);

}  // namespace vantrel::platform
