#pragma once
// The statistics operation shared by the statistics command and the agents' statistics tool.
#include <optional>
#include <string>
#include <vector>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/statistics/statistics.hpp"

namespace vantrel::app::commands {

/// Statistics of the open project's manuscript (`scope` none) or of the listed nodes, with
/// part-of-speech counts when a ready engine exists for exactly "en" or "es" (none is installed
/// yet, so posCounts stays absent). Throws CommandError: the poisoned-lock error, "No project
/// open", or kind internal with the layout error's text when project.json cannot be read.
statistics::ProjectStatistics project_statistics(command_api::AppContext& app, const std::string& lang,
                                                 const statistics::StatisticsScope& scope);

}  // namespace vantrel::app::commands
