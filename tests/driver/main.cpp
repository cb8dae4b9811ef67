// vantrel-invoke: runs the application's start-up without a window, then reads JSON lines from
// standard input and answers each through the real dispatch. Events are printed as they arrive.
//   {"cmd": NAME, "args": {...}[, "window": LABEL]}  ->  {"ok": RESULT} or {"err": ERROR}
//   {"sleep_ms": N}               ->  {"ok": null} after N milliseconds
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "exit_cleanup.hpp"
#include "startup.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/json.hpp"

namespace {

std::mutex g_out;

void print_line(const nlohmann::ordered_json& j) {
    std::string s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::lock_guard lk(g_out);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class PrintingSink : public vantrel::command_api::EventSink {
public:
    void deliver(const std::string& name, const nlohmann::ordered_json& payload) override {
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        line["event"] = name;
        line["payload"] = payload;
        print_line(line);
    }
};

}  // namespace

int main() {
    std::unique_ptr<vantrel::app::Application> app;
    try {
        app = vantrel::app::start_application({.console_to_stderr = true});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-invoke: start-up failed: %s\n", e.what());
        return 1;
    }
    app->context->events.add_sink(std::make_shared<PrintingSink>());

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        nlohmann::json req;
        try {
            // A file handed over as "bytes" is read straight into bytes, not a tree of numbers.
            req = vantrel::platform::parse_request_json(line);
        } catch (const std::exception& e) {
            print_line({{"err", std::string("bad request line: ") + e.what()}});
            continue;
        }
        if (!req.is_object()) {
            print_line({{"err", "bad request line: not an object"}});
            continue;
        }
        if (req.contains("sleep_ms")) {
            auto ms = req["sleep_ms"].is_number() ? req["sleep_ms"].get<long long>() : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 ? 0 : ms));
            print_line({{"ok", nullptr}});
            continue;
        }
        if (!req.contains("cmd") || !req["cmd"].is_string()) {
            print_line({{"err", "bad request line: no cmd"}});
            continue;
        }
        nlohmann::json args = req.contains("args") ? std::move(req["args"]) : nlohmann::json::object();
        line.clear();
        line.shrink_to_fit();
        // A line may name the calling window ("main" when it names none).
        std::string window = req.contains("window") && req["window"].is_string() ? req["window"].get<std::string>() : "main";
        auto answer = app->dispatcher->call(req["cmd"].get<std::string>(), std::move(args), std::move(window));
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out[answer.ok ? "ok" : "err"] = std::move(answer.value);
        print_line(out);
    }
    // The end of input is an orderly exit, as closing the window is.
    vantrel::app::finish_application(*app);
    vantrel::app::exit_cleanup(*app);
    std::fflush(stdout);
    // Let the log writer hand every queued line to the file, so tests can read what commands logged.
    vantrel::logging::flush(std::chrono::seconds(5));
    // Detached runtime threads may still be running: leave without static destruction races.
    std::_Exit(0);
}
