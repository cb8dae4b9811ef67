/*
 * Turns the JSON of a compile call into CompileArgs and refuses input of the wrong shape by
 * throwing. read_compile_args is the way in: it runs read_args, which hands each known field to a
 * reader for its type, such as read_scope or read_kind. The readers share no state, and a refusal
 * in one of them ends the whole read, so the caller gets either a full result or an exception.
 */
#include "vantrel/compile_service/args.hpp"

#include <nlohmann/json.hpp>

#include "vantrel/platform/json_read.hpp"

namespace vantrel::compile_service {

using nlohmann::json;

namespace {

// Accepts an object such as {"kind":"folder","ulid":"X"} or an array such as ["folder","X"]. The
// refuse calls must throw, because the lines after them dereference what was just checked.
CompileScope read_scope(const json& v) {
    const json* tag = nullptr;
    const json* ulid = nullptr;
    bool positional = false;
    if (v.is_object()) {
        auto it = v.find("kind");
        if (it == v.end()) platform::refuse_missing_field("kind");
        tag = &*it;
        if (auto u = v.find("ulid"); u != v.end()) ulid = &*u;
    } else if (v.is_array()) {
        positional = true;
        if (v.empty()) platform::refuse_missing_field("kind");
        tag = &v[0];
        if (v.size() > 1) ulid = &v[1];
    } else {
        platform::refuse_json_type(v, "internally tagged enum CompileScopeDto");
    }
    if (!tag->is_string()) platform::refuse_json_type(*tag, "variant identifier");
    const std::string name = tag->get<std::string>();
    CompileScope scope;
    // For "whole" a ulid or further array elements are ignored, so ["whole", 5] is accepted.
    if (name == "whole") return scope;
    if (name != "folder") platform::refuse_unknown_variant(name, {"whole", "folder"});
    if (!ulid) {
        if (positional) platform::refuse_json_length(0, "struct variant CompileScopeDto::Folder with 1 element");
        platform::refuse_missing_field("ulid");
    }
    // The tag is not counted: ["folder","a","b"] is refused with length 2.
    if (positional && v.size() > 2) platform::refuse_json_length(v.size() - 1, "1 element in sequence");
    scope.kind = CompileScope::Kind::Folder;
    scope.ulid = platform::read_json_as<std::string>(*ulid);
    return scope;
}

OutputKind read_kind(const json& v) {
    // The two tables run in parallel: "pdf" is at index 1, which picks OutputKind::Pdf. A new kind
    // must go into both at the same place.
    static constexpr std::string_view kNames[] = {"docx", "pdf", "epub"};
    static constexpr OutputKind kKinds[] = {OutputKind::Docx, OutputKind::Pdf, OutputKind::Epub};
    return kKinds[platform::read_json_unit_variant(v, kNames)];
}

CompileArgs read_args(const json& v) {
    static constexpr std::string_view kFields[] = {"scope",      "excludedStatuses", "outPath",         "format",
                                                   "outputKind", "frontMatterUlids", "backMatterUlids", "excludedUlids"};
    CompileArgs a;
    platform::read_json_record(v, {"CompileArgsDto", kFields}, [&](std::size_t i, const json& x) {
        // The case numbers are positions in kFields, so reordering that list without the cases
        // would put values into the wrong members.
        switch (i) {
            case 0: a.request.scope = read_scope(x); break;
            case 1: a.request.excluded_statuses = platform::read_json_as<std::vector<std::string>>(x); break;
            case 2: a.out_path = platform::read_json_as<std::optional<std::string>>(x); break;
            case 3:
                if (x.is_null())
                    a.request.format.reset();
                else
                    a.request.format = read_compile_format(x);
                break;
            case 4: a.request.output_kind = read_kind(x); break;
            case 5: a.request.front_matter_ulids = platform::read_json_as<std::vector<std::string>>(x); break;
            case 6: a.request.back_matter_ulids = platform::read_json_as<std::vector<std::string>>(x); break;
            case 7: a.request.excluded_ulids = platform::read_json_as<std::vector<std::string>>(x); break;
        }
    });
    return a;
}

}  // namespace

CompileArgs read_compile_args(const json& v) {
    try {
        return read_args(v);
    } catch (const platform::JsonReadError& e) {
        // Changes the type but keeps the text; exceptions of other types pass through as they are.
        throw FormatReadError(e.what());
    }
}

}  // namespace vantrel::compile_service
