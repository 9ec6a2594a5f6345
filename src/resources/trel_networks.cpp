#include "resources/trel_networks.h"

namespace trel::resources {

constexpr std::string_view kTag = "TREL Configurations";

TrelNetworksList::TrelNetworksList() : NotProvidedResource("TrelNetworksList", kTag) {}
TrelNetworks::TrelNetworks() : NotProvidedResource("TrelNetworks", kTag) {}
TrelNetworkDownload::TrelNetworkDownload() : NotProvidedResource("TrelNetworkDownload", kTag) {}
TrelNetworkUpload::TrelNetworkUpload() : NotProvidedResource("TrelNetworkUpload", kTag) {}

}  // namespace trel::resources
