/*
 * Serves the zone bounds of one network over REST: reading, changing and deleting a box by id, and
 * listing and creating boxes. Bodies pass through a shared request parser, the bounds are compared
 * axis by axis, and the model writes the result. Each write handler starts its database change
 * before it looks the box up, so the look-up, the test and the save belong to one unit. Nearly
 * every outcome leaves through recorded_reply under the network's name.
 */
#include "resources/zone_bounds.h"

#include <fmt/format.h>

#include "common/no_destructor.h"
#include "models/network/trel_networks.h"
#include "outside/models/zone_bounds.h"
#include "platform/db.h"
#include "resources/rest/api_doc.h"
#include "resources/rest/network_guard.h"

namespace trel::resources {
namespace {

using doc::joined;

using models::ZoneBoundsModel;

// The one table behind both the parser arguments and the example bodies of the API description.
// Each name must also be in ZoneBoundsModel::BOUNDS, or PATCH would accept the argument and then
// drop it in extract_limits. The "min" or "max" opening matters too, since zone_bounds_body picks
// the example value by it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kBoundHelp = {{
    {"min_x", "The minimum X distance. Measured in mm."},
    {"max_x", "The maximum X distance. Measured in mm."},
    {"min_y", "The minimum Y distance. Measured in mm."},
    {"max_y", "The maximum Y distance. Measured in mm."},
    {"min_z", "The minimum Z distance. Measured in mm."},
    {"max_z", "The maximum Z distance. Measured in mm."},
}};

// Parser for the create request, where the client chooses the id and sends it in the body.
const RequestParser& list_parser() {
  // Never destroyed: request threads may still read it while the process exits.
  static const NoDestructor<RequestParser> p(zone_bounds::ParserCollection::generate_zone_bound_parser(true));
  return *p;
}

// Parser for PATCH, where the id comes from the URL, so the body holds bounds only.
const RequestParser& box_parser() {
  // Never destroyed: request threads may still read it while the process exits.
  static const NoDestructor<RequestParser> p(zone_bounds::ParserCollection::generate_zone_bound_parser());
  return *p;
}

// Shared exit for refusals decided in these handlers. A failure of begin_change arrives as a
// finished reply and is returned as it is, without passing through here.
Reply refused(const std::string& trel_name, std::string_view message, int status) {
  return recorded_reply(trel_name, kError, message, status);
}

// Turns a parsed argument into an optional bound. Null or any other non-integer gives an empty
// bound, while 0 stays a real bound at zero.
std::optional<std::int64_t> bound(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// True when every axis that has both bounds is strictly wider than zero.
bool bounds_in_order(const ZoneBoundsModel& box) {
  // Pointers avoid copying the optionals, hence the two dereferences below: *low is the optional
  // and **low its number.
  const std::array<std::pair<const std::optional<std::int64_t>*, const std::optional<std::int64_t>*>, 3> axes = {
      {{&box.min_x, &box.max_x}, {&box.min_y, &box.max_y}, {&box.min_z, &box.max_z}}};
  bool passed = true;
  for (const auto& [low, high] : axes) {
    // Equal bounds fail as well: 5 and 5 is refused, 5 and 6 passes. An axis with one or both
    // bounds empty has nothing to compare and passes.
    if (*low && *high && **low >= **high) passed = false;
  }
  return passed;
}

// API description.

using doc::trel_name_param;

Json id_param() { return doc::path_param("id", "The id of the zone bound to use."); }

// Builds the documented body with matching example and property entries; with_id is set for the
// create body alone.
Json zone_bounds_body(const char* name, const char* description, bool with_id) {
  Json example = Json::object();
  Json properties = Json::object();
  if (with_id) {
    example["id"] = 1;
    properties["id"] = {{"type", "integer"}};
  }
  for (const auto& [name_of_bound, _] : kBoundHelp) {
    // The first three letters decide the example: "min_x" shows DEFAULT_MIN, "max_x" shows
    // DEFAULT_MAX.
    example[std::string(name_of_bound)] = name_of_bound.substr(0, 3) == "min" ? ZoneBounds::DEFAULT_MIN
                                                                              : ZoneBounds::DEFAULT_MAX;
    properties[std::string(name_of_bound)] = {{"type", "integer"}};
  }
  return doc::example_body_param(name, std::move(example), std::move(properties), description);
}

}  // namespace

// Despite its name, include_name adds the required integer "id".
RequestParser zone_bounds::ParserCollection::generate_zone_bound_parser(bool include_name) {
  RequestParser parser;
  if (include_name) {
    parser.add_argument({.name = "id",
                         .type = RequestParser::Type::Integer,
                         .required = true,
                         .help = std::string(ZONE_BOUND_ID_HELP)});
  }
  // The bounds are not marked as required, so a PATCH can send a single one.
  for (const auto& [name, help] : kBoundHelp) {
    parser.add_argument({.name = std::string(name), .type = RequestParser::Type::Integer, .help = std::string(help)});
  }
  return parser;
}

ZoneBounds::ZoneBounds() {
  handle(Verb::GET, &ZoneBounds::get,
         doc::operation(ZONE_BOUNDS_TAG, joined({trel_name_param(), id_param()}),
                        {{"200", doc::envelope_response("Bounding Box", "zone_bounds")},
                         {"404", doc::envelope_response("Not found.")}}),
         "The GET method for a single zone bound.");
  handle(Verb::PATCH, &ZoneBounds::patch,
         doc::operation(ZONE_BOUNDS_TAG,
                        joined({trel_name_param(), id_param(),
                                zone_bounds_body("zone_bounds_patch_body",
                                                 "The PATCH body - must include at least one field.", false)}),
                        {{"200", doc::envelope_response("Bounding Box", "zone_bounds")},
                         {"404", doc::envelope_response("Not found.")},
                         {"409", doc::envelope_response("Conflict")},
                         {"500", doc::envelope_response("Internal error.")}}),
         "The PATCH method for a single zone bound.");
  handle(Verb::DELETE, &ZoneBounds::del,
         doc::operation(ZONE_BOUNDS_TAG, joined({trel_name_param(), id_param()}),
                        {{"200", doc::envelope_response("Item deleted.")}}),
         "The DELETE method for a single zone bound.");
}

// Picks the entries of request_dict that are bounds and ignores other keys. A bound given as null
// is kept, so a caller can tell it from one left out.
Json ZoneBounds::extract_limits(const Json& request_dict) const {
  Json out = Json::object();
  for (std::string_view name : ZoneBoundsModel::BOUNDS) {
    if (auto it = request_dict.find(std::string(name)); it != request_dict.end()) out[std::string(name)] = *it;
  }
  return out;
}

Reply ZoneBounds::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  auto box = ZoneBoundsModel::find(call.integer("id"));
  if (!box) return refused(trel_name, ZONE_BOUND_NOT_FOUND_MESSAGE, 404);
  return recorded_reply(trel_name, "zone_bounds", Json::array({box->json()}), kDebug, ZONE_BOUND_RETRIEVED_MESSAGE,
                        200);
}

Reply ZoneBounds::patch(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  // The box is read under the network database's write lock and written back before it is given
  // up: a change of another request to the same box comes wholly before or wholly after this one.
  if (auto failed = begin_change(trel_name, ZONE_BOUND_UPDATE_FAILED_MESSAGE)) return std::move(*failed);
  // The box is looked up before the body is parsed, so an unknown id answers 404 even when the
  // body is invalid too.
  auto box = ZoneBoundsModel::find(call.integer("id"));
  if (!box) return refused(trel_name, ZONE_BOUND_MISSING_MESSAGE, 404);
  const Json args = box_parser().parse_args(call);
  const Json& body = call.json_body();
  // The bounds that the body names, as the parser converted them ("5" is 5; null clears a bound).
  Json limits = Json::object();
  if (body.is_object()) {
    const Json named = extract_limits(body);
    // Only the names come from the body; the values come from the parser. A bound that the body
    // leaves out must stay out of limits, so that it is not mistaken for one sent as null.
    for (const auto& item : named.items()) limits[item.key()] = args[item.key()];
  }
  // Only the request's own bounds are tested: a front end moves a box one bound at a time, so a
  // single bound may pass the stored opposite one.
  ZoneBoundsModel requested;
  // A fresh model holds nothing but the request's bounds. With 0 to 100 stored, {"min_x": 200}
  // passes because max_x is empty here, while {"min_x": 200, "max_x": 100} gets 409.
  requested.update(limits);
  if (!bounds_in_order(requested)) return refused(trel_name, ZONE_BOUND_LIMITS_MESSAGE, 409);
  // The change starts from the stored values, so bounds that the request does not name carry over.
  ZoneBoundsModel changed = *box;
  try {
    // Thrown inside the try, so this refusal takes the same route as a failed save: status 500
    // with the update-failed opening. Until here such a body just leaves limits empty.
    if (!body.is_object()) throw BadRequest("the request body is not a JSON object");
    changed.update(limits);
    changed.save();
  } catch (const std::exception& e) {
    return refused(trel_name, std::string(ZONE_BOUND_UPDATE_FAILED_MESSAGE) + e.what(), 500);
  }
  return recorded_reply(trel_name, "zone_bounds", Json::array({changed.json()}), kInformation,
                        ZONE_BOUND_UPDATED_MESSAGE, 200);
}

Reply ZoneBounds::del(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  const std::int64_t id = call.integer("id");
  // Under the write lock from the look-up to the commit, as a change of the box is.
  db::begin_write();
  auto box = ZoneBoundsModel::find(id);
  // Box 1 is never removed: deleting it puts its six bounds back to the defaults. If it is not
  // stored, it is not created either, and the reply is the same.
  if (id == 1) {
    if (box) {
      box->update({{"min_x", DEFAULT_MIN},
                   {"max_x", DEFAULT_MAX},
                   {"min_y", DEFAULT_MIN},
                   {"max_y", DEFAULT_MAX},
                   {"min_z", DEFAULT_MIN},
                   {"max_z", DEFAULT_MAX}});
      box->save();
    }
    return recorded_reply(trel_name, kInformation, ZONE_BOUND_RESET_MESSAGE, 200);
  }
  // Deleting an id that is not stored changes nothing and still answers 200, so a repeated delete
  // succeeds.
  if (box) box->remove();
  return recorded_reply(trel_name, kInformation, ZONE_BOUND_REMOVED_MESSAGE, 200);
}

ZoneBoundsList::ZoneBoundsList() {
  handle(Verb::GET, &ZoneBoundsList::get,
         doc::operation(ZONE_BOUNDS_TAG, trel_name_param(),
                        {{"200", doc::envelope_response("Bounding Boxes List", "zone_bounds")}}),
         "The GET method for a list of all zone bounds.");
  keep_replies(Verb::GET);  // read from the network's database alone, recorded as nothing (DEBUG)
  handle(Verb::POST, &ZoneBoundsList::post,
         doc::operation(ZONE_BOUNDS_TAG,
                        joined({trel_name_param(), zone_bounds_body("zone_bounds_post_body",
                                                                    "The POST body - must include all fields.", true)}),
                        {{"200", doc::envelope_response("Bounding Box", "zone_bounds")},
                         {"400", doc::envelope_response("Invalid request.")},
                         {"409", doc::envelope_response("Conflict.")}}),
         "Create a new Zone Bound object.");
}

Reply ZoneBoundsList::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  Json boxes = ZoneBoundsModel::fetch_all();
  return recorded_reply(trel_name, "zone_bounds", std::move(boxes), kDebug, ZONE_BOUNDS_RETRIEVED_MESSAGE, 200);
}

Reply ZoneBoundsList::post(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  // Tested before the body is parsed, so a running network answers 409 whatever the body holds.
  // PATCH and DELETE do not make this test.
  if (url_network_runs(trel_name)) {
    return refused(trel_name, models::running_trelnet_message(POST_BOUNDING_BOX), 409);
  }
  // Parsing comes before begin_change, so an invalid body is refused before any change is begun.
  const Json args = list_parser().parse_args(call);
  const std::int64_t id = args["id"].get<std::int64_t>();
  if (auto failed = begin_change(trel_name, ZONE_BOUND_CREATE_FAILED_MESSAGE)) return std::move(*failed);
  if (ZoneBoundsModel::find(id))
    return refused(trel_name, fmt::format(fmt::runtime(ZONE_BOUND_EXISTS_MESSAGE), id), 409);
  ZoneBoundsModel box(id, bound(args["min_x"]), bound(args["max_x"]), bound(args["min_y"]), bound(args["max_y"]),
                      bound(args["min_z"]), bound(args["max_z"]));
  // Here the whole new box is tested, before anything is saved. An axis given only one bound is
  // accepted.
  if (!bounds_in_order(box)) return refused(trel_name, ZONE_BOUND_LIMITS_MESSAGE, 409);
  try {
    box.save();
  } catch (const std::exception& e) {
    // Another request may have created the same id between the existence test and this save:
    // that request won, and this one gets the answer the existence test gives.
    if (ZoneBoundsModel::find(id)) {
      return refused(trel_name, fmt::format(fmt::runtime(ZONE_BOUND_EXISTS_MESSAGE), id), 409);
    }
    return refused(trel_name, std::string(ZONE_BOUND_CREATE_FAILED_MESSAGE) + e.what(), 500);
  }
  // The created box is sent as a plain object, whereas GET by id and PATCH wrap theirs in an array
  // of one; clients see that difference.
  return recorded_reply(trel_name, "zone_bounds", box.json(), kInformation, ZONE_BOUND_CREATED_MESSAGE, 200);
}

}  // namespace trel::resources
