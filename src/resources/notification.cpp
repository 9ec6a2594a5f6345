/*
 * Serves a network's notification history from NotificationsModel: one record, the whole list, and
 * the count of unread ones. For a single record the URL's identifier is parsed to a number and
 * passed to the model, and a text that is no number ends in the same 404 as a number without a
 * record. The PATCH handlers parse the body before anything else. The list handlers send
 * ready-made text instead of a Json document. No handler here uses recorded_reply, so reading or
 * marking the history adds no entry to it through that call.
 */
#include "resources/notification.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/no_destructor.h"
#include "models/notifications.h"
#include "resources/rest/api_doc.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {
namespace {

using doc::joined;
using doc::response;

using models::NotificationsModel;

// One parser for Notification and NotificationList: "read", required, by truthiness.
const RequestParser& notification_parser() {
  static const NoDestructor<RequestParser> p([] {
    RequestParser out;
    out.add_argument({.name = "read", .type = RequestParser::Type::Boolean, .required = true});
    return out;
  }());
  return *p;
}

// The key can be read without a test because the parser refuses a body that lacks a required
// argument.
bool read_argument(const Call& call) { return notification_parser().parse_args(call)["read"].get<bool>(); }

// The identifier number of the URL text: a decimal integer with an optional sign, blanks around it
// ignored; nullopt for any other text and for a number beyond 64 bits (neither names a record).
std::optional<std::int64_t> identifier_number(std::string_view text) {
  // The cast matters: isspace is undefined for a negative char, which a non-ASCII byte can be.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // The sign is taken off by hand, since from_chars accepts no "+" and, for an unsigned type, no
  // "-".
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Emptiness is tested first because front() needs a character. A lone sign, a second sign as in
  // "+-5" and a blank after the sign as in "- 5" all end here.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The number must use up the whole text: "12a" stops at the "a" and is refused, as is a value
  // beyond 64 unsigned bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative range reaches one further: 9223372036854775808 passes only with a minus sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // That extreme magnitude does not fit a signed 64-bit integer, so it cannot be converted and
  // then negated; INT64_MIN is returned directly. Other values can: "-12" gives 12, then -12.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// The identifier as the messages show it: the URL's text, clipped as notification texts are (a
// number may be written with any count of leading zeros).
std::string shown(const std::string& identifier) { return models::clipped_text(identifier); }

// Only the identifier is clipped for the message; trel_name goes in as it is.
Reply not_found(const std::string& identifier, const std::string& trel_name) {
  return {envelope(fmt::format(fmt::runtime(NOTIFICATION_NOT_FOUND_MESSAGE), shown(identifier), trel_name), kError),
          404};
}

// API description.

Json trel_name_param() { return doc::trel_name_param("The name of the TREL Configuration to use."); }

// Described as an integer, although the handlers receive it as text and parse it themselves.
Json identifier_param() { return doc::path_param("identifier", "The identifier of the notification", "integer"); }

Json patch_body_param() {
  return doc::body_param("notification_patch_body",
                         doc::example_schema({{"read", true}}, {{"read", doc::typed("boolean")}}),
                         "The PATCH body - Used to alter a Notification's read state");
}

// Names no data key, matching not_found(), whose envelope holds only the message and
// classification.
Json not_found_response() { return response("Not found.", doc::envelope_schema()); }

// The entry of a handler that answers one record or list (200) or not found (404).
Json lookup_operation(Json parameters, const char* ok_description, Json ok_schema) {
  // The list and count resources are described with the 404 too, though their handlers below have
  // no such branch.
  return doc::operation(NOTIFICATIONS_TAG, std::move(parameters),
                        {{"200", response(ok_description, std::move(ok_schema))}, {"404", not_found_response()}});
}

Json record_schema() { return doc::envelope_schema("notification"); }
Json list_schema() { return doc::envelope_schema("notifications", doc::typed("array")); }

}  // namespace

Notification::Notification() {
  handle(Verb::GET, &Notification::get,
         lookup_operation(joined({trel_name_param(), identifier_param()}), "Notification", record_schema()),
         "The GET method for a single notification.");
  handle(Verb::PATCH, &Notification::patch,
         lookup_operation(joined({trel_name_param(), identifier_param(), patch_body_param()}),
                          "Notification Toggle Read Status", record_schema()),
         "The PATCH method for marking a single notification as read or unread.");
}

Reply Notification::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  const std::string identifier = call.text("identifier");
  auto number = identifier_number(identifier);
  if (!number) return not_found(identifier, trel_name);
  // A null result is how the model says that the network has no such record.
  Json record = NotificationsModel::get_single_notification(trel_name, *number);
  if (record.is_null()) return not_found(identifier, trel_name);
  // The message repeats the URL's spelling, not the parsed number: "007" looks up 7 but is shown
  // as "007".
  return {envelope("notification", std::move(record),
                   fmt::format(fmt::runtime(NOTIFICATION_RETRIEVED_MESSAGE), shown(identifier), trel_name), kDebug),
          200};
}

Reply Notification::patch(const Call& call) const {
  // Parsed first, so a body without "read" is refused even when the identifier names nothing.
  const bool read = read_argument(call);
  const std::string trel_name = call.text("trel_name");
  const std::string identifier = call.text("identifier");
  auto number = identifier_number(identifier);
  if (!number) return not_found(identifier, trel_name);
  // The wanted state is passed on as given, not flipped, so repeating a request asks for the same
  // state again.
  Json record = NotificationsModel::mark_single_notification_read_status(trel_name, *number, read);
  if (record.is_null()) return not_found(identifier, trel_name);
  return {envelope("notification", std::move(record),
                   fmt::format(fmt::runtime(NOTIFICATION_TOGGLED_MESSAGE), shown(identifier)), kInformation),
          200};
}

NotificationList::NotificationList() {
  handle(Verb::GET, &NotificationList::get, lookup_operation(trel_name_param(), "Notifications List", list_schema()),
         "The GET method for a list of all notifications.");
  handle(Verb::PATCH, &NotificationList::patch,
         lookup_operation(joined({trel_name_param(), patch_body_param()}), "Notifications Mark all as Read",
                          list_schema()),
         "The PATCH method for marking all notifications as read or unread.");
}

Reply NotificationList::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  // The history's kept text of the whole reply: neither a document nor a copy of the list is made
  // per request.
  const EnvelopeFrame frame = envelope_frame("notifications",
                                             fmt::format(fmt::runtime(NOTIFICATIONS_RETRIEVED_MESSAGE), trel_name),
                                             kDebug);
  // The Json body stays null; the reply's content is the text set in shared_text.
  Reply reply{nullptr, 200};
  // The frame's head and tail are the envelope text around the list, so the model can deliver the
  // complete reply.
  reply.shared_text = NotificationsModel::get_notifications_text_framed(trel_name, frame.head, frame.tail);
  return reply;
}

Reply NotificationList::patch(const Call& call) const {
  const bool read = read_argument(call);
  const std::string trel_name = call.text("trel_name");
  // The model hands back the list as text; envelope_text wraps it, and the result travels as the
  // reply's third member beside a null Json body.
  const auto list = NotificationsModel::mark_all_notification_read_statuses_text(trel_name, read);
  return {nullptr, 200,
          envelope_text("notifications", *list, fmt::format(fmt::runtime(NOTIFICATIONS_MARKED_MESSAGE), trel_name),
                        kInformation)};
}

NotificationCount::NotificationCount() {
  handle(Verb::GET, &NotificationCount::get,
         lookup_operation(trel_name_param(), "Unread notification count",
                          doc::envelope_schema("count", doc::typed("integer"))),
         "The GET method for a count of all unread notifications.");
}

Reply NotificationCount::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  const std::int64_t count = NotificationsModel::get_number_unread_notifications(trel_name);
  // The name is appended after a space, as this message is joined and not formatted. A count of 0
  // is an ordinary 200.
  return {envelope("count", count, std::string(NOTIFICATIONS_COUNTED_MESSAGE) + " " + trel_name, kDebug), 200};
}

}  // namespace trel::resources
