/*
 * Turns picture bytes or references into Markdown image marks and keeps the tally of what an
 * import had to leave out. A named picture is first resolved to bytes, from a data URL or through
 * the caller's `read`, and then takes the same path as raw bytes: format check, storage in the
 * project, placeholder mark. An empty string means no picture was kept, and the loss has then
 * already been counted, so callers must not count it again. Note texts are attached last, once the
 * documents exist.
 */
#include "pictures.hpp"

#include "vantrel/doc_import/readers.hpp"

namespace vantrel::project_import::detail {

// Goes by the leading bytes alone, not by a file name or declared type. Short input is no problem,
// as substr clamps to what is there.
std::optional<std::string> image_extension_of(std::string_view b) {
    auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
    if (starts("\x89PNG\r\n\x1a\n")) return "png";
    if (starts("\xFF\xD8\xFF")) return "jpg";
    if (starts("GIF87a") || starts("GIF89a")) return "gif";
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
    if (starts("BM") && b.size() > 26) return "bmp";
    // The length is given because these marks contain a zero byte, at which a plain literal would
    // end.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "tif";
    // SVG: an XML text whose first element is svg.
    std::string_view head = b.substr(0, 1024);
    while (!head.empty() && (head.front() == ' ' || head.front() == '\n' || head.front() == '\r' || head.front() == '\t'))
        head.remove_prefix(1);
    if ((head.starts_with("<?xml") || head.starts_with("<svg") || head.starts_with("<!--")) &&
        head.find("<svg") != std::string_view::npos)
        return "svg";
    return std::nullopt;
}

void count_left_out(ImportedProject& project, const std::string& kind, std::size_t n) { project.left_out[kind] += n; }

std::string keep_picture(ImportedProject& project, std::string bytes) {
    auto ext = image_extension_of(bytes);
    if (!ext) {
        count_left_out(project, "unsupported image");
        return {};
    }
    // The placeholder is numbered by the image's index, so it must be made before the push_back
    // below.
    doc_import::ImageAsset asset{std::move(bytes), std::move(*ext), doc_import::image_placeholder(project.images.size())};
    std::string md = "![](" + asset.placeholder + ")";
    project.images.push_back(std::move(asset));
    return md;
}

std::string keep_named_picture(ImportedProject& project, std::string_view src,
                               const std::function<std::optional<std::string>(std::string_view)>& read) {
    if (src.starts_with("data:")) {
        const auto comma = src.find(',');
        std::string bytes;
        if (comma != std::string_view::npos && src.substr(0, comma).ends_with(";base64") &&
            doc_import::decode_base64(src.substr(comma + 1), bytes))
            return keep_picture(project, std::move(bytes));
        count_left_out(project, "unsupported image");
        return {};
    }
    // A picture elsewhere on a network is not fetched.
    const auto colon = src.find(':');
    if (src.empty() || (colon != std::string_view::npos && colon < src.find('/'))) {
        count_left_out(project, "unsupported image");
        return {};
    }
    auto bytes = read(src);
    if (!bytes) {
        count_left_out(project, "unsupported image");
        return {};
    }
    return keep_picture(project, std::move(*bytes));
}

void append_notes(std::vector<ImportNode>& nodes, const std::vector<std::pair<std::string, std::string>>& notes) {
    // Moves forward only and is shared by all nodes, so the notes must be in the order in which
    // their marks occur across the documents.
    std::size_t k = 0;
    for (ImportNode& node : nodes) {
        while (k < notes.size()) {
            const std::string& mark = notes[k].first;
            if (node.body.find(mark) == std::string::npos && node.title.find(mark) == std::string::npos) break;
            if (!node.body.empty()) node.body += "\n\n";
            node.body += mark + ": " + notes[k].second;
            ++k;
        }
    }
}

}  // namespace vantrel::project_import::detail
