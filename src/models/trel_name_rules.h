// The network name rule: the characters a network name may hold and its length. A leaf header with
// nothing but the rule, for the URL converter and the REST layer as for the network model. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace trel::models {

// The characters a network name may hold: a-z, A-Z, 0-9, "-" and "_", in this order.
inline constexpr std::string_view TREL_NAME_ALLOWED_CHARACTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
inline constexpr std::size_t TREL_NAME_MAX_LENGTH = 100;

// True for 1 to TREL_NAME_MAX_LENGTH characters, each one of TREL_NAME_ALLOWED_CHARACTERS; false
// for null. A name that passes is safe in a file path, a store key and a command.
inline bool is_valid_trel_name(std::optional<std::string_view> potential_name) {
  if (!potential_name) return false;
  const std::string_view name = *potential_name;
  if (name.empty() || name.size() > TREL_NAME_MAX_LENGTH) return false;
  return name.find_first_not_of(TREL_NAME_ALLOWED_CHARACTERS) == std::string_view::npos;
}

}  // namespace trel::models
