#pragma once
// The compile pipeline: project files -> assembled manuscript -> counts -> style sheet -> renderer
// bytes -> the output file through the atomic write. Also the plain-text preview. A compile keeps
// nothing after it returns and takes no lock; several may run at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/compile_service/assembly.hpp"
#include "vantrel/compile_service/format.hpp"

namespace vantrel::compile_service {

/// A compile failure; what() is the display text (prefix + content).
class CompileError : public std::runtime_error {
public:
    enum class Kind { DocxRender, Io, Write, ExporterUnavailable };
    CompileError(Kind kind, const std::string& content) : std::runtime_error(prefix(kind) + content), kind(kind) {}
    static CompileError docx_render(const std::string& t) { return {Kind::DocxRender, t}; }
    static CompileError io(const std::string& t) { return {Kind::Io, t}; }
    static CompileError write(const std::string& t) { return {Kind::Write, t}; }
    static CompileError exporter_unavailable(const std::string& t) { return {Kind::ExporterUnavailable, t}; }
    Kind kind;

private:
    static std::string prefix(Kind k) {
        switch (k) {
            case Kind::DocxRender: return "docx render error: ";
            case Kind::Io: return "I/O error: ";
            case Kind::Write: return "write error: ";
            case Kind::ExporterUnavailable: return "exporter not available: ";
        }
        return "";
    }
};

struct CompileResult {
    std::filesystem::path out_path;
    std::uint64_t document_count = 0;
    std::uint64_t word_count = 0;
};

enum class StyleAlign : std::uint8_t { Left, Center, Right, Justify };

/// One paragraph style of the style sheet (sizes in half-points, spacing and indents in
/// twentieths of a point, line spacing in 240ths of a line).
struct CompileStyle {
    std::string id;
    std::string name;
    std::optional<std::string> based_on;
    std::optional<std::string> font_family;
    std::optional<std::uint32_t> size_half_points;
    std::optional<std::uint32_t> outline_level;
    std::optional<std::uint32_t> priority;
    std::optional<std::uint32_t> space_before;
    std::optional<std::uint32_t> space_after;
    std::optional<std::int32_t> first_line_indent;
    std::optional<std::int32_t> left_indent;
    std::optional<std::uint32_t> line_spacing;
    bool bold = false;
    bool italic = false;
    bool quick_style = false;
    std::optional<StyleAlign> alignment;
};

/// The eight styles (Normal, Heading1-3, Title, Quote, VantrelBoldTitle, VantrelsSceneSeparator)
/// derived from the page settings' family, size and line height. A negative, not-a-number or
/// huge size saturates; a negative line height gives line spacing 0 (never a wrapped value).
std::vector<CompileStyle> build_style_sheet(const PagedProfile& page);
/// The style with that id, or nothing.
const CompileStyle* find_style(const std::vector<CompileStyle>& styles, std::string_view id);

/// Where a compile stands; reported from the compiling thread.
struct CompileProgress {
    /// "assemble", "render" or "write".
    std::string stage;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
using ProgressFn = std::function<void(const CompileProgress&)>;

/// A renderer: one output kind, no state. render() answers the bytes of one output file or throws
/// CompileError; it never touches the file system for output.
class ManuscriptRenderer {
public:
    virtual ~ManuscriptRenderer() = default;
    virtual OutputKind kind() const = 0;
    virtual std::string render(const std::vector<ManuscriptBlock>& blocks, const CompileFormat& format,
                               const ManuscriptMeta& meta, const std::vector<CompileStyle>& styles,
                               const ProgressFn& progress) const = 0;
};
/// Picks the renderer of an output kind.
using RendererFor = std::function<const ManuscriptRenderer&(OutputKind)>;

/// Assembles, counts, renders and writes. Throws CompileError: the renderer's own, or Write when
/// the output folder cannot be created or the atomic write fails. The output file is written only
/// after the renderer succeeded; a failure leaves an existing file untouched.
CompileResult compile_manuscript(const std::filesystem::path& root, const std::vector<ProjectNode>& nodes,
                                 const CompileRequest& request, const std::filesystem::path& out_path,
                                 const ManuscriptMeta& meta, const RendererFor& renderer_for,
                                 const ProgressFn& progress = {});

/// Reads project.json (failure: Write with "I/O error at <path>: <err>" or "JSON error in <path>:
/// <err>") and settings.json (failure: empty metadata), then compile_manuscript.
CompileResult run_compile_task(const CompileRequest& request, const std::filesystem::path& root,
                               const std::filesystem::path& out_path, const RendererFor& renderer_for,
                               const ProgressFn& progress = {});

/// The plain-text preview of a request. Never fails (an unreadable project.json previews empty).
std::string run_preview_task(const CompileRequest& request, const std::filesystem::path& root);

}  // namespace vantrel::compile_service
