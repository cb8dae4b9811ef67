#include "vantrel/document_io/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/platform/utf8.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::document_io {

namespace {

constexpr const char* kTarget = "document_io";

void log(logging::Level level, const char* message, logging::Fields fields) {
    if (logging::enabled(level, kTarget)) logging::write(level, kTarget, message, fields);
}

std::string path_text(const std::filesystem::path& p) { return platform::path_to_text(p); }

// The whole file; throws DocumentError Io with the system's error text. Only regular files are
// read: a pipe or device in a document's place is refused instead of blocking the worker.
std::string read_all(const std::filesystem::path& path) {
    try {
        return util_io::read_whole_file(path);
    } catch (const util_io::ReadFileError& e) {
        throw DocumentError::io(e.what());
    }
}

// The file in a document's place, read through the locked folder; none when nothing is there.
// What exists but cannot be read fails with Io.
std::optional<util_io::HeldFileRead> read_existing(const util_io::FolderLock& lock, const std::filesystem::path& path) {
    std::error_code ec;
    auto read = util_io::read_file_in(lock, path, ec);
    if (read) return read;
    struct stat st{};
    if (ec.value() == ENOENT || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    throw DocumentError::io(util_io::ReadFileError::of(ec).what());
}

// The written text must read back: whatever the reader refuses (an extra value nested past the
// reader's depth limit, for one) is refused here before it takes the document's place, so a save
// never leaves a document that no longer opens. Only the front matter can fail to read.
void check_reads_back(const std::filesystem::path& path, const std::string& text) {
    try {
        (void)parse_document_meta(text);
    } catch (const DocumentError& e) {
        log(logging::Level::Warn, "write_document refused", {{"path", path_text(path)}, {"error", e.what()}});
        throw DocumentError::invalid(e.detail());
    }
}

// Whether two vectors have the same entries, whatever their counts.
bool same_entries(const RevVector& a, const RevVector& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
}

// Whether render_front_matter(meta, body) gives exactly `text`, found piece by piece instead of
// written out: a large document is not copied to learn that its save would change nothing.
bool renders_as(const DocumentMeta& meta, std::string_view body, std::string_view text) {
    if (body.find('\r') != std::string_view::npos) return render_front_matter(meta, body) == text;
    const std::string head = render_front_matter_head(meta);
    if (!text.starts_with(head)) return false;
    text.remove_prefix(head.size());
    const std::size_t lead = body.find_first_not_of('\n');
    if (lead == std::string_view::npos) return text.empty();
    body.remove_prefix(lead);
    if (!text.starts_with('\n')) return false;
    text.remove_prefix(1);
    if (!text.starts_with(body)) return false;
    text.remove_prefix(body.size());
    return body.back() == '\n' ? text.empty() : text == "\n";
}

Document decode(std::string_view bytes) {
    std::string hash = util_io::content_hash(bytes);
    if (const std::size_t good = platform::utf8::valid_prefix_len(bytes); good != bytes.size())
        throw DocumentError::not_utf8(good, static_cast<unsigned char>(bytes[good]));
    // Bytes without carriage returns are parsed as they are, not copied first.
    if (bytes.find('\r') == std::string_view::npos) return parse_document(bytes, std::move(hash));
    return parse_document(normalize_line_endings(bytes), std::move(hash));
}

void atomic_write_or_throw(const std::filesystem::path& path, std::string_view bytes) {
    try {
        util_io::atomic_write(path, bytes);
    } catch (const util_io::AtomicWriteError& e) {
        throw DocumentError::write(e.what());
    }
}

// The same inside the locked folder, with the permission bits of the file read there.
void atomic_write_or_throw(const util_io::FolderLock& lock, const std::filesystem::path& path,
                           std::span<const std::string_view> pieces, const std::optional<util_io::HeldFileRead>& replaced,
                           const std::function<void()>& while_flushing) {
    try {
        util_io::atomic_write_in(lock, path, pieces, replaced ? std::optional<unsigned>(replaced->mode) : std::nullopt,
                                 while_flushing);
    } catch (const util_io::AtomicWriteError& e) {
        throw DocumentError::write(e.what());
    }
}

}  // namespace

Document read_document(const std::filesystem::path& path) {
    std::string bytes = read_all(path);
    try {
        Document doc = decode(bytes);
        log(logging::Level::Debug, "read_document ok",
            {{"path", path_text(path)}, {"bytes", std::to_string(bytes.size())}, {"hash", doc.hash}});
        return doc;
    } catch (const DocumentError& e) {
        if (e.kind() == DocumentError::Kind::Yaml)
            log(logging::Level::Warn, "read_document error",
                {{"path", path_text(path)}, {"bytes", std::to_string(bytes.size())}, {"error", e.what()}});
        throw;
    }
}

Document parse_document_bytes(std::string_view bytes) { return decode(bytes); }

Document parse_document_reencoded(std::string_view bytes, Reencoding how) {
    if (platform::utf8::valid(bytes)) return decode(bytes);
    const std::string text = how == Reencoding::Latin1 ? platform::utf8::from_latin1(bytes) : platform::utf8::lossy(bytes);
    return parse_document(normalize_line_endings(text), util_io::content_hash(bytes));
}

Document new_document(const std::filesystem::path& path, const std::string& title, const std::string& id) {
    Document doc;
    doc.meta.id = id.empty() ? platform::new_ulid() : id;
    doc.meta.title = title;
    std::string text = render_front_matter(doc.meta, "");
    check_reads_back(path, text);
    doc.hash = util_io::content_hash(text);
    atomic_write_or_throw(path, text);
    log(logging::Level::Info, "new_document created",
        {{"path", path_text(path)}, {"id", doc.meta.id}, {"bytes", std::to_string(text.size())}});
    return doc;
}

std::string write_document(const std::filesystem::path& path, const DocumentMeta& meta, std::string_view body,
                           const std::string& expected_hash,
                           const std::function<void(const std::string&)>& while_flushing, WrittenText* last) {
    // The hash check and the rename are one step for every writer of this folder. The file read
    // stays open until after the rename, so the replace does not wait for its blocks to be freed.
    util_io::FolderLock lock(path.parent_path());
    std::optional<util_io::HeldFileRead> held = read_existing(lock, path);
    const std::string* disk = held ? &held->bytes : nullptr;

    // The bytes of an earlier save that are still exactly what the disk holds give their hash and
    // vector without hashing and parsing them again.
    const bool as_last = disk && last && !last->hash.empty() && last->bytes == *disk;
    auto disk_hash = [&] { return as_last ? last->hash : util_io::content_hash(*disk); };
    RevVector base;
    if (disk) {
        if (!expected_hash.empty()) {
            std::string actual = disk_hash();
            if (actual != expected_hash) {
                log(logging::Level::Warn, "write_document conflict",
                    {{"path", path_text(path)}, {"expected", expected_hash}, {"actual", actual}});
                throw DocumentError::conflict(expected_hash, actual);
            }
        }
        // The disk's own vector is the base; a file that is not UTF-8 or does not parse has none.
        if (as_last) {
            base = last->rev;
        } else if (platform::utf8::valid(*disk)) {
            try {
                base = disk->find('\r') == std::string::npos ? parse_document_meta(*disk).rev
                                                              : parse_document_meta(normalize_line_endings(*disk)).rev;
            } catch (const DocumentError&) {
                // A front matter that does not parse carries no vector: counting starts afresh.
            }
        }
    }

    DocumentMeta copy = clone_document_meta(meta);
    copy.rev = base;
    if (disk && renders_as(copy, body, *disk)) {
        check_reads_back(path, *disk);
        std::string hash = disk_hash();
        log(logging::Level::Debug, "write_document skipped (identical content)",
            {{"path", path_text(path)}, {"hash", hash}});
        if (last && !as_last)
            *last = held->bytes.size() > kLargestRememberedText ? WrittenText{}
                                                                : WrittenText{std::move(held->bytes), hash, base};
        if (last) last->followed_last = as_last;
        return hash;
    }
    // The disk's bytes are not needed past this point (the file stays open): a large document is
    // not held twice while its new text is made.
    if (held) std::string().swap(held->bytes);
    copy.rev = document_revision::bump_revision(base, document_revision::installer_id());
    // The front matter alone decides whether a text reads back. When it is the one the last save
    // wrote (and read back) but for the counts of the same vector entries, it reads back as that
    // did: the check is not made again.
    bool reads_back = false;
    if (as_last && same_entries(last->rev, copy.rev)) {
        DocumentMeta previous = clone_document_meta(copy);
        previous.rev = last->rev;
        reads_back = std::string_view(last->bytes).starts_with(render_front_matter_head(previous));
    }
    // What the last save wrote is replaced by this one's text once it is written; let go before
    // the new text is made.
    if (last) *last = WrittenText{};
    // A large body (without carriage returns, which the rendering would change) is written as it
    // is after the front matter, as the rendering would place it: the text is never joined.
    const bool in_pieces = body.size() > kLargestRememberedText && body.find('\r') == std::string_view::npos;
    std::string text;
    std::string head;
    std::vector<std::string_view> pieces;
    if (in_pieces) {
        head = render_front_matter_head(copy);
        pieces.push_back(head);
        if (const std::size_t lead = body.find_first_not_of('\n'); lead != std::string_view::npos) {
            pieces.push_back("\n");
            pieces.push_back(body.substr(lead));
            if (body.back() != '\n') pieces.push_back("\n");
        }
    } else {
        text = render_front_matter(copy, body);
        pieces.push_back(text);
    }
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    // The read-back check and the hash (the answer) are made while the bytes go to disk: a text
    // the reader would refuse never takes the document's place. Only the front matter can fail to
    // read, so a text in pieces is checked by its head.
    std::string hash;
    atomic_write_or_throw(lock, path, pieces, held, [&] {
        if (!reads_back) check_reads_back(path, in_pieces ? head : text);
        hash = util_io::content_hash_of(pieces);
        if (while_flushing) while_flushing(hash);
    });
    log(logging::Level::Info, "write_document ok",
        {{"path", path_text(path)}, {"bytes", std::to_string(size)}, {"hash", hash}});
    if (last && !in_pieces && text.size() <= kLargestRememberedText)
        *last = WrittenText{std::move(text), hash, std::move(copy.rev), as_last};
    return hash;
}

std::string write_document_with_vector(const std::filesystem::path& path, const DocumentMeta& meta,
                                       std::string_view body, const RevVector& rev, const std::string& expected_hash) {
    DocumentMeta copy = clone_document_meta(meta);
    copy.rev = rev;
    std::string text = render_front_matter(copy, body);
    check_reads_back(path, text);
    util_io::FolderLock lock(path.parent_path());
    if (!expected_hash.empty()) {
        std::optional<std::string> disk;
        try {
            disk = read_all(path);
        } catch (const DocumentError&) {
            // No readable file to compare with: the write goes ahead, as for a new file.
        }
        if (disk) {
            std::string actual = util_io::content_hash(*disk);
            if (actual != expected_hash) {
                log(logging::Level::Warn, "write_document_with_vector conflict",
                    {{"path", path_text(path)}, {"expected", expected_hash}, {"actual", actual}});
                throw DocumentError::conflict(expected_hash, actual);
            }
        }
    }
    std::string hash = util_io::content_hash(text);
    atomic_write_or_throw(path, text);
    log(logging::Level::Info, "write_document_with_vector ok",
        {{"path", path_text(path)}, {"bytes", std::to_string(text.size())}, {"hash", hash}});
    return hash;
}

std::string content_hash_ignoring_rev(const DocumentMeta& meta, std::string_view body) {
    DocumentMeta copy = clone_document_meta(meta);
    copy.rev.clear();
    return util_io::content_hash(render_front_matter(copy, body));
}

}  // namespace vantrel::document_io
