/*
 * Hands both the name check and the length limit to the shared name rules, so the converter
 * accepts exactly what is_valid_name accepts.
 */
#include "url_maps/trel_name.h"

#include "models/trel_name_rules.h"

namespace trel::url_maps {

bool is_valid_name(std::string_view name) { return models::is_valid_trel_name(name); }

std::optional<web::Json> TrelNameConverter::convert(std::string_view piece) const {
  if (!is_valid_name(piece)) return std::nullopt;
  return web::Json(std::string(piece));
}

std::size_t TrelNameConverter::max_length() const { return models::TREL_NAME_MAX_LENGTH; }

}  // namespace trel::url_maps
