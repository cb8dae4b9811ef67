/*
 * Flattens the binder tree into an ordered list of blocks (headings, Markdown, separators, page
 * breaks) and derives counts and a text preview from such a list. assemble_manuscript and
 * assemble_with_matter choose the starting nodes from the request's scope; the recursive walk then
 * picks a layout for the documents and folders it meets and appends their blocks. One Walk carries
 * the token counters through a run, so numbering depends on the order in which texts are expanded.
 * A document that cannot be read is logged and left out rather than ending the run.
 */
#include "vantrel/compile_service/assembly.hpp"

#include <algorithm>

#include "text.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/compile_service/markdown.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::compile_service {

namespace fs = std::filesystem;
using project_manager::NodeKind;
using Block = ManuscriptBlock;

namespace {
constexpr const char* kTarget = "compile_service";
}

ManuscriptMeta meta_from_settings(const project_manager::ProjectSettings& s) {
    ManuscriptMeta m;
    m.title = s.name;
    m.author = s.author;
    m.subtitle = s.subtitle;
    m.author_sort = s.author_sort;
    m.publisher = s.publisher;
    m.description = s.description;
    m.copyright = s.copyright;
    m.language = s.default_language;
    return m;
}

// ---------------------------------------------------------------------------------------------
// Tokens

std::uint32_t next_counter(TokenCounters& counters, const std::string& name) {
    std::uint32_t& c = counters[name];
    c = c + 1u;  // wraps at 2^32
    return c;
}

// Subtracts the largest table value that still fits, over and over. Pairs such as 900 and 4 are
// entries of their own, so 1994 gives m, cm, xc, iv: "mcmxciv".
std::string roman_numeral(std::uint32_t value, bool uppercase) {
    // Zero would leave the loop with empty text; a counter can reach it by wrapping.
    if (value == 0) return uppercase ? "N" : "n";
    static constexpr std::pair<std::uint32_t, const char*> table[] = {
        {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
        {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
    std::string out;
    for (auto [n, s] : table) {
        while (value >= n) {
            out += s;
            value -= n;
        }
    }
    if (uppercase)
        for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {

std::string number_words(std::uint32_t n) {
    static constexpr const char* words[] = {"zero",    "one",     "two",       "three",    "four",     "five",    "six",
                                            "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
                                            "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen", "twenty"};
    return n <= 20 ? words[n] : std::to_string(n);
}

}  // namespace

// Copies the text and replaces known tokens in one pass from left to right. With fresh counters
// "<$n> and <$w>" gives "1 and two", since n, w, r and R share the unnamed counter. Inserted
// values are not scanned again, so a token inside the author's name prints as written.
std::string expand_tokens(std::string_view s, TokenCounters& counters, const ManuscriptMeta& meta) {
    if (s.find("<$") == std::string_view::npos) return std::string(s);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = s.find("<$", pos);
        if (open == std::string_view::npos) {
            out.append(s.substr(pos));
            break;
        }
        out.append(s.substr(pos, open - pos));
        std::size_t close = s.find('>', open + 2);
        // An opening with no ">" after it is plain text, and so is the rest of the string.
        if (close == std::string_view::npos) {
            out.append(s.substr(open));
            break;
        }
        std::string name(s.substr(open + 2, close - open - 2));
        // "<$n:fig>" counts under "fig", apart from the unnamed counter; "<$n:>" has an empty name
        // and so shares the unnamed one.
        if (name == "n") out += std::to_string(next_counter(counters, ""));
        else if (name == "w") out += number_words(next_counter(counters, ""));
        else if (name == "r") out += roman_numeral(next_counter(counters, ""), false);
        else if (name == "R") out += roman_numeral(next_counter(counters, ""), true);
        else if (name.starts_with("n:")) out += std::to_string(next_counter(counters, name.substr(2)));
        else if (name == "author") out += meta.author;
        else if (name == "authorsort") out += meta.author_sort.empty() ? meta.author : meta.author_sort;
        else if (name == "subtitle") out += meta.subtitle;
        else if (name == "publisher") out += meta.publisher;
        else if (name == "copyright") out += meta.copyright;
        else if (name == "description") out += meta.description;
        else if (name == "projecttitle") out += meta.title;
        else out.append(s.substr(open, close - open + 1));  // <$p>, <$total> and unknown names stay
        pos = close + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Layout choice

std::string section_type_of(const ProjectNode& node, const std::vector<std::string>& ancestors) {
    // The first rule that matches wins: the node's own type, then its kind, then a matter folder
    // anywhere above it, then the default. A document under "Front Matter" is thus "front-matter",
    // not "chapter". The folder names must match exactly.
    if (node.section_type) return *node.section_type;
    if (node.kind == NodeKind::Canvas || node.kind == NodeKind::Image) return "scene";
    auto has = [&](const char* name) { return std::find(ancestors.begin(), ancestors.end(), name) != ancestors.end(); };
    if (has("Front Matter")) return "front-matter";
    if (has("Back Matter")) return "back-matter";
    return node.kind == NodeKind::Document ? "chapter" : "scene";
}

// Built once on first use and kept until the program ends, so the reference stays valid. Members
// other than id and name keep their defaults.
const SectionLayout& fallback_section_layout() {
    static const SectionLayout fallback = [] {
        SectionLayout l;
        l.id = "_fallback_plain_body";
        l.name = "Plain Body (fallback)";
        return l;
    }();
    return fallback;
}

// Tries the layout assigned to the section type, then the format's default, then its first layout,
// and last the built-in fallback. An id that names no layout falls through to the next choice. The
// result refers into the format or to a static, so the format must outlive it.
const SectionLayout& layout_for_section(const CompileFormat& format, const std::string& section_type) {
    auto by_id = [&](const std::string& id) -> const SectionLayout* {
        for (const SectionLayout& l : format.section_layouts)
            if (l.id == id) return &l;
        return nullptr;
    };
    if (auto it = format.layout_assignment.find(section_type); it != format.layout_assignment.end())
        if (const SectionLayout* l = by_id(it->second)) return *l;
    if (!format.section_layouts.empty()) {
        if (format.default_layout_id)
            if (const SectionLayout* l = by_id(*format.default_layout_id)) return *l;
        return format.section_layouts.front();
    }
    return fallback_section_layout();
}

// ---------------------------------------------------------------------------------------------
// The walk

namespace {

// The state of one run. root, request and format are references and must outlive the walk;
// counters is the part that changes, and all levels of the recursion share it.
struct Walk {
    const fs::path& root;
    const CompileRequest& request;
    const CompileFormat& format;
    const ManuscriptMeta* meta;  // nothing: tokens stay unexpanded
    TokenCounters counters;

    std::string expand(const std::string& s) { return meta ? expand_tokens(s, counters, *meta) : s; }
};

// The node's file inside the project, or nothing (logged) when its binder path leads outside it.
// Layouts reach a project by sync, import and restore, so their paths are not trusted.
std::optional<fs::path> node_file(const fs::path& root, const ProjectNode& node, const char* message) {
    try {
        return document_io::resolve_project_path(root, node.path).absolute;
    } catch (const std::exception& e) {
        logging::write(logging::Level::Warn, kTarget,
                       fmt::format(fmt::runtime(message), platform::path_to_text(root / node.path), e.what()));
        return std::nullopt;
    }
}

// Empty when the path leads outside the project or the reading throws. Either way a warning has
// been logged, so callers just skip the node.
std::optional<document_io::Document> read_doc(const fs::path& root, const ProjectNode& node, const char* message) {
    auto file = node_file(root, node, message);
    if (!file) return std::nullopt;
    try {
        return document_io::read_document(*file);
    } catch (const std::exception& e) {
        logging::write(logging::Level::Warn, kTarget, fmt::format(fmt::runtime(message), platform::path_to_text(*file), e.what()));
        return std::nullopt;
    }
}

bool status_excluded(const document_io::Document& doc, const std::vector<std::string>& excluded) {
    return doc.meta.status && std::find(excluded.begin(), excluded.end(), *doc.meta.status) != excluded.end();
}

// The size of a PNG or JPEG image from its header; none for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size(std::string_view b, bool& jpeg) {
    auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
    // A PNG starts with its signature and the IHDR chunk, with the width at offset 16 and the
    // height at 20, both big-endian: bytes 00 00 02 58 give 600.
    if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n") && b.substr(12, 4) == "IHDR") {
        jpeg = false;
        return std::pair{at(16) << 24 | at(17) << 16 | at(18) << 8 | at(19), at(20) << 24 | at(21) << 16 | at(22) << 8 | at(23)};
    }
    if (b.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
    std::size_t i = 2;
    // Steps from marker to marker until it meets a frame header. The bound keeps the furthest
    // read, at i + 8, inside the data.
    while (i + 9 < b.size()) {
        if (at(i) != 0xFF) return std::nullopt;
        const std::uint32_t m = at(i + 1);
        if (m == 0xFF) { ++i; continue; }
        // These markers carry no length field, so only their own two bytes are skipped.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { i += 2; continue; }
        // C4, C8 and CC lie in this range but are not frame headers. A frame header stores the
        // height before the width, hence the later offsets for the first value.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            jpeg = true;
            return std::pair{at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
        }
        // The length counts its own two bytes but not the marker: with 00 10 the step is 2 + 16 =
        // 18.
        i += 2 + (at(i + 2) << 8 | at(i + 3));
    }
    return std::nullopt;
}

// Reads the pictures a Markdown block names: only regular files inside the project, PNG or JPEG,
// of a sane size. Any other is left to print as its alternative text.
void attach_pictures(const fs::path& root, Block& block) {
    if (block.text.find("![") == std::string::npos) return;
    for (const MarkdownElement& e : parse_inline(block.text)) {
        for (const InlineRun& r : e.runs) {
            if (r.image.empty()) continue;
            if (std::any_of(block.pictures.begin(), block.pictures.end(), [&](const auto& p) { return p.path == r.image; })) continue;
            const fs::path rel(r.image);
            // Judged on the text of the path, before the disk is touched. A ".." part is refused
            // even where the path would end up inside the project, as in "img/../a.png".
            if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory() || r.image.find(':') != std::string::npos ||
                std::any_of(rel.begin(), rel.end(), [](const fs::path& c) { return c == ".."; }))
                continue;
            try {
                const auto resolved = document_io::resolve_project_path(root, r.image);
                std::error_code ec;
                // The limit is 64 MiB (67,108,864 bytes). ec is tested last because file_size may
                // set it.
                if (!fs::is_regular_file(resolved.absolute, ec) || fs::file_size(resolved.absolute, ec) > (64u << 20) || ec) continue;
                ManuscriptPicture pic{r.image, util_io::read_whole_file(resolved.absolute)};
                auto size = picture_size(pic.bytes, pic.jpeg);
                // The product is taken in 64 bits, since two 32-bit sides can overflow 32. 8000 by
                // 8000 is exactly 64,000,000 and still passes.
                if (!size || size->first == 0 || size->second == 0 ||
                    static_cast<std::uint64_t>(size->first) * size->second > 64'000'000ull)
                    continue;
                pic.width = size->first;
                pic.height = size->second;
                block.pictures.push_back(std::move(pic));
            } catch (const std::exception& ex) {
                // A picture that fails costs only itself; the loop goes on with the next one.
                logging::warn(kTarget, "compile: picture {} left out: {}", r.image, ex.what());
            }
        }
    }
}

std::string body_text(const std::string& body) { return strip_comment_anchors(platform::utf8::trim(body)); }

std::string last_component(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The stored title wins when there is one and it is not empty. Otherwise the last part of the path
// is used, or "Untitled" if that is not valid UTF-8.
std::string folder_title(const fs::path& root, const ProjectNode& folder) {
    try {
        fs::path dir = document_io::resolve_project_path(root, folder.path).absolute;
        if (auto meta = project_manager::read_folder_meta(dir); meta && !meta->title.empty()) return meta->title;
    } catch (const std::exception& e) {
        // The compile goes on: the folder's heading falls back to its name.
        logging::warn(kTarget, "compile: folder title of {} unreadable: {}", folder.path, e.what());
    }
    std::string name = last_component(folder.path);
    return platform::utf8::valid(name) ? name : "Untitled";
}

void append_separator(const Separator& s, std::vector<Block>& out) {
    // Kinds not listed add no block, which is how a layout goes without a separator.
    switch (s.kind) {
        case SeparatorKind::Custom: out.push_back({Block::Kind::SeparatorText, s.value}); break;
        case SeparatorKind::PageBreak: out.push_back({Block::Kind::PageBreak}); break;
        case SeparatorKind::Image: out.push_back({Block::Kind::SeparatorImage, s.value}); break;
        default: break;
    }
}

bool contains(const std::vector<std::string>& list, const std::string& v) { return std::find(list.begin(), list.end(), v) != list.end(); }

void assemble_nodes(Walk& w, const std::vector<ProjectNode>& nodes, unsigned depth, const std::vector<std::string>& ancestors,
                    std::optional<std::string> prev, std::vector<Block>& out);

void assemble_children(Walk& w, const ProjectNode& folder, unsigned depth, const std::vector<std::string>& ancestors,
                       std::optional<std::string> prev, std::vector<Block>& out) {
    // Works on a copy, so the folder's name counts for what lies below it and not for its
    // siblings.
    std::vector<std::string> inner = ancestors;
    inner.push_back(last_component(folder.path));
    assemble_nodes(w, folder.children, depth + 1, inner, std::move(prev), out);
}

// Appends the blocks of one level in order and recurses into folders; canvases and images add
// nothing. prev starts as the caller's value and then holds the layout id of the last node kept at
// this level. It is a copy, so what happens inside a folder does not change it for the folder's
// siblings.
void assemble_nodes(Walk& w, const std::vector<ProjectNode>& nodes, unsigned depth, const std::vector<std::string>& ancestors,
                    std::optional<std::string> prev, std::vector<Block>& out) {
    for (const ProjectNode& node : nodes) {
        if (contains(w.request.excluded_ulids, node.ulid)) continue;
        if (node.kind == NodeKind::Document) {
            auto doc = read_doc(w.root, node, "compile: could not read document {}: {}");
            // Skipped documents leave before a token is expanded or prev is set, so they use up no
            // number and do not affect the next separator.
            if (!doc) continue;
            if (status_excluded(*doc, w.request.excluded_statuses)) continue;
            const SectionLayout& layout = layout_for_section(w.format, section_type_of(node, ancestors));
            if (layout.page_break_before && !out.empty()) out.push_back({Block::Kind::PageBreak});
            // The separators come from the layout of the node being added, not from the one before
            // it.
            if (prev && !out.empty())
                append_separator(*prev == layout.id ? layout.separators.same_layout : layout.separators.different_layout, out);
            std::string body = body_text(doc->body);
            // Only the prefix and suffix are expanded; the document's own title is printed as
            // written, even if it holds a token.
            if (layout.title.show) {
                std::string title = w.expand(layout.title.prefix);
                title += doc->meta.title;
                title += w.expand(layout.title.suffix);
                // Without a level of its own the heading gets depth + 1, at most 6: depth 1 gives
                // 2, and depth 5 or more gives 6.
                if (layout.title.mode.bold_paragraph)
                    out.push_back({Block::Kind::Markdown, "**" + title + "**"});
                else
                    out.push_back({Block::Kind::Heading, std::move(title),
                                   layout.title.mode.level.value_or(static_cast<std::uint8_t>(std::min(depth + 1, 6u)))});
            }
            if (layout.body.include && !body.empty()) {
                // Expanded in separate statements because both may advance the same counter, and
                // the order of calls within one + expression is not fixed. An empty body skips
                // this, so its tokens use no numbers.
                std::string prefix = w.expand(layout.body.prefix);
                std::string suffix = w.expand(layout.body.suffix);
                out.push_back({Block::Kind::Markdown, prefix + body + suffix});
                attach_pictures(w.root, out.back());
            }
            prev = layout.id;
        } else if (node.kind == NodeKind::Folder) {
            const SectionLayout& layout = layout_for_section(w.format, section_type_of(node, ancestors));
            if (layout.page_break_before && !out.empty()) out.push_back({Block::Kind::PageBreak});
            std::string title;
            if (layout.title.show) {
                // Expanded before the children are walked, so with <$n> in both titles the folder
                // takes 1 and its first chapter 2.
                title = w.expand(layout.title.prefix);
                title += folder_title(w.root, node);
                title += w.expand(layout.title.suffix);
            }
            // The children go into a list of their own, because the heading must come before them
            // but is only wanted if they yield something. To them this list is the start of the
            // text, so the first one gets no page break or separator in front.
            std::vector<Block> own;
            assemble_children(w, node, depth, ancestors, prev, own);
            if (own.empty()) continue;
            if (layout.title.show && !title.empty()) {
                // Folders use depth itself where documents use depth + 1: at depth 2 a folder gets
                // level 2 and a document 3. A level of 0 cannot be a heading and is printed in
                // bold.
                std::uint8_t level = layout.title.mode.level.value_or(static_cast<std::uint8_t>(std::min(depth, 6u)));
                if (layout.title.mode.bold_paragraph || level == 0)
                    out.push_back({Block::Kind::Markdown, "**" + title + "**"});
                else
                    out.push_back({Block::Kind::Heading, std::move(title), level});
            }
            for (Block& b : own) out.push_back(std::move(b));
            prev = layout.id;
        }
    }
}

// Searches depth first, a node before its children, so the first match in tree order wins. The
// pointer leads into the given tree and is valid only while that tree stays unchanged.
const ProjectNode* find_node_by_ulid(const std::vector<ProjectNode>& nodes, const std::string& ulid) {
    for (const ProjectNode& n : nodes) {
        if (n.ulid == ulid) return &n;
        if (const ProjectNode* hit = find_node_by_ulid(n.children, ulid)) return hit;
    }
    return nullptr;
}

// The story bible's folder itself or anything in it: none of it is manuscript.
bool in_story_bible(const std::string& path) {
    return path == project_manager::kStoryBibleFolderName || project_manager::is_story_bible_path(path);
}

// Takes documents in the order of the ulids, not of the tree, and repeats one that is listed
// twice. Layouts, titles, separators and tokens play no part; a document that is kept gives one
// Markdown block, even when its body is empty.
std::vector<Block> assemble_documents(const fs::path& root, const std::vector<ProjectNode>& nodes,
                                      const std::vector<std::string>& ulids, const std::vector<std::string>& excluded_statuses) {
    std::vector<Block> out;
    for (const std::string& ulid : ulids) {
        const ProjectNode* node = find_node_by_ulid(nodes, ulid);
        if (!node) {
            logging::warn(kTarget, "compile(documents): ulid {} not found in tree", ulid);
            continue;
        }
        if (node->kind != NodeKind::Document) continue;
        auto doc = read_doc(root, *node, "compile(documents): could not read {}: {}");
        if (!doc || status_excluded(*doc, excluded_statuses)) continue;
        out.push_back({Block::Kind::Markdown, body_text(doc->body)});
        attach_pictures(root, out.back());
    }
    return out;
}

}  // namespace

std::vector<Block> assemble_manuscript(const fs::path& root, const std::vector<ProjectNode>& nodes, const CompileRequest& request,
                                       const ManuscriptMeta& meta) {
    if (request.scope.kind == CompileScope::Kind::Documents)
        return assemble_documents(root, nodes, request.scope.ulids, request.excluded_statuses);
    CompileFormat format = request.format ? *request.format : resolve_compile_format();
    Walk w{root, request, format, &meta, {}};
    std::vector<Block> out;
    if (request.scope.kind == CompileScope::Kind::Folder) {
        if (const ProjectNode* folder = find_node_by_ulid(nodes, request.scope.ulid)) {
            // The folder itself gets no heading and is not checked against the excluded ulids; the
            // walk starts with its children, at depth 2.
            assemble_children(w, *folder, 1, {}, std::nullopt, out);
            return out;
        }
        logging::warn(kTarget, "compile scope folder ulid={} not found, falling back to whole", request.scope.ulid);
    }
    std::vector<ProjectNode> top;
    for (const ProjectNode& n : nodes)
        if (!in_story_bible(n.path)) top.push_back(n);
    assemble_nodes(w, top, 1, {}, std::nullopt, out);
    return out;
}

// Joins front matter, scope and back matter into one list, using a single Walk. Its meta is null,
// so tokens in prefixes and suffixes come through as written.
std::vector<Block> assemble_with_matter(const fs::path& root, const std::vector<ProjectNode>& nodes, const CompileRequest& request) {
    CompileFormat format = request.format ? *request.format : resolve_compile_format();
    Walk w{root, request, format, nullptr, {}};
    std::vector<Block> out;
    // The marker is passed as an ancestor name, so section_type_of finds "Front Matter" or "Back
    // Matter" whatever the folder is called. An unknown ulid is passed over, and the folder's own
    // heading is not printed.
    auto matter = [&](const std::vector<std::string>& ulids, const char* marker) {
        for (const std::string& ulid : ulids) {
            const ProjectNode* node = find_node_by_ulid(nodes, ulid);
            if (!node) continue;
            assemble_children(w, *node, 1, {marker}, std::nullopt, out);
        }
    };
    matter(request.front_matter_ulids, "Front Matter");
    switch (request.scope.kind) {
        case CompileScope::Kind::Documents:
            // Returns at once, so the result holds the listed documents alone, without front or
            // back matter.
            return assemble_documents(root, nodes, request.scope.ulids, request.excluded_statuses);
        case CompileScope::Kind::Folder:
            if (const ProjectNode* folder = find_node_by_ulid(nodes, request.scope.ulid)) {
                assemble_children(w, *folder, 1, {}, std::nullopt, out);
                break;
            } else {
                logging::warn(kTarget, "compile scope folder ulid={} not found, falling back to whole", request.scope.ulid);
                std::vector<ProjectNode> top;
                for (const ProjectNode& n : nodes)
                    if (!in_story_bible(n.path)) top.push_back(n);
                assemble_nodes(w, top, 1, {}, std::nullopt, out);
                break;
            }
        case CompileScope::Kind::Whole: {
            std::vector<ProjectNode> top;
            // Top-level nodes listed as matter are added by the matter calls, so keeping them here
            // would print their contents twice.
            for (const ProjectNode& n : nodes)
                if (!in_story_bible(n.path) && !contains(request.front_matter_ulids, n.ulid) &&
                    !contains(request.back_matter_ulids, n.ulid))
                    top.push_back(n);
            assemble_nodes(w, top, 1, {}, std::nullopt, out);
            break;
        }
    }
    matter(request.back_matter_ulids, "Back Matter");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Counts and preview

ManuscriptCounts count_manuscript(const std::vector<Block>& blocks) {
    ManuscriptCounts c;
    for (const Block& b : blocks) {
        // Headings, separators and page breaks add nothing to the words.
        if (b.kind != Block::Kind::Markdown) continue;
        ++c.documents;
        c.words += text::count_words(b.text);
    }
    return c;
}

namespace {

// Shrinks blank lines: one between two lines becomes a plain line break, and two or more become
// one empty line, so "a", three blank lines and "b" give "a\n\nb". A line of spaces counts as
// blank.
void append_normalised(std::string& out, std::string_view t) {
    std::string block;
    std::size_t start = 0;
    std::size_t blank_run = 0;
    auto flush_blank = [&] {
        if (blank_run == 1) block += '\n';
        else if (blank_run >= 2) block += "\n\n";
        blank_run = 0;
    };
    while (start <= t.size()) {
        std::size_t nl = t.find('\n', start);
        std::string_view line = nl == std::string_view::npos ? t.substr(start) : t.substr(start, nl - start);
        if (platform::utf8::trim(line).empty()) {
            ++blank_run;
        } else {
            flush_blank();
            // Lines that follow each other directly have no blank run to flush, so the break
            // between them is added here.
            if (!block.empty() && block.back() != '\n') block += '\n';
            block.append(line);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    flush_blank();
    out += block;
}

}  // namespace

// Headings get one "#" per level, so level 2 with "One" gives "## One". Blocks end in blank lines
// that part them from the next, and the final trim removes those after the last.
std::string preview_text(const std::vector<Block>& blocks) {
    std::string out;
    for (const Block& b : blocks) {
        switch (b.kind) {
            case Block::Kind::Heading:
                out.append(b.level, '#');
                out += ' ';
                out += b.text;
                out += "\n\n";
                break;
            case Block::Kind::Markdown:
                append_normalised(out, b.text);
                out += "\n\n";
                break;
            case Block::Kind::SeparatorText:
                out += '\n';
                out += b.text;
                out += "\n\n";
                break;
            case Block::Kind::SeparatorImage:
            case Block::Kind::PageBreak: out += "\n---\n\n"; break;
        }
    }
    return std::string(platform::utf8::trim_end(out));
}

}  // namespace vantrel::compile_service
