#pragma once
// Writing packs: gzip and tar.gz in a reproducible form (no file name, times 0), used by the pack
// maker and by the tests that serve packs.
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/platform/archive.hpp"

namespace vantrel::language_packs {

/// One gzip member of `data`, without a file name and with time 0.
std::string gzip_compress(std::string_view data);

/// One entry of a pack's tar archive (platform/archive.hpp).
using platform::TarEntry;

/// A gzip-compressed ustar archive holding the entries in the given order, mode 0644 (folders
/// 0755), owner 0, time 0. Throws std::runtime_error on a writer failure.
std::string write_tar_gz(const std::vector<TarEntry>& entries);

}  // namespace vantrel::language_packs
