// The application entry: builds the service on an HTTP server (hooks, routes, process-wide threads,
// the start-up pass). Called once per server process, from the main thread, before serving.
#pragma once

#include <httplib.h>

namespace trel::app {

// Loads the service onto `server`. Throws when a step of the start-up fails.
void load(httplib::Server& server);

}  // namespace trel::app
