#pragma once
// The framework-level commands ("plugin:<module>|<command>"): the access table check, then the
// module. Settings store, file reading, opener checks, updater and events are here; whatever
// needs a window (dialogs, window control, launching a program, restarting) goes through
// PluginHost, which the GTK layer implements.
#include <filesystem>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dispatch.hpp"
#include "vantrel/app_context/config.hpp"
#include "vantrel/app_context/scope.hpp"
#include "vantrel/app_context/updater.hpp"
#include "vantrel/command_api/app_context.hpp"

namespace vantrel::shell {

/// A refusal or failure of a plugin command: answered to the page as a plain text.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What the window layer does for the plugins. Every function may be called from any thread
/// except the GTK main thread, and blocks until the work is done there. Failures throw
/// PluginError.
class PluginHost {
public:
    virtual ~PluginHost() = default;
    /// An open dialog; null when cancelled, else a path or (multiple) a list of paths.
    virtual nlohmann::json dialog_open(const std::string& label, const nlohmann::json& options) = 0;
    /// A save dialog; null when cancelled, else the chosen path.
    virtual nlohmann::json dialog_save(const std::string& label, const nlohmann::json& options) = 0;
    /// A message box; returns when it is closed. With `buttons` "YesNo" or "OkCancel" in the
    /// options it is a question: true when the writer chose Yes or OK.
    virtual bool dialog_message(const std::string& label, const std::string& message,
                                const nlohmann::json& options) = 0;
    /// A window command (set_title, set_fullscreen, is_fullscreen, close, ...) for the window
    /// `label`.
    virtual nlohmann::ordered_json window_command(const std::string& label, const std::string& command,
                                                  const nlohmann::json& args) = 0;
    /// Opens an address with the user's default program.
    virtual void open_uri(const std::string& uri) = 0;
    /// Starts the application anew and ends this process.
    virtual void restart() = 0;
    /// Delivers an event to the windows: every window but `except_label`, or only `only_label`.
    virtual void deliver_event(const std::string& event, const nlohmann::ordered_json& payload,
                               const std::string& except_label, const std::optional<std::string>& only_label) = 0;
};

class Plugins {
public:
    Plugins(command_api::AppContext& app, PluginHost& host, app_context::UpdaterConfig updater,
            std::filesystem::path executable);

    /// Handles one plugin command from the window `label`; answers once through `respond`,
    /// possibly from another thread. A command the access table does not admit for the window
    /// is refused before its module sees it.
    void call(const std::string& full_name, const nlohmann::json& args, const std::string& label,
              app::Responder respond);

    /// The file-system module's own scope: files and folders picked in dialogs.
    app_context::AssetScope& fs_scope() { return fs_scope_; }

    /// Lets a page under automation answer the dialogs itself ("plugin:dialog|set_test_answers"
    /// with `answers`, a list of paths, lists of paths, nulls for cancel and booleans): each
    /// later dialog takes the next answer instead of showing a dialog, and a dialog with no
    /// answer left fails. Off by default; off, the call is refused like any command the access
    /// table does not admit.
    void allow_test_answers(bool allowed) { test_answers_allowed_ = allowed; }

private:
    nlohmann::ordered_json run(const std::string& module, const std::string& command, const nlohmann::json& args,
                               const std::string& label, bool https_scope);
    nlohmann::ordered_json store(const std::string& command, const nlohmann::json& args);
    nlohmann::ordered_json fs(const std::string& command, const nlohmann::json& args);
    nlohmann::ordered_json dialog(const std::string& command, const nlohmann::json& args, const std::string& label);
    nlohmann::ordered_json updater(const std::string& command);
    nlohmann::ordered_json app_info(const std::string& command);
    // The system voices: "voices" lists them, "synthesize" answers one sentence's WAV bytes.
    nlohmann::ordered_json speech(const std::string& command, const nlohmann::json& args);
    nlohmann::ordered_json path(const std::string& command, const nlohmann::json& args);
    void widen_scopes(const nlohmann::json& picked, bool directory);
    void set_test_answers(const nlohmann::json& args);
    std::optional<nlohmann::json> next_test_answer(const std::string& command, bool question = false);

    command_api::AppContext& app_;
    PluginHost& host_;
    app_context::Updater updater_;
    std::filesystem::path executable_;
    app_context::AssetScope fs_scope_;
    std::mutex update_mu_;
    std::optional<app_context::UpdateManifest> pending_update_;
    std::optional<std::string> downloaded_;  // verified bytes of the pending update
    bool test_answers_allowed_ = false;
    std::mutex answers_mu_;
    bool answering_ = false;  // true once the page has given answers
    std::deque<nlohmann::json> answers_;
};

}  // namespace vantrel::shell
