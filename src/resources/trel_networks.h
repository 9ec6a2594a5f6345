// resources.trel_networks: the REST resources of the network configurations ("/trelnets", the
// network by name, its download and the upload). Until the network instance model is wired in, its
// classes answer every verb with 501 (resources/not_provided.h).
#pragma once

#include "resources/not_provided.h"

namespace trel::resources {

class TrelNetworksList : public NotProvidedResource {
 public:
  TrelNetworksList();
};

class TrelNetworks : public NotProvidedResource {
 public:
  TrelNetworks();
};

class TrelNetworkDownload : public NotProvidedResource {
 public:
  TrelNetworkDownload();
};

class TrelNetworkUpload : public NotProvidedResource {
 public:
  TrelNetworkUpload();
};

}  // namespace trel::resources
