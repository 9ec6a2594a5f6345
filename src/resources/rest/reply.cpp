#include "resources/rest/reply.h"

#include <string>

#include <fmt/format.h>

#include "common/text_form.h"
#include "models/notifications.h"

namespace trel::resources {

// The order-keeping object is a vector of (const key, value) pairs: a pair cannot be moved without
// the risk of a throw, so when the vector grows it copies every member, the data with it. The
// envelope's room is made first and its members built in place, so its data is only ever moved.
Json envelope(std::string_view message, int classification) {
  Json out = Json::object();
  auto& members = *out.get_ptr<Json::object_t*>();
  members.reserve(2);
  members.emplace_back("message", message);
  members.emplace_back("classification", classification);
  return out;
}

Json envelope(std::string_view key, Json data, std::string_view message, int classification) {
  Json out = Json::object();
  if (key == "message" || key == "classification") {  // the envelope's own value takes the key's place
    out[std::string(key)] = nullptr;
    out["message"] = message;
    out["classification"] = classification;
    return out;
  }
  auto& members = *out.get_ptr<Json::object_t*>();
  members.reserve(3);
  members.emplace_back(std::string(key), std::move(data));
  members.emplace_back("message", message);
  members.emplace_back("classification", classification);
  return out;
}

EnvelopeFrame envelope_frame(std::string_view key, std::string_view message, int classification) {
  EnvelopeFrame frame;
  frame.head.push_back('{');
  frame.head.append(text::json_dumps(Json(key)));
  frame.head.append(": ");
  frame.tail.append(", \"message\": ");
  frame.tail.append(text::json_dumps(Json(message)));
  frame.tail.append(", \"classification\": ");
  frame.tail.append(std::to_string(classification));
  frame.tail.append("}\n");
  return frame;
}

std::string envelope_text(std::string_view key, std::string_view data_text, std::string_view message,
                          int classification) {
  const EnvelopeFrame frame = envelope_frame(key, message, classification);
  std::string out;
  out.reserve(frame.head.size() + data_text.size() + frame.tail.size());
  out.append(frame.head);
  out.append(data_text);
  out.append(frame.tail, 0, frame.tail.size() - 1);  // the REST layer adds the line end
  return out;
}

std::string filled(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), models::clipped_text(value));
}

Reply recorded_reply(const std::string& trel_name, int classification, std::string_view message, int status) {
  models::NotificationsModel::append_notification(trel_name, classification, message);
  return {envelope(message, classification), status};
}

Reply recorded_reply(const std::string& trel_name, std::string_view key, Json data, int classification,
                     std::string_view message, int status) {
  models::NotificationsModel::append_notification(trel_name, classification, message);
  return {envelope(key, std::move(data), message, classification), status};
}

}  // namespace trel::resources
