#pragma once
// The font families the window ships, made available to the manuscript's PDF output.
#include <filesystem>

#include "vantrel/app_context/assets.hpp"

namespace vantrel::shell {

/// Writes the TrueType form of every WOFF2 font among `assets` into `dir` (files already there
/// are kept) and hands the folder to the PDF renderer. Answers how many fonts the folder holds
/// for the renderer; a font that cannot be unpacked or written is logged and left out.
std::size_t install_bundled_fonts(const app_context::AssetTable& assets, const std::filesystem::path& dir);

}  // namespace vantrel::shell
