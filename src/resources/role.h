// resources.role: the REST resources of a network's roles. "<trelnet>/roles" lists the roles with
// their parameters (GET) and creates one (POST, `name` and `network_period` required);
// "<trelnet>/roles/<role_id>" reads one role (GET), deletes it (DELETE, refused while the network
// runs or a device port uses it) and changes it (PATCH; while the network runs only the role
// parameters, and only when RoleParamsModel::patch_request_allowed lets them). Every outcome is
// recorded in the network's notification history with the text and class of the reply.
//
// The REST layer binds the network's unit of work around each handler and rolls back what a
// handler does not commit. The changing handlers take the database's write lock before their first
// read, so that the name test and the commit of two requests on one network never interleave.
// Stateless; any request thread.
#pragma once

#include <array>
#include <string_view>

#include "models/port_role.h"
#include "resources/rest/backend_resource.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {

inline constexpr std::string_view ROLES_TAG = "Roles";

// The values that `led_brightness` accepts, exactly as written.
inline constexpr std::array<std::string_view, 5> LED_BRIGHTNESS_CHOICES = {"Off", "Very Dim", "Dim", "Bright", "null"};

inline constexpr std::string_view ROLE_NAME_HELP = "role: name is required.";
inline constexpr std::string_view ROLE_NETWORK_PERIOD_HELP = "role: network_period is required.";

inline constexpr std::string_view ROLE_FOUND_MESSAGE = "Found Role";
inline constexpr std::string_view ROLE_NOT_FOUND_MESSAGE = "Role not found.";
inline constexpr std::string_view ROLE_IN_USE_MESSAGE = "This role cannot be deleted because a device is using it.";
inline constexpr std::string_view ROLE_DELETED_MESSAGE = "Role successfully deleted.";
inline constexpr std::string_view ROLE_ID_MISSING_MESSAGE = "A role with id {} does not exist.";
inline constexpr std::string_view ROLE_NAME_TAKEN_MESSAGE = "A role with name \"{}\" already exists.";
inline constexpr std::string_view ROLE_UPDATE_ERROR = "An error occurred while updating the role: ";
inline constexpr std::string_view ROLE_UPDATED_MESSAGE = "Role {} updated";
inline constexpr std::string_view ROLES_RETRIEVED_MESSAGE = "Retrieved roles";
inline constexpr std::string_view ROLE_CREATE_ERROR = "An error occurred while creating the role: ";
inline constexpr std::string_view ROLE_CREATED_MESSAGE = "New role {} created";
// The name that a role named ANCHOR is shown under in the update message.
inline constexpr std::string_view ANCHOR_ROLE_NAME = "ANCHOR";
inline constexpr std::string_view QUIET_ANCHOR_NAME = "QUIET ANCHOR";
// The run mode in which a running network takes no new role (its settings row is run_mode.h's
// RUN_MODE_KEY).
inline constexpr std::string_view ROLE_LOCKED_RUN_MODE = "mt";

// Writes the role parameters of role_args["settings"] (the text of a map literal) as "role" rows
// of the saved role `role`: a key the role has gets the new value, a missing key a new row; keys
// the text does not name keep their rows. Nothing happens when "settings" is absent or null.
// Throws text::LiteralError for a text that is no map literal (before any row changes), and
// passes every storage error on; rows staged before an error stay in the unit of work. No commit.
void handle_settings(models::PortRoleModel& role, const Json& role_args);

class Role : public BackendResource {
 public:
  Role();
  // The parser of PATCH: the fifteen role arguments, none required.
  static const RequestParser& role_parser();
  // {"role", "message": "Found Role", "classification": 4} with 200, or 404 "Role not found.".
  Reply get(const Call& call) const;
  // 409 while the network runs or a device port uses the role; otherwise removes the role with its
  // parameters (if there is one), commits and answers 200 "Role successfully deleted.".
  Reply del(const Call& call) const;
  // 404, 400 (parser), 409 (name in use, running network), 400/500 (storing), or 200 with the role.
  Reply patch(const Call& call) const;
};

class RoleList : public BackendResource {
 public:
  RoleList();
  // The parser of POST: the fifteen role arguments, `name` and `network_period` required.
  static const RequestParser& role_parser();
  // {"roles": [...], "message": "Retrieved roles", "classification": 4} with 200.
  Reply get(const Call& call) const;
  // 201 with the new role, 409 (name in use, running in run mode "mt"), 400/500 (storing).
  Reply post(const Call& call) const;
};

}  // namespace trel::resources
