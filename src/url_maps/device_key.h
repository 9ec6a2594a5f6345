// url_maps.device_key: the URL converter of device keys ("<device_key:device_key>"). A device is
// named either by its record id (decimal digits, given to the handler as an integer) or by its
// serial number text such as "01:01:0101" (letters, digits and ":", given as text). A key never
// holds "-", so a rule may follow it with "-" and more in the same segment. Immutable; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/web_app.h"

namespace trel::url_maps {

class DeviceKeyConverter : public web::Converter {
 public:
  // An integer for a record id (up to 18 digits), text for a serial number (1 to 64 characters of
  // letters, digits and ":"), nullopt for anything else.
  std::optional<web::Json> convert(std::string_view piece) const override;
  std::size_t max_length() const override { return MAX_SERIAL_LENGTH; }
  static constexpr std::size_t MAX_ID_DIGITS = 18;  // always fits a 64-bit integer
  static constexpr std::size_t MAX_SERIAL_LENGTH = 64;
};

}  // namespace trel::url_maps
