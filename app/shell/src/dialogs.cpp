// The native file and message dialogs and opening a URI with the desktop's default program.
#include "shell.hpp"

#include <filesystem>

#include "shell_callbacks.hpp"

namespace vantrel::shell {
using nlohmann::json;
using nlohmann::ordered_json;

// ---- plugin host: everything below runs its GTK part on the main thread ----

namespace {

// Adds one GTK filter for each object in the `filters` array and skips entries of other types. The
// `contains` test must come before the indexing, because `operator[]` on a const json may not be
// used with a missing key.
void add_filters(GtkFileChooser* chooser, const json& options) {
    if (!options.contains("filters") || !options["filters"].is_array()) return;
    for (const auto& f : options["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
                if (e.is_string()) {
                    std::string ext = e.get<std::string>();
                    // The bare star becomes the pattern "*", since "*.*" would leave out names
                    // without a dot.
                    if (ext == "*") {
                        gtk_file_filter_add_pattern(filter, "*");
                        continue;
                    }
                    gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
                    // Patterns are matched case-sensitively, so "pdf" adds both "*.pdf" and
                    // "*.PDF"; a mixed "Pdf" on disk matches neither.
                    gchar* upper = g_ascii_strup(ext.c_str(), -1);
                    gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
                    g_free(upper);
                }
        // The chooser takes over the new filter's floating reference, so there is no unref here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// A missing key and a value that is not a string both give the empty string, which callers treat
// as "not set".
std::string opt_text(const json& options, const char* key) {
    return options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : std::string();
}

}  // namespace

// The caller blocks in `run_and_wait` until the lambda returns, which is why it can capture the
// arguments by reference. An exception inside, such as a `directory` that is not a boolean, is
// rethrown on the calling thread.
json Shell::dialog_open(const std::string& label, const json& options) {
    return main_.run_and_wait([&]() -> json {
        Window* w = find(label);
        bool directory = options.value("directory", false);
        bool multiple = options.value("multiple", false);
        std::string title = opt_text(options, "title");
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
            title.empty() ? (directory ? "Choose a Folder" : "Open") : title.c_str(), w ? GTK_WINDOW(w->window) : nullptr,
            directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        add_filters(chooser, options);
        std::string def = opt_text(options, "defaultPath");
        // An existing folder is opened itself; any other path is handed over as the file to
        // preselect.
        if (!def.empty()) {
            if (std::filesystem::is_directory(def))
                gtk_file_chooser_set_current_folder(chooser, def.c_str());
            else
                gtk_file_chooser_set_filename(chooser, def.c_str());
        }
        // Stays null unless the dialog is accepted, and null is the answer for a cancel.
        json result;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            json list = json::array();
            // Each name is copied into the json before it is freed; `g_slist_free` then releases
            // only the list nodes.
            for (GSList* l = files; l; l = l->next) {
                list.push_back(static_cast<char*>(l->data));
                g_free(l->data);
            }
            g_slist_free(files);
            // One picked file "/tmp/a.txt" gives ["/tmp/a.txt"] with `multiple` and plain
            // "/tmp/a.txt" without it.
            if (multiple)
                result = list;
            else if (!list.empty())
                result = list[0];
        }
        // `chooser` is the same object under another type, so this single unref ends both.
        g_object_unref(dlg);
        return result;
    });
}

json Shell::dialog_save(const std::string& label, const json& options) {
    return main_.run_and_wait([&]() -> json {
        Window* w = find(label);
        std::string title = opt_text(options, "title");
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.empty() ? "Save" : title.c_str(),
                                                                 w ? GTK_WINDOW(w->window) : nullptr,
                                                                 GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, options);
        std::string def = opt_text(options, "defaultPath");
        if (!def.empty()) {
            // The path is split because the suggested file need not exist yet:
            // "/tmp/out/report.pdf" opens /tmp/out, if that is a folder, with "report.pdf" filled
            // in. A bare "report.pdf" sets only the name, "/tmp/out/" only the folder.
            std::filesystem::path p(def);
            if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path()))
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
        json result;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
            // A choice without a local path gives null here, so the result is the same as for a
            // cancel.
            if (char* f = gtk_file_chooser_get_filename(chooser)) {
                result = f;
                g_free(f);
            }
        }
        g_object_unref(dlg);
        return result;
    });
}

bool Shell::dialog_message(const std::string& label, const std::string& message, const json& options) {
    return main_.run_and_wait([&] {
        Window* w = find(label);
        std::string kind = opt_text(options, "kind");
        std::string buttons = opt_text(options, "buttons");
        const bool question = buttons == "YesNo" || buttons == "OkCancel";
        // `kind` wins over the question icon: an "error" with "YesNo" shows the error icon but
        // keeps the Yes and No buttons.
        GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                              : question          ? GTK_MESSAGE_QUESTION
                                                  : GTK_MESSAGE_INFO;
        GtkButtonsType shown = buttons == "YesNo"      ? GTK_BUTTONS_YES_NO
                               : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                                       : GTK_BUTTONS_OK;
        // The text goes in as an argument to "%s", so a percent sign in it is shown and not read
        // as a format.
        GtkWidget* dlg = gtk_message_dialog_new(w ? GTK_WINDOW(w->window) : nullptr, GTK_DIALOG_MODAL, type, shown,
                                                "%s", message.c_str());
        std::string title = opt_text(options, "title");
        gtk_window_set_title(GTK_WINDOW(dlg), title.empty() ? "Vantrel" : title.c_str());
        int response = gtk_dialog_run(GTK_DIALOG(dlg));
        gtk_widget_destroy(dlg);
        // No, Cancel and closing the window by other means all count as false.
        return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    });
}

void Shell::open_uri(const std::string& uri) {
    main_.run_and_wait([&] {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
            std::string msg = err ? err->message : "unknown error";
            if (err) g_error_free(err);
            // The throw happens on the main thread, but the packaged task catches it and the
            // waiting caller receives it from the future, so it does not unwind through GLib's
            // main loop. The message is copied before the error that owns it is freed.
            throw PluginError("could not open " + uri + ": " + msg);
        }
    });
}

}  // namespace vantrel::shell
