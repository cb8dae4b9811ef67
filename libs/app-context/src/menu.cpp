/*
 * Builds the application's menu bar as plain data, in Spanish or English, and switches its items
 * on or off. Each menu is written as a list of small text records that a helper turns into owned
 * items in the chosen language; the quit item and the highlight toggles are added by hand because
 * the records cannot express them. The bar is built first and then passed to the marking step
 * together with the set of ids that can act at the moment. No state is kept between calls, so a
 * change of language or of a toggle needs a new build.
 */
#include "vantrel/app_context/menu.hpp"

namespace vantrel::app_context {

namespace {

struct Text {
    // A null id marks a separator, and the other fields are then not read.
    const char* id;
    const char* en;
    const char* es;
    // Null means no shortcut and becomes an empty string in the item.
    const char* accel;
};

// The order is a contract: the two name arrays below and the checks passed to build_app_menu are
// all read with the same index. Index 4, for example, is tools.gerundHighlight, "Gerunds" and
// "Gerundios". A new toggle has to go in at the same place in all of them, with each 14 raised.
constexpr std::array<std::string_view, 14> kHighlightIds = {
    "tools.repetitionHighlight",          "tools.rhymeHighlight",
    "tools.adjectiveHighlight",           "tools.adverbHighlight",
    "tools.gerundHighlight",              "tools.structureSkeletonHighlight",
    "tools.structureOpeningsHighlight",   "tools.structureLengthHighlight",
    "tools.structureAdverbPileupHighlight", "tools.structureNominalHighlight",
    "tools.structureGerundFreqHighlight", "tools.structureAdjPositionHighlight",
    "tools.structureIngOpenerHighlight",  "tools.multipleSpacesHighlight",
};

// The fixed size catches a surplus name but not a missing one, which would leave a null pointer at
// the end to be turned into a string.
const char* kHighlightEn[14] = {"Repetitions",     "Rhymes",          "Adjectives",        "Adverbs",
                                "Gerunds",         "Sentence Skeleton", "Sentence Openings", "Sentence Length",
                                "Adverb Pile-ups", "Nominal Style",   "Gerund Frequency",  "Adjective Position",
                                "-ing Openers",    "Multiple Spaces"};
const char* kHighlightEs[14] = {"Repeticiones",          "Rimas",
                                "Adjetivos",             "Adverbios",
                                "Gerundios",             "Esqueleto de la frase",
                                "Inicios de frase",      "Longitud de frase",
                                "Acumulación de adverbios", "Estilo nominal",
                                "Frecuencia de gerundios", "Posición del adjetivo",
                                "Inicios con gerundio",  "Espacios múltiples"};

// Not for separators: their text pointers are null and cannot be made into a string, so menu()
// filters them out first.
MenuItem item(const Text& t, bool es) { return MenuItem{t.id, es ? t.es : t.en, t.accel ? t.accel : ""}; }

// Takes both titles and picks one, so that each menu keeps its two languages side by side. The
// records are only read during the call.
Menu menu(const char* en, const char* es, bool spanish, std::initializer_list<Text> items) {
    Menu m{spanish ? es : en, {}};
    for (const Text& t : items) {
        // A default-made item, with its empty id, is how a separator looks from here on;
        // mark_live_items recognises it by that.
        if (!t.id)
            m.items.push_back(MenuItem{});
        else
            m.items.push_back(item(t, spanish));
    }
    return m;
}

constexpr Text kSep{nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Gives callers the order in which build_app_menu expects its checks.
const std::array<std::string_view, 14>& highlight_item_ids() { return kHighlightIds; }

// checks[i] is the state of the toggle highlight_item_ids()[i]. The menus come out in the order in
// which they are pushed, from the application menu to Window.
std::vector<Menu> build_app_menu(std::string_view lang, const std::array<bool, 14>& checks) {
    // Exact match only: "es-MX" or "ES" gets English, like any other unknown language.
    const bool es = lang == "es";
    std::vector<Menu> bar;
    // Accelerators such as "Mod+," are passed on as written; nothing here parses them.
    bar.push_back(menu("Vantrel", "Vantrel", es,
                       {{"app.about", "About Vantrel", "Acerca de Vantrel", nullptr},
                        {"app.checkForUpdates", "Check for Updates…", "Buscar actualizaciones…", nullptr},
                        kSep,
                        {"app.openSettings", "Settings…", "Ajustes…", "Mod+,"}}));
    bar.push_back(menu("File", "Archivo", es,
                       {{"file.import", "Import…", "Importar…", nullptr},
                        {"app.openArchive", "Open Project Archive…", "Abrir archivo de proyecto…", nullptr},
                        {"app.saveAsArchive", "Save as Project Archive…", "Guardar como archivo de proyecto…", nullptr},
                        {"app.backupNow", "Back Up Now", "Hacer copia de seguridad ahora", nullptr},
                        kSep,
                        {"app.compile", "Compile…", "Compilar…", "Mod+Shift+E"},
                        kSep,
                        {"app.closeProject", "Close Project", "Cerrar proyecto", "Mod+Shift+W"}}));
    // Made by hand because a Text record has no native flag. The flag keeps mark_live_items from
    // touching the item, so Quit stays usable whatever the live set holds.
    MenuItem quit{std::string(kQuitItemId), es ? "Salir" : "Quit", "Mod+Q"};
    quit.native = true;
    // bar.back() is still the File menu here, so the separator and Quit must be added before Edit
    // is pushed.
    bar.back().items.push_back(MenuItem{});
    bar.back().items.push_back(std::move(quit));
    // The prefix of an id does not follow the menu it sits in: this one mixes editor and binder
    // commands. Look an item up by its full id, not by its place.
    bar.push_back(menu("Edit", "Editar", es,
                       {{"editor.undo", "Undo", "Deshacer", nullptr},
                        {"editor.redo", "Redo", "Rehacer", nullptr},
                        kSep,
                        {"editor.addComment", "Add Comment", "Añadir comentario", "Mod+Shift+M"},
                        kSep,
                        {"editor.find", "Find", "Buscar", "Mod+F"},
                        {"editor.replace", "Find and Replace", "Buscar y reemplazar", "Mod+H"},
                        kSep,
                        {"binder.copy", "Copy Binder Item", "Copiar elemento del archivador", "Mod+C"},
                        {"binder.paste", "Paste Binder Item", "Pegar elemento del archivador", "Mod+V"}}));
    bar.push_back(menu("View", "Ver", es,
                       {{"app.openPalette", "Command Palette", "Paleta de comandos", "Mod+P"},
                        {"view.toggleSearch", "Search Project", "Buscar en el proyecto", nullptr},
                        {"view.toggleInspector", "Inspector", "Inspector", "Mod+M"},
                        {"view.openContinuous", "Open in Continuous View", "Abrir en vista continua", "Mod+Shift+C"},
                        kSep,
                        {"view.toggleHideChrome", "Distraction-Free Mode", "Modo sin distracciones", "Mod+Shift+D"},
                        {"view.toggleTypewriter", "Typewriter Scrolling", "Desplazamiento de máquina de escribir",
                         "Mod+Shift+T"},
                        {"view.nativeFullscreen", "Full Screen", "Pantalla completa", "Ctrl+Meta+F"},
                        kSep,
                        {"view.splitHorizontal", "Split Horizontally", "Dividir en horizontal", nullptr},
                        {"view.splitVertical", "Split Vertically", "Dividir en vertical", nullptr},
                        {"view.unsplit", "Single Pane", "Un solo panel", nullptr},
                        kSep,
                        {"editor.fontSizeIncrease", "Larger Text", "Texto más grande", "Mod+="},
                        {"editor.fontSizeDecrease", "Smaller Text", "Texto más pequeño", "Mod+-"},
                        {"editor.fontSizeReset", "Actual Text Size", "Tamaño de texto normal", "Mod+0"}}));
    bar.push_back(menu("Format", "Formato", es,
                       {{"editor.bold", "Bold", "Negrita", nullptr},
                        {"editor.italic", "Italic", "Cursiva", nullptr},
                        {"editor.strike", "Strikethrough", "Tachado", nullptr},
                        {"editor.code", "Inline Code", "Código en línea", nullptr},
                        {"editor.link", "Link…", "Enlace…", nullptr},
                        kSep,
                        {"editor.paragraph", "Paragraph", "Párrafo", nullptr},
                        {"editor.heading1", "Heading 1", "Título 1", nullptr},
                        {"editor.heading2", "Heading 2", "Título 2", nullptr},
                        {"editor.heading3", "Heading 3", "Título 3", nullptr},
                        kSep,
                        {"editor.bulletList", "Bulleted List", "Lista con viñetas", nullptr},
                        {"editor.orderedList", "Numbered List", "Lista numerada", nullptr},
                        {"editor.blockquote", "Block Quote", "Cita", nullptr},
                        {"editor.codeBlock", "Code Block", "Bloque de código", nullptr},
                        {"editor.horizontalRule", "Horizontal Rule", "Línea horizontal", nullptr},
                        kSep,
                        {"editor.alignLeft", "Align Left", "Alinear a la izquierda", "Mod+Shift+L"},
                        {"editor.alignCenter", "Center", "Centrar", "Mod+Shift+E"},
                        {"editor.alignRight", "Align Right", "Alinear a la derecha", "Mod+Shift+R"},
                        {"editor.alignJustify", "Justify", "Justificar", "Mod+Shift+J"}}));
    // Kept in a variable, since the toggles are still to be added. The closing separator in the
    // list divides them from the fixed items.
    Menu tools = menu("Tools", "Herramientas", es,
                      {{"tools.statistics", "Statistics", "Estadísticas", nullptr},
                       kSep,
                       {"editor.readAloud", "Read Aloud", "Leer en voz alta", "Mod+Shift+U"},
                       {"editor.readAloudStop", "Stop Reading", "Detener la lectura", nullptr},
                       {"editor.exportAudio", "Export Audio…", "Exportar audio…", nullptr},
                       kSep});
    // checks[i] goes into the item at build time, so a toggle changed later does not show in a bar
    // already built.
    for (std::size_t i = 0; i < kHighlightIds.size(); ++i)
        tools.items.push_back(
            MenuItem{std::string(kHighlightIds[i]), es ? kHighlightEs[i] : kHighlightEn[i], "", true, checks[i]});
    // The menu is moved into the bar, so nothing may be added through tools after this line.
    bar.push_back(std::move(tools));
    bar.push_back(menu("Window", "Ventana", es,
                       {{"view.cycleFocus", "Cycle Focus Mode", "Cambiar modo de enfoque", "Mod+Shift+F"},
                        {"view.setFocusOff", "Focus Off", "Sin enfoque", nullptr},
                        {"view.setFocusSentence", "Focus on Sentence", "Enfoque en la frase", nullptr},
                        {"view.setFocusParagraph", "Focus on Paragraph", "Enfoque en el párrafo", nullptr},
                        kSep,
                        {"help.startTour", "Product Tour", "Recorrido por Vantrel", nullptr}}));
    return bar;
}

// Sets enabled both ways, so the same bar can be marked again with a new set. Separators and
// native items are left alone, and an id in live that no item has is ignored.
void mark_live_items(std::vector<Menu>& bar, const std::set<std::string, std::less<>>& live) {
    for (Menu& m : bar)
        for (MenuItem& it : m.items)
            if (!it.id.empty() && !it.native) it.enabled = live.contains(it.id);
}

}  // namespace vantrel::app_context
