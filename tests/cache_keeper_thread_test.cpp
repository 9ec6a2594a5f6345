// The device data cache keeper: pushes, the queue bound, the consumer, the cache operations, the
// start-up load and the saver, on real snapshot files in a scratch folder.
#include "cache_keeper_thread.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/eventually.h"
#include "support/scratch.h"

namespace trel {
namespace {

using trel::test::eventually;

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::ScopedEnv;
using test::ScratchDir;

// Waits up to a generous deadline for `done`; false when it never came.
class Keeper : public ::testing::Test {
 protected:
  // The settings must be in place before a keeper is made, because its constructor already looks
  // for snapshots in this folder.
  Keeper() : dir(scratch.path() + "/snapshots") {
    env.set("CACHED_DEVICE_DATA_DIR", dir);
    env.set("CACHED_DEVICE_DATA_FILE", "device_data_cache");
    env.set("CACHED_DEVICE_DATA_FILE_EXT", ".cache");
    // Without a value the queue holds 10000 messages, as the tests below count.
    env.set("MAX_MESSAGE_QUEUE_LEN", std::nullopt);
    env.set("WRITE_TO_DISK_INTERVAL_SECONDS", std::nullopt);
  }
  std::string file(int index) const { return dir + "/device_data_cache_" + std::to_string(index) + ".cache"; }
  // Gives null when the network is not cached. Indexing the returned temporary is then harmless,
  // so a polling condition simply stays false until the data arrives.
  static ordered_json devices(const CacheKeeperThread& keeper, const std::string& network) {
    return keeper.get_cache_for_trelnet(network).value_or(ordered_json());
  }

  // Comes before dir, which the constructor builds from its path.
  ScratchDir scratch;
  ScopedEnv env;
  std::string dir;
};

// Lists the keys in stored order, so comparing the result checks the order as well as the names.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(Keeper, APushKeepsTheCacheableNamesInOrderThenItsOwnTimestamp) {
  auto keeper = std::make_shared<CacheKeeperThread>();
  keeper->start();
  struct Case {
    const char* what;
    ordered_json data;
    std::vector<std::string> kept;
  };
  // Names are matched by exact case, so IP and Battery_percent are dropped. A pushed timestamp is
  // dropped too and the keeper's own goes last. With nothing cacheable the device is still cached,
  // holding only its timestamp.
  const std::vector<Case> cases = {
      {"nothing cacheable", {{"port", 7671}, {"ifc", "eth0"}}, {"timestamp"}},
      {"heard-device entry", {{"time", 1.5}, {"ip", "10.1.1.1"}, {"port", 7671}, {"ifc", "eth0"}}, {"ip", "timestamp"}},
      {"order, case and own names",
       {{"port", 1},
        {"x", 5},
        {"ip", "10.0.0.1"},
        {"flags", {1, 2}},
        {"timestamp", "old"},
        {"serial_number", "0xcafe"},
        {"IP", "b"},
        {"Battery_percent", 3},
        {"firmware_versions", {{"b", 1}, {"a", 2}}}},
       {"x", "ip", "flags", "firmware_versions", "timestamp"}},
  };
  // The fraction is optional because a time falling on a whole second is written without one.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  int n = 0;
  for (const auto& c : cases) {
    // A network per case, so that its appearance in the cache proves this case's push has been
    // applied.
    const std::string network = "net-" + std::to_string(++n);
    const ordered_json before = c.data;
    keeper->push_data(network, "0xcafe", c.data);
    // push_data works on its own copy; the caller's map keeps the names that are not cached.
    EXPECT_EQ(c.data, before);
    // The consumer thread applies the push later, so the result has to be waited for.
    ASSERT_TRUE(eventually([&] { return keeper->get_cache_for_trelnet(network).has_value(); })) << c.what;
    const ordered_json got = devices(*keeper, network);
    EXPECT_EQ(keys_of(got), std::vector<std::string>{"0xcafe"}) << c.what;  // serial unchanged, case kept
    const ordered_json& properties = got["0xcafe"];
    EXPECT_EQ(keys_of(properties), c.kept) << c.what;
    for (const auto& key : c.kept) {
      if (key != "timestamp") {
        EXPECT_EQ(properties[key], c.data[key]) << c.what << ": " << key;
      }
    }
    EXPECT_TRUE(std::regex_match(properties["timestamp"].get<std::string>(), stamp)) << properties["timestamp"];
  }
  // A plain (key-sorted) JSON map is taken as well; anything but a map is refused before queueing.
  keeper->push_data("net-plain", "dev", json{{"z", 1}, {"battery_percent", 50}});
  ASSERT_TRUE(eventually([&] { return keeper->get_cache_for_trelnet("net-plain").has_value(); }));
  EXPECT_EQ(devices(*keeper, "net-plain")["dev"]["battery_percent"], 50);
  // The refusal reaches the caller as an exception. Thrown on the consumer thread instead, it
  // could not be caught here.
  EXPECT_THROW(keeper->push_data("net-x", "dev", json::array({1})), BadRequest);
}

TEST_F(Keeper, AFullQueueDropsPushesWithoutWaiting) {
  auto keeper = std::make_shared<CacheKeeperThread>();  // not started: nothing takes messages
  // One push more than the queue holds. The surplus one returns normally and is dropped without an
  // error or a wait.
  for (int i = 0; i < 10001; ++i) keeper->push_data("net", "dev", json{{"x", i}});
  EXPECT_EQ(keeper->queued_messages(), 10000u);
  keeper->start();
  // The consumer applies the first 10000 in order; the 10001st was dropped.
  ASSERT_TRUE(eventually([&] { return devices(*keeper, "net")["dev"]["x"] == 9999; }));
  // Sent after the queue has emptied, to show that a full queue recovers. -1 cannot come from the
  // earlier pushes.
  keeper->push_data("net", "dev", json{{"x", -1}});
  EXPECT_TRUE(eventually([&] { return devices(*keeper, "net")["dev"]["x"] == -1; }));
}

TEST(MessageQueue, HoldsItsCapacityForEveryLengthAndIsFirstInFirstOut) {
  auto message = [](const std::string& serial) {
    return cache_keeper::Message{"net", serial, ordered_json::object(), false};
  };
  // One slot is the edge case in which the front and the back of the ring are the same position;
  // three is a length that is not a power of two.
  for (std::size_t capacity : {1u, 2u, 3u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    cache_keeper::MessageQueue queue(capacity);
    EXPECT_EQ(queue.capacity(), capacity);
    std::vector<std::string> expected;
    // Several rounds, so that the positions wrap around the ring more than once.
    for (int round = 0; round < 4; ++round) {
      // Fills the queue to its capacity. With the put after the take below, a round adds capacity
      // + 1 messages, so with capacity 2 four rounds send 12 messages through 2 slots.
      for (std::size_t i = 0; i < capacity; ++i) {
        const std::string serial = std::to_string(round) + "-" + std::to_string(i);
        EXPECT_TRUE(queue.put(message(serial)));
        expected.push_back(serial);
      }
      cache_keeper::Message refused = message("refused");
      // put() must move from its argument only once it has a slot, or a refused message would be
      // lost to its caller.
      EXPECT_FALSE(queue.put(std::move(refused)));
      EXPECT_EQ(refused.device_serial_number, "refused");  // a refused message is left with its caller
      EXPECT_EQ(queue.size(), capacity);
      // A zero timeout is enough because a message is waiting. Taking one frees exactly one slot:
      // the next put succeeds and the one after it is refused.
      EXPECT_EQ(queue.take(std::chrono::milliseconds(0))->device_serial_number, expected.front());
      expected.erase(expected.begin());
      EXPECT_TRUE(queue.put(message("after-" + std::to_string(round))));
      expected.push_back("after-" + std::to_string(round));
      EXPECT_FALSE(queue.put(message("refused")));
      // Drains the queue across the wrap: what remained of the first fill comes out before the
      // message added later.
      for (const std::string& serial : expected) {
        auto taken = queue.take(std::chrono::seconds(1));
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->device_serial_number, serial);
      }
      expected.clear();
      EXPECT_EQ(queue.size(), 0u);
    }
    // On an empty queue take() gives up after its timeout and returns no value, so a consumer is
    // not blocked for good.
    EXPECT_FALSE(queue.take(std::chrono::milliseconds(20)).has_value());
  }
}

TEST_F(Keeper, AQueueOfLengthOneKeepsTheWaitingPushAndDropsTheNext) {
  env.set("MAX_MESSAGE_QUEUE_LEN", "1");
  auto keeper = std::make_shared<CacheKeeperThread>();  // not started: nothing takes messages
  keeper->push_data("net", "dev", json{{"x", 1}});
  keeper->push_data("net", "dev", json{{"x", 2}});
  EXPECT_EQ(keeper->queued_messages(), 1u);
  keeper->start();
  // Had the second push replaced the waiting one, x would be 2. The newcomer is the one dropped,
  // not the older message.
  ASSERT_TRUE(eventually([&] { return devices(*keeper, "net")["dev"]["x"] == 1; }));
  keeper->push_data("net", "dev", json{{"x", 3}});
  EXPECT_TRUE(eventually([&] { return devices(*keeper, "net")["dev"]["x"] == 3; }));
}

TEST_F(Keeper, UpdatesMergeAndTheFlagUpdatesOnlyCachedDevices) {
  auto keeper = std::make_shared<CacheKeeperThread>();
  // update_cache changes the cache in the calling thread, so no consumer is needed and the result
  // can be read at once.
  keeper->update_cache("a", "dev", {{"x", 1}, {"ip", "10.0.0.1"}, {"timestamp", "t1"}}, false);
  keeper->update_cache("a", "dev", {{"x", 2}, {"y", 3}, {"timestamp", "t2"}}, false);
  // A merge overwrites values in place and appends new names: x keeps its first position and y
  // goes to the end, behind timestamp.
  EXPECT_EQ(devices(*keeper, "a").dump(), R"({"dev":{"x":2,"ip":"10.0.0.1","timestamp":"t2","y":3}})");

  keeper->update_cache("b", "dev", ordered_json::object(), false);  // a new network with an empty device
  EXPECT_EQ(devices(*keeper, "b").dump(), R"({"dev":{}})");
  keeper->update_cache("b", "other", {{"x", 0}}, false);

  // With the flag set and no network named, the update goes to whichever networks already hold the
  // device, here a and b.
  keeper->update_cache("", "dev", {{"ip", ""}, {"timestamp", "t3"}}, true);  // in both networks
  EXPECT_EQ(devices(*keeper, "a")["dev"]["ip"], "");
  // The device was an empty map before. That counts as cached, so the flagged update fills it.
  EXPECT_EQ(devices(*keeper, "b")["dev"].dump(), R"({"ip":"","timestamp":"t3"})");
  const ordered_json a = devices(*keeper, "a"), b = devices(*keeper, "b");
  // The flag forbids creating anything, so neither the device nor the network c may appear.
  keeper->update_cache("c", "nowhere", {{"ip", "1.1.1.1"}}, true);  // no network holds it: no change
  keeper->update_cache("a", "DEV", {{"ip", "1.1.1.1"}}, true);      // serials match case-sensitively
  EXPECT_FALSE(keeper->get_cache_for_trelnet("c").has_value());
  EXPECT_EQ(devices(*keeper, "a"), a);
  EXPECT_EQ(devices(*keeper, "b"), b);
}

TEST_F(Keeper, CopiesShareNothingAndDeletesRemoveEmptiedNetworks) {
  auto keeper = std::make_shared<CacheKeeperThread>();
  keeper->update_cache("a", "one", {{"flags", {1, 2}}}, false);
  keeper->update_cache("a", "two", {{"x", 1}}, false);
  ordered_json copy = devices(*keeper, "a");
  // Changes a nested list in the copy. Were it shared, the 3 would show up in the cache, which is
  // checked after a further update to the live side.
  copy["one"]["flags"].push_back(3);
  keeper->update_cache("a", "one", {{"x", 9}}, false);
  EXPECT_EQ(devices(*keeper, "a")["one"].dump(), R"({"flags":[1,2],"x":9})");
  EXPECT_EQ(copy["one"].dump(), R"({"flags":[1,2,3]})");

  // A wrong case, an unknown device and an unknown network are ignored without an exception.
  for (auto [network, device] : {std::pair{"a", "ONE"}, {"a", "three"}, {"z", "one"}}) {
    keeper->delete_cached_data_for_device(network, device);  // absent: nothing changes
  }
  keeper->delete_cached_data_for_trelnet("z");
  EXPECT_EQ(keys_of(devices(*keeper, "a")), (std::vector<std::string>{"one", "two"}));
  // The network stays because the device "two" is still in it.
  keeper->delete_cached_data_for_device("a", "one");
  EXPECT_EQ(keys_of(devices(*keeper, "a")), std::vector<std::string>{"two"});
  keeper->update_cache("a", "one", {{"x", 1}}, false);  // re-added goes to the end
  EXPECT_EQ(keys_of(devices(*keeper, "a")), (std::vector<std::string>{"two", "one"}));
  keeper->delete_cached_data_for_device("a", "two");
  keeper->delete_cached_data_for_device("a", "one");
  // Deleting the last device removes its network as well, so a network left empty by deletes
  // cannot be seen by readers.
  EXPECT_FALSE(keeper->get_cache_for_trelnet("a").has_value());  // no value, not an empty map

  keeper->update_cache("b", "one", {{"x", 1}}, false);
  keeper->update_cache("b", "two", {{"x", 2}}, false);
  keeper->delete_cached_data_for_trelnet("b");
  EXPECT_FALSE(keeper->get_cache_for_trelnet("b").has_value());
  // After the network was deleted the device starts anew: the former x does not come back.
  keeper->update_cache("b", "two", {{"y", 3}}, false);
  EXPECT_EQ(devices(*keeper, "b").dump(), R"({"two":{"y":3}})");
}

TEST_F(Keeper, IpIsLeftOutOfTheSnapshotButKeptLive) {
  auto keeper = std::make_shared<CacheKeeperThread>();
  keeper->update_cache("a", "dev", {{"ip", "10.0.0.1"}, {"timestamp", "t"}}, false);
  // With "ip" as its only property, this device shows that the filter drops the property and not
  // the device.
  keeper->update_cache("a", "only-ip", {{"ip", "10.0.0.2"}}, false);
  keeper->save_snapshot();
  // Saving filters what is written and must leave the live cache as it was.
  EXPECT_EQ(devices(*keeper, "a").dump(), R"({"dev":{"ip":"10.0.0.1","timestamp":"t"},"only-ip":{"ip":"10.0.0.2"}})");
  // A second keeper on the same folder stands in for a restart, since loading happens in its
  // constructor.
  auto restarted = std::make_shared<CacheKeeperThread>();
  EXPECT_EQ(devices(*restarted, "a").dump(), R"({"dev":{"timestamp":"t"},"only-ip":{}})");
}

// Writes a snapshot holding {network: {"dev": {}}} as file `index` with modification time `mtime`.
void snapshot_file(const std::string& path, const std::string& network, long mtime) {
  ordered_json cache = {{network, {{"dev", ordered_json::object()}}}};
  auto content = cache_keeper::build_snapshot_content(cache);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.header.data()), content.header.size());
  out.write(reinterpret_cast<const char*>(content.payload.data()), content.payload.size());
  // Closed before the times are set, because a later flush of buffered bytes would change the
  // modification time again.
  out.close();
  // Start-up tries the files by modification time, so the time is set explicitly instead of
  // relying on the order of writing.
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Changes one payload byte and puts the file's times back, so that which file counts as newer
// stays what the case set up.
void damage(const std::string& path) {
  test::keeping_file_times(path, [&] {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    // Offset 20 lies past the 14-byte header, inside the payload, so the checksum fails. Opening
    // for both reading and writing keeps the rest of the file.
    f.seekp(20);
    f.put('\x55');
  });
}

TEST_F(Keeper, StartUpLoadsTheNewestSnapshotThatReadsBack) {
  struct Case {
    const char* what;
    std::function<void()> files;
    std::string network;  // the network the cache starts with; empty: an empty cache
    std::string output;
  };
  // Files are tried from the newest to the oldest. A damaged one costs a line of output and the
  // next is tried; when none is left the keeper starts empty. Newness goes by time and not by
  // index, as the case with index 1 newer shows.
  const std::vector<Case> cases = {
      {"no folder yet: made with its parents", [] {}, "", ""},
      {"index 1 newer than index 2", [&] { snapshot_file(file(2), "two", 100), snapshot_file(file(1), "one", 200); },
       "one", ""},
      {"the newer damaged",
       [&] { snapshot_file(file(1), "one", 100), snapshot_file(file(2), "two", 200), damage(file(2)); }, "one",
       "Error when trying to load " + file(2) + ". Error: Checksum Mismatch.\n"},
      {"all damaged",
       [&] {
         snapshot_file(file(1), "one", 300), snapshot_file(file(2), "two", 200), damage(file(1)), damage(file(2));
       },
       "",
       "Error when trying to load " + file(1) + ". Error: Checksum Mismatch.\nError when trying to load " + file(2) +
           ". Error: Checksum Mismatch.\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(scratch.path() + "/snapshots");
    // Only the first case expects neither a network nor output. It points the setting at a folder
    // two levels below one that was just removed, so the parents have to be made too.
    if (c.network.empty() && c.output.empty()) {
      env.set("CACHED_DEVICE_DATA_DIR", scratch.path() + "/snapshots/x/y");
    } else {
      env.set("CACHED_DEVICE_DATA_DIR", dir);
      fs::create_directories(dir);
    }
    c.files();
    std::shared_ptr<CacheKeeperThread> keeper;
    // The loading and its messages happen inside the constructor, so that is what has to be
    // captured.
    const auto out = test::capture_standard_output([&] { keeper = std::make_shared<CacheKeeperThread>(); });
    EXPECT_EQ(out.out, c.output) << c.what;
    EXPECT_TRUE(keeper->is_write_to_disk_set());
    EXPECT_TRUE(fs::is_directory(std::getenv("CACHED_DEVICE_DATA_DIR"))) << c.what;
    for (const char* network : {"one", "two"}) {
      // Only the network from the chosen file may be present: snapshots are alternatives and are
      // not merged.
      EXPECT_EQ(keeper->get_cache_for_trelnet(network).has_value(), c.network == network) << c.what << network;
    }
  }
}

TEST_F(Keeper, StartUpSkipsADanglingLinkInTheSnapshotFolder) {
  fs::create_directories(dir);
  snapshot_file(file(1), "one", 100);
  // A name that would count as index 9 but whose time cannot be read, since its target does not
  // exist.
  fs::create_symlink(dir + "/gone", file(9));
  std::shared_ptr<CacheKeeperThread> keeper;
  test::capture_standard_output([&] { keeper = std::make_shared<CacheKeeperThread>(); });
  EXPECT_TRUE(keeper->get_cache_for_trelnet("one").has_value());
  keeper->update_cache("two", "dev", {{"x", 1}}, false);
  // The link takes no part in the rotation, so index 1 is the only file seen and the save goes to
  // index 2.
  keeper->save_snapshot();  // the next file of the rotation; the link stays as it was
  EXPECT_TRUE(fs::is_symlink(file(9)));
  EXPECT_EQ(cache_keeper::load_individual_snapshot(file(2))["two"]["dev"]["x"], 1);
}

// Opens whatever file descriptor 1 refers to at the moment. With output redirected to a regular
// file this is a separate open with its own position, so reading from the start does not disturb
// the writer.
std::string standard_output_so_far() {
  std::ifstream in("/proc/self/fd/1");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Keeper, TheSaverReportsAFailedSaveAndGoesOn) {
  // Periodic saving runs without start(), which this test does not call; one second keeps the wait
  // short.
  env.set("WRITE_TO_DISK_INTERVAL_SECONDS", "1");
  // A folder that is not empty sits under the temporary file's name, so the saver can neither
  // write nor remove it.
  fs::create_directories(dir + "/device_data_cache_1.tmp/blocked");  // the first save cannot write
  const auto out = test::capture_standard_output([&] {
    auto keeper = std::make_shared<CacheKeeperThread>();
    keeper->update_cache("a", "dev", {{"x", 1}}, false);
    // The block may go only after the error has been printed. Removed earlier, the first save
    // could succeed and there would be nothing to report.
    ASSERT_TRUE(eventually([] {
      return standard_output_so_far().find(std::string(CacheKeeperThread::SAVE_ERROR_TEXT)) != std::string::npos;
    }));
    fs::remove_all(dir + "/device_data_cache_1.tmp");
    // Nothing restarts the saver here, so the file can only come from a later pass of the same
    // loop that reported the failure.
    ASSERT_TRUE(eventually([&] { return fs::exists(file(1)); }));
  });
  EXPECT_NE(out.out.find("Error during periodic cache save: cannot remove " + dir + "/device_data_cache_1.tmp"),
            std::string::npos)
      << out.out;
  EXPECT_EQ(cache_keeper::load_individual_snapshot(file(1)).dump(), R"({"a":{"dev":{"x":1}}})");
}

TEST_F(Keeper, ProducersNeverWaitWhileTheConsumerAppliesAndReadersCopy) {
  // 8 x 20000 makes 160000 pushes against a bound of 10000, so without a consumer 150000 of them
  // are dropped.
  constexpr int producers = 8, pushes = 20000;
  // Without a consumer every push returns at once: queued up to the bound, the rest dropped.
  {
    auto idle = std::make_shared<CacheKeeperThread>();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      // p is captured by value because the loop changes it while the thread runs.
      threads.emplace_back([&, p] {
        for (int i = 0; i < pushes; ++i) idle->push_data("net", "dev-" + std::to_string(p), json{{"x", i}});
      });
    }
    for (auto& t : threads) t.join();
    // The count must be exact: producers racing for the last slot may neither overfill the queue
    // nor leave it short.
    EXPECT_EQ(idle->queued_messages(), 10000u);
  }

  auto keeper = std::make_shared<CacheKeeperThread>();
  keeper->start();
  std::atomic<bool> producing{true};
  std::atomic<int> regressions{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      // Even producers use net-0 and odd ones net-1, each with a serial of its own, so the values
      // of one device come from a single thread.
      const std::string network = "net-" + std::to_string(p % 2), serial = "dev-" + std::to_string(p);
      for (int i = 0; i < pushes; ++i) {
        // A tenth of the pushes take the other path: no network named, and only devices already
        // cached are updated. They carry no x, so they do not disturb the readers' check.
        if (i % 10 == 9) {
          keeper->push_data("", serial, ordered_json{{"ip", std::to_string(i)}}, true);
        } else {
          keeper->push_data(network, serial, ordered_json{{"x", i}, {"battery_percent", p}});
        }
      }
    });
  }
  // Readers: a device's "x" never goes back, since each producer's pushes apply in its order.
  std::vector<std::thread> others;
  for (int r = 0; r < 2; ++r) {
    others.emplace_back([&] {
      std::map<std::string, int> last;
      // Runs until the final values have arrived, so copying overlaps with the applying for the
      // whole test.
      while (producing.load()) {
        for (const char* network : {"net-0", "net-1"}) {
          auto copy = keeper->get_cache_for_trelnet(network);
          // A network does not exist until its first push has been applied.
          if (!copy) continue;
          for (const auto& [serial, properties] : copy->items()) {
            if (!properties.contains("x")) continue;
            const int x = properties["x"].get<int>();
            // Dropped pushes may leave gaps between the values, for example 5 and then 9, but a
            // smaller value after a larger one means that the order was broken.
            if (x < last[serial]) ++regressions;
            last[serial] = x;
          }
        }
      }
    });
  }
  // Saves, direct updates and deletes run beside the consumer. They use a network of their own, so
  // they cannot change what the readers compare.
  others.emplace_back([&] {
    while (producing.load()) {
      keeper->save_snapshot();
      keeper->update_cache("scratch", "dev", {{"x", 1}}, false);
      keeper->delete_cached_data_for_device("scratch", "dev");
    }
  });
  for (auto& t : threads) t.join();
  // The closing pushes must not be dropped, so they wait until there is room in the queue.
  ASSERT_TRUE(eventually([&] { return keeper->queued_messages() == 0; }));
  for (int p = 0; p < producers; ++p) {
    // A marker behind each producer's last push. The queue is first in, first out, so once the
    // marker is visible that producer's earlier accepted pushes have been applied.
    keeper->push_data("net-" + std::to_string(p % 2), "dev-" + std::to_string(p), json{{"z", "done"}});
  }
  EXPECT_TRUE(eventually([&] {
    for (int p = 0; p < producers; ++p) {
      const auto copy = devices(*keeper, "net-" + std::to_string(p % 2))["dev-" + std::to_string(p)];
      // A missing device reads as null, and value() throws on null, so that test has to come
      // first.
      if (copy.is_null() || copy.value("z", "") != "done") return false;
    }
    return true;
  }));
  // Ends the loops of the readers and the saving thread, which would otherwise never return to be
  // joined.
  producing = false;
  for (auto& t : others) t.join();
  EXPECT_EQ(regressions.load(), 0);
  // The marker push held only z, so finding battery_percent still there shows that it was merged
  // and did not replace the device.
  EXPECT_EQ(devices(*keeper, "net-0")["dev-0"]["battery_percent"], 0);
}

}  // namespace
}  // namespace trel
