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

// Keys of the records in field order; the metadata records use the same keys.
inline constexpr std::string_view kLabelKeys[] = {"id", "name", "color"};
inline constexpr std::string_view kStatusKeys[] = {"id", "name"};
inline constexpr std::string_view kFontKeys[] = {"family", "source"};
inline constexpr std::string_view kWritingModeKeys[] = {"distraction_free", "focus", "focus_unit", "typewriter",
                                                        "df_content_width"};
inline constexpr std::string_view kTypographyKeys[] = {"preset_id", "font_scale"};
inline constexpr std::string_view kCompileKeys[] = {"format_id",        "output_kind", "excluded_statuses",
                                                    "last_output_path", "overrides",   "excluded_ulids"};

void write_layout(JsonWriter& w, const ProjectLayout& layout, bool with_rev);
ProjectLayout read_layout(TextReader& r);
void write_string_list(JsonWriter& w, const std::vector<std::string>& list);

}  // namespace vantrel::project_manager::detail
