#include "models/notifications.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/no_destructor.h"
#include "common/text_form.h"
#include "platform/configs.h"

namespace trel::models {

namespace {

// A held record with its JSON text (text::json_dumps of record.json()), written when the record is
// stored or changed, so that a list is written by joining texts instead of building documents.
struct Stored {
  explicit Stored(Notification r) : record(std::move(r)), text(text::json_dumps(record.json())) {}
  void set_read(bool status) {
    record.read = status;
    text = text::json_dumps(record.json());
  }
  Notification record;
  std::string text;
};

struct History {
  std::deque<Stored> records;  // oldest first, at most NOTIFICATION_HISTORY_LIMIT
  // The JSON text of the whole array, written at the first read after a change; null after every
  // change of the records (append, mark read, drop). Shared with the readers that took it.
  std::shared_ptr<const std::string> list_text;
  // The array text between a reader's head and tail (a reply's envelope), written at the first
  // such read after a change and dropped with list_text.
  std::shared_ptr<const std::string> framed_text;

  void forget_texts() {
    list_text.reset();
    framed_text.reset();
  }
};

// The class-level state: histories by network name, the next identifier and the unread count of
// each network that has a history, and the one lock over all three.
struct State {
  std::mutex lock;
  std::map<std::string, History, std::less<>> notifications;
  std::map<std::string, std::int64_t, std::less<>> identifiers;
  std::map<std::string, std::int64_t, std::less<>> unread_counts;
};

State& state() {
  static NoDestructor<State> s;  // never freed: threads may record while the process exits
  return *s;
}

constexpr std::int64_t INFORMATION_VALUE = value(NotificationClassification::INFORMATION);
constexpr std::int64_t DEBUG_VALUE = value(NotificationClassification::DEBUG);

Stored* find_record(History& history, std::int64_t identifier) {
  for (Stored& stored : history.records) {
    if (stored.record.identifier == identifier) return &stored;
  }
  return nullptr;
}

// The JSON array text of the history (as text::json_dumps writes the array of records), written
// once per state of the records: later readers share it. Called with the lock held; joining the
// kept texts is one pass of copying.
std::shared_ptr<const std::string> list_text(History& history) {
  if (history.list_text) return history.list_text;
  std::size_t size = 2;
  for (const Stored& stored : history.records) size += stored.text.size() + 2;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  bool first = true;
  for (const Stored& stored : history.records) {
    if (!first) out.append(", ", 2);
    first = false;
    out.append(stored.text);
  }
  out.push_back(']');
  history.list_text = std::make_shared<const std::string>(std::move(out));
  return history.list_text;
}

// The array text of `list` between `head` and `tail`.
std::string framed(std::string_view head, const std::string& list, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + list.size() + tail.size());
  out.append(head).append(list).append(tail);
  return out;
}

// The JSON array of copied records, built after the history's lock is released.
nlohmann::ordered_json records_json(const std::vector<Notification>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto& array = out.get_ref<nlohmann::ordered_json::array_t&>();
  array.reserve(records.size());
  for (const Notification& record : records) array.push_back(record.json());
  return out;
}

std::vector<Notification> copied(const History& history) {
  std::vector<Notification> out;
  out.reserve(history.records.size());
  for (const Stored& stored : history.records) out.push_back(stored.record);
  return out;
}

std::shared_ptr<const std::string> shared_text(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

// Sets read of every record of `history` (network `name`) and the unread count; the lock is held.
// Only records whose flag changes are written again, so marking a read history read writes nothing.
void mark_all(State& s, std::string_view name, History& history, bool status) {
  s.unread_counts.find(name)->second = status ? 0 : static_cast<std::int64_t>(history.records.size());
  bool changed = false;
  for (Stored& stored : history.records) {
    if (stored.record.read == status) continue;
    stored.set_read(status);
    changed = true;
  }
  if (changed) history.forget_texts();
}

}  // namespace

std::string clipped_text(std::string_view text) { return text::clipped(text, configs::NOTIFICATION_MAX_TEXT_BYTES()); }

std::string notification_timestamp() {
  // English names regardless of the process locale.
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{} {} {:02d} {:04d} {:02d}:{:02d}:{:02d} GMT{}{:02d}{:02d}", DAYS[local.tm_wday],
                     MONTHS[local.tm_mon], local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min,
                     local.tm_sec, sign, offset / 60, offset % 60);
}

Notification::Notification(std::int64_t identifier_, std::int64_t classification_, std::string message_)
    : identifier(identifier_),
      timestamp(notification_timestamp()),
      classification(classification_),
      read(classification_ == INFORMATION_VALUE),
      message(std::move(message_)) {}

nlohmann::ordered_json Notification::json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["identifier"] = identifier;
  out["timestamp"] = timestamp;
  out["classification"] = classification;
  out["read"] = read;
  out["message"] = message;
  return out;
}

void NotificationsModel::append_notification(std::string_view trelnet_name, std::int64_t classification,
                                             std::string_view message) {
  if (classification == DEBUG_VALUE) return;
  // Clipped before the lock is taken: the clip reads a setting and copies the text.
  std::string text = clipped_text(message);
  State& s = state();
  std::lock_guard guard(s.lock);
  auto found = s.notifications.find(trelnet_name);
  if (found == s.notifications.end()) {
    found = s.notifications.emplace(std::string(trelnet_name), History{}).first;
    s.identifiers.insert_or_assign(std::string(trelnet_name), 0);
    s.unread_counts.insert_or_assign(std::string(trelnet_name), 0);
  }
  History& history = found->second;
  std::int64_t& next_identifier = s.identifiers.find(trelnet_name)->second;
  std::int64_t& unread = s.unread_counts.find(trelnet_name)->second;

  Stored stored(Notification(next_identifier, classification, std::move(text)));
  if (!stored.record.read) ++unread;
  if (history.records.size() >= NOTIFICATION_HISTORY_LIMIT) {
    if (!history.records.front().record.read) --unread;
    history.records.pop_front();
  }
  history.records.push_back(std::move(stored));
  history.forget_texts();
  ++next_identifier;
}

nlohmann::ordered_json NotificationsModel::get_notifications(std::string_view trelnet_name) {
  std::vector<Notification> records;
  {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto found = s.notifications.find(trelnet_name);
    if (found == s.notifications.end()) return nlohmann::ordered_json::array();
    records = copied(found->second);
  }
  return records_json(records);
}

std::shared_ptr<const std::string> NotificationsModel::get_notifications_text(std::string_view trelnet_name) {
  {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto found = s.notifications.find(trelnet_name);
    if (found != s.notifications.end()) return list_text(found->second);
  }
  static const auto empty = shared_text("[]");
  return empty;
}

std::shared_ptr<const std::string> NotificationsModel::get_notifications_text_framed(std::string_view trelnet_name,
                                                                                     std::string_view head,
                                                                                     std::string_view tail) {
  {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto found = s.notifications.find(trelnet_name);
    if (found != s.notifications.end()) {
      History& history = found->second;
      const auto list = list_text(history);
      const auto& kept = history.framed_text;
      if (!kept || kept->size() != head.size() + list->size() + tail.size() || !kept->starts_with(head) ||
          !kept->ends_with(tail)) {
        history.framed_text = std::make_shared<const std::string>(framed(head, *list, tail));
      }
      return history.framed_text;
    }
  }
  return std::make_shared<const std::string>(framed(head, "[]", tail));
}

nlohmann::ordered_json NotificationsModel::get_single_notification(std::string_view trelnet_name,
                                                                   std::int64_t identifier) {
  State& s = state();
  std::lock_guard guard(s.lock);
  auto found = s.notifications.find(trelnet_name);
  if (found == s.notifications.end()) return nullptr;
  Stored* stored = find_record(found->second, identifier);
  if (!stored) return nullptr;
  return stored->record.json();
}

nlohmann::ordered_json NotificationsModel::mark_all_notification_read_statuses(std::string_view trelnet_name,
                                                                               bool status) {
  std::vector<Notification> records;
  {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto found = s.notifications.find(trelnet_name);
    if (found == s.notifications.end()) return 0;
    History& history = found->second;
    mark_all(s, trelnet_name, history, status);
    records = copied(history);
  }
  return records_json(records);
}

nlohmann::ordered_json NotificationsModel::mark_single_notification_read_status(std::string_view trelnet_name,
                                                                                std::int64_t identifier, bool status) {
  State& s = state();
  std::lock_guard guard(s.lock);
  auto found = s.notifications.find(trelnet_name);
  if (found == s.notifications.end()) return nullptr;
  Stored* stored = find_record(found->second, identifier);
  if (!stored) return nullptr;
  if (stored->record.read != status) {
    s.unread_counts.find(trelnet_name)->second += status ? -1 : 1;
    stored->set_read(status);
    found->second.forget_texts();
  }
  return stored->record.json();
}

std::shared_ptr<const std::string> NotificationsModel::mark_all_notification_read_statuses_text(
    std::string_view trelnet_name, bool status) {
  {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto found = s.notifications.find(trelnet_name);
    if (found != s.notifications.end()) {
      mark_all(s, trelnet_name, found->second, status);
      return list_text(found->second);
    }
  }
  static const auto zero = shared_text("0");
  return zero;
}

std::int64_t NotificationsModel::get_number_unread_notifications(std::string_view trelnet_name) {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (s.notifications.find(trelnet_name) == s.notifications.end()) return 0;
  return s.unread_counts.find(trelnet_name)->second;
}

void NotificationsModel::remove_trelnet(std::string_view trelnet_name) {
  State& s = state();
  std::lock_guard guard(s.lock);
  // The counters go too, so that a name no longer used keeps nothing (the next record of the name
  // sets them afresh).
  for (auto* table : {&s.identifiers, &s.unread_counts}) {
    if (auto found = table->find(trelnet_name); found != table->end()) table->erase(found);
  }
  if (auto found = s.notifications.find(trelnet_name); found != s.notifications.end()) s.notifications.erase(found);
}

std::size_t NotificationsModel::names_held() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return std::max({s.notifications.size(), s.identifiers.size(), s.unread_counts.size()});
}

}  // namespace trel::models
