// resources.tag_capacity: how many tags a network can carry, as the network program calculates it.
// TagCapacity (TRELNETS_URL + "/tag_capacity", POST) calculates for one role of a stored network,
// on a scratch copy of its database, after checking the role's period and that an enabled seeder
// exists; every outcome is recorded as a notification of the network. TagCapacityParameterized
// ("/tag_capacity", POST) calculates for a scratch network built from the template database and
// the request's figures, and records nothing.
//
// A calculation runs the program TREL_CMD in its schedule-calculation mode on a scratch database
// file of its own (a private folder made with mkdtemp), which is removed on every path; the run is
// limited in time and output. Stateless; the resources and functions may be used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "resources/rest/backend_resource.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {

inline constexpr std::string_view TAG_CAPACITY_TAG = "Tag Capacity";

// The opening of every error text that a calculation run returns.
inline constexpr std::string_view EXCEPTION_PREFIX = "Exception: ";
// The role names that make a port a seeder.
inline const std::vector<std::string> SEEDER_ROLE_NAMES = {"SEEDER", "INITIAL SEEDER"};

inline constexpr std::string_view TAG_CAPACITY_ROLE_NOT_FOUND_MESSAGE = "Role with specified ID not found.";
inline constexpr std::string_view ZERO_TAG_PERIOD_MESSAGE =
    "Cannot run a maximum tags calculation with a tag period of 0.";
inline constexpr std::string_view NO_ENABLED_SEEDER_MESSAGE =
    "Cannot run a maximum tags calculation without an enabled seeder.";
inline constexpr std::string_view SAVE_FAILED_MESSAGE = "An error occurred while saving trelnet changes: ";
inline constexpr std::string_view CALCULATION_SUCCESS_STATUS = "success";
// The role that a parameterised calculation adds to its scratch network and calculates.
inline constexpr std::string_view TMP_TAG_ROLE_NAME = "TMP TAG";
// The command-line switch of the program's schedule-calculation mode.
inline constexpr std::string_view CALCULATE_SCHEDULE_ROLE_SWITCH = "--calculate-schedule-role";

// Runs the max tags calculation: TREL_CMD's words, then "-c", trel_file,
// "--calculate-schedule-role" and role_id in decimal, without a shell, with standard output and
// error in one pipe, for at most TAG_CAPACITY_TIME_LIMIT_SECONDS (then the program's whole
// process group is killed). Removes trel_file afterwards, whatever happened. Returns the last
// line that ends with a line feed (or the only line, when there is no line feed) without its date
// and time, or an error text that begins with EXCEPTION_PREFIX: the program could not start, ran
// out of time, wrote more than TAG_CAPACITY_MAX_OUTPUT_BYTES, wrote text that is not UTF-8, or
// the file could not be removed. The exit status is not looked at. Throws trel::Error when
// TREL_CMD names no program. Blocks the calling thread for the run.
std::string run_max_tags_calculation(const std::string& trel_file, std::int64_t role_id);

// Removes the date and time at the beginning of a lumend line: what follows its second blank
// (0x20), or "" when it has fewer than two.
std::string remove_date_and_time(std::string_view line);

// The calculation identifier of now: local "YYYY-MM-DD HH:MM:SS[.ffffff]" (the fraction left out
// when it is 0).
std::string calculation_identifier();

class TagCapacity : public BackendResource {
 public:
  TagCapacity();
  // "role_id", integer, required.
  static const RequestParser& max_tags_parser();
  // 200 {"maximum_tags_calculation": {"status", "calculation_identifier"}, "message",
  // "classification"}; 404 (no such role), 409 (period 0, no enabled seeder), 500 (failed run),
  // each with a notification of the network first.
  Reply post(const Call& call) const;
};

class TagCapacityParameterized : public BackendResource {
 public:
  TagCapacityParameterized();
  bool uses_network_database() const override { return false; }
  // The fifteen arguments: four integers and "run_mode" required, nine integers and "settings"
  // (a literal map, or a JSON object) optional.
  static const RequestParser& max_tags_parser();
  // 200 as TagCapacity; 400 for more seeders than TAG_CAPACITY_MAX_SEEDERS or "settings" that is
  // no map; 409 (tag period 0); 500 (failed save, failed run). Records no notification.
  Reply post(const Call& call) const;
};

}  // namespace trel::resources
