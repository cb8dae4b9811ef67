// The application's entry: builds the compiled-in context on a thread with a large stack, starts
// logging and the command surface, opens the main window with the embedded front-end and the
// native menu, and runs the GTK main loop until the main window is closed.
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "exit_cleanup.hpp"
#include "fonts.hpp"
#include "shell.hpp"
#include "vantrel/app_context/acl.hpp"
#include "vantrel/app_context/invoke_key.hpp"
#include "vantrel/command_api/cloud_sync_hooks.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/instance.hpp"
#include "vantrel/platform/paths.hpp"

namespace {

using namespace vantrel;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// What the executable carries compiled in, assembled once before anything else runs.
struct GeneratedContext {
    std::unique_ptr<app_context::AssetTable> assets;
};

struct ContextThread {
    std::optional<GeneratedContext> result;
    bool failed = false;
};

void* build_context(void* arg) {
    auto* ct = static_cast<ContextThread*>(arg);
    try {
        GeneratedContext gc;
        gc.assets = std::make_unique<app_context::AssetTable>(app_context::embedded_assets());
        (void)app_context::admitted_commands();  // builds the access table once
        ct->result = std::move(gc);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n", e.what());
        ct->failed = true;
    }
    return nullptr;
}

GeneratedContext generated_context() {
    ContextThread ct;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &ct);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(1);
    }
    pthread_setname_np(thread, "vantrel-context");
    pthread_join(thread, nullptr);
    if (ct.failed) std::_Exit(101);
    if (!ct.result) {
        std::fprintf(stderr, "threads should not terminate unexpectedly\n");
        std::exit(1);
    }
    return std::move(*ct.result);
}

// The window icon is the front-end's logo, taken from the embedded table in every size it comes
// in (/assets/logo-<size>.png), so the desktop picks the sharpest; without one the windows
// simply have no icon.
void set_default_icon(const app_context::AssetTable& assets) {
    GList* icons = nullptr;
    for (const app_context::AssetEntry& e : assets.entries()) {
        if (!e.path.starts_with("/assets/logo-") || !e.path.ends_with(".png")) continue;
        GdkPixbufLoader* loader = nullptr;
        GError* err = nullptr;
        try {
            std::string png = app_context::brotli_decode({e.compressed, e.compressed_size});
            loader = gdk_pixbuf_loader_new_with_type("png", &err);
            if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
                gdk_pixbuf_loader_close(loader, &err)) {
                if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader))
                    icons = g_list_append(icons, g_object_ref(icon));
            } else {
                logging::warn("vantrel_app_lib::shell", "failed to load the window icon {}: {}", e.path,
                              err ? err->message : "unknown error");
            }
        } catch (const std::exception& ex) {
            logging::warn("vantrel_app_lib::shell", "failed to load the window icon {}: {}", e.path, ex.what());
        }
        if (err) g_error_free(err);
        if (loader) g_object_unref(loader);
    }
    if (!icons) return;
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

bool env_is(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    shell::set_phase_trace(env_is("VANTREL_TRACE_STARTUP", "1"));
    shell::trace_phase("main");
    GeneratedContext gc = generated_context();
    shell::trace_phase("context built");

    shell::ShellOptions options;
    options.invoke_key = app_context::make_invoke_key();
    // WebDriver may drive the window only in a test run that asks for it twice over: the flag
    // its driver passes, and the environment of the test.
    bool automation_flag = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) automation_flag = true;
    options.automation = automation_flag && env_is("VANTREL_ALLOW_AUTOMATION", "1");
    options.trace_startup = env_is("VANTREL_TRACE_STARTUP", "1");
    for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
    std::error_code ec;
    options.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) options.executable = argv[0];

    // One application per data folder: a later start hands what it was asked to the running one
    // (which comes to the front) and ends.
    const std::vector<std::string> request = shell::start_request(options.argv);
    std::unique_ptr<platform::InstanceClaim> instance;
    try {
        instance = platform::claim_or_forward(platform::app_local_data_dir(), request, std::chrono::seconds(20));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error running Vantrel: %s\n", e.what());
        return 1;
    }
    if (!instance) return 0;
    shell::trace_phase("instance claimed");

    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "error running Vantrel: cannot open the display\n");
        return 1;
    }

    std::unique_ptr<app::Application> app;
    try {
        shell::trace_phase("display open");
        app = app::start_application();
        shell::trace_phase("application started");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error running Vantrel: %s\n", e.what());
        return 1;
    }

    // The fonts the window ships become available to the PDF output, off the window's thread
    // (the table's entries are static data, so the thread may outlive main's own table).
    std::thread([] {
        const app_context::AssetTable assets(app_context::embedded_assets());
        shell::install_bundled_fonts(assets, platform::app_local_data_dir() / "fonts");
    }).detach();

    std::unique_ptr<shell::Shell> sh;
    try {
        set_default_icon(*gc.assets);
        shell::trace_phase("window icon set");
        sh = std::make_unique<shell::Shell>(*app, *gc.assets, std::move(options));
        shell::trace_phase("shell made");
        shell::WindowSpec main_window;
        main_window.label = "main";
        main_window.page = "index.html";
        // An archive named at the start waits for the page, which asks for it once it runs.
        for (const std::string& a : request)
            if (shell::is_archive_argument(a)) {
                *app->context->states.pending_vanl_file.path.lock_ignoring_poison() = std::filesystem::path(a);
                break;
            }
        sh->open_window(main_window);
        shell::trace_phase("main window opened");
        sh->set_app_menu("en", std::array<bool, 14>{});
        instance->serve([shell = sh.get()](const std::vector<std::string>& args) { return shell->take_request(args); });
        app::spawn_mascot_autoopen(*app->context);
        shell::trace_phase("main loop");
    } catch (const std::exception& e) {
        logging::error("vantrel_app_lib::shell", "Failed to setup app: {}", e.what());
        logging::flush(std::chrono::seconds(2));
        std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
        return 1;
    }

    sh->run();
    logging::info("vantrel_app_lib::shell", "exit: the main window is closed");
    // A save answered just before the window closed may still have work in the background.
    app::finish_application(*app);
    // The helpers the process started stop in order, within a bounded time.
    app::exit_cleanup(*app);
    logging::flush(std::chrono::seconds(2));
    std::fflush(nullptr);
    // Background tasks may still hold the runtime's threads and answer into the shell: end
    // without tearing anything down under them.
    std::_Exit(0);
}
