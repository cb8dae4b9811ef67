#pragma once
// The writer's own compile formats: one JSON file per format in <root>/.vantrel/formats. Listing
// (built-ins first), saving with the choice of id and file name, deleting. Each call works only on
// the root it is given; saves into one formats folder are serialised by the folder's lock.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/compile_service/format.hpp"

namespace vantrel::compile_service {

class FormatStoreError : public std::runtime_error {
public:
    enum class Kind { Io, Write, Json, BuiltinId, InvalidId };
    FormatStoreError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind(kind) {}
    /// "I/O error: <system text>".
    static FormatStoreError io(const std::string& text) { return {Kind::Io, "I/O error: " + text}; }
    /// "Write error: I/O error writing <path>: <system text>".
    static FormatStoreError write(const std::string& atomic_write_text) { return {Kind::Write, "Write error: " + atomic_write_text}; }
    /// "JSON error in <path>: <text>".
    static FormatStoreError json(const std::string& path, const std::string& text) {
        return {Kind::Json, "JSON error in " + path + ": " + text};
    }
    /// "Cannot save over a built-in format id: <id>".
    static FormatStoreError builtin_id(const std::string& id) { return {Kind::BuiltinId, "Cannot save over a built-in format id: " + id}; }
    /// "invalid format id: <id>" (an id that would name a file outside the formats folder).
    static FormatStoreError invalid_id(const std::string& id) { return {Kind::InvalidId, "invalid format id: " + id}; }
    Kind kind;
};

/// <root>/.vantrel/formats. Pure path arithmetic.
std::filesystem::path formats_dir(const std::filesystem::path& root);

/// Whether an id may name a file in the formats folder: a built-in id, the empty id (the save
/// derives one from the name), or an id without "/", "\", ":" or NUL that is not "." or "..".
bool format_id_passes_check(std::string_view id);

/// The file-name stem the save derives from a name: lower-cased (full Unicode rules), every
/// character that is neither alphabetic nor numeric turned into "-", runs of "-" collapsed and
/// trimmed. A name without letters or digits gives "format", so the file is never ".json".
std::string format_slug(std::string_view name);

/// The built-ins followed by every readable user format, sorted by name bytes (stable). A
/// missing formats folder gives the built-ins alone; one that exists but cannot be listed throws
/// FormatStoreError Io. Files that do not read as formats are skipped silently.
std::vector<CompileFormat> list_formats_task(const std::filesystem::path& root);

/// Saves a user format and answers it as stored (its id the one chosen). Throws FormatStoreError:
/// BuiltinId for a "builtin:" id, InvalidId when the id fails format_id_passes_check, Io when the
/// folder cannot be created, Write when the atomic write fails. Nothing is written on failure.
CompileFormat save_compile_format(const std::filesystem::path& root, CompileFormat format);

/// Removes <formats>/<id>.json. A built-in id or a missing file succeeds without touching
/// anything; an id that fails the check throws InvalidId and touches nothing; a failed removal
/// throws Io.
void delete_format_task(const std::filesystem::path& root, const std::string& id);

}  // namespace vantrel::compile_service
