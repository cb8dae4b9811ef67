#pragma once
// The install state of one language pack, its JSON form, the pack kinds and their error texts.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel::language_packs {

struct PackStatus {
    enum class Kind { NotInstalled, Downloading, Indexing, Ready, Error };
    Kind kind = Kind::NotInstalled;
    std::uint64_t downloaded = 0;         // Downloading
    std::optional<std::uint64_t> total;   // Downloading; none when the server stated no length
    std::string message;                  // Error

    static PackStatus not_installed() { return {}; }
    static PackStatus downloading(std::uint64_t done, std::optional<std::uint64_t> total) {
        return {Kind::Downloading, done, total, {}};
    }
    static PackStatus indexing() { return {Kind::Indexing, 0, std::nullopt, {}}; }
    static PackStatus ready() { return {Kind::Ready, 0, std::nullopt, {}}; }
    static PackStatus error(std::string message) { return {Kind::Error, 0, std::nullopt, std::move(message)}; }
    bool in_flight() const { return kind == Kind::Downloading || kind == Kind::Indexing; }
    bool operator==(const PackStatus&) const = default;
};

/// {"kind": ...} first, then "downloaded" and "total" (null when unknown), or "message".
nlohmann::ordered_json to_json(const PackStatus& status);

enum class PackKind { Thesaurus, Lemmatization, Rhyme, Pos };

/// "thesaurus", "lemmatization", "rhyme", "pos": the folder under the application data folder,
/// the log tag ("[lemmatization] ") and the event prefix ("lemmatization_status_").
const char* pack_name(PackKind kind);
std::string status_event_name(PackKind kind, const std::string& lang);

/// A failure of a pack engine, carrying its display text (the status message the writer sees).
/// Each pack kind words its failures its own way; the factories below produce those texts.
class PackError : public std::runtime_error {
public:
    enum class Kind { Io, Http, Json, Checksum, Unpack, CorruptMap, Sqlite };
    PackError(Kind kind, std::string display) : std::runtime_error(display), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    /// "IO error: " (lemma, rhyme) or "I/O error: " (part of speech, thesaurus).
    static PackError io(PackKind pack, const std::string& text);
    /// "HTTP error: ", or "download failed: " for the thesaurus.
    static PackError http(PackKind pack, const std::string& text);
    /// "Checksum mismatch: " (lemma, rhyme), "checksum mismatch: " (part of speech),
    /// "SHA-256 mismatch: " (thesaurus), then "expected X, got Y".
    static PackError checksum(PackKind pack, const std::string& expected, const std::string& actual);
    /// "FST error: " (lemma, rhyme) or "model error: " (part of speech): a failed unpack.
    static PackError unpack(PackKind pack, const std::string& text);
    static PackError sqlite(const std::string& text) { return {Kind::Sqlite, "SQLite error: " + text}; }
    static PackError json_line(std::uint64_t line, const std::string& text) {
        return {Kind::Json, "JSON parse error on line " + std::to_string(line) + ": " + text};
    }

private:
    Kind kind_;
};

}  // namespace vantrel::language_packs
