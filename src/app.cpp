#include "app.h"

#include "common/log.h"

namespace trel::app {

void load(httplib::Server& server) {
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache, no-store, must-revalidate, public, max-age=0");
    res.set_header("Pragma", "no-cache");
    res.set_header("Expires", "0");
    res.set_header("Access-Control-Allow-Origin", "*");
  });
  TREL_LOG_INFO(log::get("app"), "application loaded");
}

}  // namespace trel::app
