// The compile commands: compiling the manuscript to DOCX, PDF or EPUB, the plain-text preview,
// the compile formats (list, save, delete) and the separator pictures. Every body runs on the
// blocking pool and holds no lock while it assembles, renders or writes.
#include <chrono>
#include <mutex>

#include "commands/commands.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/compile_render/renderers.hpp"
#include "vantrel/compile_service/args.hpp"
#include "vantrel/compile_service/pipeline.hpp"
#include "vantrel/compile_service/separators.hpp"
#include "vantrel/compile_service/store.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::app::commands {

namespace csvc = compile_service;
using command_api::Invocation;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kCompileTarget = "compile_service";

// Both compile_cmd and compile_preview_cmd read their arguments here. The output path stays
// optional at this point: it is checked only when present, and compile_cmd alone insists on having
// one.
csvc::CompileArgs read_args(const Invocation& inv) {
    csvc::CompileArgs args = inv.record<csvc::FormatReadError>("args", csvc::read_compile_args);
    // Sent by position, the output path carries no name for the dispatch to see.
    if (args.out_path) command_api::refuse_nul_in_path("outPath", *args.out_path);
    return args;
}

// Goes through the library's own writer and parses the text back, so the answer has the same
// fields as a written format. ordered_json keeps the writer's key order, where plain json would
// sort the keys.
ordered_json format_json(const csvc::CompileFormat& f) { return ordered_json::parse(csvc::write_compile_format_compact(f)); }


// Forwards compile progress as "compile-progress" events: every change of stage, and within a
// stage at most every 100 ms.
class ProgressEvents {
public:
    // Holds the context by reference, so the object must not outlive the invocation; compile_cmd
    // keeps it on its stack for one run.
    ProgressEvents(command_api::AppContext& app, std::string out) : app_(app), out_(std::move(out)) {}
    void operator()(const csvc::CompileProgress& p) {
        auto now = std::chrono::steady_clock::now();
        // A call is dropped only if the stage is the same, the stage is not finished and the last
        // sent event is under 100 ms old. So 3 of 40 arriving 60 ms after 2 of 40 is dropped,
        // while 40 of 40 goes out however soon it comes.
        if (p.stage == stage_ && p.done != p.total && now - last_ < std::chrono::milliseconds(100)) return;
        // Updated only when an event is sent, so dropped calls do not push the 100 ms window
        // forward.
        stage_ = p.stage;
        last_ = now;
        ordered_json payload{{"outPath", out_}, {"stage", p.stage}, {"done", p.done}, {"total", p.total}};
        command_api::emit_event(app_, "compile-progress", std::move(payload));
    }

private:
    command_api::AppContext& app_;
    std::string out_;
    // Empty until the first event, so a first call with a named stage passes at once.
    std::string stage_;
    std::chrono::steady_clock::time_point last_{};
};

ordered_json compile_cmd(Invocation& inv) {
    csvc::CompileArgs args = read_args(inv);
    if (!args.out_path) throw command_api::invalid_input_error("out_path is required for compile");
    // The log lines and progress events carry the path as it was sent, while the final answer
    // takes it from the result, so the two texts need not be equal.
    const std::string out = *args.out_path;
    std::filesystem::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    const char* label = csvc::output_kind_label(args.request.output_kind);
    logging::write(logging::Level::Info, kCompileTarget, "compile start", {{"format", label}, {"out", out}});
    // Lives outside the try block because the callback below refers to it throughout the run. It
    // has no lock of its own, so the callback must not be entered by two threads at once.
    ProgressEvents events(inv.ctx(), out);
    csvc::CompileResult result;
    try {
        result = csvc::run_compile_task(args.request, root, out, compile_render::renderer_for,
                                      [&](const csvc::CompileProgress& p) { events(p); });
    } catch (const csvc::CompileError& e) {
        // Only CompileError is logged and turned into an internal error here; other exceptions
        // pass through unchanged.
        logging::write(logging::Level::Warn, kCompileTarget, "compile error", {{"format", label}, {"error", e.what()}});
        throw command_api::internal_error(e.what());
    }
    std::error_code ec;
    // The error_code overload does not throw: when the size cannot be read, the log shows 0 bytes
    // and the finished compile still succeeds.
    auto bytes = std::filesystem::file_size(result.out_path, ec);
    logging::write(logging::Level::Info, kCompileTarget, "compile ok",
                   {{"out", out}, {"bytes", std::to_string(ec ? 0 : bytes)}, {"docs", std::to_string(result.document_count)},
                    {"words", std::to_string(result.word_count)}});
    return ordered_json{{"outPath", platform::path_to_text(result.out_path)},
                        {"documentCount", result.document_count},
                        {"wordCount", result.word_count}};
}

// Takes the same arguments as a compile, but an output path is neither required nor passed on.
ordered_json compile_preview_cmd(Invocation& inv) {
    csvc::CompileArgs args = read_args(inv);
    std::filesystem::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    return csvc::run_preview_task(args.request, root);
}

ordered_json list_compile_formats_cmd(Invocation& inv) {
    std::filesystem::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    ordered_json out = ordered_json::array();
    for (const csvc::CompileFormat& f : csvc::list_formats_task(root)) out.push_back(format_json(f));
    return out;
}

ordered_json save_compile_format_cmd(Invocation& inv) {
    csvc::CompileFormat format = inv.record<csvc::FormatReadError>("format", csvc::read_compile_format);
    std::filesystem::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    // The answer is built from what the save returns, not from the record sent; format has been
    // moved from and must not be used afterwards.
    return format_json(csvc::save_compile_format(root, std::move(format)));
}

ordered_json delete_compile_format_cmd(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    // Taken before the id is looked at, so a missing project is an error even for an id that would
    // be refused. A refused id then answers null, just as a deletion does.
    std::filesystem::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    // An id that would name a file outside the formats folder touches nothing.
    if (!csvc::format_id_passes_check(id) || id.empty()) return nullptr;
    csvc::delete_format_task(root, id);
    return nullptr;
}

// Needs neither arguments nor an open project. Each picture travels inline as a base64 data URI,
// so the caller has no separate file to fetch.
ordered_json list_separator_assets_cmd(Invocation&) {
    ordered_json out = ordered_json::array();
    for (const csvc::SeparatorAsset& a : csvc::separator_assets()) {
        out.push_back(ordered_json{{"id", a.id},
                                   {"family", a.family},
                                   {"labelKey", a.label_key},
                                   {"thumbnailDataUri", "data:image/png;base64," + csvc::base64_encode(a.png)}});
    }
    return out;
}

}  // namespace

void register_compile_commands(CommandTable& t) {
    t.add("compile_cmd", Arm::Spawned, compile_cmd);
    t.add("compile_preview_cmd", Arm::Spawned, compile_preview_cmd);
    t.add("list_compile_formats_cmd", Arm::Spawned, list_compile_formats_cmd);
    t.add("save_compile_format_cmd", Arm::Spawned, save_compile_format_cmd);
    t.add("delete_compile_format_cmd", Arm::Spawned, delete_compile_format_cmd);
    t.add("list_separator_assets_cmd", Arm::Spawned, list_separator_assets_cmd);
}

}  // namespace vantrel::app::commands
