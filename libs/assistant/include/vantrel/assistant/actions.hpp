#pragma once
// The fixed registry of actions the assistant may offer the front-end (it never runs them itself),
// the keyword matcher over their trigger phrases, and their tool definitions for the model.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/assistant/reply.hpp"

namespace vantrel::assistant {

struct AssistantAction {
    std::string_view name;
    std::string_view description_en;
    std::string_view description_es;
    std::vector<std::string_view> triggers;  // lower-case phrases, matched as plain substrings
    std::string_view label_en;
    std::string_view label_es;
    bool write;
};

/// The nine rows, in the order that decides which row wins.
std::span<const AssistantAction> action_registry();
/// The row with exactly that name (case-sensitive), or none.
const AssistantAction* find_action(std::string_view name);
/// The reply carrying the first row whose trigger occurs in the lower-cased message (rows in
/// registry order, then triggers in order), labelled in Spanish for "es"; none without a hit.
std::optional<ChatReply> match_action_keywords(std::string_view message, std::string_view lang);
/// The nine tool definitions, in registry order, as the model server takes them.
nlohmann::ordered_json tool_definitions();

}  // namespace vantrel::assistant
