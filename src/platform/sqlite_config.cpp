#include "platform/sqlite_config.h"

#include <sqlite3.h>

namespace trel::sqlite_config {

bool configure() {
  // A function-local static: initialised exactly once, other callers wait for it.
  static const bool applied = [] {
    const bool ok = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    sqlite3_initialize();
    return ok;
  }();
  return applied;
}

// Applied while the program loads, before any code of the service can open a database.
[[maybe_unused]] const bool configured_at_load = configure();

}  // namespace trel::sqlite_config
