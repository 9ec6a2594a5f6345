#include "server/service_notify.h"

#include <systemd/sd-daemon.h>

namespace trel::web::service_notify {

// The variable stays set: the stop's message needs it as well. A failed send changes nothing for
// the service itself; the manager then sees the start or the stop time out.
void ready() { sd_notify(0, "READY=1"); }

void stopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace trel::web::service_notify
