#include "vantrel/compile_service/args.hpp"

#include <nlohmann/json.hpp>

#include "json_read.hpp"

namespace vantrel::compile_service {

using namespace detail;
using nlohmann::json;

namespace {

CompileScope read_scope(const json& v) {
    const json* tag = nullptr;
    const json* ulid = nullptr;
    bool positional = false;
    if (v.is_object()) {
        auto it = v.find("kind");
        if (it == v.end()) missing_field("kind");
        tag = &*it;
        if (auto u = v.find("ulid"); u != v.end()) ulid = &*u;
    } else if (v.is_array()) {
        positional = true;
        if (v.empty()) missing_field("kind");
        tag = &v[0];
        if (v.size() > 1) ulid = &v[1];
    } else {
        invalid_type(v, "internally tagged enum CompileScopeDto");
    }
    if (!tag->is_string()) invalid_type(*tag, "variant identifier");
    const std::string name = tag->get<std::string>();
    CompileScope scope;
    if (name == "whole") return scope;
    if (name != "folder") unknown_variant(name, {"whole", "folder"});
    if (!ulid) {
        if (positional) invalid_length(0, "struct variant CompileScopeDto::Folder with 1 element");
        missing_field("ulid");
    }
    if (positional && v.size() > 2) invalid_length(v.size() - 1, "1 element in sequence");
    scope.kind = CompileScope::Kind::Folder;
    scope.ulid = read_string(*ulid);
    return scope;
}

OutputKind read_kind(const json& v) {
    auto lookup = [](const std::string& t) {
        if (t == "docx") return OutputKind::Docx;
        if (t == "pdf") return OutputKind::Pdf;
        if (t == "epub") return OutputKind::Epub;
        unknown_variant(t, {"docx", "pdf", "epub"});
    };
    if (v.is_string()) return lookup(v.get<std::string>());
    if (v.is_object()) {
        if (v.size() != 1) fail("invalid value: map, expected map with a single key");
        OutputKind k = lookup(v.begin().key());
        if (!v.begin().value().is_null()) invalid_type(v.begin().value(), "unit");
        return k;
    }
    invalid_type(v, "string or map");
}

}  // namespace

CompileArgs read_compile_args(const json& v) {
    static constexpr const char* fields[] = {"scope",      "excludedStatuses", "outPath",         "format",
                                             "outputKind", "frontMatterUlids", "backMatterUlids", "excludedUlids"};
    CompileArgs a;
    auto set = [&](std::size_t i, const json& x) {
        switch (i) {
            case 0: a.request.scope = read_scope(x); break;
            case 1: a.request.excluded_statuses = read_string_list(x); break;
            case 2:
                if (x.is_null())
                    a.out_path.reset();
                else
                    a.out_path = read_string(x);
                break;
            case 3:
                if (x.is_null())
                    a.request.format.reset();
                else
                    a.request.format = read_compile_format(x);
                break;
            case 4: a.request.output_kind = read_kind(x); break;
            case 5: a.request.front_matter_ulids = read_string_list(x); break;
            case 6: a.request.back_matter_ulids = read_string_list(x); break;
            case 7: a.request.excluded_ulids = read_string_list(x); break;
        }
    };
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            for (std::size_t i = 0; i < 8; ++i)
                if (it.key() == fields[i]) {
                    set(i, it.value());
                    break;
                }
        return a;
    }
    if (v.is_array()) {
        if (v.size() > 8) invalid_length(v.size(), "fewer elements in array");
        for (std::size_t i = 0; i < v.size(); ++i) set(i, v[i]);
        return a;
    }
    invalid_type(v, "struct CompileArgsDto");
}

}  // namespace vantrel::compile_service
