// The in-memory notification history of each network: the recent outcomes that the service reports
// to its users, the newest NOTIFICATION_HISTORY_LIMIT per network, with identifiers counted from 0
// per network and an unread count. Also NotificationClassification, whose integer values are the
// "classification" of every REST reply.
//
// Every member of NotificationsModel is static and thread-safe: each operation holds the history's
// one lock (a leaf lock: nothing else is locked while it is held) while it reads or changes the
// history, and builds its JSON result from a copy after releasing it, so every result is one
// consistent state and readers of long histories do not hold each other up. Each record keeps its
// JSON text, and each history the text of its whole array from its first read after a change, so
// reading a long history as text costs one shared pointer under the lock. Nothing is persisted; a restart begins with no history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trel::models {

// Notification classes. Callers pass and store the member's integer value (see value()).
enum class NotificationClassification : int {
  INVALID = 0,
  ERROR = 1,
  WARNING = 2,
  INFORMATION = 3,
  DEBUG = 4,
};

// The integer value of a classification member.
constexpr int value(NotificationClassification classification) noexcept { return static_cast<int>(classification); }

// The number of records one network's history holds at most.
inline constexpr std::size_t NOTIFICATION_HISTORY_LIMIT = 1000;

// One record of a history. Only NotificationsModel::append_notification creates records.
class Notification {
 public:
  // Sets the timestamp to the host's local time now; read is true exactly for INFORMATION.
  Notification(std::int64_t identifier, std::int64_t classification, std::string message);

  // {"identifier", "timestamp", "classification", "read", "message"}, in this order; a new object
  // on every call.
  nlohmann::ordered_json json() const;

  std::int64_t identifier;
  std::string timestamp;  // e.g. "Thu Dec 18 2025 01:21:00 GMT+0100"
  std::int64_t classification;
  bool read;
  std::string message;
};

// text::clipped with the bound NOTIFICATION_MAX_TEXT_BYTES: what every stored notification and
// every client value echoed in a reply message is cut to.
std::string clipped_text(std::string_view text);

// The local time now in the history's form "%a %b %d %Y %H:%M:%S GMT%z" (English names).
std::string notification_timestamp();

class NotificationsModel {
 public:
  NotificationsModel() = delete;

  // Records a notification for the network. DEBUG (4) returns at once: nothing stored, no identifier
  // used, no lock taken. Any other value is stored (unknown values like ERROR: unread); INFORMATION
  // is stored read. A network's first record creates its history; a full history drops its oldest
  // record. The stored text is clipped_text(message). Never fails for ordinary input.
  static void append_notification(std::string_view trelnet_name, std::int64_t classification, std::string_view message);
  static void append_notification(std::string_view trelnet_name, NotificationClassification classification,
                                  std::string_view message) {
    append_notification(trelnet_name, static_cast<std::int64_t>(value(classification)), message);
  }

  // JSON array of the held records, oldest first; an empty array for a network without a history.
  static nlohmann::ordered_json get_notifications(std::string_view trelnet_name);
  // The same array as JSON text, exactly as text::json_dumps writes get_notifications(): "[]" for a
  // network without a history. The text is immutable and shared by the readers of one state.
  static std::shared_ptr<const std::string> get_notifications_text(std::string_view trelnet_name);
  // That text between `head` and `tail` as one immutable text, kept with the history's state as
  // the array text is: readers of one state that give the same head and tail share one copy.
  static std::shared_ptr<const std::string> get_notifications_text_framed(std::string_view trelnet_name,
                                                                          std::string_view head, std::string_view tail);
  // The JSON object of the held record with that identifier, or JSON null.
  static nlohmann::ordered_json get_single_notification(std::string_view trelnet_name, std::int64_t identifier);
  // Sets read of every held record and the unread count accordingly; returns the records after the
  // change, oldest first, or the number 0 (not an array) for a network without a history.
  static nlohmann::ordered_json mark_all_notification_read_statuses(std::string_view trelnet_name, bool status);
  // The same change, answering the result as JSON text exactly as text::json_dumps writes it ("0"
  // for a network without a history).
  static std::shared_ptr<const std::string> mark_all_notification_read_statuses_text(std::string_view trelnet_name,
                                                                                     bool status);
  // Sets read of one record, adjusting the unread count when it changes; returns the record after
  // the change, or JSON null when the network has no history or no such record.
  static nlohmann::ordered_json mark_single_notification_read_status(std::string_view trelnet_name,
                                                                     std::int64_t identifier, bool status);
  // The network's unread count; 0 for a network without a history.
  static std::int64_t get_number_unread_notifications(std::string_view trelnet_name);
  // Drops the network's history and its counters, so that the name keeps nothing; its next record
  // starts again at identifier 0. The network model calls it when a network is deleted or renamed
  // away.
  static void remove_trelnet(std::string_view trelnet_name);
  // The number of names for which anything is held (a history or its counters). For tests.
  static std::size_t names_held();
};

}  // namespace trel::models
