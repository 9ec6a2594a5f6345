/*
 * Looks the name up in the registry on each call and throws NotFound for a missing network, so
 * false means stored but not running.
 */
#include "resources/rest/network_guard.h"

#include <fmt/format.h>

#include "common/errors.h"
#include "models/network/trel_networks.h"
#include "resources/rest/backend_resource.h"

namespace trel::resources {

bool url_network_runs(const std::string& trel_name) {
  auto model = models::TrelNetworkRegistry::find(trel_name);
  if (!model) throw NotFound(fmt::format(fmt::runtime(TRELNET_NOT_FOUND_MESSAGE), trel_name));
  return model->is_running();
}

}  // namespace trel::resources
