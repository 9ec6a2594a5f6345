/*
 * Changes the run mode that a stopped network keeps in its settings, and answers with the list of
 * modes offered to clients. A change passes a chain of tests: the network must be stopped, the
 * requested mode must be recognised, and the stored mode must be one that can be left. The first
 * two need no lock; the third reads the stored row and so comes after begin_change, in the same
 * unit of work as the save and commit. Refusals and success both go out through recorded_reply,
 * which ties the reply to the network's notifications.
 */
#include "resources/run_mode.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/no_destructor.h"
#include "models/network/trel_networks.h"
#include "outside/models/settings.h"
#include "platform/db.h"
#include "resources/rest/api_doc.h"
#include "resources/rest/network_guard.h"

namespace trel::resources {
namespace {

using doc::envelope_response;
using doc::typed;

using models::SettingsModel;
using models::TrelNetworkModel;

bool contains(const std::vector<std::string>& list, const std::string& mode) {
  return std::find(list.begin(), list.end(), mode) != list.end();
}

Reply refuse(const std::string& network, const std::string& message, int status) {
  return recorded_reply(network, kError, message, status);
}

Json patch_body_param() {
  return doc::example_body_param("operating_mode_patch_body", {{"run_mode", "camr"}}, {{"run_mode", typed("string")}},
                                 doc::PATCH_BODY_DESCRIPTION);
}

Json patch_doc() {
  return doc::operation(OPERATING_MODES_TAG, doc::joined({doc::trel_name_param(), patch_body_param()}),
                        {{"200", envelope_response("Operating Mode", "run_mode")},
                         {"404", envelope_response("Not found.")},
                         {"409", envelope_response("Conflict.")},
                         {"500", envelope_response("Internal error.")}});
}

Json list_doc() {
  return doc::operation(OPERATING_MODES_TAG, nullptr,
                        {{"200", doc::object_response("Operating Mode List", {{"run_modes", "array"}})}});
}

}  // namespace

RequestParser run_mode::ParserCollection::generate_run_mode_parser() {
  RequestParser parser;
  parser.add_argument({.name = std::string(RUN_MODE_KEY), .required = true, .help = std::string(RUN_MODE_HELP)});
  return parser;
}

const RequestParser& RunMode::parser() {
  // Never destroyed: request threads may still read it while the process exits.
  static const NoDestructor<RequestParser> parser(run_mode::ParserCollection::generate_run_mode_parser());
  return *parser;
}

RunMode::RunMode() { handle(Verb::PATCH, &RunMode::patch, patch_doc(), "The PATCH method for an operating mode."); }

Reply RunMode::patch(const Call& call) const {
  const std::string network = call.text("trel_name");
  // Tested before the body is parsed, so a running network answers 409 even to a body that the
  // parser would refuse.
  if (url_network_runs(network)) return refuse(network, models::running_trelnet_message(PATCH_OPERATIONAL_MODE), 409);
  const Json args = parser().parse_args(call);
  const std::string requested = args[std::string(RUN_MODE_KEY)].get<std::string>();
  // The two lists together form the accepted set: "smr" passes although RunModeList does not offer
  // it, while "MT" is refused because the comparison is exact.
  if (!contains(RUN_MODES, requested) && !contains(ADDITIONAL_RUN_MODES, requested)) {
    return refuse(network, filled(RUN_MODE_UNRECOGNIZED_MESSAGE, requested), 409);
  }
  // From the look-up to the commit under the network database's write lock, so that two first
  // changes cannot both add a run mode row.
  if (auto failed = begin_change(network, RUN_MODE_UPDATE_FAILED_MESSAGE)) return std::move(*failed);
  // A network without a stored mode gets an empty `current`, which is in no list of locked modes,
  // so its first change goes through. The new row exists only in memory until save().
  std::optional<SettingsModel> row = SettingsModel::find(std::string(RUN_MODE_KEY));
  const std::string current = row ? row->value_text() : std::string();
  if (!row) row.emplace(std::string(RUN_MODE_KEY));
  // Looks at the stored mode alone: with "srr_mr" stored, even a request for "srr_mr" again is
  // refused.
  if (contains(NON_SWITCHABLE_RUN_MODES, current)) {
    return refuse(network, fmt::format(fmt::runtime(RUN_MODE_CANNOT_SWITCH_MESSAGE), current), 409);
  }
  row->update(requested);
  try {
    row->save();
    // The request's unit of work is rolled back after the handler: the change is kept only once
    // committed.
    db::commit();
  } catch (const std::exception& e) {
    // Covers a failed save as well as a failed commit; in both cases the old mode stays stored.
    return refuse(network, std::string(RUN_MODE_UPDATE_FAILED_MESSAGE) + e.what(), 500);
  }
  const std::string message = fmt::format(fmt::runtime(RUN_MODE_UPDATED_MESSAGE), requested);
  return recorded_reply(network, "run_mode", requested, kInformation, message, 200);
}

RunModeList::RunModeList() {
  handle(Verb::GET, &RunModeList::get, list_doc(), "The GET method for a list of all operating modes.");
}

Reply RunModeList::get(const Call&) const {
  return {envelope("run_modes", Json(RUN_MODES), RUN_MODES_RETRIEVED_MESSAGE, kDebug), 200};
}

}  // namespace trel::resources
