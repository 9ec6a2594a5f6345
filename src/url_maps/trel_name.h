// url_maps.trel_name: the URL converter of network names ("<trel_name:trel_name>"). A piece is a
// network name when it passes the network registry's name rule, so a name from a URL is safe to use
// in a file path, a store key or a command. Immutable; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/web_app.h"

namespace trel::url_maps {

// True when `name` is a network name (TrelNetworkModel::is_valid_name: 1 to 100 characters, each
// a letter, a digit, "-" or "_").
bool is_valid_name(std::string_view name);

class TrelNameConverter : public web::Converter {
 public:
  // The name as text, or nullopt when it is no valid network name.
  std::optional<web::Json> convert(std::string_view piece) const override;
  std::size_t max_length() const override;
};

}  // namespace trel::url_maps
