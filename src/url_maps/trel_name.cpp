#include "url_maps/trel_name.h"

#include <algorithm>

namespace trel::url_maps {

bool is_valid_name(std::string_view name) {
  constexpr size_t kMaxLength = 100;
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  return !name.empty() && name.size() <= kMaxLength && std::all_of(name.begin(), name.end(), allowed);
}

std::optional<web::Json> TrelNameConverter::convert(std::string_view piece) const {
  if (!is_valid_name(piece)) return std::nullopt;
  return web::Json(std::string(piece));
}

}  // namespace trel::url_maps
