// IntermediateRequest: stands in for an HTTP request whose JSON body is a given map, so that a map
// built inside the service can be read by the REST layer's request-argument parsers. A plain value;
// one thread at a time.
#pragma once

#include <nlohmann/json.hpp>

namespace trel {

struct IntermediateRequest {
  // The body the parsers read.
  nlohmann::ordered_json json;
  // Arguments that no parser took; starts as an empty map.
  nlohmann::ordered_json unparsed_arguments = nlohmann::ordered_json::object();
};

}  // namespace trel
