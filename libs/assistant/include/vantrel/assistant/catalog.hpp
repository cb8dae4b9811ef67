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
/// The memory of the machine in whole GiB, rounded, from the text of /proc/meminfo ("MemTotal:
/// 24111836 kB" is 23); 0 when the text has no such line.
std::uint32_t ram_gb_of_meminfo(std::string_view meminfo);
/// The memory of this machine (its /proc/meminfo), 0 when it cannot be read.
std::uint32_t machine_ram_gb();
/// The memory tier of a machine: "high" from 32 GB, "medium" from 16 GB, else "low".
std::string_view ram_tier_of(std::uint32_t ram_gb);
nlohmann::ordered_json model_info_json(std::uint32_t ram_gb = machine_ram_gb());
nlohmann::ordered_json device_info_json(std::uint32_t ram_gb = machine_ram_gb());

}  // namespace vantrel::assistant
