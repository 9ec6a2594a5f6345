/*
 * Composes small JSON values into larger ones: typed fills object_schema, which fills
 * object_response, while path_param yields one-entry arrays that joined can flatten into one list.
 */
#include "resources/api_doc.h"

namespace trel::resources::doc {

Json typed(std::string_view type) { return {{"type", type}}; }

Json object_schema(Properties properties) {
  Json props = Json::object();
  // A name given twice yields one property, with the later type.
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
  Json out = Json::array();
  // Appends each list's elements, not the list itself: two one-entry lists give one array of two,
  // and repeated parameters stay repeated.
  for (const Json& list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

}  // namespace trel::resources::doc
