// The front-end commands an agent may run with run_command, each marked as only changing the view
// (1) or changing content (2, which passes the change gate).
#include "vantrel/agent_host/host.hpp"

namespace vantrel::agent_host {

namespace {

// A row holds pointers to string literals, which live as long as the program, so the table can be
// constexpr and needs no set-up at run time.
struct UiCommand {
    const char* id;
    // Must be 1 or 2. lookup_ui_command hands the number out as it is, but list_ui_commands
    // reports just 2 as changing content, so a third value would be listed as a mere view change.
    int cls;
    const char* description;
};

// Both functions below read this table, so a new command needs one row here and nothing else in
// them. Ids must be unique: a lookup stops at the first match, while the list would show both
// rows. The row order is the order of the list.
constexpr UiCommand kUiCommands[] = {
    {"app.openSettings", 1, "Open the Settings window"},
    {"app.about", 1, "Show the About dialog"},
    {"app.openPalette", 1, "Open the command palette"},
    {"app.compile", 1, "Open the Compile panel"},
    {"app.closeProject", 2, "Close the project and return to the home screen"},
    {"tools.statistics", 1, "Open project statistics"},
    {"tools.repetitionHighlight", 1, "Toggle repeated-word highlighting"},
    {"tools.rhymeHighlight", 1, "Toggle rhyme highlighting"},
    {"tools.adjectiveHighlight", 1, "Toggle adjective highlighting"},
    {"tools.adverbHighlight", 1, "Toggle adverb highlighting"},
    {"tools.gerundHighlight", 1, "Toggle gerund highlighting"},
    {"tools.structureSkeletonHighlight", 1, "Toggle the sentence-structure skeleton"},
    {"tools.structureOpeningsHighlight", 1, "Toggle repeated sentence openings"},
    {"tools.structureLengthHighlight", 1, "Toggle sentence-length highlighting"},
    {"tools.structureAdverbPileupHighlight", 1, "Toggle adverb pile-up highlighting"},
    {"tools.structureNominalHighlight", 1, "Toggle nominal-style highlighting"},
    {"tools.structureGerundFreqHighlight", 1, "Toggle gerund-frequency highlighting"},
    {"tools.structureAdjPositionHighlight", 1, "Toggle adjective-position highlighting"},
    {"tools.structureIngOpenerHighlight", 1, "Toggle -ing sentence openers"},
    {"tools.multipleSpacesHighlight", 1, "Toggle multiple-space highlighting"},
    {"view.toggleSearch", 1, "Show or hide the search panel"},
    {"view.toggleInspector", 1, "Show or hide the inspector"},
    {"view.openContinuous", 1, "Open the selected folder as one continuous document"},
    {"view.toggleHideChrome", 1, "Hide or show the interface around the editor"},
    {"view.cycleFocus", 1, "Cycle the focus mode"},
    {"view.setFocusOff", 1, "Turn focus mode off"},
    {"view.setFocusSentence", 1, "Focus on the current sentence"},
    {"view.setFocusParagraph", 1, "Focus on the current paragraph"},
    {"view.toggleTypewriter", 1, "Toggle typewriter scrolling"},
    {"view.splitHorizontal", 1, "Split the editor side by side"},
    {"view.splitVertical", 1, "Split the editor top and bottom"},
    {"view.unsplit", 1, "Close the split editor"},
    {"editor.find", 1, "Open the find bar"},
    {"editor.fontSizeIncrease", 1, "Make the editor text larger"},
    {"editor.fontSizeDecrease", 1, "Make the editor text smaller"},
    {"editor.fontSizeReset", 1, "Reset the editor text size"},
    {"editor.undo", 2, "Undo the last edit in the focused editor"},
    {"editor.redo", 2, "Redo in the focused editor"},
    {"editor.paragraph", 2, "Make the current block a paragraph"},
    {"editor.heading1", 2, "Make the current block a level-1 heading"},
    {"editor.heading2", 2, "Make the current block a level-2 heading"},
    {"editor.heading3", 2, "Make the current block a level-3 heading"},
    {"editor.bold", 2, "Toggle bold on the selection"},
    {"editor.italic", 2, "Toggle italic on the selection"},
    {"editor.strike", 2, "Toggle strikethrough on the selection"},
    {"editor.code", 2, "Toggle inline code on the selection"},
    {"editor.bulletList", 2, "Toggle a bulleted list"},
    {"editor.orderedList", 2, "Toggle a numbered list"},
    {"editor.blockquote", 2, "Toggle a block quote"},
    {"editor.horizontalRule", 2, "Insert a horizontal rule"},
    {"editor.alignLeft", 2, "Align the paragraph left"},
    {"editor.alignCenter", 2, "Center the paragraph"},
    {"editor.alignRight", 2, "Align the paragraph right"},
    {"editor.alignJustify", 2, "Justify the paragraph"},
};

}  // namespace

// Compares the whole id, length and case included: "editor.bold" gives 2, while "editor.bold " and
// "Editor.bold" give nothing. The scan is linear, which is enough for a table of this size.
std::optional<int> lookup_ui_command(std::string_view id) {
    for (const auto& c : kUiCommands)
        if (id == c.id) return c.cls;
    // An unknown id has no class at all, so a caller can tell it from a view command and refuse
    // it.
    return std::nullopt;
}

// Turns the class into a boolean, so agents never see the numbers: app.about gives false and
// app.closeProject gives true.
nlohmann::json list_ui_commands() {
    // A default json value is null; starting from an array fixes the type of the result whatever
    // the table holds.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : kUiCommands)
        out.push_back(nlohmann::json{{"changesContent", c.cls == 2}, {"description", c.description}, {"id", c.id}});
    return out;
}

}  // namespace vantrel::agent_host
