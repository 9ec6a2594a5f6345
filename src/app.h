// The application entry: loading it is the start-up of the whole service. It configures the page
// folders, starts the process-wide threads, registers the response-header hook, the page routes,
// the URL converters, the API object with every REST resource in the route table's order and the
// catch-all page route, runs the instance-id pass, and installs all of it on the HTTP server.
// load() is called once per server process, from its main thread, before serving; the views run
// on the server's request threads and only read what load() built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.h"
#include "server/http_server.h"
#include "slot_tools.h"

namespace trel::app {

// URL prefixes of the route table.
inline constexpr std::string_view TRELNETS_URL = "/trelnets/<trel_name:trel_name>";
inline constexpr std::string_view CACHE_KEEPER_URL = "/cache-keeper/<trel_name:trel_name>";
inline const std::string DEVICES_URL = std::string(TRELNETS_URL) + "/devices";
inline const std::string POSITION_URL = std::string(TRELNETS_URL) + "/zone_bounds";
inline const std::string RADIO_SETTINGS_URL = std::string(TRELNETS_URL) + "/radio_settings";
// The two rules of a device's port: "/interfaces/<n>" below the device, or "<device>-<n>".
inline const std::vector<std::string> interface_routes = {
    DEVICES_URL + "/<device_key:device_key>/interfaces/<int:interface_identifier>",
    DEVICES_URL + "/<device_key:device_key>-<int:interface_identifier>",
};

// The API description's settings.
inline constexpr std::string_view API_VERSION = "1.1";
inline constexpr std::string_view API_DESCRIPTION = "The TREL Manager API";
inline constexpr std::string_view API_DOCUMENT_URL = "/swagger.json";
inline const std::vector<std::string> API_TAGS = {
    "Cache Keeper", "Tag Capacity",        "BXP Streams",   "Commands",         "TREL Configurations",
    "Devices",      "Device Pairs",        "Fleet Images",  "Interfaces",       "Logs",
    "Compass Trim", "Network Information", "Notifications", "Operating Modes",  "Packages",
    "Zone Bounds",  "Radio Settings",      "Roles",         "Special Settings", "System Settings Defaults",
};

// The pages.
inline constexpr std::string_view INDEX_PAGE = "index.html";
inline constexpr std::string_view SWAGGER_PAGE = "swagger-ui.html";

// The four headers of every reply, in the order they are set.
inline constexpr std::string_view CACHE_CONTROL_VALUE = "no-cache, no-store, must-revalidate, public, max-age=0";
inline constexpr std::string_view PRAGMA_VALUE = "no-cache";
inline constexpr std::string_view EXPIRES_VALUE = "0";
inline constexpr std::string_view ALLOW_ORIGIN_VALUE = "*";

// The instance-id pass (slot_tools::instance_id_pass, run by load()).
inline constexpr std::string_view trelnet_id_key = slot_tools::TRELNET_INSTANCE_ID_KEY;  // "static_server_id"
inline constexpr std::string_view ASSIGN_FAILED_MESSAGE = slot_tools::ASSIGN_FAILED_MESSAGE;

// Loads the service onto `server`. Throws the error of the start-up step that failed; a second
// call throws trel::Error.
void load(web::HttpServer& server);

// Sets the four headers on `response`, replacing any value it had under those names.
void add_header(web::Response& response);

}  // namespace trel::app
