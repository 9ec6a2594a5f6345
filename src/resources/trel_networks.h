// resources.trel_networks: the REST resources of the network configurations, the only way a client
// reaches their life cycle. "/trelnets" lists the networks (GET) and creates one (POST {"name",
// "run_mode"}); "/trelnets/<name>" describes one (GET), renames it (PATCH {"name"}), deletes it
// (DELETE) and runs an action on it (POST {"action": "start" | "stop" | "copy" | "truncate_log",
// "name" for a copy). The life-cycle operations' reply pairs are sent unchanged. The download and
// upload of a network's database file are not provided by this service: they answer 501.
//
// A network name from the URL arrives as plain text and is checked against the network name rule
// before it reaches any file, key or command; a name that fails it names no network (404). The
// model binds the unit of work itself, so the REST layer binds none for these resources.
// Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "outside/resources/not_provided.h"
#include "resources/rest/backend_resource.h"

namespace trel::resources {

inline constexpr std::string_view TREL_CONFIGURATIONS_TAG = "TREL Configurations";
inline constexpr std::string_view TRELNETS_RETRIEVED_MESSAGE = "Retrieved TRELNets";
inline constexpr std::string_view TRELNET_RETRIEVED_MESSAGE = "Retrieved TRELNet {}";
inline constexpr std::string_view TRELNET_ACTION_HELP =
    "trelnet: action must be one of start, stop, copy, truncate_log.";
inline constexpr std::string_view TRELNET_NAME_HELP = "trelnet: name is required.";
// The refusal (400) of a create, copy or rename whose "name" is a JSON value other than a string.
inline constexpr std::string_view TRELNET_NAME_NOT_TEXT_MESSAGE = "trelnet: name must be a string.";
// The fixed openings of the 500 replies of a create, copy, rename or delete that the storage
// refused (a read-only folder, a full disk); the error's text follows.
inline constexpr std::string_view TRELNET_CREATE_FAILED_MESSAGE = "An error occurred while creating the TRELNet: ";
inline constexpr std::string_view TRELNET_COPY_FAILED_MESSAGE = "An error occurred while copying the TRELNet: ";
inline constexpr std::string_view TRELNET_RENAME_FAILED_MESSAGE = "An error occurred while renaming the TRELNet: ";
inline constexpr std::string_view TRELNET_DELETE_FAILED_MESSAGE = "An error occurred while deleting the TRELNet: ";

class TrelNetworksList : public BackendResource {
 public:
  TrelNetworksList();
  bool uses_network_database() const override { return false; }
  // {"trelnets": [description...], "message", "classification"} with 200.
  Reply get(const Call& call) const;
  // The same reply on the event loop when the kept list gives it without blocking, else nullopt.
  std::optional<Reply> get_ready(const Call& call) const;
  // Creates the network `name` with a free instance id: SUCCESS_MESSAGE, INVALID_NAME_ERROR, a
  // 409 reply for an existing or reserved name, or 500 {"message": TRELNET_CREATE_FAILED_MESSAGE +
  // the error's text, "classification"} when the file cannot be written.
  Reply post(const Call& call) const;
};

class TrelNetworks : public BackendResource {
 public:
  TrelNetworks();
  bool uses_network_database() const override { return false; }
  // {"trelnet": description, "message", "classification"} with 200, or 404.
  Reply get(const Call& call) const;
  // The same 200 reply on the event loop when the description is written without blocking (see
  // network_description::append_ready_list_entry), else nullopt (a network not stored included).
  std::optional<Reply> get_ready(const Call& call) const;
  // Runs the body's "action" and sends its reply pair; 404 for a network that is not stored; a copy
  // that cannot be written: 500 with TRELNET_COPY_FAILED_MESSAGE and the error's text; the start's
  // and the stop's reply pairs as the model gives them (their failures with the cause in the log).
  Reply post(const Call& call) const;
  // Renames the network to the body's "name": SUCCESS_MESSAGE, INVALID_NAME_ERROR, 404, or 409 for
  // a running network or a name in use, 500 with TRELNET_RENAME_FAILED_MESSAGE and the error's text.
  Reply patch(const Call& call) const;
  // Deletes the network: SUCCESS_MESSAGE, 409 while it runs, or 500 with
  // TRELNET_DELETE_FAILED_MESSAGE and the error's text.
  Reply del(const Call& call) const;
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
