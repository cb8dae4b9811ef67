/*
 * Turns one document's bytes into a text body with images, then puts those images on disk.
 * convert_document picks a reader by the file name's extension and hands back either a filled
 * document or an error. It touches no files, so store_images has to run afterwards on the result:
 * it writes the images under a root directory and then swaps their placeholders in the body for
 * relative paths. The list of written paths stays with the caller, who can pass it to remove_files
 * to undo a stored import.
 */
#include "vantrel/doc_import/single_import.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/text.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/platform/ulid.hpp"

namespace vantrel::doc_import {

// "Report.DOCX" gives "docx" and "a.tar.gz" gives "gz". A name without a dot counts as its own
// extension, so a file called just "docx" is accepted as one, and a name ending in a dot gives an
// empty string.
std::string import_extension(std::string_view file_name) {
    std::size_t dot = file_name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
    return to_lower_unicode(platform::utf8::lossy(ext));
}

namespace {

ConvertResult fail(const DocImportError& e) {
    ConvertResult r;
    r.error = {"invalid_input", e.text()};
    return r;
}

ConvertResult from_blocks(DocReadResult read) {
    if (!read) return fail(read.error);
    DocumentRead& d = *read.doc;
    ImportedDocument doc;
    doc.body = emit_markdown(d.blocks);
    doc.images = std::move(d.images);
    doc.dropped = dropped_kind_names(d.report.dropped);
    doc.headings = d.report.headings;
    doc.paragraphs = d.report.paragraphs;
    doc.lists = d.report.lists;
    doc.image_count = d.report.images;
    ConvertResult r;
    r.doc = std::move(doc);
    return r;
}

}  // namespace

SingleImportError too_large_error(std::uint64_t size) {
    return {"invalid_input", "the file is too large to import: " + std::to_string(size) + " bytes, at most " +
                                 std::to_string(kMaxDocumentBytes) + " bytes can be read"};
}

ConvertResult convert_document(std::string_view bytes, std::string_view file_name) {
    // Checked before the format is chosen, so no reader gets more than the limit; a document of
    // exactly kMaxDocumentBytes still passes.
    if (bytes.size() > kMaxDocumentBytes) {
        ConvertResult r;
        r.error = too_large_error(bytes.size());
        return r;
    }
    const std::string ext = import_extension(file_name);
    if (ext == "docx") return from_blocks(read_docx_document(bytes));
    if (ext == "odt") return from_blocks(read_odt_document(bytes));
    if (ext == "html" || ext == "htm") return from_blocks(read_html_document(bytes));
    // This reader delivers a finished body instead of blocks, so from_blocks does not apply. A
    // missing result is reported as an empty document, and the heading and list counts keep their
    // defaults.
    if (ext == "rtf") {
        auto rtf = read_rtf_document(bytes);
        if (!rtf) return fail(DocImportError::empty());
        ImportedDocument doc;
        doc.body = std::move(rtf->body);
        // The count must be taken before the next line moves the images away.
        doc.image_count = rtf->images.size();
        doc.images = std::move(rtf->images);
        doc.dropped = std::move(rtf->dropped);
        doc.paragraphs = rtf->paragraphs;
        ConvertResult r;
        r.doc = std::move(doc);
        return r;
    }
    if (ext == "md" || ext == "txt") {
        std::string text = platform::utf8::lossy(bytes);
        if (is_blank(text)) return fail(DocImportError::empty());
        ImportedDocument doc;
        doc.body = std::move(text);
        ConvertResult r;
        r.doc = std::move(doc);
        return r;
    }
    ConvertResult r;
    r.error = {"invalid_input", "unsupported file format: ." + ext};
    return r;
}

// "dir/My Story.docx" gives "My Story" and "a.b.txt" gives "a.b". A dot in first place is not an
// extension mark, so ".notes" stays whole instead of becoming an empty title.
std::string title_from_file_name(std::string_view file_name) {
    std::size_t slash = file_name.rfind('/');
    std::string_view part = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    std::size_t dot = part.rfind('.');
    if (dot != std::string_view::npos && dot != 0) part = part.substr(0, dot);
    return std::string(part);
}

void remove_files(const std::vector<std::filesystem::path>& files) {
    for (const auto& f : files) {
        std::error_code ec;
        // The error code overload does not throw for file system errors, so one file that cannot
        // be removed does not keep the rest from being tried.
        std::filesystem::remove(f, ec);
    }
}

namespace {

// Creates or replaces the file with the bytes; gives the system's error text on failure.
std::optional<std::string> write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string(std::strerror(errno));
    std::size_t done = 0;
    // A write may take fewer bytes than it was offered, so the loop goes on from the count done so
    // far.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before the close, which may change errno.
            std::string e = std::strerror(errno);
            ::close(fd);
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some write errors show up only at the close, so a failing close counts as a failed write.
    if (::close(fd) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position without moving on, and the loop would not
    // end.
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(from, start);
        if (at == std::string::npos) break;
        out.append(s, start, at - start);
        out += to;
        start = at + from.size();
    }
    // A match moves start past zero, so zero here means nothing was found and s stays untouched.
    if (start == 0) return;
    out.append(s, start, std::string::npos);
    s = std::move(out);
}

}  // namespace

// On success, written and links each gain one entry per image, in the order of images. On a failed
// write every file listed in written is removed, including those listed before the call, so pass a
// list whose files may all go. Do not use links after an error: it can still name removed files.
std::optional<SingleImportError> store_image_files(const std::filesystem::path& root, const std::vector<ImageAsset>& images,
                                                   std::vector<std::filesystem::path>& written, ImageLinks& links) {
    if (images.empty()) return std::nullopt;
    const std::filesystem::path dir = root / "StoryBible" / "assets";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return SingleImportError{"io", ec.message()};
    for (const ImageAsset& img : images) {
        const std::string name = platform::new_ulid() + "." + img.extension;
        const std::filesystem::path path = dir / name;
        if (auto err = write_whole_file(path, img.bytes)) {
            // A partly written file is this call's too.
            written.push_back(path);
            remove_files(written);
            written.clear();
            return SingleImportError{"io", *err};
        }
        written.push_back(path);
        links.emplace_back(img.placeholder, "StoryBible/assets/" + name);
    }
    return std::nullopt;
}

void link_images(std::string& body, const ImageLinks& links) {
    for (const auto& [placeholder, rel] : links) replace_all(body, placeholder, rel);
}

std::optional<SingleImportError> store_images(const std::filesystem::path& root, ImportedDocument& doc,
                                              std::vector<std::filesystem::path>& written) {
    ImageLinks links;
    // The body is changed only once all files are written, so after a failure it still holds its
    // placeholders.
    if (auto err = store_image_files(root, doc.images, written, links)) return err;
    link_images(doc.body, links);
    return std::nullopt;
}

}  // namespace vantrel::doc_import
