// The per-network notification history: identifiers, read flags, unread counts, the bound of 1000
// records, the results for networks without a history, the timestamp form, the kept JSON text of a
// history after every kind of change, and thread safety.
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text_form.h"

#include "models/notifications.h"
#include "support/scratch.h"

namespace trel::models {
namespace {

using NC = NotificationClassification;

// Each test uses networks of its own name: the history is process-wide.
std::string network(const std::string& suffix = "") {
  // Takes the name of the running test from GoogleTest, so it only works while a test runs:
  // outside one, current_test_info() gives a null pointer. The suffix gives a test several
  // separate networks.
  return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
}

// Numbers the messages from m0 on. On a name without a history, message and identifier therefore
// agree: the record with identifier 5 says "m5".
void append_many(const std::string& name, int count, NC classification) {
  for (int i = 0; i < count; ++i)
    NotificationsModel::append_notification(name, classification, "m" + std::to_string(i));
}

// These numbers are visible outside the enumeration: append_notification also takes them raw and
// the records show them under "classification", so renumbering an enumerator would change both.
TEST(Notifications, ClassificationValues) {
  EXPECT_EQ(value(NC::INVALID), 0);
  EXPECT_EQ(value(NC::ERROR), 1);
  EXPECT_EQ(value(NC::WARNING), 2);
  EXPECT_EQ(value(NC::INFORMATION), 3);
  EXPECT_EQ(value(NC::DEBUG), 4);
}

// The appends go through the form that takes a plain number. The history of "b" must start at 0
// although two records were stored before it; a counter shared between networks would give it 2.
TEST(Notifications, IdentifiersCountFromZeroPerNetwork) {
  NotificationsModel::append_notification(network("a"), value(NC::ERROR), "one");
  NotificationsModel::append_notification(network("a"), value(NC::WARNING), "two");
  NotificationsModel::append_notification(network("b"), value(NC::ERROR), "other");
  auto a = NotificationsModel::get_notifications(network("a"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["identifier"], 0);
  EXPECT_EQ(a[0]["message"], "one");
  EXPECT_EQ(a[1]["identifier"], 1);
  EXPECT_EQ(NotificationsModel::get_notifications(network("b"))[0]["identifier"], 0);
}

TEST(Notifications, ReadFlagAndUnreadCountByClassification) {
  struct Case {
    std::int64_t classification;
    bool stored;
    bool read;
  };
  // Only 3 (INFORMATION) is stored as already read, and only 4 (DEBUG) is dropped. Numbers outside
  // the enumeration, 7 and -1, are not refused: they are stored unread with their number
  // unchanged, just like 0.
  const Case cases[] = {{0, true, false},  {1, true, false}, {2, true, false}, {3, true, true},
                        {4, false, false}, {7, true, false}, {-1, true, false}};
  for (const Case& c : cases) {
    // The number becomes part of the name, so each case has a history of its own and the sizes and
    // counts below concern one record at most.
    std::string name = network(std::to_string(c.classification));
    NotificationsModel::append_notification(name, c.classification, "text");
    auto list = NotificationsModel::get_notifications(name);
    SCOPED_TRACE(c.classification);
    // An ASSERT rather than an EXPECT: it leaves the test when no record was stored, before
    // list[0] is used.
    ASSERT_EQ(list.size(), c.stored ? 1u : 0u);
    if (!c.stored) continue;
    EXPECT_EQ(list[0]["classification"], c.classification);
    EXPECT_EQ(list[0]["read"], c.read);
    EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), c.read ? 0 : 1);
  }
}

// The answer to marking all tells whether a history exists: without one it is the number 0, with
// one it is the list of records.
TEST(Notifications, DebugIsNeitherStoredNorNumbered) {
  const std::string name = network();
  NotificationsModel::append_notification(name, NC::DEBUG, "dropped");
  // No history was made by the dropped record.
  EXPECT_EQ(NotificationsModel::mark_all_notification_read_statuses(name, true), 0);
  NotificationsModel::append_notification(name, NC::ERROR, "first");
  NotificationsModel::append_notification(name, NC::DEBUG, "dropped");
  NotificationsModel::append_notification(name, NC::ERROR, "second");
  auto list = NotificationsModel::get_notifications(name);
  ASSERT_EQ(list.size(), 2u);
  // The second error gets identifier 1, not 2, because the DEBUG record between the two errors
  // used up no number.
  EXPECT_EQ(list[1]["identifier"], 1);
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 2);
}

// The bound includes the three dots. Under the first setting a text of exactly 4096 bytes stays
// whole, while one of 4 MiB is cut to 4093 bytes plus "...", 4096 in all.
TEST(Notifications, StoredTextsAreClippedToTheSetting) {
  test::ScopedEnv env("NOTIFICATION_MAX_TEXT_BYTES", std::nullopt);
  const std::string usual(4096, 'u');
  NotificationsModel::append_notification(network(), NC::ERROR, usual);
  NotificationsModel::append_notification(network(), NC::ERROR, std::string(4 << 20, 'x'));
  // The bound is looked up at the append, so a change takes effect without a restart. 101 bytes is
  // one too many and becomes 97 plus the dots, 100 in all; the 4096-byte text stored earlier keeps
  // its length.
  env.set("NOTIFICATION_MAX_TEXT_BYTES", "100");
  NotificationsModel::append_notification(network(), NC::ERROR, std::string(101, 'y'));
  auto list = NotificationsModel::get_notifications(network());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["message"], usual);
  EXPECT_EQ(list[1]["message"], std::string(4093, 'x') + "...");
  EXPECT_EQ(list[2]["message"], std::string(97, 'y') + "...");
}

TEST(Notifications, JsonFormAndTimestamp) {
  const std::string name = network();
  NotificationsModel::append_notification(name, NC::WARNING, "careful");
  auto record = NotificationsModel::get_single_notification(name, 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The comparison covers the order of the keys too. The expected order is not alphabetical, so a
  // JSON type that sorts its keys, as plain nlohmann::json does, would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"identifier", "timestamp", "classification", "read", "message"}));
  EXPECT_TRUE(
      std::regex_match(record["timestamp"].get<std::string>(),
                       std::regex(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                  R"(\d\d \d{4} \d\d:\d\d:\d\d GMT[+-]\d{4})")))
      << record["timestamp"];
}

TEST(Notifications, TimestampOffsetFollowsTheLocalZone) {
  struct Case {
    const char* tz;
    const char* suffix;
  };
  // POSIX zone strings count west of UTC as positive.
  const Case cases[] = {{"UTC0", "GMT+0000"}, {"CET-1", "GMT+0100"}, {"XYZ+5:30", "GMT-0530"}};
  // "CET-1" lies one hour east and gives +0100. "XYZ+5:30" lies west by a part of an hour, so it
  // checks that the minutes are written and that the sign covers the whole offset: -0530.
  for (const Case& c : cases) {
    test::ScopedEnv env("TZ", c.tz);
    // The C library keeps the zone it has already read; tzset makes it read TZ again, which
    // localtime_r is not required to do by itself.
    tzset();
    std::string stamp = notification_timestamp();
    EXPECT_TRUE(stamp.ends_with(c.suffix)) << c.tz << ": " << stamp;
  }
  // The ScopedEnv of the last case is gone by now, but the C library may still hold that case's
  // zone. Reading TZ again keeps it from reaching later tests.
  tzset();
}

// The unread count must follow the record that falls out. If the oldest is unread, 1000 + 1 - 1
// stays 1000; if it was marked read, 999 + 1 becomes 1000, since dropping a read record takes
// nothing off. Both rounds therefore end at the same count.
TEST(Notifications, TheThousandAndFirstDropsTheOldest) {
  for (bool first_read : {false, true}) {
    const std::string name = network(first_read ? "read" : "unread");
    append_many(name, 1000, NC::ERROR);
    if (first_read) NotificationsModel::mark_single_notification_read_status(name, 0, true);
    EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), first_read ? 999 : 1000);
    NotificationsModel::append_notification(name, NC::ERROR, "newest");
    auto list = NotificationsModel::get_notifications(name);
    ASSERT_EQ(list.size(), 1000u);
    EXPECT_EQ(list.front()["identifier"], 1);
    EXPECT_EQ(list.back()["identifier"], 1000);
    EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 1000);
    // Records are found by identifier, not by position: the first place is now held by identifier
    // 1, yet asking for 0 gives null. Marking the dropped record must leave the count alone as
    // well.
    EXPECT_TRUE(NotificationsModel::get_single_notification(name, 0).is_null());
    EXPECT_TRUE(NotificationsModel::mark_single_notification_read_status(name, 0, true).is_null());
    EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 1000);
  }
}

// The answers for "nothing there" differ by call, and callers can rely on the form: an empty array
// for the list, null for a single record, and the number 0 for the count and for marking all.
TEST(Notifications, NetworkWithoutHistory) {
  const std::string name = network();
  EXPECT_EQ(NotificationsModel::get_notifications(name), nlohmann::ordered_json::array());
  EXPECT_TRUE(NotificationsModel::get_single_notification(name, 0).is_null());
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 0);
  auto marked = NotificationsModel::mark_all_notification_read_statuses(name, false);
  EXPECT_TRUE(marked.is_number());
  EXPECT_EQ(marked, 0);
  EXPECT_TRUE(NotificationsModel::mark_single_notification_read_status(name, 0, true).is_null());
  // Removing a name that has no history must pass without an exception and without creating one.
  NotificationsModel::remove_trelnet(name);
  // None of these made a history: marking all still answers the number 0.
  EXPECT_EQ(NotificationsModel::mark_all_notification_read_statuses(name, true), 0);
}

TEST(Notifications, MarkingOneRecord) {
  const std::string name = network();
  // An INFORMATION record is stored as read, so after both appends only the error counts as
  // unread. The count then goes 1, 2, 1 as the marks below really change a flag.
  NotificationsModel::append_notification(name, NC::INFORMATION, "info");
  NotificationsModel::append_notification(name, NC::ERROR, "error");
  // Same state: object back, count unchanged.
  auto same = NotificationsModel::mark_single_notification_read_status(name, 0, true);
  EXPECT_EQ(same["read"], true);
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 1);
  // Read to unread raises the count.
  EXPECT_EQ(NotificationsModel::mark_single_notification_read_status(name, 0, false)["read"], false);
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 2);
  EXPECT_EQ(NotificationsModel::mark_single_notification_read_status(name, 1, true)["read"], true);
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 1);
  // Identifier 2 was not given out yet; the answer is null, not an exception.
  EXPECT_TRUE(NotificationsModel::mark_single_notification_read_status(name, 2, true).is_null());
}

TEST(Notifications, MarkingAll) {
  const std::string name = network();
  // INFORMATION records start as read, so marking all unread has to change all three and lift the
  // count from 0 to 3.
  append_many(name, 3, NC::INFORMATION);
  auto unread = NotificationsModel::mark_all_notification_read_statuses(name, false);
  ASSERT_EQ(unread.size(), 3u);
  for (const auto& record : unread) EXPECT_EQ(record["read"], false);
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 3);
  auto read = NotificationsModel::mark_all_notification_read_statuses(name, true);
  for (const auto& record : read) EXPECT_EQ(record["read"], true);
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 0);
}

TEST(Notifications, ResultsAreCopies) {
  const std::string name = network();
  NotificationsModel::append_notification(name, NC::ERROR, "original");
  auto list = NotificationsModel::get_notifications(name);
  // This changes only the caller's JSON value. If the list shared its records with the history,
  // the message read back below would be "changed".
  list[0]["message"] = "changed";
  auto single = NotificationsModel::get_single_notification(name, 0);
  single["read"] = true;
  EXPECT_EQ(NotificationsModel::get_single_notification(name, 0)["message"], "original");
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 1);
  EXPECT_EQ(NotificationsModel::get_single_notification(name, 0)["read"], false);
}

TEST(Notifications, RemoveStartsTheNextHistoryAtZero) {
  const std::string name = network();
  // The number of names is process-wide and other tests leave histories behind, so only the
  // difference from this starting value is meaningful.
  const std::size_t held = NotificationsModel::names_held();
  append_many(name, 5, NC::ERROR);
  EXPECT_EQ(NotificationsModel::names_held(), held + 1);
  NotificationsModel::remove_trelnet(name);
  EXPECT_EQ(NotificationsModel::names_held(), held);  // the name keeps nothing, counters neither
  EXPECT_EQ(NotificationsModel::get_notifications(name).size(), 0u);
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 0);
  // Identifier and unread count both restart: the record gets 0 rather than 5, and the count is 1
  // rather than 6.
  NotificationsModel::append_notification(name, NC::WARNING, "again");
  auto list = NotificationsModel::get_notifications(name);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["identifier"], 0);
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 1);
}

TEST(Notifications, ConcurrentAppendAndRead) {
  const std::string name = network();
  constexpr int COUNT = 3000;
  std::thread writer([&] { append_many(name, COUNT, NC::ERROR); });
  // Every snapshot keeps the invariants: consecutive identifiers, count equal to unread records.
  for (int i = 0; i < 200; ++i) {
    auto list = NotificationsModel::get_notifications(name);
    // Neighbours are compared with each other, not with k, because the list no longer begins at 0
    // once old records have been dropped. A list of no or one record passes untested.
    for (std::size_t k = 1; k < list.size(); ++k) {
      ASSERT_EQ(list[k]["identifier"].get<std::int64_t>(), list[k - 1]["identifier"].get<std::int64_t>() + 1);
    }
    // The result is not compared with the list above: the writer may append between the two calls.
    // The call only adds a competing reader; the count is checked after the join.
    NotificationsModel::get_number_unread_notifications(name);
    // Identifier i may not exist yet or may already be dropped, so the answer can be null and is
    // not looked at.
    NotificationsModel::mark_single_notification_read_status(name, i, true);
  }
  writer.join();
  auto list = NotificationsModel::get_notifications(name);
  ASSERT_EQ(list.size(), NOTIFICATION_HISTORY_LIMIT);
  // Of 3000 appends the last 1000 remain, identifiers 2000 to 2999. The marks above reached 199 at
  // most, so the records left are all unread, and the count is right only if dropping read records
  // did not lower it.
  EXPECT_EQ(list.back()["identifier"], COUNT - 1);
  std::int64_t unread = 0;
  for (const auto& record : list) unread += record["read"].get<bool>() ? 0 : 1;
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), unread);
}

// The kept text of a history is what the JSON writer makes of the records after every kind of
// change, and a text taken earlier keeps the state it was taken in.
TEST(Notifications, KeptTextFollowsEveryChange) {
  const std::string name = network();
  // Builds the expected text afresh from copies of the records, as the yardstick for the kept
  // text.
  const auto text_now = [&] { return text::json_dumps(NotificationsModel::get_notifications(name)); };
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::size_t records;
  };
  // The steps share one history and depend on their order: two records plus 998 reach the bound of
  // 1000, so the next append must drop one and the number stays 1000.
  const std::vector<Step> steps = {
      {"first append", [&] { NotificationsModel::append_notification(name, NC::ERROR, "a \"quoted\" \\ path\n"); }, 1},
      {"append of a read record",
       [&] {
         // Holds UTF-8 sequences of two and four bytes, a control character, and 0xff, a byte that
         // valid UTF-8 never contains. The kept text must treat them exactly as the JSON writer
         // does.
         NotificationsModel::append_notification(name, NC::INFORMATION, "caf\xc3\xa9 \xf0\x9f\x93\xa1 \x01 \xff");
       },
       2},
      {"mark one read", [&] { NotificationsModel::mark_single_notification_read_status(name, 0, true); }, 2},
      {"mark one unread", [&] { NotificationsModel::mark_single_notification_read_status(name, 1, false); }, 2},
      {"mark one as it is", [&] { NotificationsModel::mark_single_notification_read_status(name, 1, false); }, 2},
      {"mark all read", [&] { NotificationsModel::mark_all_notification_read_statuses(name, true); }, 2},
      {"mark all unread (as text)", [&] { NotificationsModel::mark_all_notification_read_statuses_text(name, false); },
       2},
      {"fill to the bound", [&] { append_many(name, 998, NC::WARNING); }, 1000},
      {"append to a full history", [&] { NotificationsModel::append_notification(name, NC::ERROR, "newest"); }, 1000},
      {"remove the history", [&] { NotificationsModel::remove_trelnet(name); }, 0},
      {"append after removal", [&] { NotificationsModel::append_notification(name, NC::WARNING, "again"); }, 1},
  };
  // The framed text: the list between a head and a tail, one copy per state for one frame.
  const auto framed = [&](std::string_view head, std::string_view tail) {
    return NotificationsModel::get_notifications_text_framed(name, head, tail);
  };
  auto before = NotificationsModel::get_notifications_text(name);
  EXPECT_EQ(*before, "[]");
  EXPECT_EQ(*framed("{\"n\": ", "}\n"), "{\"n\": []}\n");
  auto framed_before = framed("<", ">");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    // Copies the characters, not the handle. Comparing this copy with *before after the step shows
    // whether a text already handed out was altered in place.
    const std::string earlier = *before;
    const std::string framed_earlier = *framed_before;
    step.apply();
    const auto kept = NotificationsModel::get_notifications_text(name);
    EXPECT_EQ(*kept, text_now());
    EXPECT_EQ(NotificationsModel::get_notifications(name).size(), step.records);
    EXPECT_EQ(*before, earlier);  // a text already handed out never changes
    before = kept;
    const auto framed_now = framed("<", ">");
    EXPECT_EQ(*framed_now, "<" + text_now() + ">");
    if (step.records > 0) {
      // Compares the handles, not the characters, so an equal text built a second time would fail.
      // An empty history is left out of this check.
      EXPECT_EQ(framed("<", ">"), framed_now);  // the same state and frame share one text
    }
    // Asking for another frame in the same state must give that frame its own text, not the one
    // kept for "<" and ">".
    EXPECT_EQ(*framed("{", "}"), "{" + text_now() + "}");
    EXPECT_EQ(*framed_before, framed_earlier);
    framed_before = framed_now;
  }
  // Marking all as text answers the records after the change, as the JSON form does.
  const auto marked = NotificationsModel::mark_all_notification_read_statuses_text(name, true);
  // The second call finds all records already read and changes nothing, so both forms describe the
  // same state and may be compared.
  EXPECT_EQ(*marked, text::json_dumps(NotificationsModel::mark_all_notification_read_statuses(name, true)));
  EXPECT_EQ(*marked, text_now());
  // Without a history the text is the number 0 written out, as in the JSON form, and not "[]".
  EXPECT_EQ(*NotificationsModel::mark_all_notification_read_statuses_text(network("none"), true), "0");
}

TEST(Notifications, ConcurrentChangesAndKeptText) {
  const std::string name = network();
  std::thread writer([&] {
    for (int i = 0; i < 1500; ++i) {
      NotificationsModel::append_notification(name, NC::ERROR, "m" + std::to_string(i));
      // Record i / 2 is still held at this point, so the mark hits a real record: at i = 1498 the
      // history begins at 499 and 749 is marked.
      if (i % 7 == 0) NotificationsModel::mark_single_notification_read_status(name, i / 2, true);
      // Even multiples of 101 mark all as read and odd ones as unread: 0 read, 101 unread, 202
      // read. The flags thus keep changing in both directions.
      if (i % 101 == 0) NotificationsModel::mark_all_notification_read_statuses_text(name, i % 2 == 0);
    }
  });
  for (int i = 0; i < 300; ++i) {
    const auto kept = NotificationsModel::get_notifications_text(name);
    // Parsing happens after the call has returned, while the writer goes on. A text changed in
    // place could throw here or break the run of identifiers below.
    const auto list = nlohmann::ordered_json::parse(*kept);
    ASSERT_TRUE(list.is_array());
    ASSERT_LE(list.size(), NOTIFICATION_HISTORY_LIMIT);
    for (std::size_t k = 1; k < list.size(); ++k) {
      ASSERT_EQ(list[k]["identifier"].get<std::int64_t>(), list[k - 1]["identifier"].get<std::int64_t>() + 1);
    }
  }
  writer.join();
  // With the writer finished, nothing can change between the two calls, so the kept text and a
  // fresh one must match exactly.
  EXPECT_EQ(*NotificationsModel::get_notifications_text(name),
            text::json_dumps(NotificationsModel::get_notifications(name)));
}

}  // namespace
}  // namespace trel::models
