// Instance id allocation over real network databases in a scratch folder, with the random source
// replaced where a test needs to steer the draws.
#include <deque>
#include <filesystem>
#include <functional>
#include <numeric>
#include <set>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "kept/folder_watch.h"
#include "models/network/trel_network_description.h"
#include "models/network/trel_networks.h"
#include "platform/db.h"
#include "slot_tools.h"
#include "support/network_db.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

using namespace trel::slot_tools;
// Test ids are written as offsets from the start of the assignable range, so S + 2 reads as the
// third id that can be handed out, whatever the constant's value.
constexpr std::uint32_t S = AUTO_ASSIGN_RANGE_START;

// Replaces the random source for the life of the object.
class ScopedRandom {
 public:
  // Objects of this class must not overlap: the destructor installs null rather than the source
  // that was active before, so an inner one would also end the outer one's replacement.
  explicit ScopedRandom(RandomSource source) { set_random_source(std::move(source)); }
  ~ScopedRandom() { set_random_source(nullptr); }
};

// Removes every id row of one network file over a connection of its own, which closes on return.
// The change thus reaches the file without passing through the module under test.
void delete_ids(const std::string& file) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  db.exec("DELETE FROM settings WHERE key = 'static_server_id'");
}

TEST(GapSearch, FindsTheSmallestFreeId) {
  struct Case {
    std::vector<std::uint32_t> ray;
    std::uint64_t expected;
  };
  // The search compares each id with its place in the run. In {S, S+1, S+3} index 2 holds S+3
  // where S+2 belongs, so S+2 is free. A run without a gap gives the id after its last, and an
  // empty list gives S.
  const std::vector<Case> cases = {
      {{S, S + 1, S + 3}, S + 2},
      {{S + 1}, S},
      {{S, S + 1, S + 2}, S + 3},
      {{}, S},
      {{S, S + 2, S + 3, S + 4, S + 5}, S + 1},
      {{S, S + 1, S + 2, S + 3, S + 4, S + 5, S + 7}, S + 6},
  };
  for (const auto& c : cases) {
    // The size is cast to a signed type before 1 is subtracted, so the empty case passes -1 as the
    // last index instead of a huge unsigned number.
    EXPECT_EQ(find_first_available_trelnet_id(c.ray, 0, static_cast<std::int64_t>(c.ray.size()) - 1), c.expected);
  }
}

TEST(UniqueId, TheFirstFreeDrawIsTaken) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bounds;
  ScopedRandom random([&](std::uint32_t low, std::uint32_t high) {
    bounds.emplace_back(low, high);
    return S + 42;
  });
  std::vector<std::uint32_t> ids = {S + 1, S};
  EXPECT_EQ(generate_unique_trelnet_id(ids), S + 42);
  // Exactly one pair is expected, which checks two things: the draw is asked for over the whole
  // range, and no second draw follows a free one.
  EXPECT_THAT(bounds, ::testing::ElementsAre(std::pair{AUTO_ASSIGN_RANGE_START, AUTO_ASSIGN_RANGE_END}));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{S + 1, S}));  // untouched without the gap search
}

TEST(UniqueId, AfterTheDrawsFailTheGapSearchRuns) {
  int draws = 0;
  ScopedRandom random([&](std::uint32_t, std::uint32_t) {
    ++draws;
    // S + 3 is already in the list, so each draw is refused until the retries run out.
    return S + 3;
  });
  std::vector<std::uint32_t> ids = {S + 3, S, S + 1};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(generate_unique_trelnet_id(ids), S + 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to Generate Unique Instance ID Randomly\n");
  EXPECT_EQ(draws, RANDOM_INSTANCE_ID_RETRIES);
  // The gap search needs ascending ids and sorts the caller's vector in place. The list was passed
  // unsorted to make that visible.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{S, S + 1, S + 3}));
}

TEST(UniqueId, DuplicatesAndForeignIdsDoNotMisleadTheGapSearch) {
  ScopedRandom random([](std::uint32_t, std::uint32_t) { return S; });
  // Ids outside the range and repeats must be dropped before places are compared. Otherwise the
  // second S would sit where S + 1 belongs, and S + 1 would be reported free although it is taken.
  std::vector<std::uint32_t> ids = {S, S, S + 1, 7, ID_SERVER_ANY};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(generate_unique_trelnet_id(ids), S + 2);
  ::testing::internal::GetCapturedStdout();
}

TEST(UniqueId, AFullRangeIsReportedNotOverstepped) {
  // Both ends of the range can be assigned, hence the + 1 in the size.
  std::vector<std::uint32_t> ids(AUTO_ASSIGN_RANGE_END - AUTO_ASSIGN_RANGE_START + 1);
  std::iota(ids.begin(), ids.end(), AUTO_ASSIGN_RANGE_START);
  // With no gap the raw search returns the id after the last one, here one beyond the range. The
  // caller has to recognise that result and throw, as the next expectation checks.
  EXPECT_EQ(find_first_available_trelnet_id(ids, 0, static_cast<std::int64_t>(ids.size()) - 1), 0xFEFFFFFFu);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(generate_unique_trelnet_id(ids), Conflict);
  ::testing::internal::GetCapturedStdout();
}

TEST(UniqueId, DefaultDrawsStayInTheRange) {
  // With no id taken the first draw is accepted, so each result is a plain draw from the default
  // source. No replacement is installed here for that reason.
  std::vector<std::uint32_t> none;
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t id = generate_unique_trelnet_id(none);
    EXPECT_GE(id, AUTO_ASSIGN_RANGE_START);
    EXPECT_LE(id, AUTO_ASSIGN_RANGE_END);
  }
}

class StoredIdsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // network folders.
  NetworkDirs dirs;
};

TEST_F(StoredIdsTest, NoNetworksGiveTheFirstDraw) {
  ScopedRandom random([](std::uint32_t, std::uint32_t) { return S + 9; });
  EXPECT_EQ(get_available_instance(), S + 9);
  EXPECT_FALSE(db::has_session());
}

TEST_F(StoredIdsTest, OnlyIdsOfTheRangeAreCollected) {
  store_instance_id(dirs.add_network("sa"), std::to_string(S));
  store_instance_id(dirs.add_network("sb"), std::to_string(S));  // the same id twice
  store_instance_id(dirs.add_network("sc"), std::to_string(ID_SERVER_ANY));
  store_instance_id(dirs.add_network("sd"), "5");
  dirs.add_network("se");  // no id at all
  // Drawing the taken S forces the gap search. The two equal ids count once and the other values
  // are ignored, which leaves {S} and makes S + 1 the answer.
  ScopedRandom random([](std::uint32_t, std::uint32_t) { return S; });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(get_available_instance(), S + 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to Generate Unique Instance ID Randomly\n");
}

TEST_F(StoredIdsTest, ThreeNetworksSharingAnIdComeOutDistinct) {
  const std::vector<std::string> names = {"sa", "sb", "sc"};
  for (const auto& name : names) store_instance_id(dirs.add_network(name), std::to_string(S + 5));
  // Draws that always hit the shared id force every choice through the gap search.
  ScopedRandom random([](std::uint32_t, std::uint32_t) { return S + 5; });
  ::testing::internal::CaptureStdout();
  // The start-up pass: for each network whose id is duplicated, drop the old row, choose, store.
  for (const auto& name : names) {
    // The old row goes first so that a network's own id does not count as taken. For "sa" the
    // others still hold S+5, so the gap search gives S. "sb" then gets S+1. By the turn of "sc"
    // nobody holds S+5 any more, so the draw itself is accepted.
    delete_ids(dirs.network_file(name));
    assign_trelnet_instance(name, get_available_instance());
  }
  ::testing::internal::GetCapturedStdout();
  std::set<std::string> ids;
  for (const auto& name : names) {
    auto stored = stored_instance_ids(dirs.network_file(name));
    // An assertion that ends the test, because the next line reads the first element.
    ASSERT_EQ(stored.size(), 1u);
    const auto id = std::stoull(stored[0]);
    EXPECT_GE(id, AUTO_ASSIGN_RANGE_START);
    EXPECT_LE(id, AUTO_ASSIGN_RANGE_END);
    ids.insert(stored[0]);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(db::has_session());
}

TEST_F(StoredIdsTest, AStoredIdThatIsNoIntegerIsAnError) {
  store_instance_id(dirs.add_network("sa"), "twelve");
  EXPECT_THROW(get_available_instance(), StorageError);
  EXPECT_THROW(is_instance_conflicting(S), StorageError);
  // Closes the session here instead of expecting none, so that nothing left by the failed reads
  // carries over into the next test.
  db::close();
}

TEST_F(StoredIdsTest, Conflicts) {
  EXPECT_TRUE(is_instance_conflicting(ID_SERVER_ANY));  // even without any network
  store_instance_id(dirs.add_network("sa"), "17");      // outside the range: compared too
  store_instance_id(dirs.add_network("sb"), std::to_string(S + 1));
  dirs.add_network("sc");
  EXPECT_TRUE(is_instance_conflicting(17));
  EXPECT_TRUE(is_instance_conflicting(S + 1));
  EXPECT_FALSE(is_instance_conflicting(S + 2));
  // The set names networks to leave out of the comparison. Only "sb" holds S + 1, so without it
  // there is no conflict, while 17 in "sa" still conflicts below.
  EXPECT_FALSE(is_instance_conflicting(S + 1, std::set<std::string>{"sb"}));
  EXPECT_TRUE(is_instance_conflicting(17, std::set<std::string>{"sb"}));
  EXPECT_FALSE(db::has_session());
}

// Draws in the order given (the range's first id once they are used up).
class ScopedDraws {
 public:
  // The source captures this, so the object has to stay where it was built for as long as the
  // source is installed.
  ScopedDraws()
      : random_([this](std::uint32_t low, std::uint32_t) {
          if (draws_.empty()) return low;
          const std::uint32_t next = draws_.front();
          draws_.pop_front();
          return next;
        }) {}
  // Replaces the whole queue, so draws left unused by one choice cannot leak into the next.
  void set(std::deque<std::uint32_t> draws) { draws_ = std::move(draws); }

 private:
  // Declared before random_ so that it is destroyed after it: the source is uninstalled while the
  // queue it reads still exists.
  std::deque<std::uint32_t> draws_;
  ScopedRandom random_;
};

// Only changes a row that exists; a network without a stored id stays without one.
void set_stored_id(const std::string& file, const std::string& value) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  db.exec("UPDATE settings SET value = '" + value + "' WHERE key = 'static_server_id'");
}

// The kept ids are as fresh as a reading of every network, whether the folder watch vouches for
// them or not (FOLDER_WATCH off, an overflow of its queue): after each kind of change, by hand or
// by this module, the next choice sees it. Where the watch vouches, a call reads only the files
// that changed (the kept ids engage); where it cannot, every file.
TEST_F(StoredIdsTest, KeptIdsSeeEveryChangeAndAreReadAgainOnlyWhereTheFilesChanged) {
  namespace fs = std::filesystem;
  struct Path {
    const char* what;
    std::optional<std::string> folder_watch;
    bool overflow;
  };
  const std::vector<Path> paths = {{"watch", std::nullopt, false},
                                   {"no watch", "0", false},
                                   {"overflow", std::nullopt, true}};
  int round = 0;
  for (const Path& path : paths) {
    SCOPED_TRACE(path.what);
    NetworkDirs own;  // a folder of its own for each path
    ScopedEnv watch("FOLDER_WATCH", path.folder_watch);
    constexpr int kNetworks = 20;
    // Each path gets its own block of ids, starting at S + 1000, S + 2000 and S + 3000. The
    // offsets used stay below 1000, so ids kept from an earlier path cannot be mistaken for
    // current ones.
    const std::uint32_t base = S + 1000 * ++round;
    for (int i = 1; i <= kNetworks; ++i)
      store_instance_id(own.add_network("n" + std::to_string(i)), std::to_string(base + i));
    ScopedDraws draws;
    // A choice with the draws given; also the number of files it read.
    const auto choose = [&](std::deque<std::uint32_t> given) {
      draws.set(std::move(given));
      // The counter is a running total, so the files read by one choice are the difference around
      // the call.
      const std::uint64_t before = stored_ids_read();
      const std::uint32_t id = get_available_instance();
      return std::pair{id, stored_ids_read() - before};
    };
    // The ids of the first and last network are refused before the free one is taken, which shows
    // that the whole folder was read.
    EXPECT_EQ(choose({base + 1, base + kNetworks, base + 99}).first, base + 99);
    // Also true for the overflow path, since no overflow has been raised at this point.
    const bool vouched = !path.folder_watch;
    EXPECT_EQ(choose({base + 2, base + 98}),
              std::pair(base + 98, vouched ? std::uint64_t{0} : std::uint64_t{kNetworks}));
    struct Change {
      const char* what;
      std::function<void()> change;
      // Usually the id that has just become taken, then the one just freed. Stale kept ids would
      // accept the first or refuse the second.
      std::deque<std::uint32_t> draws;
      std::uint32_t chosen;
      // The number of files a full reading covers after the change.
      int networks_after;
    };
    // The changes build on each other in this order: the added file raises the count to 21 and the
    // deletion brings it back to 20.
    const std::vector<Change> changes = {
        {"id changed by hand",
         [&] { set_stored_id(own.network_file("n3"), std::to_string(base + 300)); },
         {base + 300, base + 3},
         base + 3,
         kNetworks},
        {"changed within one timestamp tick",
         [&] {
           // The file's times are kept, so a comparison of timestamps alone would miss this
           // change.
           keeping_file_times(own.network_file("n4"),
                              [&] { set_stored_id(own.network_file("n4"), std::to_string(base + 400)); });
         },
         {base + 400, base + 4},
         base + 4,
         kNetworks},
        {"file added by hand",
         [&] {
           fs::copy_file(own.network_file("n1"), own.network_dir() + "/added.trel");
           set_stored_id(own.network_dir() + "/added.trel", std::to_string(base + 500));
         },
         {base + 500, base + 501},
         base + 501,
         kNetworks + 1},
        {"file deleted by hand", [&] { fs::remove(own.network_file("n5")); }, {base + 5}, base + 5, kNetworks},
        {"file renamed by hand",
         [&] { fs::rename(own.network_file("n6"), own.network_file("m6")); },
         {base + 6, base + 600},
         base + 600,
         kNetworks},
        {"file replaced under its name",
         [&] {
           fs::copy_file(own.network_file("n7"), own.network_dir() + "/new.tmp");
           set_stored_id(own.network_dir() + "/new.tmp", std::to_string(base + 700));
           fs::rename(own.network_dir() + "/new.tmp", own.network_file("n7"));
         },
         {base + 700, base + 7},
         base + 7,
         kNetworks},
        {"id stored by this module",
         [&] {
           delete_ids(own.network_file("n8"));
           assign_trelnet_instance("n8", base + 800);
         },
         {base + 800, base + 8},
         base + 8,
         kNetworks},
    };
    for (const Change& c : changes) {
      SCOPED_TRACE(c.what);
      c.change();
      // Raised after the change and before the choice, so the choice cannot rely on the watch
      // having reported that change.
      if (path.overflow) models::folder_watch::overflow_for_tests();
      const auto [id, read] = choose(c.draws);
      EXPECT_EQ(id, c.chosen);
      const std::uint64_t all = static_cast<std::uint64_t>(c.networks_after);
      if (vouched && !path.overflow) {
        EXPECT_LE(read, 1u);  // the file changed or the new name, if any
      } else {
        EXPECT_EQ(read, all);  // nothing vouches: every network read
      }
      // Nothing changed since: with the watch (again, after an overflow) no file is read.
      EXPECT_EQ(choose({c.chosen, base + 999}).second, vouched ? 0u : all);
    }
    EXPECT_TRUE(is_instance_conflicting(base + 500));
    EXPECT_TRUE(is_instance_conflicting(base + 6));  // under the new name
    EXPECT_FALSE(is_instance_conflicting(base + 5));
    EXPECT_FALSE(is_instance_conflicting(base + 800, std::set<std::string>{"n8"}));
    EXPECT_FALSE(db::has_session());
  }
}

TEST_F(StoredIdsTest, AssignAndUpdate) {
  dirs.add_network("sa");
  // Updating needs a stored id to replace and throws when there is none, whereas assigning creates
  // the first one.
  EXPECT_THROW(update_trelnet_instance("sa", S + 3), NotFound);
  EXPECT_FALSE(db::has_session());
  assign_trelnet_instance("sa", S + 3);
  EXPECT_EQ(stored_instance_ids(dirs.network_file("sa")), (std::vector<std::string>{std::to_string(S + 3)}));
  update_trelnet_instance("sa", S + 4);
  // A single element shows that the update replaced the row instead of adding a second.
  EXPECT_EQ(stored_instance_ids(dirs.network_file("sa")), (std::vector<std::string>{std::to_string(S + 4)}));
  EXPECT_FALSE(db::has_session());
  // The description shows the stored id.
  EXPECT_FALSE(models::network_description::json(*models::TrelNetworkRegistry::find("sa"))["instance"]
                   .get<std::string>()
                   .empty());
}

}  // namespace
}  // namespace trel::test
