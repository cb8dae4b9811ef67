#include "vantrel/project_lifecycle/file_facts.hpp"

#include <system_error>

#include "text.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/format.hpp"
#include "vantrel/project_lifecycle/file_index.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;

namespace {

// The most of a document's start its id is looked for in.
constexpr std::size_t kIdHeadBytes = 8192;

// Whether a double-quoted value reads as YAML as just what lies between its quotes: nothing in
// it that YAML reads otherwise (an escape, a quote, a control character, or the characters some
// readers take for line breaks: NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR).
bool reads_as_its_inside(std::string_view inside) {
    for (std::size_t i = 0; i < inside.size(); ++i) {
        const auto c = static_cast<unsigned char>(inside[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < inside.size() && static_cast<unsigned char>(inside[i + 1]) == 0x85) return false;
        if (c == 0xE2 && i + 2 < inside.size() && static_cast<unsigned char>(inside[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(inside[i + 2]) == 0xA8 || static_cast<unsigned char>(inside[i + 2]) == 0xA9))
            return false;
    }
    return true;
}

std::string title_value(std::string_view raw) {
    std::string_view value = platform::utf8::trim(raw);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
        reads_as_its_inside(value.substr(1, value.size() - 2)))
        return std::string(value.substr(1, value.size() - 2));
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        std::string text = "---\ntitle: ";
        text.append(value);
        text.append("\n---\n");
        try {
            return document_io::parse_document(text, {}).meta.title;
        } catch (const document_io::DocumentError&) {
            // Not a YAML string: taken as it stands, as below.
        }
    }
    return std::string(detail::strip_quotes(value));
}

}  // namespace

std::optional<std::string> front_matter_title(std::string_view file_start) {
    const std::string head = document_io::head_text(file_start.substr(0, document_io::kHeadBytes));
    bool inside = false;
    for (std::string_view line : detail::split_lines(head)) {
        if (line == "---") {
            if (inside) break;
            inside = true;
            continue;
        }
        if (inside && line.size() >= 6 && line.starts_with("title:")) {
            std::string t = title_value(line.substr(6));
            if (!t.empty()) return t;
        }
    }
    return std::nullopt;
}

void EntryFactsCache::keep_walk(const fs::path& root, PlainTree walked) {
    root_prefix_ = root.native();
    while (root_prefix_.size() > 1 && root_prefix_.back() == '/') root_prefix_.pop_back();
    if (root_prefix_ != "/") root_prefix_ += '/';
    // What was tied to the entries of an earlier walk is found again in this one.
    walked_documents_.clear();
    recorded_matched_ = false;
    recorded_gone_.clear();
    walked_ = std::move(walked);
    listing_.reset();
    match_recorded_heads();
}

void EntryFactsCache::keep_walk(const fs::path& root, PlainTree walked, WalkListing listing) {
    keep_walk(root, std::move(walked));
    listing_ = std::move(listing);
}

void EntryFactsCache::use_recorded_heads(std::vector<db_index::EntryHeadRow> heads) {
    for (WalkedDocument& known : walked_documents_) known.recorded = nullptr;
    recorded_ = std::move(heads);
    recorded_matched_ = false;
    recorded_gone_.clear();
    match_recorded_heads();
}

void EntryFactsCache::match_recorded_heads() {
    if (recorded_matched_ || root_prefix_.empty()) return;  // no walk kept yet
    recorded_matched_ = true;
    for (const db_index::EntryHeadRow& h : recorded_) {
        auto w = walked_.find(h.disk_path);
        if (w == walked_.end() || w->second.folder) {
            recorded_gone_.push_back(h.disk_path);
            continue;
        }
        known_of(w->second).recorded = &h;  // a later head of the same path stands
    }
}

EntryFactsCache::WalkedDocument& EntryFactsCache::known_of(PlainEntry& entry) {
    // A place that does not name this entry is another walk's (a tree kept by another cache).
    if (entry.known != 0 && entry.known <= walked_documents_.size()) {
        WalkedDocument& known = walked_documents_[entry.known - 1];
        if (known.entry == &entry) return known;
    }
    WalkedDocument& known = walked_documents_.emplace_back();
    known.entry = &entry;
    entry.known = walked_documents_.size();
    return known;
}

std::optional<std::string> EntryFactsCache::rel_of(const fs::path& file) const {
    if (root_prefix_.empty()) return std::nullopt;
    const std::string& text = file.native();
    if (text.size() <= root_prefix_.size() || !text.starts_with(root_prefix_)) return std::nullopt;
    return text.substr(root_prefix_.size());
}

const EntryFacts& EntryFactsCache::document(const fs::path& file) {
    if (const std::optional<std::string> rel = rel_of(file)) return document_at(*rel);
    auto [it, fresh] = documents_.try_emplace(file.string());
    if (fresh) read_document(it->second, &it->first, nullptr, nullptr, nullptr);
    return it->second;
}

const EntryFacts& EntryFactsCache::document_at(const std::string& rel) {
    if (auto w = walked_.find(rel); w != walked_.end() && !w->second.folder) return walked_facts(rel, w->second);
    auto [it, fresh] = documents_at_.try_emplace(rel);
    if (fresh) read_document(it->second, nullptr, &it->first, nullptr, nullptr);
    return it->second;
}

const EntryFacts* EntryFactsCache::walked_document(const std::string& rel) {
    PlainEntry* entry = walked_entry(rel);
    return entry ? &walked_facts(rel, *entry) : nullptr;
}

const EntryFacts& EntryFactsCache::walked_facts(const std::string& rel, PlainEntry& entry) {
    WalkedDocument& known = known_of(entry);
    if (!known.asked) {
        known.asked = true;
        read_document(known.facts, nullptr, &rel, &entry, known.recorded);
    }
    return known.facts;
}

void EntryFactsCache::read_document(EntryFacts& facts, const std::string* file, const std::string* rel,
                                    const PlainEntry* walked, const db_index::EntryHeadRow* recorded) {
    // The walk's stamp of the file was taken before anything below reads it.
    if (walked && recorded && recorded->stamp == walked->stamp) {
        facts.id = recorded->id;
        facts.title = recorded->title;
        return;
    }
    try {
        const std::string start = detail::read_file_head(file ? *file : root_prefix_ + *rel, kIdHeadBytes);
        facts.id = document_io::quick_id(start);
        facts.title = front_matter_title(start);
    } catch (const std::system_error&) {
        // Unreadable: neither id nor title, and nothing to record.
        return;
    }
    // A stamp younger than the clock's grain proves nothing about a later change: not recorded.
    if (walked && util_io::is_settled(walked->stamp)) read_.push_back({*rel, walked->stamp, facts.id, facts.title});
}

std::vector<db_index::EntryHeadRow> EntryFactsCache::heads_to_record() const { return read_; }

std::vector<std::string> EntryFactsCache::recorded_heads_gone() const {
    // No walk kept: nothing is known to be gone.
    if (walked_.empty() || !recorded_matched_) return {};
    return recorded_gone_;
}

const EntryFacts& EntryFactsCache::canvas(const fs::path& file) {
    auto [it, fresh] = canvases_.try_emplace(file.string());
    if (!fresh) return it->second;
    try {
        CanvasHeader header = parse_canvas_header(detail::read_file(file.string()));
        if (header.canvas_id && !header.canvas_id->empty()) it->second.id = std::move(header.canvas_id);
        it->second.title = std::move(header.name);
    } catch (const std::system_error&) {
        // Unreadable: neither id nor title.
    }
    return it->second;
}

const EntryFacts& EntryFactsCache::folder(const fs::path& folder) {
    auto [it, fresh] = folders_.try_emplace(folder.string());
    if (!fresh) return it->second;
    try {
        if (auto meta = project_manager::read_folder_meta(folder)) {
            if (!meta->ulid.empty()) it->second.id = std::move(meta->ulid);
            if (!meta->title.empty()) it->second.title = std::move(meta->title);
        }
    } catch (const project_manager::FileError&) {
        // A damaged .folder.json: neither id nor title.
    }
    return it->second;
}

}  // namespace vantrel::project_lifecycle
