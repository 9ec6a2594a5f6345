// Process-wide SQLite configuration, applied once before SQLite initialises: memory statistics
// off. With them on (SQLite's default) every allocation and free of every connection takes one
// global mutex, which serialises all threads that read network databases at the same time.
//
// Thread-safety: configure() may be called from any thread, any number of times; the first call
// does the work, later calls return at once.
#pragma once

namespace trel::sqlite_config {

// Turns SQLite's memory statistics off and initialises SQLite. True when the setting took effect;
// false when SQLite had already been initialised by other code before the first call (SQLite then
// keeps its statistics on).
bool configure();

}  // namespace trel::sqlite_config
