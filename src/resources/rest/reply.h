// The replies of the REST layer's handlers (reply.cpp): what a handler returns (`Reply`: a JSON
// body and an HTTP status), the reply envelope that gives every reply its "message" and
// "classification", and the replies that record their message as a notification of the network.
//
// Thread-safety: every function may be called from any thread; a Reply belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/notifications.h"

namespace trel::resources {

// The JSON value of the REST layer: objects keep their keys in the order written.
using Json = nlohmann::ordered_json;

// What a handler returns: the reply body, sent as JSON, and the HTTP status. A handler that has
// the body's JSON text at hand (written as text::json_dumps writes `body`) may give it in `text`
// instead, which is then sent as it stands and `body` is not looked at.
struct Reply {
  Json body;
  int status = 200;
  std::string text{};
  // The whole body with its line end, shared and sent as it is (a kept text); `text` and `body`
  // are then unused.
  std::shared_ptr<const std::string> shared_text{};
};

// The reply envelope {"message": message, "classification": classification}.
Json envelope(std::string_view message, int classification);

// The reply envelope with one resource key first: {key: data, "message": ..., "classification": ...}.
Json envelope(std::string_view key, Json data, std::string_view message, int classification);

// The text that text::json_dumps writes for envelope(key, data, message, classification), given
// the JSON text of `data`; `key` is neither "message" nor "classification". Room is left for the
// line end that the REST layer adds, so the body is copied once.
std::string envelope_text(std::string_view key, std::string_view data_text, std::string_view message,
                          int classification);

// The texts before and after the data's JSON text in envelope_text(), the tail with the line end
// that the REST layer adds to a body: head + data_text + tail is the whole body as it is sent.
struct EnvelopeFrame {
  std::string head;
  std::string tail;
};
EnvelopeFrame envelope_frame(std::string_view key, std::string_view message, int classification);

// `pattern` with its one {} filled by `value`, cut as every client value echoed in a reply message is
// (models::clipped_text).
std::string filled(std::string_view pattern, std::string_view value);

// Records `message` of class `classification` as a notification of network `trel_name`, then
// answers it in the reply envelope with `status`. The second form puts one resource key first, as
// envelope() does; `data` is read before the notification is recorded.
Reply recorded_reply(const std::string& trel_name, int classification, std::string_view message, int status);
Reply recorded_reply(const std::string& trel_name, std::string_view key, Json data, int classification,
                     std::string_view message, int status);

// The "classification" of a reply: the value of its notification class.
inline constexpr int kError = models::value(models::NotificationClassification::ERROR);
inline constexpr int kWarning = models::value(models::NotificationClassification::WARNING);
inline constexpr int kInformation = models::value(models::NotificationClassification::INFORMATION);
inline constexpr int kDebug = models::value(models::NotificationClassification::DEBUG);

}  // namespace trel::resources
