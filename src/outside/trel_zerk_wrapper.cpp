/*
 * Keeps ignore rules in a mutex-guarded set: a repeated rule is stored once, and a lookup must
 * match both numbers.
 */
#include "outside/trel_zerk_wrapper.h"

namespace trel {

bool TrelZerk::get(std::uint32_t serial_number, std::uint32_t virtual_vidpid) const {
  std::lock_guard lock(mutex_);
  return rules_.contains({serial_number, virtual_vidpid});
}

void TrelZerk::ignore(std::uint32_t serial_number, std::uint32_t virtual_vidpid) {
  std::lock_guard lock(mutex_);
  rules_.emplace(serial_number, virtual_vidpid);
}

}  // namespace trel
