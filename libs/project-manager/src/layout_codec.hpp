#pragma once
// Record readers and writers of project.json shared with the metadata records.
#include <string>
#include <vector>

#include "json_codec.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::project_manager::detail {

inline constexpr const char* kNodeKindVariants = "`document`, `folder`, `canvas`, `image`";
inline constexpr const char* kFontSourceVariants = "`bundled`, `system`, `stack`";
inline constexpr const char* kFocusUnitVariants = "`off`, `sentence`, `paragraph`";

void write_layout(JsonWriter& w, const ProjectLayout& layout, bool with_rev);
ProjectLayout read_layout(TextReader& r);
void write_string_list(JsonWriter& w, const std::vector<std::string>& list);

}  // namespace vantrel::project_manager::detail
