// The fixed names and replies of the network model: the name rule's constants, the reply texts and
// reply pairs of the life-cycle operations, and the keys of a network's worker threads. They are
// members of TrelNetworkConstants, a base of TrelNetworkModel, so that they read as
// TrelNetworkModel::START_FAILED_MESSAGE and the like. Immutable; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/trel_name_rules.h"

namespace trel::models {

// A JSON body with its HTTP status, as the life-cycle operations return it to the REST layer, which
// sends it unchanged.
struct ReplyPair {
  nlohmann::ordered_json body;
  int status = 200;
  bool operator==(const ReplyPair&) const = default;
};

struct TrelNetworkConstants {
  // ---- Names (see trel_name_rules.h) ----
  static constexpr std::string_view allowed_name_characters = TREL_NAME_ALLOWED_CHARACTERS;
  static constexpr std::size_t NAME_MAX_LENGTH = TREL_NAME_MAX_LENGTH;

  // ---- Replies ----
  static constexpr std::string_view RUNNING_TRELNET_MESSAGE = "Can not execute {} request on a running TRELNet.";
  static constexpr std::string_view INVALID_NAME_MESSAGE =
      "The provided TRELNet name must be between 1 and 100 characters.";
  static constexpr std::string_view ALREADY_RUNNING_MESSAGE = "Can not start a TRELNet that is already running.";
  static constexpr std::string_view START_FAILED_MESSAGE = "Trelnet start failed";
  static constexpr std::string_view NOT_RUNNING_MESSAGE = "Can not stop a TRELNet that is not running.";
  static constexpr std::string_view STOP_FAILED_MESSAGE = "Trelnet stop failed";
  static constexpr std::string_view TRUNCATE_FAILED_MESSAGE = "Could not truncate the log for this TRELNet.";
  static constexpr std::string_view DESTINATION_EXISTS_MESSAGE = "The destination TRELNet already exists.";
  static constexpr std::string_view DESTINATION_RESERVED_MESSAGE =
      "Requested name for the destination TRELNet is reserved.";
  static constexpr std::string_view SAME_NAME_MESSAGE = "The source and destination TRELNets have the same name.";
  static constexpr std::string_view INVALID_FILE_NAME_MESSAGE = "Detected invalid file name, remove: {}";

  // {"status": "success"} with 200: what start, stop, copy and truncate_log answer on success.
  // Never destroyed (as INVALID_NAME_ERROR): request threads may still answer with it while the
  // process exits.
  static const ReplyPair& SUCCESS_MESSAGE;
  // {"message": INVALID_NAME_MESSAGE, "classification": 1 (ERROR)} with 409.
  static const ReplyPair& INVALID_NAME_ERROR;

  // ---- Thread keys, in THREAD_CLASSES order ----
  static constexpr std::string_view DEVICE_CONNECTIVITY_THREAD_KEY = "device_connectivity_thread";
  static constexpr std::string_view DEVICE_HEALTH_THREAD_KEY = "device_health_thread";
  static constexpr std::string_view FIRMWARE_UPDATE_THREAD_KEY = "firmware_update_thread";
  static constexpr std::string_view FIRMWARE_VERSION_THREAD_KEY = "firmware_version_thread";
  static constexpr std::string_view INSTANCE_ID_THREAD_KEY = "instance_id_thread";
  static constexpr std::string_view LAST_KNOWN_POSITIONS_THREAD_KEY = "last_known_positions_thread";
  static constexpr std::string_view LOG_THREAD_KEY = "log_thread";
  static constexpr std::string_view RX_TX_LOCK_THREAD_KEY = "tx_tx_lock_thread";
  static constexpr std::string_view CALIBRATION_STATUS_THREAD_KEY = "calibration_status_thread";
  static constexpr std::string_view CALIBRATION_VERIFICATION_STATUS_THREAD_KEY =
      "calibration_verification_status_thread";
  static constexpr std::string_view PERSISTENT_PROPERTIES_THREAD_KEY = "persistent_properties_thread";
};

// Module constants of the network model.
// Supervisor settings that a program file must carry; a file lacking one gets the template's line.
// RUNNING_TRELNET_MESSAGE with its placeholder filled by a verb phrase ("patch role").
std::string running_trelnet_message(std::string_view verb_phrase);

inline constexpr std::array<std::string_view, 3> SUPERVISOR_SETTING_KEYS = {"stopwaitsecs", "startsecs", "exitcodes"};
// The exit status of "systemctl is-enabled pimd" that means enabled.
inline constexpr int IS_ENABLED__TRUE = 0;

}  // namespace trel::models
