/*
 * Maps one folder's metadata record to and from its JSON file. Reading goes from the file through
 * TextReader, where kFolderSpec turns each key into a number that the switch stores by; writing
 * emits the same keys in a fixed order and replaces the file whole.
 */
#include "vantrel/project_manager/folder_meta.hpp"

#include "file_io.hpp"
#include "json_codec.hpp"

namespace vantrel::project_manager {

namespace {
// A key's place here is its field number, so a reordering must be matched in the switch of
// deserialize_folder_meta.
constexpr std::string_view kFolderKeys[] = {"ulid", "title", "synopsis"};
constexpr detail::RecordSpec kFolderSpec{"FolderMeta", kFolderKeys, 3, 0b11};
}  // namespace

std::optional<int> folder_meta_field(std::string_view key) {
    int i = kFolderSpec.find(key);
    if (i < 0) return std::nullopt;
    return i;
}

FolderMeta deserialize_folder_meta(std::string_view text) {
    FolderMeta m;
    detail::TextReader r(text);
    r.read_record(kFolderSpec, [&](int i) {
        switch (i) {
            case 0: m.ulid = r.read_string(); break;
            case 1: m.title = r.read_string(); break;
            case 2:
                // A null clears the synopsis, while "" is kept as a present, empty text.
                if (r.take_null()) {
                    m.synopsis.reset();
                } else {
                    m.synopsis = r.read_string();
                }
                break;
        }
    });
    r.finish();
    return m;
}

std::string write_folder_meta_json(const FolderMeta& meta) {
    detail::JsonWriter w(true);
    w.begin_object();
    w.key("ulid");
    w.string(meta.ulid);
    w.key("title");
    w.string(meta.title);
    w.key("synopsis");
    if (meta.synopsis) {
        w.string(*meta.synopsis);
    } else {
        w.null();
    }
    w.end_object();
    return w.take();
}

std::optional<FolderMeta> read_folder_meta(const std::filesystem::path& folder) {
    const auto file = folder / kFolderMetaFileName;
    auto text = detail::read_file_if_present(file, true);
    // An absent file gives nothing; a present but malformed one throws.
    if (!text) return std::nullopt;
    try {
        return deserialize_folder_meta(*text);
    } catch (const JsonError& e) {
        throw FileError::json(file, e);
    }
}

void write_folder_meta(const std::filesystem::path& folder, const FolderMeta& meta) {
    detail::replace_file(folder / kFolderMetaFileName, write_folder_meta_json(meta));
}

}  // namespace vantrel::project_manager
