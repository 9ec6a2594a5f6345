// The running guard of the resources of one network: whether the network named in the URL runs.
// The REST layer bound the request to the network's database before the handler ran; a network
// that was deleted or renamed away since is answered as one that is not stored (the REST layer's
// not-found reply), one treatment for every resource.
//
// Thread-safety: any thread, as the network model's running test.
#pragma once

#include <string>

namespace trel::resources {

// True when the stored network `trel_name` runs (TrelNetworkModel::is_running, which may start its
// workers). Throws NotFound with TRELNET_NOT_FOUND_MESSAGE when no network of that name is stored.
bool url_network_runs(const std::string& trel_name);

}  // namespace trel::resources
