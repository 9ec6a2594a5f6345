/*
 * Turns one URL piece into a JSON integer or text; the all-digit test comes first, so a piece made
 * of digits alone is never tried as a serial number.
 */
#include "url_maps/device_key.h"

#include <algorithm>
#include <charconv>

namespace trel::url_maps {

std::optional<web::Json> DeviceKeyConverter::convert(std::string_view piece) const {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (piece.empty()) return std::nullopt;
  if (std::all_of(piece.begin(), piece.end(), digit)) {
    // A 19-digit piece is refused here, not passed on as text.
    if (piece.size() > MAX_ID_DIGITS) return std::nullopt;
    long long id = 0;
    std::from_chars(piece.data(), piece.data() + piece.size(), id);
    return web::Json(id);
  }
  auto allowed = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':'; };
  if (piece.size() > MAX_SERIAL_LENGTH || !std::all_of(piece.begin(), piece.end(), allowed)) return std::nullopt;
  return web::Json(std::string(piece));
}

}  // namespace trel::url_maps
