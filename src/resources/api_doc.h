// Building blocks of the resources' API description entries (Swagger 2.0 objects): schemas,
// responses and parameter lists. Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "resources/backend_resource.h"

namespace trel::resources::doc {

// The properties of an object schema: name and type, in the order they are shown.
using Properties = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// {"type": type}.
Json typed(std::string_view type);
// {"type": "object", "properties": {name: {"type": type}, ...}}.
Json object_schema(Properties properties);
// {"description": description, "schema": schema}.
Json response(std::string_view description, Json schema);
// A response whose schema is an object of these properties.
Json object_response(std::string_view description, Properties properties);
// A one-entry parameter list: [{"in": "path", "name", "description", "required": true, "type"}].
Json path_param(std::string_view name, std::string_view description, std::string_view type = "string");
// The network name of a route below /trelnets/<trel_name>, as a one-entry parameter list.
inline constexpr std::string_view TREL_NAME_DESCRIPTION = "The name of the database to use.";
Json trel_name_param(std::string_view description = TREL_NAME_DESCRIPTION);
// The parameter lists, one after another.
Json joined(std::initializer_list<Json> lists);

}  // namespace trel::resources::doc
