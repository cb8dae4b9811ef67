#include "vantrel/statistics/assembly.hpp"

#include "vantrel/platform/parallel.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::statistics {

namespace fs = std::filesystem;
using project_manager::NodeKind;
using project_manager::ProjectNode;

namespace {

constexpr const char* kTarget = "compile";

// The document's file, or none when its layout path does not stay inside the project (layouts
// arrive by sync and import, so their paths are not trusted).
std::optional<fs::path> document_file(const fs::path& root, const ProjectNode& node) {
    if (node.path.empty()) return std::nullopt;
    try {
        return document_io::resolve_project_path(root, node.path).absolute;
    } catch (const document_io::DocumentError& e) {
        logging::warn(kTarget, "compile: skipped document {}: {}", node.path, e.what());
        return std::nullopt;
    }
}

std::optional<std::string> read_body(const fs::path& file, const char* failure_message) {
    try {
        return document_io::read_document(file).body;
    } catch (const std::exception& e) {
        logging::write(logging::Level::Warn, kTarget,
                       fmt::format(fmt::runtime(failure_message), platform::path_to_text(file), e.what()));
        return std::nullopt;
    }
}

std::string block_text(std::string_view body) { return strip_comment_anchors(platform::utf8::trim(body)); }

// The documents of the whole manuscript below `node`, in binder order.
void collect(const ProjectNode& node, std::vector<const ProjectNode*>& out) {
    if (node.kind == NodeKind::Folder) {
        for (const ProjectNode& child : node.children) collect(child, out);
        return;
    }
    if (node.kind == NodeKind::Document) out.push_back(&node);  // canvases and images hold no prose
}

// The block of each document, read on a few threads; none where the document's file is out of
// reach or cannot be read.
std::vector<std::optional<std::string>> read_blocks(const fs::path& root, const std::vector<const ProjectNode*>& docs,
                                                    const char* failure_message) {
    std::vector<std::optional<std::string>> blocks(docs.size());
    platform::for_each_index(docs.size(), platform::threads_for(docs.size()), [&](std::size_t i, unsigned) {
        auto file = document_file(root, *docs[i]);
        if (!file) return;
        auto body = read_body(*file, failure_message);
        if (body) blocks[i] = block_text(*body);
    });
    return blocks;
}

const ProjectNode* find_node(const std::vector<ProjectNode>& nodes, const std::string& ulid) {
    for (const ProjectNode& n : nodes) {
        if (n.ulid == ulid) return &n;
        if (const ProjectNode* hit = find_node(n.children, ulid)) return hit;
    }
    return nullptr;
}

// The story-bible folder and everything in it stay out of the manuscript.
bool in_story_bible(const std::string& path) {
    return path == project_manager::kStoryBibleFolderName || project_manager::is_story_bible_path(path);
}

}  // namespace

std::vector<std::string> assemble_text_blocks(const fs::path& root, const std::vector<ProjectNode>& nodes,
                                              const StatisticsScope& scope) {
    std::vector<std::string> out;
    std::vector<const ProjectNode*> docs;
    if (!scope) {
        for (const ProjectNode& node : nodes) {
            if (!in_story_bible(node.path)) collect(node, docs);
        }
        for (auto& block : read_blocks(root, docs, "compile: could not read document {}: {}"))
            if (block && !block->empty()) out.push_back(std::move(*block));
        return out;
    }
    for (const std::string& ulid : *scope) {
        const ProjectNode* node = find_node(nodes, ulid);
        if (!node) {
            logging::warn(kTarget, "compile(documents): ulid {} not found in tree", ulid);
            continue;
        }
        if (node->kind == NodeKind::Document) docs.push_back(node);
    }
    for (auto& block : read_blocks(root, docs, "compile(documents): could not read {}: {}"))
        if (block) out.push_back(std::move(*block));
    return out;
}

}  // namespace vantrel::statistics
