/*
 * Names the three log resources under one tag; the base constructor builds each message and
 * registers the verbs.
 */
#include "outside/resources/log.h"

namespace trel::resources {

constexpr std::string_view kTag = "Logs";

LogMessageList::LogMessageList() : NotProvidedResource("LogMessageList", kTag) {}
LogList::LogList() : NotProvidedResource("LogList", kTag) {}
LogDownload::LogDownload() : NotProvidedResource("LogDownload", kTag) {}

}  // namespace trel::resources
