/*
 * Sets up the WebKit context, runs the GTK main loop and carries calls and events between the
 * pages and the application. A page's message enters at on_message on the main thread, is parsed
 * and dispatched on the IPC thread, and its answer is posted back to the main thread, where WebKit
 * objects may be touched. Events go the other way: the sink or another caller hands them to
 * deliver_event, which posts a script to the web views. Quitting goes through the main window's
 * close, so its page can save first, except on a second signal, which destroys the window.
 */
#include "shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>

#include "shell_callbacks.hpp"
#include "vantrel/app_context/config.hpp"

namespace vantrel::shell {
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A plain bool that the IPC thread reads too, so it has to be set before messages flow.
bool phase_trace_on = false;

// Start-up tracing: what each command took from the page's message to its answer.
void trace_command(const std::string& cmd, std::chrono::steady_clock::time_point started) {
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::fprintf(stderr, "vantrel: command %s took %.1f ms, answered at %lld ms\n", cmd.c_str(), took.count() / 1000.0,
                 static_cast<long long>(at.count()));
}

// Joins the application's event bus to the window layer. It holds a bare pointer, so ~Shell takes
// it off the bus before the Shell goes.
class ShellSink : public command_api::EventSink {
public:
    explicit ShellSink(Shell* shell) : shell_(shell) {}
    void deliver(const std::string& name, const ordered_json& payload) override { shell_->broadcast(name, payload); }
    void deliver_to(const std::string& label, const std::string& name, const ordered_json& payload) override {
        shell_->deliver_event(name, payload, "", label);
    }

private:
    Shell* shell_;
};

}  // namespace

Shell::Shell(app::Application& app, const app_context::AssetTable& assets, ShellOptions options)
    : app_(app), assets_(assets), options_(std::move(options)) {
    context_ = webkit_web_context_get_default();
    trace_phase("web context made");
    webkit_web_context_register_uri_scheme(context_, "vantrel", ShellCallbacks::serve_app, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "asset", ShellCallbacks::serve_asset, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    for (const char* scheme : {"vantrel", "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
    }
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(ShellCallbacks::automation_started), this);
    }
    plugins_ = std::make_unique<Plugins>(*app_.context, *this, app_context::updater_config(), options_.executable);
    plugins_->allow_test_answers(options_.automation);
    trace_phase("plugins made");
    sink_ = std::make_shared<ShellSink>(this);
    app_.context->events.add_sink(sink_);
    app::attach_window_host(*app_.context, this);
}

Shell::~Shell() {
    // The timer holds `this`, and so would a host or sink left attached, so these are undone
    // before the members go.
    if (geometry_timer_) g_source_remove(geometry_timer_);
    app::attach_window_host(*app_.context, nullptr);
    app_.context->events.remove_sink(sink_);
    ipc_.stop();
}

Shell::Window* Shell::find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void Shell::run() {
    running_ = true;
    // SIGTERM and SIGINT end the application the way File › Quit does: the pages save first.
    static std::pair<Shell*, int> term{this, SIGTERM}, interrupt{this, SIGINT};
    guint sources[] = {g_unix_signal_add(SIGTERM, ShellCallbacks::on_signal, &term),
                       g_unix_signal_add(SIGINT, ShellCallbacks::on_signal, &interrupt)};
    gtk_main();
    for (guint source : sources) g_source_remove(source);
    running_ = false;
}

// gtk_window_close asks as the window manager would, so the page gets its chance to save. Without
// a main window the loop itself is ended, provided it runs: gtk_main_quit outside a loop is an
// error.
void Shell::quit_requested() {
    if (Window* main = find("main"))
        gtk_window_close(GTK_WINDOW(main->window));
    else if (running_)
        gtk_main_quit();
}

void Shell::signal_received(int signal) {
    ++signals_received_;
    logging::info(kLog, "exit: signal {} received", signal);
    Window* main = find("main");
    // A second signal ends at once, saved or not, as a terminal's second Ctrl+C is expected to.
    if (main && signals_received_ > 1) {
        destroy_window(main);
        return;
    }
    quit_requested();
}

void Shell::on_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_app_url(uri)) {
        logging::warn(kLog, "bridge: dropped a message from {} in window {}", uri ? uri : "(none)", w->label);
        return;
    }
    if (!jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    // Context and reply are used after this handler returns, so each gets a reference. One of two
    // paths releases them: the drop below or answer().
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    // Copied because the window may be gone by the time the IPC thread runs.
    std::string label = w->label;
    logging::debug(kLog, "bridge: message from {}", label);
    ipc_.post([this, text = std::move(text), label = std::move(label), reply, ctx] {
        auto msg = read_bridge_message(text, options_.invoke_key);
        if (!msg) {
            // Without the run's key the message is dropped, unanswered.
            logging::warn(kLog, "bridge: dropped a message without the invoke key from window {}", label);
            main_.post([reply, ctx] {
                webkit_script_message_reply_unref(reply);
                g_object_unref(ctx);
            });
            return;
        }
        // Has to be called exactly once: answer() releases the two references, so a second call
        // would release them again and a missing one would leak them. The command's name is kept
        // just when tracing is on, and its being empty switches the timing off. The clock starts
        // here, after the wait in the IPC queue.
        app::Responder respond = [this, reply, ctx, cmd = phase_trace_on ? msg->cmd : std::string(),
                                  started = std::chrono::steady_clock::now()](app::Answer a) {
            if (!cmd.empty()) trace_command(cmd, started);
            // Bytes travel as text the bridge script turns back into an ArrayBuffer, not as a
            // list of numbers.
            std::string out = a.ok && a.value.is_binary() ? bytes_reply_text(a.value.get_binary())
                                                          : reply_text(a.ok, a.value);
            main_.post([this, reply, ctx, out = std::move(out)] { answer(reply, ctx, out); });
        };
        // The prefix decides the route: plugin:x goes to Plugins, other names to the application's
        // dispatcher. Both get the window's label and answer through `respond`.
        if (msg->cmd.starts_with("plugin:"))
            plugins_->call(msg->cmd, msg->args, label, std::move(respond));
        else
            app_.dispatcher->invoke(msg->cmd, std::move(msg->args), label, std::move(respond));
    });
}

void Shell::answer(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
    if (!first_answer_sent_) {
        first_answer_sent_ = true;
        if (options_.trace_startup) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
            std::fprintf(stderr, "vantrel: first answer at %lld ms\n", static_cast<long long>(ms));
            trace_phase("first answer");
            std::fflush(stderr);
        }
    }
}

void Shell::broadcast(const std::string& event, const ordered_json& payload) {
    deliver_event(event, payload, "", std::nullopt);
}

void Shell::deliver_event(const std::string& event, const ordered_json& payload, const std::string& except_label,
                          const std::optional<std::string>& only_label) {
    // The script is built once on the caller's thread; which windows get it is decided when the
    // main loop runs the task, so one closed meanwhile is left out. An empty except_label excludes
    // none, and an unset only_label allows all.
    std::string script = deliver_script(event, payload);
    main_.post([this, script = std::move(script), except_label, only_label] {
        for (auto& [label, w] : windows_) {
            if (!except_label.empty() && label == except_label) continue;
            if (only_label && label != *only_label) continue;
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
}


void set_phase_trace(bool on) { phase_trace_on = on; }

void trace_phase(const char* phase) {
    if (!phase_trace_on) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::fprintf(stderr, "vantrel: startup: %s at %lld ms\n", phase, static_cast<long long>(ms));
    std::fflush(stderr);
}

bool is_archive_argument(const std::string& arg) {
    std::string ext = std::filesystem::path(arg).extension().string();
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    // Plan.VANL passes as .vanl; the error code keeps a failed file lookup from throwing, and it
    // counts as no archive.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::error_code ec;
    return ext == ".vanl" && std::filesystem::is_regular_file(arg, ec);
}

std::vector<std::string> start_request(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i].starts_with("-") || argv[i].empty()) continue;
        std::error_code ec;
        auto abs = std::filesystem::absolute(argv[i], ec);
        // Started in /home/a, the argument ../b.vanl becomes /home/b.vanl. The application that
        // takes the request may have another working folder, so a relative name could mean a
        // different file there.
        out.push_back(ec ? argv[i] : abs.lexically_normal().string());
    }
    return out;
}

bool Shell::take_request(const std::vector<std::string>& args) {
    // Shared, because the posted task may still run after the wait below has timed out and this
    // frame is gone; args is copied for the same reason. On the main thread the wait would hold up
    // the very task it waits for.
    auto taken = std::make_shared<std::promise<bool>>();
    auto answer = taken->get_future();
    main_.post([this, args, taken] {
        Window* main = find("main");
        if (!main) {
            taken->set_value(false);
            return;
        }
        gtk_window_present(GTK_WINDOW(main->window));
        for (const std::string& a : args)
            if (is_archive_argument(a)) deliver_event("vanl-file-opened", ordered_json(a), "", std::string("main"));
        taken->set_value(true);
    });
    // A main loop that has stopped runs nothing more: the application is ending.
    return answer.wait_for(std::chrono::seconds(3)) == std::future_status::ready && answer.get();
}

void Shell::restart() {
    main_.run_and_wait([&] {
        logging::info(kLog, "restart: starting {} anew", options_.executable.string());
        // execv replaces the process without running destructors, so log lines still waiting would
        // be lost.
        logging::flush(std::chrono::seconds(2));
        // The options only: what the first start was asked to open has been opened.
        std::vector<char*> argv;
        // {vantrel, --x, a.vanl} starts again as {vantrel, --x}. The pointers refer to
        // options_.argv, which has to stay unchanged until execv.
        for (std::size_t i = 0; i < options_.argv.size(); ++i)
            if (i == 0 || options_.argv[i].starts_with("-")) argv.push_back(options_.argv[i].data());
        argv.push_back(nullptr);
        ::execv(options_.executable.c_str(), argv.data());
        // Reached only when execv failed, as on success it doesn't return.
        throw PluginError(fmt::format("could not restart: {}", std::strerror(errno)));
    });
}

}  // namespace vantrel::shell
