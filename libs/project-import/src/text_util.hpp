#pragma once
// Small text helpers shared by the readers: blank text, full lower-casing, whole-file reads.
// UTF-8 walking and White_Space trimming are platform/utf8.hpp's.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

#include "vantrel/platform/utf8.hpp"

namespace vantrel::project_import::detail {

/// Whether the text holds only White_Space (or nothing).
bool is_blank(std::string_view s);
/// The full Unicode lower-case mapping of UTF-8 text.
std::string to_lower_full(std::string_view s);
/// ASCII-only lower case.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

/// The whole content of a regular file (links followed); none with `ec` set when it cannot be
/// read. Opened without blocking and checked first, so a pipe or device never stalls the caller.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::error_code& ec);

}  // namespace vantrel::project_import::detail
