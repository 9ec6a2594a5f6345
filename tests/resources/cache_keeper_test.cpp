// The cache REST resources over HTTP, served by the application inside this test binary: reading
// and clearing a network's cached devices and one device, their texts, classifications, statuses
// and key order, the notifications they record, the failure replies when the cache is missing,
// many clients at once, and their entries in the API description.
#include "resources/cache_keeper.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache_keeper_thread.h"
#include "models/notifications.h"
#include "platform/configs.h"
#include "resources/in_process_service.h"
#include "support/eventually.h"
#include "support/network_db.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

using Json = nlohmann::ordered_json;
using models::NotificationsModel;

// Builds the expected reply for the DELETE checks, so one comparison covers the status, the text
// and the classification. In this suite 3 goes with a successful clear and 1 with a failed one.
Answer outcome(int status, const std::string& message, int classification) {
  return {status, envelope(message, classification)};
}

// All tests here share one running application and one cache keeper, so each test uses network
// names of its own. Reusing a name would mix up device counts and notification histories, which
// are checked as exact numbers.
class CacheOverHttp : public InProcessSuite {
 protected:
  static void SetUpTestSuite() {
    // Held by a static pointer and not deleted here, so the directory handed to the application as
    // its cache location is not removed by this suite while the keeper may still use it.
    static ScratchDir* scratch = new ScratchDir();
    ResourceSuite::SetUpTestSuite();
    // These two are the only stored networks of the suite, added before the application starts.
    // The other names used below are not stored; the keeper caches devices for them too, but
    // clearing under such a name records no notification.
    for (const char* name : {"cached-net", "broken-net"}) dirs->add_network(name);
    start({{"CACHED_DEVICE_DATA_DIR", scratch->path()}});
  }
  static std::shared_ptr<CacheKeeperThread> keeper() {
    // Looks the slot up on each call instead of keeping a pointer, because tests swap the slot's
    // content.
    return configs::thread_as<CacheKeeperThread>(configs::ThreadSlot::CACHE_KEEPER_THREAD);
  }
  // Pushes devices of `network` and waits until the cache holds them all.
  static void cache(const std::string& network, const std::vector<std::string>& serials) {
    for (const std::string& serial : serials) keeper()->push_data(network, serial, Json{{"ip", "10.1.1.1"}, {"z", 2}});
    // The wait is for an exact count, so the network must hold nothing beforehand and the serials
    // must differ: one leftover device beside two pushed ones would give 3, never 2, and the wait
    // would fail. `held` is tested first because a network without devices has no entry to ask for
    // a size.
    ASSERT_TRUE(eventually([&] {
      auto held = keeper()->get_cache_for_trelnet(network);
      return held && held->size() == serials.size();
    }));
  }
};

TEST_F(CacheOverHttp, ReadingAnUncachedNetworkGivesNullAndRecordsNothing) {
  EXPECT_EQ(send("GET", "/cache-keeper/never-cached"),
            (Answer{200,
                    Json{{"cache", nullptr}, {"message", "Retrieved cached device data"}, {"classification", 4}}}));
  EXPECT_EQ(NotificationsModel::get_notifications("never-cached"), Json::array());
}

TEST_F(CacheOverHttp, ReadsAndClearsDevicesAndTheNetwork) {
  cache("cached-net", {"0A:00:00:01", "0A:00:00:02", "42"});
  const Answer read = send("GET", "/cache-keeper/cached-net");
  ASSERT_EQ(read.status, 200);
  std::vector<std::string> keys;
  // Json keeps insertion order, so this sees the keys as they were sent. Sorted keys would come
  // out as cache, classification, message and fail the next check.
  for (const auto& [key, _] : read.body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cache", "message", "classification"}));
  EXPECT_EQ(read.body["cache"].size(), 3u);
  EXPECT_EQ(read.body["cache"]["0A:00:00:01"]["ip"], "10.1.1.1");
  EXPECT_EQ(read.body["cache"]["0A:00:00:01"]["z"], 2);
  // The timestamp is not part of what was pushed, so only its presence is checked.
  EXPECT_TRUE(read.body["cache"]["0A:00:00:01"].contains("timestamp"));

  // The key must match exactly; a numeric key is its decimal text.
  EXPECT_EQ(send("DELETE", "/cache-keeper/cached-net/0a:00:00:01"),
            outcome(200, "Cleared cache for device 0a:00:00:01", 3));
  // A key that matches nothing gets the same 200 and text as a real removal, so only this count
  // shows that the lower-case key left all three devices in place.
  EXPECT_EQ(send("GET", "/cache-keeper/cached-net").body["cache"].size(), 3u);
  EXPECT_EQ(send("DELETE", "/cache-keeper/cached-net/42"), outcome(200, "Cleared cache for device 42", 3));
  EXPECT_EQ(send("DELETE", "/cache-keeper/cached-net/0A:00:00:01"),
            outcome(200, "Cleared cache for device 0A:00:00:01", 3));
  const Json left = send("GET", "/cache-keeper/cached-net").body["cache"];
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("0A:00:00:02"));
  // The last device takes the network's entry with it.
  EXPECT_EQ(send("DELETE", "/cache-keeper/cached-net/0A:00:00:02").status, 200);
  EXPECT_EQ(send("GET", "/cache-keeper/cached-net").body["cache"], nullptr);

  // The wait for exactly one device works here because the deletions above have emptied the
  // network.
  cache("cached-net", {"0A:00:00:03"});
  EXPECT_EQ(send("DELETE", "/cache-keeper/cached-net"),
            outcome(200, "Cleared cached devices for cached-net. The page may refresh.", 3));
  EXPECT_EQ(send("GET", "/cache-keeper/cached-net").body["cache"], nullptr);
  // Clearing what is not there is no failure.
  EXPECT_EQ(send("DELETE", "/cache-keeper/cached-net"),
            outcome(200, "Cleared cached devices for cached-net. The page may refresh.", 3));

  const Json history = NotificationsModel::get_notifications("cached-net");
  // Six DELETE requests, six records: four for single devices, including the lower-case miss, and
  // two for the whole network, including the repeat on an empty cache. The reads add none. Records
  // come oldest first, so index 1 is the second request, device 42.
  ASSERT_EQ(history.size(), 6u);
  for (const Json& record : history) {
    EXPECT_EQ(record["classification"], 3);
    // Successful clears are stored as already read, whereas the failures in the next test count as
    // unread.
    EXPECT_EQ(record["read"], true);
  }
  EXPECT_EQ(history[1]["message"], "Cleared cache for device 42");
}

TEST_F(CacheOverHttp, ClearingFailsWithAFixedTextWhenTheCacheIsMissing) {
  // Keeps hold of the keeper while the slot is empty, so that the same one can be put back for the
  // later tests.
  auto saved = configs::thread(configs::ThreadSlot::CACHE_KEEPER_THREAD);
  configs::set_thread(configs::ThreadSlot::CACHE_KEEPER_THREAD, nullptr);
  const Answer network = send("DELETE", "/cache-keeper/broken-net");
  const Answer device = send("DELETE", "/cache-keeper/broken-net/0A:00:00:09");
  const Answer read = send("GET", "/cache-keeper/broken-net");
  // Restored before anything is checked: a failing ASSERT leaves the test at once and would
  // otherwise leave the slot empty for the tests that follow.
  configs::set_thread(configs::ThreadSlot::CACHE_KEEPER_THREAD, saved);

  EXPECT_EQ(network, outcome(500, "An error occurred while clearing cached devices for broken-net", 1));
  EXPECT_EQ(device, outcome(500, "An error occurred while clearing cache for device 0A:00:00:09", 1));
  EXPECT_EQ(read.status, 500);  // the REST layer's own error reply
  // Two from the failed DELETEs; the failed GET records nothing.
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications("broken-net"), 2);
  const Json history = NotificationsModel::get_notifications("broken-net");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["classification"], 1);
  EXPECT_EQ(history[1]["message"], "An error occurred while clearing cache for device 0A:00:00:09");
}

// A name that the converter accepts but that is no stored network is answered alike, and no
// history is made for it: clearing under many such names leaves the notification histories as
// they were.
TEST_F(CacheOverHttp, ClearingUnderANameThatIsNoStoredNetworkRecordsNothing) {
  const std::string name = "not-stored-" + std::string(80, 'n');
  EXPECT_EQ(send("DELETE", "/cache-keeper/" + name),
            outcome(200, "Cleared cached devices for " + name + ". The page may refresh.", 3));
  EXPECT_EQ(send("DELETE", "/cache-keeper/" + name + "/0A:00:00:31"),
            outcome(200, "Cleared cache for device 0A:00:00:31", 3));
  EXPECT_EQ(NotificationsModel::get_notifications(name), Json::array());

  auto saved = configs::thread(configs::ThreadSlot::CACHE_KEEPER_THREAD);
  configs::set_thread(configs::ThreadSlot::CACHE_KEEPER_THREAD, nullptr);
  const Answer failed = send("DELETE", "/cache-keeper/" + name);
  configs::set_thread(configs::ThreadSlot::CACHE_KEEPER_THREAD, saved);
  // The failure reply is also the same as for a stored network; the two checks after it show that
  // this path makes no history either.
  EXPECT_EQ(failed, outcome(500, "An error occurred while clearing cached devices for " + name, 1));
  EXPECT_EQ(NotificationsModel::get_number_unread_notifications(name), 0);
  EXPECT_EQ(NotificationsModel::get_notifications(name), Json::array());
}

TEST_F(CacheOverHttp, ManyClientsReadAndClearAtOnce) {
  cache("busy-a", {"0A:00:00:11", "0A:00:00:12"});
  cache("busy-b", {"0A:00:00:21"});
  std::vector<std::thread> clients;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  // The initial 0 is no HTTP status, so an unset element would fail the check.
  std::vector<int> statuses(48, 0);
  for (int i = 0; i < 48; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    clients.emplace_back([i, &statuses] {
      const std::string network = i % 2 ? "busy-a" : "busy-b";
      const std::vector<std::pair<std::string, std::string>> requests = {{"GET", "/cache-keeper/" + network},
                                                                         {"DELETE",
                                                                          "/cache-keeper/" + network + "/0A:00:00:11"},
                                                                         {"DELETE", "/cache-keeper/" + network}};
      // Network goes by i % 2 and request by i % 3, so the 48 clients cover all six pairs eight
      // times each: i = 1 deletes the device from busy-a, i = 2 clears busy-b. Device 0A:00:00:11
      // was cached only in busy-a, so for busy-b that request is a miss, which must also give 200.
      const auto& [method, path] = requests[static_cast<std::size_t>(i) % requests.size()];
      statuses[static_cast<std::size_t>(i)] = send(method, path).status;
    });
  }
  // The statuses may be read only once all writers have finished.
  for (auto& client : clients) client.join();
  EXPECT_EQ(statuses, std::vector<int>(48, 200));
  // Whatever the interleaving, both networks end empty: each was cleared as a whole at least once
  // and nothing was pushed meanwhile.
  EXPECT_EQ(send("GET", "/cache-keeper/busy-a").body["cache"], nullptr);
  EXPECT_EQ(send("GET", "/cache-keeper/busy-b").body["cache"], nullptr);
}

TEST_F(CacheOverHttp, TheApiDescriptionHoldsTheThreeOperations) {
  const Json paths = send("GET", "/swagger.json").body["paths"];
  const Json trel_name = Json::parse(R"j({"in": "path", "name": "trel_name",
      "description": "The name of a TREL configuration", "required": true, "type": "string"})j");
  const Json device_key = Json::parse(R"j({"in": "path", "name": "device_key",
      "description": "A Brixana Serial Number", "required": true, "type": "string"})j");
  const Json outcome_schema = Json::parse(R"j({"type": "object", "properties":
      {"message": {"type": "string"}, "classification": {"type": "integer"}}})j");
  // Both DELETE operations share everything but their parameters and summary, with one schema for
  // success and failure.
  auto deleted = [&](Json parameters, const char* summary) {
    return Json{{"tags", {"Cache Keeper"}},
                {"parameters", std::move(parameters)},
                {"responses",
                 {{"200", {{"description", "Item deleted."}, {"schema", outcome_schema}}},
                  {"500", {{"description", "Error"}, {"schema", outcome_schema}}}}},
                {"summary", summary}};
  };
  const Json get = {{"tags", {"Cache Keeper"}},
                    {"parameters", {trel_name}},
                    {"responses",
                     {{"200",
                       {{"description", "Cached Devices"},
                        {"schema", {{"type", "object"}, {"properties", {{"cache", {{"type", "string"}}}}}}}}}}},
                    {"summary", " GET cached device data for a TrelNet"}};
  // Comparing the dumped text makes key order count as well as content, so the order in which the
  // expected objects are written above matters, as does the leading space in each summary.
  EXPECT_EQ(paths["/cache-keeper/{trel_name}"]["get"].dump(), get.dump());
  EXPECT_EQ(paths["/cache-keeper/{trel_name}"]["delete"].dump(),
            deleted(Json{trel_name}, " DELETE all of the cached data for a TrelNet").dump());
  EXPECT_EQ(paths["/cache-keeper/{trel_name}/{device_key}"]["delete"].dump(),
            deleted(Json{trel_name, device_key}, " DELETE a TrelNet's cached data for a single device").dump());
}

}  // namespace
}  // namespace trel::test
