/*
 * Turns pack states and failures into what the outside sees: a JSON object for a status, an event
 * name per pack and language, and error texts. The wording of an error depends on the pack as well
 * as on the kind of failure.
 */
#include "vantrel/language_packs/pack_status.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::language_packs {

// The ordered JSON type keeps insertion order, so "kind" comes first. The other members are
// present just for the states that carry them.
nlohmann::ordered_json to_json(const PackStatus& s) {
    nlohmann::ordered_json j;
    switch (s.kind) {
        case PackStatus::Kind::NotInstalled: j["kind"] = "not_installed"; break;
        case PackStatus::Kind::Downloading:
            j["kind"] = "downloading";
            j["downloaded"] = s.downloaded;
            // An unknown total is written as null, so the member is there in each downloading
            // status.
            j["total"] = s.total ? nlohmann::ordered_json(*s.total) : nlohmann::ordered_json(nullptr);
            break;
        case PackStatus::Kind::Indexing: j["kind"] = "indexing"; break;
        case PackStatus::Kind::Ready: j["kind"] = "ready"; break;
        case PackStatus::Kind::Error:
            j["kind"] = "error";
            j["message"] = s.message;
            break;
    }
    return j;
}

const char* pack_name(PackKind kind) {
    switch (kind) {
        case PackKind::Thesaurus: return "thesaurus";
        case PackKind::Lemmatization: return "lemmatization";
        case PackKind::Rhyme: return "rhyme";
        case PackKind::Pos: return "pos";
    }
    return "";
}

// The rhyme pack for "de" gives "rhyme_status_de".
std::string status_event_name(PackKind kind, const std::string& lang) {
    return std::string(pack_name(kind)) + "_status_" + lang;
}

// The packs spell the same failure differently: "I/O error: " for pos and thesaurus, "IO error: "
// for the other two.
PackError PackError::io(PackKind pack, const std::string& text) {
    const bool slash = pack == PackKind::Pos || pack == PackKind::Thesaurus;
    return {Kind::Io, (slash ? "I/O error: " : "IO error: ") + text};
}

PackError PackError::http(PackKind pack, const std::string& text) {
    return {Kind::Http, (pack == PackKind::Thesaurus ? "download failed: " : "HTTP error: ") + text};
}

PackError PackError::checksum(PackKind pack, const std::string& expected, const std::string& actual) {
    const char* prefix = pack == PackKind::Thesaurus ? "SHA-256 mismatch: "
                         : pack == PackKind::Pos     ? "checksum mismatch: "
                                                     : "Checksum mismatch: ";
    return {Kind::Checksum, std::string(prefix) + "expected " + expected + ", got " + actual};
}

// Provisioning uses this for packs that arrive as tar archives; a bad thesaurus source is reported
// through other errors.
PackError PackError::unpack(PackKind pack, const std::string& text) {
    return {Kind::Unpack, (pack == PackKind::Pos ? "model error: " : "FST error: ") + text};
}

}  // namespace vantrel::language_packs
