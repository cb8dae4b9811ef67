/*
 * Answers the plugin calls a page makes. A call is checked against the access rules, then run on
 * the calling thread or on the blocking pool, where it is routed by module to a handler that
 * returns JSON or throws; either outcome goes back through the responder. Handlers share state:
 * paths picked in a dialog widen the scope that file reads are checked against, and an update
 * check leaves the manifest that a later download or install needs. Queued test answers can stand
 * in for the real dialogs.
 */
#include "plugins.hpp"

#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantrel/app_context/acl.hpp"
#include "vantrel/espeak/espeak.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/runtime.hpp"

namespace vantrel::shell {
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "vantrel_app_lib::plugins";
// 512 << 20 is 536,870,912 bytes. A file of exactly that size is still read; one byte more is
// refused.
constexpr std::uint64_t kMaxReadFile = std::uint64_t(512) << 20;

// Refuses an absent or non-text argument, but lets an empty text through; callers that need more,
// such as store_path, check it themselves. Once it returns, args is known to be an object.
std::string text_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        throw PluginError(fmt::format("missing required text argument `{}`", key));
    return args[key].get<std::string>();
}

// A store file is named relative to the application data folder and stays inside it.
std::string store_path(const json& args) {
    std::string p = text_arg(args, "path");
    fs::path rel(p);
    // `themes/dark.json` passes; `/dark.json` is not relative, and `a/../b.json` is refused for
    // its `..` even though it would end up inside the folder. A NUL is refused because system
    // calls would take the path to end there.
    bool ok = !p.empty() && rel.is_relative() && p.find('\0') == std::string::npos;
    for (const auto& part : rel)
        if (part == ".." || part == ".") ok = false;
    if (!ok) throw PluginError("invalid store path: " + p);
    return p;
}

// Calls whose module blocks (dialogs, disk, network, the window layer) run on the blocking pool
// so the bridge thread keeps answering.
bool runs_blocking(const std::string& module) {
    // A module not named here, such as store or event, runs on the calling thread, so its calls
    // finish in the order they are made there. Calls on the pool may overtake one another, which
    // is why the state they share is guarded by mutexes.
    return module == "dialog" || module == "fs" || module == "updater" || module == "window" || module == "opener" ||
           module == "process" || module == "speech";
}

}  // namespace

Plugins::Plugins(command_api::AppContext& app, PluginHost& host, app_context::UpdaterConfig updater,
                 fs::path executable)
    : app_(app),
      host_(host),
      updater_(std::move(updater), std::string(app_context::kVersion)),
      executable_(std::move(executable)) {}

void Plugins::call(const std::string& full_name, const json& args, const std::string& label, app::Responder respond) {
    // Not in the access table: only an automated test run knows this command.
    if (test_answers_allowed_ && full_name == "plugin:dialog|set_test_answers") {
        try {
            set_test_answers(args);
            respond(app::Answer{true, nullptr});
        } catch (const PluginError& e) {
            respond(app::Answer{false, ordered_json(e.what())});
        }
        return;
    }
    // The check needs the full name and the window's label, so the same command may be admitted
    // for one window and refused for another. A name that does not split into module and command
    // is refused the same way.
    auto decision = app_context::check_plugin_command(full_name, label);
    auto split = app_context::split_plugin_command(full_name);
    if (!decision.admitted || !split) {
        logging::warn(kLog, "call: refused {} from window {}", full_name, label);
        respond(app::Answer{false, ordered_json(app_context::acl_refusal(full_name, label))});
        return;
    }
    // Everything is captured by value because `call` may return before the work runs. The module
    // is copied and not moved, since the choice of thread below still reads `split`. `this` is
    // captured too, so the object must outlive any work left on the pool.
    auto work = [this, module = split->module, command = split->command, args, label,
                 https = decision.https_url_scope, respond = std::move(respond)] {
        // A PluginError is a refusal the page is meant to read and goes back without a log line.
        // Any other standard exception is logged as well, as it points to a failure no handler
        // expected.
        try {
            respond(app::Answer{true, run(module, command, args, label, https)});
        } catch (const PluginError& e) {
            respond(app::Answer{false, ordered_json(e.what())});
        } catch (const std::exception& e) {
            logging::error(kLog, "call: plugin:{}|{} failed: {}", module, command, e.what());
            respond(app::Answer{false, ordered_json(e.what())});
        }
    };
    if (runs_blocking(split->module))
        platform::Runtime::instance().spawn_blocking(std::move(work));
    else
        work();
}

// Routes by module name; a handler with nothing to say returns null, which the page sees as a
// plain success. A module or command that matches no branch falls through to the error at the end.
ordered_json Plugins::run(const std::string& module, const std::string& command, const json& args,
                          const std::string& label, bool https_scope) {
    if (module == "store") return store(command, args);
    if (module == "fs") return fs(command, args);
    if (module == "dialog") return dialog(command, args, label);
    if (module == "updater") return updater(command);
    if (module == "app") return app_info(command);
    if (module == "speech") return speech(command, args);
    if (module == "path") return path(command, args);
    if (module == "window") return host_.window_command(label, command, args);
    if (module == "opener" && command == "open_url") {
        std::string url = text_arg(args, "url");
        // Both tests must hold: the access decision has to grant the https scope, and the address
        // itself has to lie within it.
        if (!https_scope || !app_context::url_in_https_scope(url)) throw PluginError("Not allowed to open url " + url);
        host_.open_uri(url);
        return nullptr;
    }
    if (module == "process" && command == "restart") {
        host_.restart();
        return nullptr;
    }
    if (module == "event") {
        if (command == "listen" || command == "unlisten") return nullptr;  // listeners live in the page
        std::string event = text_arg(args, "event");
        if (!command_api::EventBus::valid_event_name(event)) throw PluginError("invalid event name: " + event);
        // A missing payload becomes null, so listeners get a `payload` field either way.
        ordered_json payload = args.contains("payload") ? ordered_json(args["payload"]) : ordered_json();
        if (command == "emit") {
            // The bridge script has already called the sending page's own listeners, so the
            // sender's label goes along to tell the host where the event came from. `emit_to`
            // passes an empty sender and names a target instead.
            host_.deliver_event(event, payload, label, std::nullopt);
            return nullptr;
        }
        if (command == "emit_to") {
            // The target is a window label, or an object {kind, label}.
            std::string target;
            if (args.contains("target") && args["target"].is_string())
                target = args["target"].get<std::string>();
            else if (args.contains("target") && args["target"].is_object() && args["target"].contains("label") &&
                     args["target"]["label"].is_string())
                target = args["target"]["label"].get<std::string>();
            else
                throw PluginError("missing required argument `target`");
            host_.deliver_event(event, payload, "", target);
            return nullptr;
        }
    }
    throw PluginError(fmt::format("plugin:{}|{} is not available in this application", module, command));
}

// The path is checked and the store opened before the command is looked at, so `load` has nothing
// left to do and even an unknown command needs a valid path.
ordered_json Plugins::store(const std::string& command, const json& args) {
    auto s = app_.settings.open(store_path(args));
    if (command == "load") return nullptr;
    if (command == "get") {
        auto v = s->get(text_arg(args, "key"));
        // A key that is absent and a key that holds null both answer null; the page can tell them
        // apart through `entries`.
        return v ? ordered_json(*v) : ordered_json();
    }
    if (command == "entries") {
        // Every key with its value as [key, value] pairs, so that a page reads a whole store in
        // one call instead of one call per key.
        const json all = s->entries();
        ordered_json out = ordered_json::array();
        for (auto it = all.begin(); it != all.end(); ++it) out.push_back(ordered_json::array({it.key(), *it}));
        return out;
    }
    if (command == "set") {
        std::string key = text_arg(args, "key");
        // A call without a value stores null under the key; it does not remove the key.
        s->set(key, args.contains("value") ? args["value"] : json());
        return nullptr;
    }
    if (command == "save") {
        // Rethrown as a PluginError so that the page learns which file could not be written.
        try {
            s->save();
        } catch (const std::exception& e) {
            throw PluginError(fmt::format("could not save {}: {}", s->file().string(), e.what()));
        }
        return nullptr;
    }
    throw PluginError("plugin:store|" + command + " is not available in this application");
}

// Answers a file's content as a JSON array of numbers from 0 to 255. The path must already be in
// the scope, which widen_scopes extends when the user picks something in a dialog.
ordered_json Plugins::fs(const std::string& command, const json& args) {
    if (command != "read_file") throw PluginError("plugin:fs|" + command + " is not available in this application");
    std::string path = text_arg(args, "path");
    if (!fs_scope_.is_allowed(path)) throw PluginError("forbidden path: " + path);
    // Without blocking: open() on a pipe would wait for a writer; the check below refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw PluginError(fmt::format("failed to open file at path: {}: {}", path, std::strerror(errno)));
    struct stat st {};
    // Asked of the open descriptor and not of the path, so the type and size belong to the very
    // file that is read below, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw PluginError("not a file: " + path);
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadFile) {
        ::close(fd);
        throw PluginError(fmt::format("file too large to read: {}", path));
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // One read may return less than asked for, so the loop goes on until the buffer is full; a
    // read interrupted by a signal is repeated.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // If a file of 10 bytes shrinks to 7 after its size was taken, `got` ends at 7 and the
    // zero-filled tail is cut off. Bytes appended later are not read.
    bytes.resize(got);
    ordered_json out = ordered_json::array();
    auto& arr = out.get_ref<ordered_json::array_t&>();
    arr.reserve(bytes.size());
    // The unsigned type matters: byte 0xFF has to become 255, where a signed char would give a
    // negative number.
    for (unsigned char c : bytes) arr.emplace_back(static_cast<unsigned>(c));
    return out;
}

// Lets the page use what was picked, both through read_file and through the asset protocol, so the
// two scopes are widened together. Takes one path or a list; null, as from a dialog without a
// choice, adds nothing.
void Plugins::widen_scopes(const json& picked, bool directory) {
    auto add = [&](const json& p) {
        if (!p.is_string()) return;
        fs::path path(p.get<std::string>());
        if (directory) {
            fs_scope_.allow_directory(path);
            app_.asset_scope.allow_directory(path);
        } else {
            fs_scope_.allow_file(path);
            app_.asset_scope.allow_file(path);
        }
    };
    if (picked.is_array())
        for (const auto& p : picked) add(p);
    else
        add(picked);
}

void Plugins::set_test_answers(const json& args) {
    if (!args.is_object() || !args.contains("answers") || !args["answers"].is_array())
        throw PluginError("missing required list argument `answers`");
    auto is_answer = [](const json& a) {
        if (a.is_null() || a.is_string() || a.is_boolean()) return true;
        if (!a.is_array()) return false;
        for (const auto& p : a)
            if (!p.is_string()) return false;
        return true;
    };
    // The whole list is checked before the lock is taken, so one bad answer leaves the earlier
    // queue as it was.
    for (const auto& a : args["answers"])
        if (!is_answer(a)) throw PluginError("a test answer is a path, a list of paths, null or a boolean: " + a.dump());
    std::lock_guard lock(answers_mu_);
    answers_.assign(args["answers"].begin(), args["answers"].end());
    // Stays set once the queue runs dry, so a further dialog then fails with an error instead of
    // opening a window that nobody in a test run would close.
    answering_ = true;
    logging::info(kLog, "dialog: {} test answers queued", answers_.size());
}

// The next test answer for a dialog, checked against what that dialog can answer; nothing while
// the page has given no answers (the real dialog is shown).
std::optional<json> Plugins::next_test_answer(const std::string& command, bool question) {
    std::lock_guard lock(answers_mu_);
    if (!answering_) return std::nullopt;
    if (answers_.empty()) throw PluginError("no test answer is left for plugin:dialog|" + command);
    json a = std::move(answers_.front());
    // Taken off the queue before the check, so an answer that does not fit is used up and the next
    // dialog gets the one after it.
    answers_.pop_front();
    // A question takes a boolean or null, `open` a path, a list or null, and `save` a path or
    // null. A plain message accepts anything, as its answer is not used.
    bool fits = question               ? a.is_boolean() || a.is_null()
                : command == "open"    ? !a.is_boolean()
                : command == "save"    ? a.is_null() || a.is_string()
                                       : true;
    if (!fits) throw PluginError(fmt::format("the test answer {} does not fit plugin:dialog|{}", a.dump(), command));
    return a;
}

// Options that are missing or not an object count as empty, so the defaults below apply. Test
// answers take the same way through widen_scopes as real picks, so a test can read the files it
// names.
ordered_json Plugins::dialog(const std::string& command, const json& args, const std::string& label) {
    json options = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"]
                                                                                              : json::object();
    if (command == "open") {
        const bool directory = options.value("directory", false);
        json picked;
        if (auto answer = next_test_answer(command)) {
            picked = std::move(*answer);
            // One path where one was asked for, a list where several were.
            if (options.value("multiple", false) && picked.is_string()) picked = json::array({picked});
            // Where one path was asked for, `["a","b"]` becomes `"a"` and an empty list becomes
            // null.
            if (!options.value("multiple", false) && picked.is_array())
                picked = picked.empty() ? json() : json(picked[0]);
        } else {
            picked = host_.dialog_open(label, options);
        }
        widen_scopes(picked, directory);
        return picked;
    }
    if (command == "save") {
        auto answer = next_test_answer(command);
        json picked = answer ? std::move(*answer) : host_.dialog_save(label, options);
        // The chosen file is allowed singly, not its folder.
        widen_scopes(picked, false);
        return picked;
    }
    if (command == "message") {
        std::string message = text_arg(args, "message");
        std::string buttons = options.contains("buttons") && options["buttons"].is_string()
                                  ? options["buttons"].get<std::string>()
                                  : std::string();
        // Only these two button sets give the page a yes or no; with others the answer is null,
        // whatever was pressed.
        const bool question = buttons == "YesNo" || buttons == "OkCancel";
        if (auto answer = next_test_answer(command, question))
            return question ? ordered_json(answer->is_boolean() && answer->get<bool>()) : ordered_json();
        bool yes = host_.dialog_message(label, message, options);
        return question ? ordered_json(yes) : ordered_json();
    }
    throw PluginError("plugin:dialog|" + command + " is not available in this application");
}

// Works in steps that share pending_update_ and downloaded_: `check` must find an update before a
// download, and `install` needs an earlier `download`. The mutex is held just to copy or store
// these, not during the network calls, so a slow download does not block another call on it.
ordered_json Plugins::updater(const std::string& command) {
    try {
        if (command == "check") {
            auto m = updater_.check();
            std::lock_guard lock(update_mu_);
            pending_update_ = m;
            // Bytes fetched for an earlier manifest must not be installed for the one just found,
            // so each completed check discards them.
            downloaded_.reset();
            if (!m) return nullptr;
            ordered_json info = ordered_json::object();
            info["version"] = m->version;
            info["currentVersion"] = std::string(app_context::kVersion);
            info["date"] = m->pub_date.empty() ? ordered_json() : ordered_json(m->pub_date);
            info["body"] = m->notes.empty() ? ordered_json() : ordered_json(m->notes);
            return info;
        }
        if (command == "download_and_install" || command == "download" || command == "install") {
            std::optional<app_context::UpdateManifest> m;
            std::optional<std::string> downloaded;
            {
                std::lock_guard lock(update_mu_);
                m = pending_update_;
                downloaded = downloaded_;
            }
            if (!m) throw PluginError("no update is pending: check for updates first");
            // `download_and_install` reuses bytes that an earlier `download` left and fetches them
            // otherwise. `install` fetches nothing and fails below if there are none.
            if (command != "install" && !downloaded) downloaded = updater_.download_verified(*m);
            if (command == "download") {
                std::lock_guard lock(update_mu_);
                downloaded_ = std::move(downloaded);
                return nullptr;
            }
            if (!downloaded) throw PluginError("no update has been downloaded");
            // Only bytes whose signature verified reach this point.
            app_context::Updater::install(*downloaded, executable_);
            // Reached only when the install did not throw. A failed install keeps the manifest and
            // any stored download, so `install` can be tried again without a new check.
            std::lock_guard lock(update_mu_);
            pending_update_.reset();
            downloaded_.reset();
            return nullptr;
        }
    } catch (const app_context::UpdateError& e) {
        throw PluginError(e.what());
    }
    throw PluginError("plugin:updater|" + command + " is not available in this application");
}

ordered_json Plugins::speech(const std::string& command, const json& args) {
    try {
        if (command == "voices") {
            ordered_json out = ordered_json::array();
            for (const auto& v : espeak::list_voices()) out.push_back({{"name", v.name}, {"lang", v.lang}});
            return out;
        }
        if (command == "synthesize") {
            const std::string text = text_arg(args, "text");
            const std::string lang = args.contains("lang") && args["lang"].is_string() ? args["lang"].get<std::string>()
                                                                                      : std::string();
            // Left empty when the page names no voice, so that choose_voice picks by language; a
            // rate that is missing or not a number stays at 1.0.
            std::optional<std::string> name;
            if (args.contains("voiceName") && args["voiceName"].is_string()) name = args["voiceName"].get<std::string>();
            double rate = 1.0;
            if (args.contains("rate") && args["rate"].is_number()) rate = args["rate"].get<double>();
            // The voice and the pace are chosen as the export chooses them, so a sentence sounds
            // the same played in the window and in an exported file.
            const auto voices = espeak::list_voices();
            // The result is an index into `voices`, so the list must stay unchanged until the
            // identifier is read from it.
            const auto chosen = espeak::choose_voice(voices, name, lang);
            if (!chosen) throw PluginError("speech engine: no voice is installed");
            std::string wav = espeak::synthesize_wav(text, voices[*chosen].identifier, espeak::words_per_minute(rate));
            // A binary value holds the WAV bytes as they are, unlike read_file, which spells each
            // byte out as a number.
            return ordered_json::binary(ordered_json::binary_t::container_type(wav.begin(), wav.end()));
        }
    } catch (const espeak::SpeechError& e) {
        throw PluginError(e.what());
    }
    throw PluginError("plugin:speech|" + command + " is not available in this application");
}

ordered_json Plugins::path(const std::string& command, const json& args) {
    // The page needs one folder of its own: the application data folder, whose files (the
    // distraction-free background) it shows through the asset protocol.
    constexpr int kAppData = 14;
    if (command == "resolve_directory") {
        // The type is tested before the conversion, so a directory sent as the text "14" ends in
        // the refusal below and not in a conversion error.
        if (args.is_object() && args.contains("directory") && args["directory"].is_number_integer() &&
            args["directory"].get<int>() == kAppData)
            return app_.app_data_dir.generic_string();
        throw PluginError("plugin:path|resolve_directory answers only the application data folder");
    }
    throw PluginError("plugin:path|" + command + " is not available in this application");
}

// Answers from constants alone. The version is the same one the updater was built with and reports
// as `currentVersion`.
ordered_json Plugins::app_info(const std::string& command) {
    if (command == "version") return std::string(app_context::kVersion);
    if (command == "name") return std::string(app_context::kProductName);
    if (command == "identifier") return std::string(app_context::kIdentifier);
    throw PluginError("plugin:app|" + command + " is not available in this application");
}

}  // namespace vantrel::shell
