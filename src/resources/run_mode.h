// resources.run_mode: the run modes of the networks. RunModeList lists the modes offered to clients
// ("/run_modes", GET); RunMode changes a stopped network's run mode (TRELNETS_URL + "/run_mode",
// PATCH), which is its network-wide settings row "run_mode". A change is refused while the network
// runs, for a mode that is not recognised, and while the stored mode is one that cannot be left.
// A change is committed at once; it holds the network database's write lock from the lookup of its
// row to the commit. Every outcome of a change is recorded as a notification of the network.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "resources/rest/backend_resource.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {

inline constexpr std::string_view OPERATING_MODES_TAG = "Operating Modes";

// The modes offered to clients, in order.
inline const std::vector<std::string> RUN_MODES = {"mt", "camr"};
// Further modes that a change may select.
inline const std::vector<std::string> ADDITIONAL_RUN_MODES = {"smr", "srr_mr", "ca_mr"};
// Modes that a network cannot leave.
inline const std::vector<std::string> NON_SWITCHABLE_RUN_MODES = {"srr_mr"};

// The settings key of a network's run mode.
inline constexpr std::string_view RUN_MODE_KEY = "run_mode";

inline constexpr std::string_view RUN_MODE_HELP = "The run mode for the trelnet.";
inline constexpr std::string_view RUN_MODES_RETRIEVED_MESSAGE = "Retrieved all operational modes";
inline constexpr std::string_view RUN_MODE_UNRECOGNIZED_MESSAGE = "Operational mode {} is unrecognized.";
inline constexpr std::string_view RUN_MODE_CANNOT_SWITCH_MESSAGE = "Cannot switch from operational mode: {}.";
inline constexpr std::string_view RUN_MODE_UPDATE_FAILED_MESSAGE =
    "An error occurred while updating the operational mode: ";
inline constexpr std::string_view RUN_MODE_UPDATED_MESSAGE =
    "Successfully updated operational mode to {}. The page will now refresh.";
inline constexpr std::string_view PATCH_OPERATIONAL_MODE = "patch operational mode";

// The parsers of this module (each resource module has a collection of its own).
namespace run_mode {

// Define all the Request Parsers in one place.
class ParserCollection {
 public:
  // Generates the run mode object parser: "run_mode", text, required.
  static RequestParser generate_run_mode_parser();
};

}  // namespace run_mode

class RunMode : public BackendResource {
 public:
  RunMode();
  static const RequestParser& parser();
  // 200 {"run_mode", "message", "classification"}; 409 (running, unrecognised, cannot be left); 500.
  Reply patch(const Call& call) const;
};

class RunModeList : public BackendResource {
 public:
  RunModeList();
  bool uses_network_database() const override { return false; }
  // {"run_modes": RUN_MODES, "message", "classification"} with 200.
  Reply get(const Call& call) const;
};

}  // namespace trel::resources
