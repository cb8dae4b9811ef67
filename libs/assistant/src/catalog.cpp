/*
 * Holds the fixed list of offered models and reports it, with facts about the machine, as JSON.
 * The RAM figure is parsed from the kernel's memory report and passed by the caller into the info
 * functions, with 0 standing for unknown. The catalogue is constant, so entries may be referred to
 * by pointer for the life of the program.
 */
#include "vantrel/assistant/catalog.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace vantrel::assistant {

namespace {
// The array size is part of the type: adding a row means raising the count, and a count left too
// high would add blank entries to the catalogue.
const std::array<ModelCatalogEntry, 12> kCatalog = {{
    {"qwen3:1.7b", "Qwen3 1.7B", "chat", 1.1f, 4, "Fastest response; great for quick questions on 4–8 GB RAM machines."},
    {"qwen3:4b", "Qwen3 4B", "chat", 2.6f, 6, "Good quality on modest hardware; solid choice for 8 GB RAM machines."},
    {"qwen3:8b", "Qwen3 8B", "chat", 5.2f, 10, "Best balance of quality and speed; recommended for 16 GB RAM."},
    {"qwen3:14b", "Qwen3 14B", "chat", 9.0f, 20, "High quality writing assistance; needs 20+ GB RAM."},
    {"gemma3:4b", "Gemma 3 4B", "chat", 3.3f, 6, "Google's compact model; strong instruction following on 8 GB RAM."},
    {"gemma3:12b", "Gemma 3 12B", "chat", 8.1f, 14, "Google's mid-size model; excellent writing quality for 16 GB RAM."},
    {"llama3.2:3b", "Llama 3.2 3B", "chat", 2.0f, 6, "Meta's lightweight model; fast and capable on any modern laptop."},
    {"mistral-small3.1:24b", "Mistral Small 3.1 24B", "chat", 14.0f, 24,
     "Mistral's latest compact model; near-frontier quality for 32 GB RAM machines."},
    {"deepseek-r1:7b", "DeepSeek R1 7B", "chat", 4.7f, 8,
     "Reasoning-focused model; thinks step by step before answering. Good for 16 GB RAM."},
    {"deepseek-r1:14b", "DeepSeek R1 14B", "chat", 9.0f, 16,
     "Stronger reasoning distill; excellent for complex creative problems on 24 GB RAM."},
    {"nomic-embed-text", "Nomic Embed Text", "embedding", 0.27f, 2,
     "Fast, lightweight embedding model for project indexing. Recommended default."},
    {"mxbai-embed-large", "MixedBread Embed Large", "embedding", 0.67f, 2,
     "Higher accuracy embeddings; better search results at a small size cost."},
}};
}  // namespace

std::span<const ModelCatalogEntry> model_catalog() { return kCatalog; }

// Ids are compared exactly, including the tag after the colon; null when there is no such entry.
const ModelCatalogEntry* find_catalog_entry(std::string_view id) {
    for (const auto& e : kCatalog)
        if (e.id == id) return &e;
    return nullptr;
}

// Writes the fewest digits that read back as the same float. The ".0" keeps whole values
// recognisable as floating point: 9.0f prints as "9" and becomes "9.0", while 1.1f stays "1.1".
// The "n" in the searched set leaves "inf" and "nan" untouched.
std::string shortest_float(float v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, p);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

nlohmann::ordered_json catalog_json() {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : kCatalog) {
        nlohmann::ordered_json j;
        j["id"] = e.id;
        j["display_name"] = e.display_name;
        j["role"] = e.role;
        // Parsed back from its shortest text so the answer prints 1.1, not the widened double.
        j["size_gb"] = nlohmann::ordered_json::parse(shortest_float(e.size_gb));
        j["min_ram_gb"] = e.min_ram_gb;
        j["description"] = e.description;
        out.push_back(std::move(j));
    }
    return out;
}

// Returns the total memory in whole GiB, or 0 when the line is missing or has no readable number.
std::uint32_t ram_gb_of_meminfo(std::string_view meminfo) {
    constexpr std::string_view kKey = "MemTotal:";
    for (std::size_t at = 0; at < meminfo.size();) {
        // A last line without a newline ends at the end of the text; the step to end + 1 then
        // finishes the loop.
        const std::size_t end = std::min(meminfo.find('\n', at), meminfo.size());
        std::string_view line = meminfo.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(kKey)) continue;
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t kib = 0;
        const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (ec != std::errc{} || p == line.data()) return 0;
        // The figure is in KiB, so dividing by 1024 * 1024 gives GiB, and rounding makes up for
        // memory the kernel holds back: 16303428 is about 15.55 and counts as 16.
        return static_cast<std::uint32_t>(std::lround(static_cast<double>(kib) / (1024.0 * 1024.0)));
    }
    return 0;
}

std::uint32_t machine_ram_gb() {
    std::ifstream in("/proc/meminfo");
    if (!in) return 0;
    // The stream is copied until it ends, because files under /proc do not report a usable size in
    // advance.
    std::ostringstream text;
    text << in.rdbuf();
    return ram_gb_of_meminfo(text.str());
}

// Both limits are inclusive. An unknown size of 0 falls into "low".
std::string_view ram_tier_of(std::uint32_t ram_gb) {
    return ram_gb >= 32 ? "high" : ram_gb >= 16 ? "medium" : "low";
}

// The id and size are constants that repeat the first catalogue row, so they do not follow a
// change made there; only the tier depends on the argument.
nlohmann::ordered_json model_info_json(std::uint32_t ram_gb) {
    nlohmann::ordered_json j;
    j["model_id"] = "qwen3:1.7b";
    j["download_size_bytes"] = 1100000000ULL;
    j["ram_tier"] = ram_tier_of(ram_gb);
    return j;
}

nlohmann::ordered_json device_info_json(std::uint32_t ram_gb) {
    nlohmann::ordered_json j;
    j["arch"] = "x86_64";
    j["ram_gb"] = ram_gb;
    return j;
}

}  // namespace vantrel::assistant
