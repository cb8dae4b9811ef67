// Importing one document file (DOCX, ODT, HTML, RTF, Markdown or plain text) as a new story-bible
// entry. The conversion and the storing of its pictures are the doc-import library's; this file
// reads the arguments, takes the project root under the binder lock, creates the entry through
// the story bible's entry creation and answers the entry with the import report. Pictures this
// call stored are taken away again when a later step fails.
#include <fmt/format.h>

#include "command_table.hpp"
#include "vantrel/command_api/story_bible_ops.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/state_lock.hpp"
#include "vantrel/doc_import/single_import.hpp"

namespace vantrel::app::commands {
namespace fs = std::filesystem;
namespace di = doc_import;
using command_api::CommandError;
using command_api::Invocation;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

struct ImportDocumentArgs {
    std::string bytes;
    std::string filename;
    std::string entry_type;
    std::optional<std::string> title;
    std::optional<std::string> parent_path;
};

// "args" as an object (other keys ignored) or as an array of three to five values in the order
// bytes, filename, entryType, title, parentPath.
ImportDocumentArgs read_args(Invocation& inv) {
    json& raw = inv.take_arg("args");
    ImportDocumentArgs a;
    try {
        command_api::RecordArg r(raw, "ImportDocumentArgs", {"bytes", "filename", "entryType", "title", "parentPath"}, 3);
        json* bytes = r.take("bytes");
        if (!bytes) command_api::refuse_missing_field("bytes");
        // Taken straight from the bytes the request reader gathered; a file over the import's cap
        // is refused before any of it is copied or decoded.
        a.bytes = command_api::take_byte_array(*bytes, di::kMaxDocumentBytes, [](std::uint64_t size) {
            throw command_api::invalid_input_error(di::too_large_error(size).message);
        });
        a.filename = r.get<std::string>("filename");
        a.entry_type = r.get<std::string>("entryType");
        a.title = r.get<std::optional<std::string>>("title");
        a.parent_path = r.get<std::optional<std::string>>("parentPath");
    } catch (const command_api::ArgError& e) {
        inv.fail("args", e.what());
    }
    return a;
}

CommandError to_command_error(const di::SingleImportError& e) {
    if (e.kind == "io") return command_api::command_error_io(e.message);
    return command_api::invalid_input_error(e.message);
}

ordered_json import_document_cmd(Invocation& inv) {
    ImportDocumentArgs args = read_args(inv);
    command_api::ManagedStates& st = inv.ctx().states;

    // The whole conversion happens before the project is looked at.
    di::ConvertResult converted = di::convert_document(args.bytes, args.filename);
    if (!converted) throw to_command_error(converted.error);
    di::ImportedDocument& doc = *converted.doc;
    args.bytes.clear();
    args.bytes.shrink_to_fit();

    fs::path root;
    {
        auto guard = command_api::lock_state(st.binder.tree);
        if (!*guard) throw command_api::invalid_input_error("no project open");
        root = (*guard)->root;
    }

    std::vector<fs::path> written;
    if (auto err = di::store_images(root, doc, written)) throw to_command_error(*err);

    const std::string title = args.title ? *args.title : di::title_from_file_name(args.filename);
    story_bible::CreatedEntry created;
    try {
        created = command_api::create_story_entry_op(st, args.entry_type, title, args.parent_path, {}, doc.body);
    } catch (...) {
        // The entry was not made: the pictures stored for it go too.
        di::remove_files(written);
        throw;
    }

    ordered_json report;
    report["headings"] = doc.headings;
    report["paragraphs"] = doc.paragraphs;
    report["lists"] = doc.lists;
    report["images"] = doc.image_count;
    report["dropped"] = doc.dropped;
    ordered_json out;
    out["ulid"] = created.ulid;
    out["diskPath"] = created.rel_path;
    out["report"] = std::move(report);
    return out;
}

}  // namespace

void register_doc_import_commands(CommandTable& t) {
    t.add("import_document_cmd", Arm::Spawned, import_document_cmd);
}

}  // namespace vantrel::app::commands
