// resources.linked_port: the REST resources of a network's linked ports, pairs of devices of the
// type "blacklist" or "twr". "<trelnet>/device_pairs" lists every stored pair (GET), creates a
// batch of pairs (POST) and deletes a batch (DELETE); "<trelnet>/device_pairs/<serial_number>"
// lists the pairs of one device (GET). A batch names its pairs in "pairs", each a map (or the text
// of a map literal) with "serial_number_1", "serial_number_2" and "type"; it is read and checked
// in full before anything is stored or removed, and answered with one outcome: all done (201 or
// 200), partly done (206, listing the pairs that failed) or nothing done (417). Every outcome is
// recorded in the network's notification history. No running guard: pairs change while a network
// runs.
//
// The REST layer binds the network's unit of work around each handler and rolls back what a
// handler does not commit. The batch handlers take the database's write lock before their first
// read, so that the conflict test, the ids and the commit of two batches never interleave.
// Stateless; any request thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "resources/rest/backend_resource.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {

inline constexpr std::string_view DEVICE_PAIRS_TAG = "Device Pairs";

// The pair types that a batch may carry, compared exactly.
inline constexpr std::array<std::string_view, 2> VALID_PAIR_TYPES = {"blacklist", "twr"};
// Published with the module; no batch is limited by it.
inline constexpr std::size_t MAX_PAIRS = 10000;

inline constexpr std::string_view PAIRS_HELP = "port_pairs: pairs is required.";
inline constexpr std::string_view PAIRS_RETRIEVED_MESSAGE = "Retrieved pairs";
inline constexpr std::string_view DEVICE_PAIRS_RETRIEVED_MESSAGE = "Retrieved pairs of device {}.";
inline constexpr std::string_view PAIR_MISSING_PARAMETER_MESSAGE = "Missing parameter from request body";
inline constexpr std::string_view PAIR_INVALID_MESSAGE = "Pair {} - {}, {} is invalid";
inline constexpr std::string_view PAIR_EXISTS_MESSAGE = "A {} pair between {} and {} already exisits.";
inline constexpr std::string_view PAIRS_CREATE_ERROR = "An error occurred while creating the pairs: ";
inline constexpr std::string_view PAIRS_CREATE_FAILED_MESSAGE = "Failed to create pairs.";
inline constexpr std::string_view PAIRS_CREATE_PARTIAL_MESSAGE =
    "Partial Success. Created all pairs but the following:\n";
inline constexpr std::string_view PAIRS_CREATED_MESSAGE = "Successfully created pairs.";
inline constexpr std::string_view PAIRS_DELETE_ERROR = "An error occurred while deleting the pair(s): ";
inline constexpr std::string_view PAIRS_DELETE_FAILED_MESSAGE = "Failed to delete pair(s).";
inline constexpr std::string_view PAIRS_DELETE_PARTIAL_MESSAGE =
    "Partial Success. Deleted all pairs but the following:\n";
inline constexpr std::string_view PAIRS_DELETED_MESSAGE = "Successfully deleted pair(s).";
// One line of a partial-success message: first serial number, second serial number, type.
inline constexpr std::string_view FAILED_PAIR_LINE = "{} - {}, {}\n";

class LinkedPort : public BackendResource {
 public:
  LinkedPort();
  // The "blacklist" pairs, then the "twr" pairs, that name the device (upper-cased) on either side:
  // {"pairs", "message", "classification": 4} with 200.
  Reply get(const Call& call) const;
};

class LinkedPortList : public BackendResource {
 public:
  LinkedPortList();
  // The parser of the batches: "pairs", a list of texts, required.
  static const RequestParser& body_parser();
  // Every stored pair: {"pairs", "message": "Retrieved pairs", "classification": 4} with 200.
  Reply get(const Call& call) const;
  // Stores the batch's pairs once each (the serial numbers upper-cased; a pair named twice, in
  // either order, once): 201, 206, 417; 400 for a pair element that is missing a key or invalid,
  // 409 for a pair already stored, 500 when the commit fails.
  Reply post(const Call& call) const;
  // Removes every stored pair that a pair element names (in either order): 200, 206, 417; 400 for
  // a missing key or an invalid element, 500 when the commit fails.
  Reply del(const Call& call) const;
};

}  // namespace trel::resources
