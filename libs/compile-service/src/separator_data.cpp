// The built-in separator pictures. The PNG and SVG files in assets/separators are the source; the
// assembler copies them into the program at build time.
#include "separator_data.hpp"

#include "separator_digest.h"  // changes with the pictures

#ifndef VANTREL_SEPARATOR_DIR
#error "VANTREL_SEPARATOR_DIR names the folder of the separator pictures"
#endif

// Defines <sym>_start and <sym>_end around the bytes of one picture file.
#define VANTREL_SEPARATOR_FILE(sym, file)                                                            \
    __asm__(".section .rodata\n"                                                                   \
            ".balign 16\n"                                                                         \
            ".hidden " #sym "_start\n.global " #sym "_start\n" #sym "_start:\n"                    \
            ".incbin \"" VANTREL_SEPARATOR_DIR "/" file "\"\n"                                     \
            ".hidden " #sym "_end\n.global " #sym "_end\n" #sym "_end:\n"                          \
            ".previous\n");                                                                        \
    extern "C" const unsigned char sym##_start[];                                                  \
    extern "C" const unsigned char sym##_end[];

// The number is pasted into the symbol names and the id is joined to the extension as adjacent
// string literals, so id must be a literal, not a variable. VANTREL_SEPARATOR(0, "modern-rule")
// embeds modern-rule.png between vantrel_separator_png_0_start and vantrel_separator_png_0_end,
// and the SVG likewise.
#define VANTREL_SEPARATOR(n, id)                                                                   \
    VANTREL_SEPARATOR_FILE(vantrel_separator_png_##n, id ".png")                                  \
    VANTREL_SEPARATOR_FILE(vantrel_separator_svg_##n, id ".svg")

// Each number may appear once: a repeat would define the same labels twice and the assembler would
// stop.
VANTREL_SEPARATOR(0, "modern-rule")
VANTREL_SEPARATOR(1, "modern-rhombus")
VANTREL_SEPARATOR(2, "modern-curve")
VANTREL_SEPARATOR(3, "classic-rule")
VANTREL_SEPARATOR(4, "classic-fleuron")
VANTREL_SEPARATOR(5, "classic-laurel")
VANTREL_SEPARATOR(6, "classic-ayrac")
VANTREL_SEPARATOR(7, "ornate-filigree")
VANTREL_SEPARATOR(8, "ornate-asterism")
VANTREL_SEPARATOR(9, "ornate-wave")
VANTREL_SEPARATOR(10, "ornate-sciam-wave")
VANTREL_SEPARATOR(11, "ornate-sarawak")

namespace vantrel::compile_service::detail {

// Start and end labels give a half-open range, so end minus start is the file's size. Only n ties
// a row to its embedded bytes; the id here is not compared with the one used for embedding, so
// both lists must agree.
#define VANTREL_SEPARATOR_ROW(n, id, family, width, height)                                         \
    {id, family, vantrel_separator_png_##n##_start, vantrel_separator_png_##n##_end,                \
     vantrel_separator_svg_##n##_start, vantrel_separator_svg_##n##_end, width, height}

// The row order is the order in which separator_assets() lists them. The count 12 also stands in
// the header and in the table of separators.cpp, so all three change together. Width and height
// are typed in by hand and must follow the picture when it changes.
const RawSeparator kRawSeparators[12] = {
    VANTREL_SEPARATOR_ROW(0, "modern-rule", "modern", 600, 4),
    VANTREL_SEPARATOR_ROW(1, "modern-rhombus", "modern", 600, 60),
    VANTREL_SEPARATOR_ROW(2, "modern-curve", "modern", 600, 12),
    VANTREL_SEPARATOR_ROW(3, "classic-rule", "classical", 600, 21),
    VANTREL_SEPARATOR_ROW(4, "classic-fleuron", "classical", 600, 345),
    VANTREL_SEPARATOR_ROW(5, "classic-laurel", "classical", 600, 59),
    VANTREL_SEPARATOR_ROW(6, "classic-ayrac", "classical", 600, 58),
    VANTREL_SEPARATOR_ROW(7, "ornate-filigree", "decorative", 600, 194),
    VANTREL_SEPARATOR_ROW(8, "ornate-asterism", "decorative", 600, 351),
    VANTREL_SEPARATOR_ROW(9, "ornate-wave", "decorative", 600, 307),
    VANTREL_SEPARATOR_ROW(10, "ornate-sciam-wave", "decorative", 600, 32),
    VANTREL_SEPARATOR_ROW(11, "ornate-sarawak", "decorative", 600, 298),
};

}  // namespace vantrel::compile_service::detail
