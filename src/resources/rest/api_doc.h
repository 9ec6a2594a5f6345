// Building blocks of the resources' API description entries (Swagger 2.0 objects): schemas,
// responses and parameter lists. Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "resources/rest/backend_resource.h"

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

// The reply envelope's schema: an object of "message" (string) and "classification" (integer),
// after `resource_key` (of `resource_schema`) when one is given.
Json envelope_schema(std::string_view resource_key = {}, Json resource_schema = typed("string"));
// The reply envelope's schema as a response: an object of "message" (string) and
// "classification" (integer), after `resource_key` (of type `resource_type`) when one is given.
Json envelope_response(std::string_view description, std::string_view resource_key = {},
                       std::string_view resource_type = "string");
// The schema of a request body: {"example": example, "type": "object", "properties": properties}.
Json example_schema(Json example, Json properties);
// A body parameter as a one-entry parameter list:
// [{"in": "body", "name", "description", "required": true, "schema": schema}].
inline constexpr std::string_view BODY_DESCRIPTION = "The request body";
Json body_param(std::string_view name, Json schema, std::string_view description = BODY_DESCRIPTION);
// A body parameter whose schema is example_schema(example, properties), as a one-entry list.
inline constexpr std::string_view PATCH_BODY_DESCRIPTION = "The PATCH body - must include at least one field.";
Json example_body_param(std::string_view name, Json example, Json properties,
                        std::string_view description = BODY_DESCRIPTION);
// The responses object of an operation: each response under its status code, in the order given.
Json responses(std::initializer_list<std::pair<std::string_view, Json>> by_status);
// An operation object {"tags": [tag], "summary", "parameters", "responses"}: "summary" only when
// not empty, "parameters" only when the list is neither null nor empty.
Json operation(std::string_view tag, Json parameters, Json responses, std::string_view summary = {});

}  // namespace trel::resources::doc
