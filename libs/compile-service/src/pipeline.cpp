/*
 * Turns a project folder into a finished output file or into a preview text. A compile run loads
 * the layout and settings, assembles the manuscript blocks, counts them, builds a style sheet from
 * the format's page settings, lets a renderer make the whole output in memory and then writes it
 * atomically. The preview shares the assembly step and stops there. Since rendering ends before
 * the write begins, a renderer that throws leaves the output path untouched. The two entry points
 * differ on a layout that cannot be loaded: the compile run throws, the preview goes on with a
 * default layout.
 */
#include "vantrel/compile_service/pipeline.hpp"

#include <cmath>
#include <limits>

#include "text.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_manager/errors.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::compile_service {

namespace fs = std::filesystem;

namespace {

// Halves move away from zero for both signs: 22.5 gives 23 and -22.5 gives -23, where floor(v +
// 0.5) alone would give -22.
double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

// The range tests come before the cast because casting a double that does not fit the integer type
// is undefined behaviour. NaN, zero and negative values give 0, and too large values stop at the
// maximum.
std::uint32_t to_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    v = round_half_away(v);
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

std::int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    v = round_half_away(v);
    if (v >= 2147483647.0) return 2147483647;
    // The minimum is written as a subtraction because 2147483648 does not fit an int literal.
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}

}  // namespace

// Sizes are in half points, so a 12 pt page gives 24 for Normal, 41 for Heading1 (40.8 rounded),
// 34 for Heading2, 29 for Heading3 and 48 for Title. Line spacing counts 240 per line: a line
// height of 1.5 gives 360.
std::vector<CompileStyle> build_style_sheet(const PagedProfile& page) {
    const double pt = page.font_size_pt;
    const std::uint32_t n = to_u32(pt * 2);
    // The line spacing field is unsigned: a negative line height stops at 0 instead of wrapping.
    const std::int32_t l_signed = to_i32(static_cast<double>(page.line_height) * 240);
    const std::uint32_t l = l_signed < 0 ? 0u : static_cast<std::uint32_t>(l_signed);
    const std::string& f = page.font_family;
    // The slots are filled by index, so a new style needs a larger count here as well.
    std::vector<CompileStyle> s(8);
    s[0] = {.id = "Normal", .name = "Normal", .font_family = f, .size_half_points = n, .space_after = 0u,
            .first_line_indent = 720, .line_spacing = l};
    auto heading = [&](const char* id, const char* name, double factor, std::uint32_t outline, std::uint32_t before) {
        return CompileStyle{.id = id, .name = name, .based_on = "Normal", .font_family = f,
                            .size_half_points = to_u32(pt * factor * 2), .outline_level = outline, .priority = 9u,
                            .space_before = before, .space_after = 0u, .first_line_indent = 0, .bold = true, .quick_style = true};
    };
    s[1] = heading("Heading1", "heading 1", 1.7, 0, 240);
    s[2] = heading("Heading2", "heading 2", 1.4, 1, 200);
    s[3] = heading("Heading3", "heading 3", 1.2, 2, 160);
    s[4] = {.id = "Title", .name = "Title", .based_on = "Normal", .font_family = f, .size_half_points = to_u32(pt * 4),
            .priority = 10u, .space_before = 0u, .space_after = 0u, .first_line_indent = 0, .bold = true, .quick_style = true,
            .alignment = StyleAlign::Center};
    s[5] = {.id = "Quote", .name = "Quote", .based_on = "Normal", .font_family = f, .size_half_points = n, .priority = 20u,
            .first_line_indent = 0, .left_indent = 720, .italic = true, .quick_style = true};
    s[6] = {.id = "VantrelBoldTitle", .name = "Bold Title", .based_on = "Normal", .font_family = f, .size_half_points = n,
            .space_after = 0u, .first_line_indent = 0, .bold = true};
    // Unlike the other styles, this one sets neither font nor size and names only its base style
    // for them.
    s[7] = {.id = "VantrelsSceneSeparator", .name = "Scene Separator", .based_on = "Normal", .first_line_indent = 0,
            .alignment = StyleAlign::Center};
    return s;
}

// The result points into the given vector, so it is valid only while that vector lives and is not
// resized. An unknown id gives null.
const CompileStyle* find_style(const std::vector<CompileStyle>& styles, std::string_view id) {
    for (const CompileStyle& s : styles)
        if (s.id == id) return &s;
    return nullptr;
}

CompileResult compile_manuscript(const fs::path& root, const std::vector<ProjectNode>& nodes, const CompileRequest& request,
                                 const fs::path& out_path, const ManuscriptMeta& meta, const RendererFor& renderer_for,
                                 const ProgressFn& progress) {
    // The renderer is chosen before the project is read, so a throw from renderer_for costs no
    // work and leaves no file.
    const ManuscriptRenderer& renderer = renderer_for(request.output_kind);
    if (progress) progress({"assemble", 0, 1});
    std::vector<ManuscriptBlock> blocks = assemble_manuscript(root, nodes, request, meta);
    if (progress) progress({"assemble", 1, 1});
    ManuscriptCounts counts = count_manuscript(blocks);
    // A format carried by the request wins; the resolved one is used only when there is none.
    CompileFormat format = request.format ? *request.format : resolve_compile_format();
    std::vector<CompileStyle> styles = build_style_sheet(format.page_settings);
    std::string bytes = renderer.render(blocks, format, meta, styles, progress);

    if (progress) progress({"write", 0, 1});
    fs::path parent = out_path.parent_path();
    // A bare file name such as "book.txt" has an empty parent, and then there is no folder to
    // create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        // A folder that already exists is no error here; ec is set only when the path cannot be
        // made.
        if (ec) throw CompileError::write(text::os_error_text(ec));
    }
    try {
        util_io::atomic_write(out_path, bytes);
    } catch (const util_io::AtomicWriteError& e) {
        throw CompileError::write(e.what());
    }
    if (progress) progress({"write", 1, 1});
    return {out_path, counts.documents, counts.words};
}

namespace {

// Settings that cannot be loaded do not stop a compile or a preview: the metadata then comes from
// the settings of a new project.
ManuscriptMeta load_meta(const fs::path& root) {
    try {
        return meta_from_settings(project_manager::load_settings(root));
    } catch (const std::exception&) {
        return meta_from_settings(project_manager::new_project_settings(""));
    }
}

}  // namespace

CompileResult run_compile_task(const CompileRequest& request, const fs::path& root, const fs::path& out_path,
                               const RendererFor& renderer_for, const ProgressFn& progress) {
    project_manager::ProjectLayout layout;
    try {
        // A missing project.json is no project to compile (the layout reader would answer an
        // empty one).
        fs::path file = root / project_manager::kProjectLayoutFileName;
        std::error_code ec;
        (void)fs::symlink_status(file, ec);
        if (ec)
            throw project_manager::FileError::io(file, text::os_error_text(ec), ec);
        layout = project_manager::load_layout(root);
    } catch (const std::exception& e) {
        // A failed load is rethrown as the same CompileError kind that a failed write uses, so
        // callers handle one type for both.
        throw CompileError::write(e.what());
    }
    return compile_manuscript(root, layout.nodes, request, out_path, load_meta(root), renderer_for, progress);
}

// Uses no renderer, writes no file and reports no progress; the text is the return value.
std::string run_preview_task(const CompileRequest& request, const fs::path& root) {
    project_manager::ProjectLayout layout;
    try {
        layout = project_manager::load_layout(root);
    } catch (const std::exception&) {
        layout = project_manager::default_project_layout();
    }
    return preview_text(assemble_manuscript(root, layout.nodes, request, load_meta(root)));
}

}  // namespace vantrel::compile_service
