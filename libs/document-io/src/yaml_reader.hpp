#pragma once
// The front-matter YAML reader: libyaml's event parser with our own typing (the YAML 1.2 core
// schema), alias expansion under limits, and duplicate-key rules.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vantrel/document_io/yaml.hpp"

namespace vantrel::document_io {

class YamlReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kYamlMaxDepth = 128;
/// Nodes that alias references may add in total before the reader refuses the block.
inline constexpr std::size_t kYamlAliasNodeLimit = 100000;

/// Parses a stream that must hold exactly one document and returns its root. Entries of the root
/// mapping are kept in file order with any repeated keys (the caller decides); a mapping below
/// the root that repeats a key is an error. Throws YamlReadError.
YamlValue read_single_document(std::string_view text);

/// The core-schema value of an untagged plain scalar.
YamlValue resolve_plain_scalar(std::string_view text);

/// A scalar's text for fields read as text: its source text.
std::string scalar_literal_text(const YamlValue& v);

/// How the reader names a value's kind in messages ("sequence", "string \"x\"", ...).
std::string describe_value(const YamlValue& v);

}  // namespace vantrel::document_io
