// One feed status pass at a time against a hand-written dpkg database and an HTTPS archive on
// loopback: the record that the package status resource reads, and how it carries over.
#include "feed_status_thread.h"

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "feed_fixture.h"
#include "support/scratch.h"

namespace trel {
namespace {

using nlohmann::ordered_json;
using test::TestArchive;

// The fraction is optional because a time that falls on a whole second is written without one.
const std::regex kTimeText(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?)");

// The keys go in as "available", then "current", because ordered_json keeps insertion order and
// the first pass is compared as dumped text. The current version is passed as JSON so that it can
// be null for a package that is not installed.
ordered_json entry(const std::string& name, const std::string& available, const ordered_json& current) {
  ordered_json value = ordered_json::object();
  value["available"] = available;
  value["current"] = current;
  ordered_json e = ordered_json::object();
  e[name] = value;
  return e;
}

// The worker is never started here. Each get_feed_status() call runs one pass on the test's own
// thread, so the record can be checked between passes without waiting.
class FeedPass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test::ScratchDir();
    certificate_ = test::make_certificate(*certs_, "archive");
  }
  static void TearDownTestSuite() { delete certs_; }

  void SetUp() override {
    archive_ = std::make_unique<TestArchive>(certificate_);
    env_ = std::make_unique<test::FeedEnv>(archive_->host(), certificate_.cert_path);
    worker_ = std::make_shared<FeedStatusThread>();
  }

  // A new archive on a new port, with the settings and the source list pointed at it.
  void restart_archive() {
    archive_ = std::make_unique<TestArchive>(certificate_);
    env_->env().set("PPA_HOST", archive_->host());
    env_->write_source_list("deb https://" + archive_->host() + "/" + test::kChannel + "/ bookworm main\n");
  }

  // The record without its time keys, which are checked apart.
  ordered_json record_without_times() const {
    // This works on a copy, so the worker's record keeps its times. Erasing "updated_at" is
    // harmless when the key is absent.
    ordered_json r = worker_->feed_status();
    r.erase("attempted_connection_at");
    r.erase("updated_at");
    return r;
  }

  static inline test::ScratchDir* certs_ = nullptr;
  static inline test::Certificate certificate_;
  std::unique_ptr<TestArchive> archive_;
  std::unique_ptr<test::FeedEnv> env_;
  std::shared_ptr<FeedStatusThread> worker_;
};

TEST_F(FeedPass, ThreePassesCarryArchiveVersionsOver) {
  env_->install({{"alpha-daemon", "1.9.4"}, {"beta-docs", "2.0.1"}, {"other", "1.0", "Someone <s@example.invalid>"}});
  archive_->serve_index(test::index_text({{"alpha-daemon", "1.10.0"}}));
  EXPECT_EQ(worker_->feed_status(), ordered_json::object());

  // Pass 1: beta-docs is not offered.
  worker_->get_feed_status();
  ordered_json first = worker_->feed_status();
  // Comparing the dumps also fixes the key order. The time is taken from the record itself, since
  // its value cannot be known beforehand. There is no "updated_at", because beta-docs was not
  // found.
  EXPECT_EQ(first.dump(),
            (ordered_json{{"status", "success"},
                          {"packages",
                           {entry("alpha-daemon", "1.10.0", "1.9.4"), entry("beta-docs", "Not available", "2.0.1")}},
                          {"attempted_connection_at", first["attempted_connection_at"]}})
                .dump());
  EXPECT_TRUE(std::regex_match(first["attempted_connection_at"].get<std::string>(), kTimeText));

  // Pass 2: the archive is down and apt has no copy; the previous versions stay.
  archive_.reset();
  worker_->get_feed_status();
  ordered_json second = worker_->feed_status();
  // Without an index the old entries are carried over as they are, so beta-docs still reads "Not
  // available" and not the message about a failed connection.
  EXPECT_EQ(second["packages"], first["packages"]);
  // The attempt time moves even when the attempt fails, so it tells when the archive was last
  // tried, not when it last answered.
  EXPECT_NE(second["attempted_connection_at"], first["attempted_connection_at"]);
  EXPECT_FALSE(second.contains("updated_at"));

  // Pass 3: every name is offered, alpha-daemon was upgraded.
  restart_archive();
  archive_->serve_index(
      test::index_text({{"alpha-daemon", "1.10.0+b2"}, {"beta-docs", "2.1.0"}, {"gamma-tools", "0.3.0"}}));
  env_->install({{"alpha-daemon", "1.10.0"}, {"beta-docs", "2.0.1"}});
  worker_->get_feed_status();
  ordered_json third = worker_->feed_status();
  // The build suffix is dropped, so "1.10.0+b2" is shown as 1.10.0 and matches the installed
  // version. gamma-tools is offered but not installed, hence the null.
  EXPECT_EQ(record_without_times(),
            (ordered_json{{"status", "success"},
                          {"packages",
                           {entry("alpha-daemon", "1.10.0", "1.10.0"), entry("beta-docs", "2.1.0", "2.0.1"),
                            entry("gamma-tools", "0.3.0", nullptr)}}}));
  ASSERT_TRUE(third.contains("updated_at"));
  EXPECT_EQ(third["updated_at"], third["attempted_connection_at"]);
  // Readers of the serialised record find "updated_at" last, after the attempt time.
  EXPECT_EQ(std::prev(third.end()).key(), "updated_at");

  // Pass 4: the archive stops offering beta-docs; its last version stays, "updated_at" does not move.
  archive_->serve_index(test::index_text({{"alpha-daemon", "1.10.0"}, {"gamma-tools", "0.3.0"}}));
  worker_->get_feed_status();
  ordered_json fourth = worker_->feed_status();
  // A version seen in an earlier pass outranks "Not available": 2.1.0 comes from pass 3. Since
  // this pass did not find every name, "updated_at" keeps its old value.
  EXPECT_EQ(fourth["packages"][1], entry("beta-docs", "2.1.0", "2.0.1"));
  EXPECT_EQ(fourth["updated_at"], third["updated_at"]);
}

TEST_F(FeedPass, ArchiveDownReadsAptsCachedIndexOrRecordsNoConnection) {
  env_->install({{"alpha-daemon", "1.9.4"}, {"beta-docs", "2.0.1"}});
  archive_.reset();

  // Neither the archive nor apt's copy.
  worker_->get_feed_status();
  // No earlier pass has left a version to carry over, so the message takes its place. The status
  // is still "success", so it does not tell whether the archive was reached.
  EXPECT_EQ(record_without_times(), (ordered_json{{"status", "success"},
                                                  {"packages",
                                                   {entry("alpha-daemon", "Unable to connect to PPA", "1.9.4"),
                                                    entry("beta-docs", "Unable to connect to PPA", "2.0.1")}}}));
  EXPECT_FALSE(worker_->feed_status().contains("updated_at"));

  // apt's copy, as apt-get writes it with -o Acquire::GzipIndexes=false.
  env_->write_cache(test::index_text({{"alpha-daemon", "1.10.0"}, {"beta-docs", "2.0.1"}}));
  worker_->get_feed_status();
  // Versions from the cached copy replace the message and count as found, so this pass sets
  // "updated_at" although the archive is still down.
  EXPECT_EQ(record_without_times()["packages"],
            (ordered_json{entry("alpha-daemon", "1.10.0", "1.9.4"), entry("beta-docs", "2.0.1", "2.0.1")}));
  EXPECT_TRUE(worker_->feed_status().contains("updated_at"));
}

TEST_F(FeedPass, EmptySidesAndNameOrder) {
  // An archive that lists nothing counts as no connection.
  env_->install({{"alpha-daemon", "1.0"}});
  // Ppa accepts an empty index without an error; it is the pass that treats it like a failed
  // connection.
  archive_->serve_index("");
  worker_->get_feed_status();
  EXPECT_EQ(record_without_times()["packages"], ordered_json{entry("alpha-daemon", "Unable to connect to PPA", "1.0")});

  // No name on either side: an empty list, and every (no) name was found.
  env_->install({});
  worker_->get_feed_status();
  EXPECT_EQ(worker_->feed_status()["packages"], ordered_json::array());
  EXPECT_TRUE(worker_->feed_status().contains("updated_at"));

  // Names by character code; an offered name that is not installed has no current version.
  env_->install({{"alphabet", "1.0"}, {"alpha2", "1.0"}});
  archive_->serve_index(test::index_text({{"alpha-daemon", "2.0"}, {"alphabet", "1.1"}, {"alpha2", "1.0"}}));
  worker_->get_feed_status();
  EXPECT_EQ(record_without_times()["packages"],
            (ordered_json{entry("alpha-daemon", "2.0", nullptr), entry("alpha2", "1.0", "1.0"),
                          entry("alphabet", "1.1", "1.0")}));
}

TEST_F(FeedPass, FailedPassLeavesTheRecordAsItWas) {
  env_->install({{"alpha-daemon", "1.0"}});
  archive_->serve_index(test::index_text({{"alpha-daemon", "1.1"}}));
  test::ScratchDir empty_path;
  {
    // With PATH set to an empty directory dpkg cannot be found. The block ends before the next
    // pass, which needs the real PATH again.
    test::ScopedEnv no_dpkg("PATH", empty_path.path());
    EXPECT_THROW(worker_->get_feed_status(), ProcessError);
  }
  EXPECT_EQ(worker_->feed_status(), ordered_json::object());

  worker_->get_feed_status();
  const ordered_json good = worker_->feed_status();
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the index does
  // not decode.
  archive_->serve_index("Package: alpha-daemon\nVersion: 1.2\nDescription: \xc3\x28\n\n");
  EXPECT_THROW(worker_->get_feed_status(), DecodeError);
  // The whole record is compared, attempt time included. A pass that throws changes nothing,
  // unlike one that merely finds the archive down.
  EXPECT_EQ(worker_->feed_status(), good);
}

TEST_F(FeedPass, ReadersSeeWholeRecordsWhilePassesWrite) {
  env_->install({{"alpha-daemon", "1.0"}, {"beta-docs", "2.0"}});
  archive_->serve_index(test::index_text({{"alpha-daemon", "1.1"}, {"beta-docs", "2.0"}}));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        ordered_json r = worker_->feed_status();
        // An empty record is allowed because the readers start before the first pass has finished.
        // After that, each record must have all its parts, with both packages.
        bool whole = r.empty() ||
                     (r["status"] == "success" && r["packages"].size() == 2 && r.contains("attempted_connection_at"));
        if (!whole) ++bad;
        ++reads;
      }
    });
  }
  for (int pass = 0; pass < 5; ++pass) worker_->get_feed_status();
  while (reads < 100) std::this_thread::yield();
  // The readers are released only after 100 reads, so the test cannot pass just because the passes
  // ended before any reader ran.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(worker_->feed_status().contains("updated_at"));
}

TEST(FeedStatusTime, SixDigitFractionOrNone) {
  using namespace std::chrono;
  auto whole = time_point_cast<seconds>(system_clock::now());
  std::string plain = feed_status_time_text(whole);
  EXPECT_TRUE(std::regex_match(plain, kTimeText)) << plain;
  EXPECT_EQ(plain.find('.'), std::string::npos);
  // 1234 microseconds become ".001234": the fraction is padded with zeros to six digits, and
  // without them it would read as a larger time.
  EXPECT_EQ(feed_status_time_text(whole + microseconds(1234)), plain + ".001234");
}

}  // namespace
}  // namespace trel
