#pragma once
// Finite-state map files: byte-string keys (the UTF-8 of a lowercased word) to unsigned 64-bit
// values, read from one in-memory file. The lemma and rhyme packs carry one map each. The reader
// checks only the header and footer at open time; lookups bounds-check every node they decode, so
// a damaged map answers "absent" and never reads outside its bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::language_packs {

struct FstMap {
    std::string bytes;  // the whole file
    std::uint64_t version = 0;
    std::uint64_t type = 0;
    std::uint64_t root = 0;
    std::uint64_t key_count = 0;
    std::optional<std::uint32_t> checksum;  // version 3 only; never verified
    std::size_t footer_start = 0;           // node bytes lie in [16, footer_start)
};

/// Opens a map file's bytes. Throws std::runtime_error("FST error") when the file is shorter
/// than 36 bytes, its version is not 1, 2 or 3, or its root is 0 outside the one-empty-key file.
FstMap open_fst_map(std::string bytes);

/// The value of `key`, or none. Never throws and never allocates; safe from several threads.
std::optional<std::uint64_t> fst_get(const FstMap& map, std::string_view key);

struct FstWriteOptions {
    std::uint64_t version = 3;  // 1, 2 or 3; 2 and 3 give nodes of more than 32 transitions an index
    /// Use the one-transition and next forms where they fit (smaller files); false writes every
    /// node in the general form.
    bool compact_nodes = true;
};

/// Builds a map file from keys and values. Keys need not be sorted; a repeated key keeps its last
/// value. The checksum field holds zero.
std::string write_fst_map(std::vector<std::pair<std::string, std::uint64_t>> entries, FstWriteOptions options = {});

}  // namespace vantrel::language_packs
