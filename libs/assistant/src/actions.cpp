/*
 * Matches chat messages to a fixed registry of app actions and turns the registry and the replies
 * into JSON. One static list of rows feeds both ways of choosing an action: trigger phrases looked
 * for in the message text, and tool definitions offered to the model, whose chosen name is then
 * looked up in the same rows. Either way the result is only a ChatAction that names the action and
 * carries its arguments; nothing here runs it. The list never changes once built, so the pointers
 * and spans handed out stay valid.
 */
#include "vantrel/assistant/actions.hpp"

#include "vantrel/assistant/text.hpp"

namespace vantrel::assistant {

namespace {

// Built on the first call and kept in a function-local static, so every lookup sees the same row
// objects. Triggers must be written in lower case, because they are searched for in a lower-cased
// message. Row order matters too: the first row with a matching trigger wins, so a broad trigger
// placed early hides later rows.
const std::vector<AssistantAction>& rows() {
    static const std::vector<AssistantAction> r = {
        {"word_count", "Count the total words and documents in the open project",
         "Contar el total de palabras y documentos del proyecto abierto",
         {"count words", "word count", "how many words", "cuántas palabras", "cuenta palabras", "total words",
          "palabras totales", "count my words", "words in my project", "words so far"},
         "Count words in the project", "Contar palabras del proyecto", false},
        {"create_snapshot", "Save a manual snapshot of the current document",
         "Guardar una instantánea manual del documento actual",
         {"snapshot", "instantánea", "guardar versión", "save version", "create snapshot", "take snapshot",
          "make snapshot", "crear instantánea", "tomar instantánea"},
         "Save a snapshot of the current document", "Guardar una instantánea del documento actual", true},
        {"open_compile_panel", "Open the compile/export panel, optionally pre-filled with a format",
         "Abrir el panel de compilación/exportación, opcionalmente pre-rellenado con un formato",
         {"compil", "export", "generate pdf", "generate epub", "create pdf", "exportar", "compilar", "compile to",
          "export to", "open compile", "pdf export", "epub export", "docx export", "print"},
         "Open the compile panel", "Abrir el panel de compilación", false},
        {"open_statistics_panel", "Open the project statistics panel", "Abrir el panel de estadísticas del proyecto",
         {"statistics", "stats", "estadísticas", "open stats", "show statistics", "reading time", "tiempo de lectura",
          "pages", "open statistics", "project stats"},
         "Open the statistics panel", "Abrir el panel de estadísticas", false},
        {"ambient_sounds_play", "Resume the current ambient-sounds mix", "Reanudar la mezcla de sonidos ambientales actual",
         {"play sounds", "play ambient", "play the ambient sounds", "play my sounds", "play my mix", "resume sounds",
          "resume ambient sounds", "play the rain", "reproduce sonido", "reproducir sonido", "pon la lluvia",
          "reanudar sonidos", "reproducir mezcla", "reproduce mi mezcla"},
         "Play the current ambient-sounds mix", "Reproducir la mezcla de sonidos ambientales actual", true},
        {"ambient_sounds_stop", "Pause the current ambient-sounds mix", "Pausar la mezcla de sonidos ambientales actual",
         {"stop sounds", "stop ambient", "stop the ambient sounds", "stop my sounds", "pause sounds",
          "pause ambient sounds", "stop the rain", "pause my mix", "para el sonido", "parar sonido", "detener sonido",
          "pausar sonido", "pausar mezcla", "detener mezcla"},
         "Stop the current ambient-sounds mix", "Detener la mezcla de sonidos ambientales actual", true},
        {"open_ambient_mixer", "Open the ambient-sounds mixer dialog", "Abrir el mezclador de sonidos ambientales",
         {"open the mixer", "open sound mixer", "open ambient sounds", "sound mixer", "abrir mezclador",
          "abrir sonidos ambientales", "abrir el mezclador de sonido"},
         "Open the ambient-sounds mixer", "Abrir el mezclador de sonidos ambientales", false},
        {"toggle_distraction_free", "Enter or exit distraction-free writing mode",
         "Entrar o salir del modo de escritura sin distracciones",
         {"distraction free", "distraction-free", "focus mode", "go distraction free", "enter distraction free",
          "exit distraction free", "modo sin distracciones", "pantalla completa de escritura", "modo enfoque",
          "escritura sin distracciones"},
         "Toggle distraction-free mode", "Alternar el modo sin distracciones", true},
        {"open_settings", "Open the Settings screen, optionally at a named category",
         "Abrir la pantalla de Ajustes, opcionalmente en una categoría concreta",
         {"open settings", "show settings", "open preferences", "abrir ajustes", "abrir configuración",
          "abrir preferencias", "mostrar ajustes", "ambient sound settings", "ajustes de sonido"},
         "Open Settings", "Abrir Ajustes", false},
    };
    return r;
}

// Plain byte search without word boundaries, which is what lets a stem such as "compil" match
// "compile", "compilar" and "compilation" alike.
bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// Derives an action's arguments from the same lower-cased message that matched its trigger. The
// two panels with an optional argument always get their key, null when the message names no value;
// the other actions get an empty object.
nlohmann::ordered_json keyword_args(std::string_view name, const std::string& lower) {
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    if (name == "open_compile_panel") {
        args["format"] = nullptr;
        // The first format in this order wins, whatever the order in the message: "epub or pdf"
        // gives "pdf". The value is lower case here, while the tool schema offers the model "PDF",
        // "EPUB" and "DOCX".
        for (const char* f : {"pdf", "epub", "docx"})
            if (contains(lower, f)) {
                args["format"] = f;
                break;
            }
    } else if (name == "open_settings") {
        // Ambient sound is tested before appearance, so a message that mentions both opens the
        // sound category. For example, "ambient sound settings" yields "ambientSounds", while a
        // plain "open settings" leaves the category null.
        if (contains(lower, "ambient sound") || contains(lower, "sonido ambiental") || contains(lower, "sonidos ambientales"))
            args["category"] = "ambientSounds";
        else if (contains(lower, "appearance") || contains(lower, "apariencia") || contains(lower, "theme") ||
                 contains(lower, "tema"))
            args["category"] = "appearance";
        else
            args["category"] = nullptr;
    }
    return args;
}

}  // namespace

std::span<const AssistantAction> action_registry() { return rows(); }

// Exact, case-sensitive lookup. Null means the name is not registered, which callers must check,
// since the name may have been produced by a model.
const AssistantAction* find_action(std::string_view name) {
    for (const auto& r : rows())
        if (r.name == name) return &r;
    return nullptr;
}

// Scans rows in registry order and returns at the first trigger found, so at most one action is
// proposed. "Export to EPUB" is lower-cased, passes the word count and snapshot rows, hits
// "export" in the compile row and gets the format "epub".
std::optional<ChatReply> match_action_keywords(std::string_view message, std::string_view lang) {
    const std::string lower = to_lower(message);
    for (const auto& r : rows()) {
        for (auto t : r.triggers) {
            if (!contains(lower, t)) continue;
            // Every language code other than "es" gets the English label. The label serves both as
            // the reply text and as the summary on the button.
            const std::string label(lang == "es" ? r.label_es : r.label_en);
            ChatReply reply;
            reply.text = label;
            reply.source = "fallback";
            reply.action = ChatAction{std::string(r.name), keyword_args(r.name, lower), r.write, label};
            return reply;
        }
    }
    return std::nullopt;
}

// Describes each row as a function tool for the model's chat request. The names must be those of
// the registry, because the model's answer is resolved through find_action; descriptions are sent
// in English only.
nlohmann::ordered_json tool_definitions() {
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
    for (const auto& r : rows()) {
        nlohmann::ordered_json props = nlohmann::ordered_json::object();
        if (r.name == "open_compile_panel") {
            // The nested braces become a JSON object because each element is a pair that starts
            // with a string. The enum list holds bare strings, so it becomes an array instead.
            props["format"] = {{"type", "string"},
                               {"description", "Output format: PDF, EPUB, or DOCX"},
                               {"enum", {"PDF", "EPUB", "DOCX"}}};
        } else if (r.name == "open_settings") {
            props["category"] = {{"type", "string"},
                                 {"description", "Settings category to open directly, e.g. appearance or ambientSounds"}};
        }
        nlohmann::ordered_json fn;
        fn["name"] = r.name;
        fn["description"] = r.description_en;
        // Properties is an empty object for actions without arguments, and the required list is
        // empty for all of them, so the model may call any tool with no arguments at all.
        fn["parameters"] = {{"type", "object"}, {"properties", props}, {"required", nlohmann::ordered_json::array()}};
        tools.push_back({{"type", "function"}, {"function", fn}});
    }
    return tools;
}

nlohmann::ordered_json to_json(const ChatReply& reply) {
    // An ordered object keeps the keys in the order they are assigned below.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["text"] = reply.text;
    j["source"] = reply.source;
    // Optional parts are left out rather than written as null, so a reader tests for the key
    // itself.
    if (reply.action) {
        nlohmann::ordered_json a = nlohmann::ordered_json::object();
        a["name"] = reply.action->name;
        a["args"] = reply.action->args;
        a["write"] = reply.action->write;
        a["summary"] = reply.action->summary;
        j["action"] = std::move(a);
    }
    if (reply.cut_off) j["cut_off"] = true;
    return j;
}

// Only the first three members are given; cut_off keeps its default of false.
ChatReply make_fallback_reply(std::string text) { return ChatReply{std::move(text), "fallback", std::nullopt}; }

}  // namespace vantrel::assistant
