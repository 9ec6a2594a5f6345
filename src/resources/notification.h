// resources.notification: the REST view of a network's in-memory notification history
// (models::NotificationsModel): one notification (GET, PATCH {"read"}), all of them (GET, PATCH
// {"read"} marks every one) and the count of the unread ones (GET).
//
// Each request makes exactly one call into the history, which reads one consistent state of it
// under the history's lock, so every reply is one consistent snapshot. The handlers record no
// notification of their own, use no database and accept any network name (a name without history
// reads as empty). Stateless; any thread.
#pragma once

#include <string_view>

#include "resources/rest/backend_resource.h"

namespace trel::resources {

inline constexpr std::string_view NOTIFICATIONS_TAG = "Notifications";
inline constexpr std::string_view NOTIFICATION_RETRIEVED_MESSAGE = "Retrieved Notification {} for TRELNet {}.";
inline constexpr std::string_view NOTIFICATION_NOT_FOUND_MESSAGE =
    "No Notification with ID {} could be found for TRELNet {}";
inline constexpr std::string_view NOTIFICATION_TOGGLED_MESSAGE = "Toggled read status of Notification with ID {}";
inline constexpr std::string_view NOTIFICATIONS_RETRIEVED_MESSAGE = "Retrieved Notifications for TRELNet {}.";
inline constexpr std::string_view NOTIFICATIONS_MARKED_MESSAGE = "Marked all Notifications for TRELNet {} as read.";
inline constexpr std::string_view NOTIFICATIONS_COUNTED_MESSAGE =
    "Retrieved number of unread notifications for TRELNet";

// Defines methods for operating on a single notification.
//
// The identifier arrives as text; it names a record when it is a decimal integer (optional sign,
// blanks around it ignored) that fits 64 bits. Any other text names no record and gets the same
// 404 as an identifier that is not held. Messages repeat the identifier text as received ("007").
class Notification : public BackendResource {
 public:
  Notification();
  bool uses_network_database() const override { return false; }
  // 200 {"notification", "message", "classification": 4}, or 404 {"message", "classification": 1}.
  Reply get(const Call& call) const;
  // Sets the record's read flag to the truthiness of the body's "read" (400 without it, before the
  // identifier is looked at): 200 {"notification", "message", "classification": 3}, or the 404 of get.
  Reply patch(const Call& call) const;
};

// Defines methods for operating on a list of all notifications.
class NotificationList : public BackendResource {
 public:
  NotificationList();
  bool uses_network_database() const override { return false; }
  // 200 {"notifications": [record...] oldest first, "message", "classification": 4}.
  Reply get(const Call& call) const;
  // Sets every record's read flag to the truthiness of "read" (400 without it): 200
  // {"notifications": the records after the change, or 0 for a network without history,
  // "message", "classification": 3}.
  Reply patch(const Call& call) const;
};

// Defines methods for operating on counts of all unread notifications.
class NotificationCount : public BackendResource {
 public:
  NotificationCount();
  bool uses_network_database() const override { return false; }
  // 200 {"count", "message", "classification": 4}.
  Reply get(const Call& call) const;
};

}  // namespace trel::resources
