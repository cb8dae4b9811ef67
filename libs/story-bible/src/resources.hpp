#pragma once
// The files of resources/, compiled into the library.
#include <string_view>

namespace vantrel::story_bible::detail {

/// The bytes of the resource at `name` (relative to resources/, "/" separators); empty when
/// there is none.
std::string_view resource(std::string_view name);

}  // namespace vantrel::story_bible::detail
