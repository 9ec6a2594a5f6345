// resources.log: outside module.
// This service does not provide the log messages and log files of a network:
// the classes keep their routes in the route table and answer every verb with 501
// (resources/not_provided.h).
#pragma once

#include "outside/resources/not_provided.h"

namespace trel::resources {

class LogMessageList : public NotProvidedResource {
 public:
  LogMessageList();
};

class LogList : public NotProvidedResource {
 public:
  LogList();
};

class LogDownload : public NotProvidedResource {
 public:
  LogDownload();
};

}  // namespace trel::resources
