/*
 * Unpacks the WOFF2 fonts among the embedded assets into a folder as TrueType files and registers
 * that folder with the PDF renderer. Each font is handled on its own, so one that fails is logged
 * and the rest still go in.
 */
#include "fonts.hpp"

#include <string>

#include "vantrel/compile_render/renderers.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::shell {

namespace {
constexpr const char* kTarget = "vantrel_app_lib::fonts";
}

std::size_t install_bundled_fonts(const app_context::AssetTable& assets, const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        logging::warn(kTarget, "fonts: could not create {}: {}", dir.string(), ec.message());
        return 0;
    }
    std::size_t count = 0;
    for (const app_context::AssetEntry& e : assets.entries()) {
        const std::string_view path = e.path;
        // For example, `assets/serif-a1.woff2` is written as `serif-a1.ttf`; an asset with another
        // ending is skipped.
        if (!path.ends_with(".woff2")) continue;
        // The file name without the build's content hash stays stable across versions only by
        // chance, so the whole asset name is used: a new build writes its fonts beside the old.
        const std::string name = fs::path(path).stem().string() + ".ttf";
        const fs::path target = dir / name;
        // A file from an earlier run spares the decoding but still counts: with one font present,
        // one written and one unreadable, the answer is 2.
        if (fs::is_regular_file(target, ec)) {
            ++count;
            continue;
        }
        try {
            const std::string woff2 = app_context::brotli_decode({e.compressed, e.compressed_size});
            const std::optional<std::string> ttf = compile_render::woff2_to_truetype(woff2);
            if (!ttf) {
                logging::warn(kTarget, "fonts: {} is not a readable font", path);
                continue;
            }
            util_io::atomic_write(target, *ttf);
            ++count;
        } catch (const std::exception& err) {
            logging::warn(kTarget, "fonts: could not write {}: {}", target.string(), err.what());
        }
    }
    // Comes after the loop, so the renderer is given the folder once its files are in place, and
    // not at all when it holds none of them.
    if (count > 0) compile_render::add_font_folder(dir);
    return count;
}

}  // namespace vantrel::shell
