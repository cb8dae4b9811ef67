// Minimal pipeline until the full writer lands: nothing is written before init_logging.
#include "vantrel/logging/log.hpp"

namespace vantrel::logging {
bool enabled(Level, std::string_view) { return false; }
void write(Level, std::string_view, std::string_view, const Fields&) {}
std::filesystem::path init_logging() { return {}; }
void prune_old_logs(const std::filesystem::path&) {}
}  // namespace vantrel::logging
