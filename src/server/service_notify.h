// Tells the service manager that started the process how the service stands: ready once the
// listening socket takes connections, stopping once the graceful stop has begun. Each call sends
// one datagram to the socket that NOTIFY_SOCKET names and does nothing without it (a service not
// started by a manager of that kind). Either function may be called from any thread.
#pragma once

namespace trel::web::service_notify {

// Sends "READY=1".
void ready();
// Sends "STOPPING=1".
void stopping();

}  // namespace trel::web::service_notify
