/*
 * Turns engine states and failures into text: a JSON object and a one-line form for a status, and
 * the what() text of an LtError. Both status forms draw on one switch of state words, except that
 * the downloading and error texts spell theirs out, so renaming one of those two means changing
 * both places. An error's text is composed once, at construction, from its kind and one payload
 * string.
 */
#include "vantrel/languagetool/status.hpp"

#include <nlohmann/json.hpp>

#include "vantrel/languagetool/error.hpp"

namespace vantrel::languagetool {

const char* lt_status_kind_name(LtStatus::Kind kind) {
    switch (kind) {
        case LtStatus::Kind::NotInstalled: return "not_installed";
        case LtStatus::Kind::Downloading: return "downloading";
        case LtStatus::Kind::Installing: return "installing";
        case LtStatus::Kind::Starting: return "starting";
        case LtStatus::Kind::Ready: return "ready";
        case LtStatus::Kind::Stopped: return "stopped";
        case LtStatus::Kind::Error: return "error";
    }
    // Reached only by a value outside the enumerators, since each case above returns. With no
    // default label, the compiler can warn when a kind is added without a word.
    return "error";
}

nlohmann::ordered_json to_json(const LtStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = lt_status_kind_name(s.kind);
    switch (s.kind) {
        case LtStatus::Kind::Downloading:
            j["downloaded"] = s.downloaded;
            // An unknown total is written as null, so the key is present in every downloading
            // object. Both arms are wrapped because a number and nullptr have no common type.
            j["total"] = s.total ? nlohmann::ordered_json(*s.total) : nlohmann::ordered_json(nullptr);
            break;
        case LtStatus::Kind::Ready: j["using_system_java"] = s.using_system_java; break;
        case LtStatus::Kind::Error: j["message"] = s.message; break;
        default: break;
    }
    return j;
}

std::string lt_status_text(const LtStatus& s) {
    switch (s.kind) {
        case LtStatus::Kind::Downloading:
            if (s.total) return "downloading (" + std::to_string(s.downloaded) + "/" + std::to_string(*s.total) + " bytes)";
            return "downloading (" + std::to_string(s.downloaded) + " bytes)";
        case LtStatus::Kind::Error: return "error: " + s.message;
        default: return lt_status_kind_name(s.kind);
    }
}

namespace {
// What p holds depends on the kind: a detail, a state name, a number of seconds, or for
// ChecksumMismatch the whole sentence built by its factory. NoJava ignores it.
std::string error_text(LtError::Kind kind, const std::string& p) {
    switch (kind) {
        case LtError::Kind::NotReady: return "engine not ready (state: " + p + ")";
        case LtError::Kind::Provision: return "provisioning failed: " + p;
        case LtError::Kind::ChecksumMismatch: return p;
        case LtError::Kind::NoJava:
            // The literal is split before 17 because a hex escape would otherwise swallow the
            // digits after it.
            return "no usable Java runtime found (need \xE2\x89\xA5" "17); provide via JAVA_HOME or PATH, or configure a JRE download URL";
        case LtError::Kind::StartupTimeout: return "server startup timed out after " + p + "s";
        case LtError::Kind::Io: return "IO error: " + p;
        case LtError::Kind::Http: return "HTTP error: " + p;
        case LtError::Kind::Json: return "JSON error: " + p;
        case LtError::Kind::Zip: return "zip error: " + p;
    }
    return p;
}
}  // namespace

LtError::LtError(Kind kind, const std::string& payload) : std::runtime_error(error_text(kind, payload)), kind_(kind) {}

LtError LtError::checksum_mismatch(const std::string& expected, const std::string& got) {
    return {Kind::ChecksumMismatch, "checksum mismatch: expected " + expected + ", got " + got};
}

}  // namespace vantrel::languagetool
