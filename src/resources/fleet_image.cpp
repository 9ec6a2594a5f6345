/*
 * Both handlers fetch the record with FleetImageModel::find(), which takes no network name, so
 * they depend on the unit of work that is already bound to the request. The trel_name from the URL
 * goes only into recorded_reply. PATCH looks up the record, then parses the body, then changes and
 * saves, so a missing record is answered before a bad body is noticed.
 */
#include "resources/fleet_image.h"

#include "common/no_destructor.h"
#include "outside/models/fleet_image.h"
#include "resources/rest/api_doc.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {
namespace {

using models::FleetImageModel;

const RequestParser& parser() {
  // Built by the first call and then shared; the language makes concurrent first calls wait until
  // the one initialisation is done.
  static const NoDestructor<RequestParser> p([] {
    RequestParser out;
    out.add_argument({.name = "path", .required = true, .help = std::string(FLEET_IMAGES_PATH_HELP)});
    return out;
  }());
  return *p;
}

// A record as the replies carry it first: under "fleet_images", as a list of one.
Json listed(const FleetImageModel& record) { return Json::array({record.json()}); }

// API description.

Json patch_body_param() {
  return doc::example_body_param("fleet_image_patch_body", {{"path", "/usr/lib/device-images/"}},
                                 {{"path", doc::typed("string")}}, doc::PATCH_BODY_DESCRIPTION);
}

Json get_doc() {
  return doc::operation(FLEET_IMAGES_TAG, doc::trel_name_param(),
                        {{"200", doc::envelope_response("Fleet Images", "fleet_images")},
                         {"404", doc::envelope_response("Not found.")}});
}

Json patch_doc() {
  // Lists a 500 that GET does not, because only PATCH has a save that can fail.
  return doc::operation(FLEET_IMAGES_TAG, doc::joined({doc::trel_name_param(), patch_body_param()}),
                        {{"200", doc::envelope_response("Fleet Images", "fleet_images")},
                         {"404", doc::envelope_response("Not found.")},
                         {"500", doc::envelope_response("Internal error.")}});
}

}  // namespace

FleetImage::FleetImage() {
  handle(Verb::GET, &FleetImage::get, get_doc(), "The GET method for fleet images.");
  handle(Verb::PATCH, &FleetImage::patch, patch_doc(), "The PATCH method for fleet images.");
}

Reply FleetImage::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  auto record = FleetImageModel::find();
  if (!record) return recorded_reply(trel_name, kError, FLEET_IMAGES_NOT_FOUND_MESSAGE, 404);
  return recorded_reply(trel_name, "fleet_images", listed(*record), kDebug, FLEET_IMAGES_FOUND_MESSAGE, 200);
}

Reply FleetImage::patch(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  auto record = FleetImageModel::find();
  if (!record) return recorded_reply(trel_name, kError, NO_FLEET_IMAGES_MESSAGE, 404);
  const Json args = parser().parse_args(call);
  const std::string path = args["path"].get<std::string>();
  // Sets the path on the object in hand; the save() below is the step whose failure is reported.
  record->update(path);
  // Only a failed save becomes the recorded 500 with the exception's text; an exception from
  // find(), parse_args() or update() leaves the handler.
  try {
    record->save();
  } catch (const std::exception& e) {
    return recorded_reply(trel_name, kError, std::string(FLEET_IMAGE_SAVE_FAILED_MESSAGE) + e.what(), 500);
  }
  return recorded_reply(trel_name, "fleet_images", listed(*record), kInformation,
                        filled(FLEET_IMAGES_UPDATED_MESSAGE, path), 200);
}

}  // namespace trel::resources
