// The JSON classes nearly every unit uses (both document types, their parsers over strings and
// character pointers, their serializers) are compiled once, in json_instances.cpp. A unit that sees
// these declarations calls that copy instead of generating its own; it still inlines what it can.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#define VANTREL_JSON_INSTANCES(X) \
    X(class nlohmann::basic_json<>) \
    X(class nlohmann::basic_json<nlohmann::ordered_map>) \
    X(class nlohmann::detail::serializer<nlohmann::json>) \
    X(class nlohmann::detail::serializer<nlohmann::ordered_json>) \
    X(class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>) \
    X(class nlohmann::detail::lexer<nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<const char*>>) \
    X(class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>) \
    X(class nlohmann::detail::parser<nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<const char*>>) \
    X(class nlohmann::detail::lexer<nlohmann::json, \
                                    nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>) \
    X(class nlohmann::detail::lexer<nlohmann::ordered_json, \
                                    nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>) \
    X(class nlohmann::detail::parser<nlohmann::json, \
                                     nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>) \
    X(class nlohmann::detail::parser<nlohmann::ordered_json, \
                                     nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>)

#define VANTREL_JSON_EXTERN(...) extern template __VA_ARGS__;
VANTREL_JSON_INSTANCES(VANTREL_JSON_EXTERN)
#undef VANTREL_JSON_EXTERN
