#include "app.h"

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "address_watch_thread.h"
#include "cache_keeper_thread.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "feed_status_thread.h"
#include "models/network/trel_networks.h"
#include "outside/publish_device_list_thread.h"
#include "outside/resources/commands.h"
#include "outside/resources/device.h"
#include "outside/resources/interface.h"
#include "outside/resources/log.h"
#include "outside/resources/packages.h"
#include "outside/resources/radio_settings.h"
#include "outside/resources/settings.h"
#include "platform/configs.h"
#include "resources/baseline_setting.h"
#include "resources/bxp_stream.h"
#include "resources/cache_keeper.h"
#include "resources/compass_trim.h"
#include "resources/fleet_image.h"
#include "resources/link_report.h"
#include "resources/linked_port.h"
#include "resources/notification.h"
#include "resources/pending_devices.h"
#include "resources/rest/api.h"
#include "resources/role.h"
#include "resources/run_mode.h"
#include "resources/tag_capacity.h"
#include "resources/trel_networks.h"
#include "resources/zone_bounds.h"
#include "server/static_files.h"
#include "server/web_app.h"
#include "slot_tools.h"
#include "url_maps/device_key.h"
#include "url_maps/trel_name.h"

namespace trel::app {
namespace fs = std::filesystem;
using web::Json;

namespace {

// What loading builds; read by the views on every request thread afterwards, never changed.
struct State {
  fs::path front_end_path;  // the front-end folder, as configured
  fs::path swagger_path;    // the API page folder, as configured
  // The same folders, resolved once at loading (their pages are not found when a folder does not
  // exist then), their files served from memory.
  std::unique_ptr<web::StaticFolder> front_end;
  std::unique_ptr<web::StaticFolder> swagger;
  std::unique_ptr<web::WebApp> app;
  std::unique_ptr<resources::Api> api;
};

State& state() {
  static NoDestructor<State> s;  // never destroyed: request threads may still use it at exit
  return *s;
}

// How a page view asks a folder for a file: from memory alone (the ready form, on the loop), or
// reading the file when memory does not hold it as it is (the view, on a worker).
using Fetch = web::StaticFolder::Kept (*)(const web::StaticFolder&, std::string_view, web::Response&, int);

web::StaticFolder::Kept from_memory(const web::StaticFolder& folder, std::string_view name, web::Response& response,
                                    int status) {
  return folder.send_kept(name, response, status);
}

web::StaticFolder::Kept reading(const web::StaticFolder& folder, std::string_view name, web::Response& response,
                                int status) {
  return folder.send(name, response, status) ? web::StaticFolder::Kept::SENT : web::StaticFolder::Kept::ABSENT;
}

// Sends the file `name` of `folder` with `status`, or the framework's not-found reply; false (and
// `response` untouched) when `fetch` cannot tell without reading.
bool send_from_directory(Fetch fetch, const web::StaticFolder& folder, std::string_view name, web::Response& response,
                         int status = 200) {
  switch (fetch(folder, name, response, status)) {
    case web::StaticFolder::Kept::SENT: return true;
    case web::StaticFolder::Kept::NOT_KEPT: return false;
    case web::StaticFolder::Kept::ABSENT: break;
  }
  web::send_json(response, web::WebApp::error_body(404), 404);
  return true;
}

// Page views, each with `fetch` telling how it may get a file; false when it declined.
using Page = bool (*)(Fetch, const Json&, web::Response&);

bool main(Fetch fetch, const Json&, web::Response& response) {
  return send_from_directory(fetch, *state().front_end, INDEX_PAGE, response);
}

bool swagger_ui(Fetch fetch, const Json&, web::Response& response) {
  return send_from_directory(fetch, *state().swagger, SWAGGER_PAGE, response);
}

bool swagger_files(Fetch fetch, const Json& vars, web::Response& response) {
  return send_from_directory(fetch, *state().swagger, vars["path"].get_ref<const std::string&>(), response);
}

// A file of the front end by its path, else by its last segment, else the start page with 404.
bool route_frontend(Fetch fetch, const Json& vars, web::Response& response) {
  const web::StaticFolder& folder = *state().front_end;
  const std::string& path = vars["path"].get_ref<const std::string&>();
  std::string_view filename(path);
  if (auto slash = filename.rfind('/'); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::vector<std::string_view> names{path};
  if (filename.size() != path.size()) names.push_back(filename);
  for (std::string_view name : names) {
    switch (fetch(folder, name, response, 200)) {
      case web::StaticFolder::Kept::SENT: return true;
      case web::StaticFolder::Kept::NOT_KEPT: return false;
      case web::StaticFolder::Kept::ABSENT: break;
    }
  }
  return send_from_directory(fetch, folder, INDEX_PAGE, response, 404);
}

// A GET rule of `page`: answered on the loop from memory, else on a worker that reads the file.
void add_page_rule(web::WebApp& app, const std::string& rule, Page page) {
  app.add_url_rule(
      rule, {"GET"},
      [page](const web::Request&, const Json& vars, web::Response& response) { page(reading, vars, response); },
      web::ReadyView([page](const web::Request&, const Json& vars, web::Response& response) {
        return page(from_memory, vars, response);
      }));
}

// The route table: one line a resource class, in registration order. T, D, K, P and R stand for
// TRELNETS_URL, DEVICES_URL, CACHE_KEEPER_URL, POSITION_URL and RADIO_SETTINGS_URL. A row marked
// web::RunsOn::Loop answers from memory and never blocks; every other row runs on a worker.
void bind_resources(resources::Api& api) {
  using namespace resources;
  const std::string T(TRELNETS_URL), D(DEVICES_URL), K(CACHE_KEEPER_URL), P(POSITION_URL), R(RADIO_SETTINGS_URL);
  api.add_resource<Packages>({"/packages"});
  api.add_resource<TrelNetworksList>({"/trelnets"});
  api.add_resource<TrelNetworks>({"/trelnets/<string:trel_name>"});
  api.add_resource<TrelNetworkDownload>({"/trelnets/<string:trel_name>/download"});
  api.add_resource<TrelNetworkUpload>({"/trelnets/upload"});
  api.add_resource<Device>({D + "/<device_key:device_key>"});
  api.add_resource<DeviceList>({D});
  api.add_resource<Commands>({T + "/action"});
  api.add_resource<DeviceCommands>({D + "/<string:device_key>/action"});
  api.add_resource<DeviceListCommands>({D + "/action"});
  api.add_resource<LinkReport>({"/link-report"});
  api.add_resource<CacheKeeper>({K + "/<device_key:device_key>"});
  api.add_resource<CacheKeeperList>({K});
  api.add_resource<Interface>(interface_routes);
  api.add_resource<InterfaceList>({D + "/<device_key:device_key>/interfaces"});
  api.add_resource<Role>({T + "/roles/<int:role_id>"});
  api.add_resource<RoleList>({T + "/roles"});
  api.add_resource<BXPStream>({T + "/bxp-streams/<int:id>", T + "/bxp_streams/<int:id>"});
  api.add_resource<BXPStreamList>({T + "/bxp-streams", T + "/bxp_streams"});
  api.add_resource<BXPStreamDefaults>({"/default-bxp-streams"});
  api.add_resource<Settings>({T + "/settings/<string:key>",
                              T + "/settings/<string:setting_class>/<int:setting_id>/<string:key>"});
  api.add_resource<SettingsList>({T + "/settings", T + "/settings/<string:setting_class>/<int:setting_id>"});
  api.add_resource<ZoneBounds>({P + "/<int:id>"});
  api.add_resource<ZoneBoundsList>({P});
  api.add_resource<RadioSettings>({R + "/<string:name>"});
  api.add_resource<RadioSettingsList>({R});
  api.add_resource<CompassTrim>({D + "/<device_key:device_key>/set_compass_trim"});
  api.add_resource<TagCapacity>({T + "/tag_capacity"});
  api.add_resource<TagCapacityParameterized>({"/tag_capacity"});
  api.add_resource<BaselineSetting>({"/baseline-settings/<string:key>"});
  api.add_resource<BaselineSettingList>({"/baseline-settings"});
  api.add_resource<LogMessageList>({T + "/log_messages"});
  api.add_resource<LogList>({T + "/logs"});
  api.add_resource<LogDownload>({T + "/logs/<string:log_file_name>"});
  api.add_resource<LinkedPort>({T + "/device_pairs/<string:serial_number>"});
  api.add_resource<LinkedPortList>({T + "/device_pairs"});
  api.add_resource<RunMode>({T + "/run_mode"});
  api.add_resource<RunModeList>({"/run_modes"}, web::RunsOn::Loop);
  api.add_resource<FleetImage>({T + "/fleet_image"});
  api.add_resource<PendingDevices>({"/pending_devices"});
  api.add_resource<PendingDevicesForTrelnet>({T + "/pending_devices"});
  api.add_resource<Notification>({T + "/notifications/<string:identifier>"});
  api.add_resource<NotificationList>({T + "/notifications"});
  api.add_resource<NotificationCount>({T + "/notifications_count"});
}

// Constructs a process-wide thread, stores it in its slot, makes it a background thread and starts it.
template <class Thread>
void start_process_thread(configs::ThreadSlot slot) {
  auto thread = std::make_shared<Thread>();
  configs::set_thread(slot, thread);
  thread->set_daemon(true);
  thread->start();
}

}  // namespace

void add_header(web::Response& response) {
  for (auto [name, value] :
       {std::pair{"Cache-Control", CACHE_CONTROL_VALUE}, std::pair{"Pragma", PRAGMA_VALUE},
        std::pair{"Expires", EXPIRES_VALUE}, std::pair{"Access-Control-Allow-Origin", ALLOW_ORIGIN_VALUE}}) {
    response.headers.erase(name);
    response.add_header(name, std::string(value));
  }
}

void load(web::HttpServer& server) {
  State& s = state();
  if (s.app) throw Error("the application is already loaded");
  auto logger = log::get("app");

  // The page folders, relative to the working folder (an absolute setting stands for itself).
  s.front_end_path = fs::current_path() / configs::FRONT_END_PATH();
  s.swagger_path = fs::current_path() / configs::SWAGGER_PATH();
  s.front_end = std::make_unique<web::StaticFolder>(s.front_end_path);
  s.swagger = std::make_unique<web::StaticFolder>(s.swagger_path);
  s.app = std::make_unique<web::WebApp>();

  // The process-wide threads, each started before the next.
  start_process_thread<CacheKeeperThread>(configs::ThreadSlot::CACHE_KEEPER_THREAD);
  start_process_thread<FeedStatusThread>(configs::ThreadSlot::FEED_STATUS_THREAD);
  start_process_thread<AddressWatchThread>(configs::ThreadSlot::ADDRESS_WATCH_THREAD);
  start_process_thread<PublishDeviceListThread>(configs::ThreadSlot::PUBLISH_DEVICE_LIST_THREAD);

  // The response-header hook and the page routes (their files served from memory on the loop once
  // a worker has read them).
  s.app->set_after_request(add_header);
  add_page_rule(*s.app, "/", main);
  add_page_rule(*s.app, "/api", swagger_ui);
  add_page_rule(*s.app, "/api/<path:path>", swagger_files);

  // The URL converters, the API object, the resources and, last, the catch-all page route.
  s.app->add_converter("device_key", std::make_shared<url_maps::DeviceKeyConverter>());
  s.app->add_converter("trel_name", std::make_shared<url_maps::TrelNameConverter>());
  s.api = std::make_unique<resources::Api>(*s.app,
                                           resources::Api::Settings{.title = "TREL Manager",
                                                                    .version = std::string(API_VERSION),
                                                                    .description = std::string(API_DESCRIPTION),
                                                                    .produces = {"application/json", "text/html"},
                                                                    .tags = API_TAGS,
                                                                    .doc_rule = std::string(API_DOCUMENT_URL)});
  bind_resources(*s.api);
  add_page_rule(*s.app, "/<path:path>", route_frontend);

  models::TrelNetworkRegistry::remove_leftover_copies();  // of copies that a killed service left
  slot_tools::instance_id_pass();

  s.app->install(server);
  TREL_LOG_INFO(logger, "application loaded: {} rules; front end {}, API page {}", s.app->rules().size(),
                s.front_end_path.string(), s.swagger_path.string());
}

}  // namespace trel::app
