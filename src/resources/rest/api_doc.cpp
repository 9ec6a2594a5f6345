/*
 * Assembles Swagger 2.0 fragments as JSON values, from small to large. Type names become property
 * schemas, schemas become responses or body parameters, and operation() joins a tag, parameters
 * and responses into one operation entry. Parameter builders return one-entry arrays so that
 * joined() can chain them. No state is shared between calls.
 */
#include "resources/rest/api_doc.h"

namespace trel::resources::doc {

Json typed(std::string_view type) { return {{"type", type}}; }

Json object_schema(Properties properties) {
  Json props = Json::object();
  for (const auto& [name, type] : properties) props[std::string(name)] = typed(type);
  return {{"type", "object"}, {"properties", std::move(props)}};
}

Json response(std::string_view description, Json schema) {
  return {{"description", description}, {"schema", std::move(schema)}};
}

Json object_response(std::string_view description, Properties properties) {
  return response(description, object_schema(properties));
}

Json path_param(std::string_view name, std::string_view description, std::string_view type) {
  return Json::array(
      {{{"in", "path"}, {"name", name}, {"description", description}, {"required", true}, {"type", type}}});
}

Json trel_name_param(std::string_view description) { return path_param("trel_name", description); }

Json joined(std::initializer_list<Json> lists) {
  // Starting from an array makes an empty input give [] rather than null. Entries are appended one
  // level flat: two one-entry lists give one list of two.
  Json out = Json::array();
  for (const Json& list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

Json envelope_schema(std::string_view resource_key, Json resource_schema) {
  Json props = Json::object();
  // Set before the fixed fields, so a resource_key of "message" or "classification" would be
  // overwritten by them.
  if (!resource_key.empty()) props[std::string(resource_key)] = std::move(resource_schema);
  props["message"] = typed("string");
  props["classification"] = typed("integer");
  return {{"type", "object"}, {"properties", std::move(props)}};
}

// For example, the key "role" with type "object" gives the properties role, message and
// classification, typed object, string and integer.
Json envelope_response(std::string_view description, std::string_view resource_key, std::string_view resource_type) {
  return response(description, envelope_schema(resource_key, typed(resource_type)));
}

Json example_schema(Json example, Json properties) {
  return {{"example", std::move(example)}, {"type", "object"}, {"properties", std::move(properties)}};
}

Json body_param(std::string_view name, Json schema, std::string_view description) {
  return Json::array({{{"in", "body"},
                       {"name", name},
                       {"description", description},
                       {"required", true},
                       {"schema", std::move(schema)}}});
}

Json example_body_param(std::string_view name, Json example, Json properties, std::string_view description) {
  return body_param(name, example_schema(std::move(example), std::move(properties)), description);
}

Json responses(std::initializer_list<std::pair<std::string_view, Json>> by_status) {
  Json out = Json::object();
  // Elements of an initializer_list are const, so each response is copied. A status given twice
  // keeps the last one.
  for (const auto& [status, reply] : by_status) out[std::string(status)] = reply;
  return out;
}

Json operation(std::string_view tag, Json parameters, Json responses, std::string_view summary) {
  Json out = {{"tags", {tag}}};
  if (!summary.empty()) out["summary"] = summary;
  if (!parameters.is_null() && !parameters.empty()) out["parameters"] = std::move(parameters);
  out["responses"] = std::move(responses);
  return out;
}

}  // namespace trel::resources::doc
