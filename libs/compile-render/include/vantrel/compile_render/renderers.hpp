#pragma once
// The three renderers of assembled manuscripts: DOCX (WordprocessingML), EPUB 3 and PDF (cairo and
// Pango). Each is stateless and answers the bytes of one file; one instance of each exists.
// Thread-safe: several compiles may render at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/compile_service/pipeline.hpp"

namespace vantrel::compile_render {

using compile_service::ManuscriptRenderer;
using compile_service::OutputKind;

const ManuscriptRenderer& render_docx();
const ManuscriptRenderer& render_pdf();
const ManuscriptRenderer& render_epub();
/// The renderer of an output kind (docx, pdf, epub).
const ManuscriptRenderer& renderer_for(OutputKind kind);

/// Makes the TrueType or OpenType files in `dir` (the families the application ships) available to
/// the PDF renderer beside the installed ones. False (and a log line) when fontconfig refuses it.
bool add_font_folder(const std::filesystem::path& dir);

/// The TrueType form of a WOFF2 font file (the form the window's fonts ship in, which the shaper
/// cannot read); none when the bytes are not a readable WOFF2 file.
std::optional<std::string> woff2_to_truetype(std::string_view bytes);

/// A font face's horizontal metrics in font units, with a cache of the advances looked up.
/// Not thread-safe: one per rendering.
class FontMetrics {
public:
    virtual ~FontMetrics() = default;
    /// Units per em of the face (0 is read as 1).
    virtual std::uint32_t units_per_em() const = 0;
    /// The advance of the character's glyph in font units; 0 when the face has no glyph for it.
    virtual std::uint32_t advance(char32_t c) = 0;
};

/// Width of `text` set in the face at `size_pt`, in millimetres: the sum of the glyph advances
/// (a missing glyph or a zero advance counts half an em) / units per em x size x 0.352778.
float text_width_mm(FontMetrics& face, std::string_view text, float size_pt);

}  // namespace vantrel::compile_render
