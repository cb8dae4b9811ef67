/*
 * Turns the JSON arguments of the document commands into typed structs. Both decoders read fields
 * through RecordArg and share read_meta; an ArgError thrown at either level is caught in the
 * decoder and returned as the error text.
 */
#include "vantrel/command_api/document_args.hpp"

#include "vantrel/command_api/arg_reader.hpp"

namespace vantrel::command_api {

using nlohmann::json;

namespace {

// The first field that is refused ends the reading, so the caller gets one error at a time and no
// half-filled struct.
document_io::MetaArgs read_meta(const json& j) {
    RecordArg r(j, "MetaArgs",
                {"id", "title", "synopsis", "language", "label", "status", "notes", "keywords", "target", "deadline",
                 "extra"},
                6);
    document_io::MetaArgs m;
    m.id = r.get<std::string>("id");
    m.title = r.get<std::string>("title");
    m.synopsis = r.get<std::optional<std::string>>("synopsis");
    m.language = r.get<std::optional<std::string>>("language");
    m.label = r.get<std::optional<std::string>>("label");
    m.status = r.get<std::optional<std::string>>("status");
    m.notes = r.get<std::optional<std::string>>("notes");
    m.keywords = r.get_or<std::vector<std::string>>("keywords", {});
    m.target = r.get<std::optional<std::uint32_t>>("target");
    m.deadline = r.get<std::optional<std::string>>("deadline");
    m.extra = r.get_or<json>("extra", json::object());
    // get_or accepts any JSON value here, so the shape is checked by hand: a list such as [1] is
    // refused, {} passes.
    if (!m.extra.is_object()) refuse_wrong_type(m.extra, "a map");
    return m;
}

}  // namespace

std::expected<document_io::MetaArgs, std::string> decode_meta_args(const json& j) {
    try {
        return read_meta(j);
    } catch (const ArgError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<document_io::WriteDocumentArgs, std::string> decode_write_document_args(const json& j) {
    try {
        RecordArg r(j, "WriteDocumentArgs", {"path", "meta", "body", "expected_hash"});
        document_io::WriteDocumentArgs a;
        a.path = r.get<std::string>("path");
        // An error inside meta leaves through the same catch as one in the outer record.
        a.meta = read_meta(r.get<json>("meta"));
        a.body = r.get<std::string>("body");
        a.expected_hash = r.get<std::string>("expected_hash");
        return a;
    } catch (const ArgError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vantrel::command_api
