// The one compiled copy of the JSON classes declared in json_instances.hpp.
#include "json_instances.hpp"

#define VANTREL_JSON_DEFINE(...) template __VA_ARGS__;
VANTREL_JSON_INSTANCES(VANTREL_JSON_DEFINE)
