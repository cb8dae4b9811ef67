/*
 * Turns an assistant status into text in two forms and builds the error for an index made with a
 * different embedding model. Both status functions switch on the kind and read the extra fields
 * just for the kinds that carry them: byte counts while downloading, a message for an error. A new
 * kind needs a case in both switches.
 */
#include "vantrel/ollama/status.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vantrel/ollama/error.hpp"

namespace vantrel::ollama {

nlohmann::ordered_json to_json(const AssistantStatus& s) {
    // The ordered variant keeps insertion order, so "kind" comes first in the output.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    using K = AssistantStatus::Kind;
    switch (s.kind) {
        case K::NotInstalled: j["kind"] = "not_installed"; break;
        case K::NeedsInstall: j["kind"] = "needs_install"; break;
        case K::ServerDown: j["kind"] = "server_down"; break;
        case K::Downloading:
            j["kind"] = "downloading";
            j["downloaded"] = s.downloaded;
            // An unknown total is written as null, so the key is present in each downloading
            // status.
            j["total"] = s.total ? nlohmann::ordered_json(*s.total) : nlohmann::ordered_json(nullptr);
            break;
        case K::Indexing: j["kind"] = "indexing"; break;
        case K::Ready: j["kind"] = "ready"; break;
        case K::Error:
            j["kind"] = "error";
            j["message"] = s.message;
            break;
    }
    return j;
}

std::string debug_form(const AssistantStatus& s) {
    using K = AssistantStatus::Kind;
    switch (s.kind) {
        case K::NotInstalled: return "NotInstalled";
        case K::NeedsInstall: return "NeedsInstall";
        case K::ServerDown: return "ServerDown";
        case K::Downloading:
            // Doubled braces print as single ones: 5 of 10 bytes gives "Downloading { downloaded:
            // 5, total: Some(10) }".
            return fmt::format("Downloading {{ downloaded: {}, total: {} }}", s.downloaded,
                               s.total ? fmt::format("Some({})", *s.total) : std::string("None"));
        case K::Indexing: return "Indexing";
        case K::Ready: return "Ready";
        // The {:?} format puts the message in quotes and escapes special characters.
        case K::Error: return fmt::format("Error {{ message: {:?} }}", s.message);
    }
    return "";
}

AssistantError AssistantError::embedding_mismatch(const std::string& index_model, std::uint64_t index_dims,
                                                  const std::string& configured_model) {
    return {Kind::EmbeddingMismatch,
            fmt::format("Embedding model mismatch: index was built with model '{}' ({} dims) but configured model is '{}'",
                        index_model, index_dims, configured_model)};
}

}  // namespace vantrel::ollama
