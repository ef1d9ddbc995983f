// Stands in front of the system's nlohmann/json.hpp on every target's include path. Each unit
// that used the JSON types compiled their members again, most of its code and a quarter of its
// compile time; declared extern here, the common ones compile once, in instances.cpp.
#pragma once

#include_next <nlohmann/json.hpp>

#include <string>

#ifndef QORSA_JSON_INSTANCES
#define QORSA_JSON_INSTANCE extern template
#else
#define QORSA_JSON_INSTANCE template
#endif

// The iterators stay implicit: the const one cannot be instantiated whole.
#define QORSA_JSON_INSTANCES_OF(J)                                                                \
  QORSA_JSON_INSTANCE class nlohmann::detail::serializer<J>;                                      \
  QORSA_JSON_INSTANCE class nlohmann::detail::json_sax_dom_parser<J>;                             \
  QORSA_JSON_INSTANCE class nlohmann::detail::json_sax_dom_callback_parser<J>;                    \
  QORSA_JSON_INSTANCE class nlohmann::detail::lexer<J, nlohmann::detail::iterator_input_adapter<const char*>>; \
  QORSA_JSON_INSTANCE class nlohmann::detail::parser<J, nlohmann::detail::iterator_input_adapter<const char*>>; \
  QORSA_JSON_INSTANCE class nlohmann::detail::lexer<J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  QORSA_JSON_INSTANCE class nlohmann::detail::parser<J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

QORSA_JSON_INSTANCE class nlohmann::basic_json<>;
QORSA_JSON_INSTANCE class nlohmann::basic_json<nlohmann::ordered_map>;
QORSA_JSON_INSTANCES_OF(nlohmann::json)
QORSA_JSON_INSTANCES_OF(nlohmann::ordered_json)

#undef QORSA_JSON_INSTANCES_OF
#undef QORSA_JSON_INSTANCE
