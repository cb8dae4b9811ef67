#pragma once
// The compiled-in catalog of local models, and the fixed model and device information.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::assistant {

struct ModelCatalogEntry {
    std::string_view id;
    std::string_view display_name;
    std::string_view role;  // "chat" or "embedding"
    float size_gb;
    std::uint32_t min_ram_gb;
    std::string_view description;
};

/// The twelve rows, chat models first.
std::span<const ModelCatalogEntry> model_catalog();
/// The row with exactly that id, or none.
const ModelCatalogEntry* find_catalog_entry(std::string_view id);
/// The catalog as the front-end reads it; "size_gb" as the shortest decimal of the 32-bit value.
nlohmann::ordered_json catalog_json();
/// The shortest decimal that reads back as `v`, with ".0" for whole values ("1.1", "9.0").
std::string shortest_float(float v);
nlohmann::ordered_json model_info_json();
nlohmann::ordered_json device_info_json();

}  // namespace vantrel::assistant
