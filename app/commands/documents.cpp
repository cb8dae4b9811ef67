// The editor's document commands: read a document (one that is not UTF-8 as Latin-1 or with its
// bad bytes replaced, its bytes kept beside it), save it under the expected-hash check.
#include "commands/commands.hpp"
#include "vantrel/command_api/document_args.hpp"
#include "vantrel/command_api/document_ops.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;

namespace {

ordered_json read_document_cmd(Invocation& inv) {
    auto path = inv.arg<std::string>("path");
    return command_api::read_document_op(inv.ctx(), path);
}

ordered_json read_document_reencoded_cmd(Invocation& inv) {
    auto path = inv.arg<std::string>("path");
    auto encoding = inv.arg<std::string>("encoding");
    if (encoding != "latin1" && encoding != "replace")
        inv.fail("encoding", "unknown variant `" + encoding + "`, expected `latin1` or `replace`");
    return command_api::read_document_reencoded_op(
        inv.ctx(), path, encoding == "latin1" ? document_io::Reencoding::Latin1 : document_io::Reencoding::Replace);
}

ordered_json write_document_cmd(Invocation& inv) {
    // The body is taken out of the request, not copied: a large document is not held twice by the
    // save. An empty text stands in for it while the rest of the arguments is read.
    std::optional<std::string> body;
    if (auto it = inv.args.find("args"); it != inv.args.end() && it->is_object())
        if (auto b = it->find("body"); b != it->end() && b->is_string()) body = std::move(b->get_ref<std::string&>());
    auto args = command_api::decode_write_document_args(inv.arg_json("args"));
    if (!args) inv.fail("args", args.error());
    if (body) args->body = std::move(*body);
    if (auto it = inv.args.find("args"); it != inv.args.end() && it->is_object()) it->erase("body");
    return command_api::write_document_op(inv.ctx(), *args);
}

}  // namespace

void register_document_commands(CommandTable& t) {
    t.add("read_document_cmd", Arm::Spawned, read_document_cmd);
    t.add("read_document_reencoded_cmd", Arm::Spawned, read_document_reencoded_cmd);
    t.add("write_document_cmd", Arm::Spawned, write_document_cmd);
}

}  // namespace vantrel::app::commands
