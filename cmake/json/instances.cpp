// The one unit that compiles the JSON types' members that nlohmann/json.hpp beside it declares extern.
#define QORSA_JSON_INSTANCES
#include <nlohmann/json.hpp>
