// The device health worker: error state texts, the record a status report makes, reports that
// cannot be read, and the worker over a real redis-server handing its records to the cache.
#include "device_health_thread.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache_keeper_thread.h"
#include "common/errors.h"
#include "common/no_destructor.h"
#include "kv_handler.h"
#include "platform/configs.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel {
namespace {

using trel::test::eventually;

using nlohmann::ordered_json;

// The low six bits are three pairs, highest first, with 00 as W, 01 as Y, 10 as B and 11 as G: hex
// 14 is 01 01 00, so YYW. Higher bits do not count, so 54 reads like 14, and the long code, wider
// than 64 bits, must not overflow. A colour code without a name of its own, such as GGG, is a
// plain "Error".
TEST(ErrorState, NamesTheColourCodeOfTheLowSixBits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"14", "Over Temperature Error: (YYW)"},
      {"54", "Over Temperature Error: (YYW)"},
      {"3F", "Error: (GGG)"},
      {"0", "Transceiver Communication Error: (WWW)"},
      {"1", "Too Hot While Charging Error: (WWY)"},
      {"31", "Too Hot to Charge Error: (GWY)"},
      {"12", "Under Temperature Error: (YWB)"},
      {"2", "Too Cold While Charging Error: (WWB)"},
      {"32", "Too Cold To Charge Error: (GWB)"},
      {"10", "Battery Lockout Error: (YWW)"},
      {"3f", "Error: (GGG)"},
      {"0x14", "Over Temperature Error: (YYW)"},
      {"FFFFFFFFFFFFFFFFFFFF14", "Over Temperature Error: (YYW)"},
  };
  for (const auto& [code, text] : cases) {
    const ordered_json record =
        DeviceHealthThread::device_record(ordered_json{{"serial_number", "a"}, {"error_led", {code}}}.dump());
    EXPECT_EQ(record["error_states"], ordered_json::array({text})) << code;
  }
}

// A number goes when it equals 255, 65535 or 4294967295, even written as 255.0. The text "255",
// the neighbours 254 and 256, -1 and a 255 inside a list stay. "error_led" is taken out and its
// texts go to "error_states", one for each code, repeats included; an existing "error_states" is
// overwritten where it stands.
TEST(DeviceRecord, UpperCasesTheSerialDropsAllBitsSetValuesAndReplacesTheLeds) {
  const ordered_json record = DeviceHealthThread::device_record(R"j({
      "serial_number": "fe:0a:bc:01", "a": 255, "b": 65535, "c": 4294967295, "d": 255.0,
      "e": 254, "f": 256, "g": -1, "h": "255", "error_states": "old", "i": null,
      "error_led": ["14", "14", "0"], "j": [255]})j");
  const ordered_json expected = ordered_json::parse(R"j({
      "serial_number": "FE:0A:BC:01", "e": 254, "f": 256, "g": -1, "h": "255",
      "error_states": ["Over Temperature Error: (YYW)", "Over Temperature Error: (YYW)",
                       "Transceiver Communication Error: (WWW)"],
      "i": null, "j": [255]})j");
  EXPECT_EQ(record, expected);
  EXPECT_EQ(record.dump(), expected.dump());  // key order too
  // With no codes the list is still present and empty, so readers need not test for the key.
  EXPECT_EQ(DeviceHealthThread::device_record(R"j({"serial_number": "x", "error_led": []})j"),
            ordered_json::parse(R"j({"serial_number": "X", "error_states": []})j"));
}

// The serial number must be a text and "error_led" a list of hex texts. A missing key, a wrong
// type, an empty code and broken JSON all raise the same DecodeError, so a caller needs to catch
// only one type.
TEST(DeviceRecord, RefusesReportsThatCannotBeRead) {
  for (const char* report :
       {"not json", "[1, 2]", R"j({"error_led": []})j", R"j({"serial_number": 7, "error_led": []})j",
        R"j({"serial_number": "a"})j", R"j({"serial_number": "a", "error_led": "14"})j",
        R"j({"serial_number": "a", "error_led": ["zz"]})j", R"j({"serial_number": "a", "error_led": [14]})j",
        R"j({"serial_number": "a", "error_led": [""]})j"}) {
    EXPECT_THROW(DeviceHealthThread::device_record(report), DecodeError) << report;
  }
}

class DeviceHealthOverRedis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, because the keeper is started once for the suite, is not stopped here and needs the
    // folder after this function returns. The variable is set before the keeper is built, so it is
    // in place whenever it is read.
    static NoDestructor<test::ScratchDir> scratch;
    ::setenv("CACHED_DEVICE_DATA_DIR", scratch->path().c_str(), 1);
    keeper = std::make_shared<CacheKeeperThread>();
    // The worker is given only a network name, so the keeper is put in its slot before any worker
    // starts.
    configs::set_thread(configs::ThreadSlot::CACHE_KEEPER_THREAD, keeper);
    keeper->set_daemon(true);
    keeper->start();
  }
  // The redis server is shared, so each test first clears what earlier ones left.
  void SetUp() override { test::shared_redis().flush_all(); }
  static inline std::shared_ptr<CacheKeeperThread> keeper;
};

TEST_F(DeviceHealthOverRedis, KeepsOneRecordPerDeviceAndHandsItToTheNetworksCache) {
  auto worker = std::make_shared<DeviceHealthThread>("health-net");
  EXPECT_EQ(worker->channel, "health-net:device_status_channel");
  worker->start();
  // The first and last reports name the same device in different case and must end in one record.
  // The third is unreadable and must not stop the worker, or the last would be lost.
  for (
      const char* report : {
          R"j({"serial_number": "0a:00:00:01", "ip": "10.0.0.5", "battery_percent": 80, "x": 255, "error_led": ["14"]})j",
          R"j({"serial_number": "0A:00:00:02", "flags": 3, "error_led": []})j",
          "this is no report",
          R"j({"serial_number": "0A:00:00:01", "battery_percent": 65535, "y": 2, "error_led": ["3F"]})j",
      }) {
    ASSERT_TRUE(KvHandler::reliable_publish(worker->channel, report));
  }
  // The stop message travels on the same channel behind the reports, so the worker has seen all
  // four when it ends, and its records can be read without a race after the join.
  ASSERT_TRUE(KvHandler::reliable_publish(worker->channel, KvSubscriberThread::STOP_MESSAGE));
  ASSERT_TRUE(worker->join(std::chrono::seconds(30)));
  // The later report of 0A:00:00:01 lacks "ip" and "x" and holds 65535: those go from its record.
  EXPECT_EQ(worker->data_items(), ordered_json::parse(R"j([
      {"0A:00:00:01": {"error_states": ["Error: (GGG)"], "y": 2}},
      {"0A:00:00:02": {"flags": 3, "error_states": []}}])j"));

  // The keeper works on its own thread, so its cache is polled. There may be none for this network
  // at first, hence the pointer test; "y" comes only with the last report, so its presence shows
  // that the final update has arrived.
  ASSERT_TRUE(eventually([&] {
    auto cache = keeper->get_cache_for_trelnet("health-net");
    return cache && cache->contains("0A:00:00:02") && (*cache)["0A:00:00:01"].contains("y");
  }));
  const ordered_json cache = *keeper->get_cache_for_trelnet("health-net");
  EXPECT_EQ(cache.size(), 2u);
  // The cache keeps its own subset: the first report's properties, updated key by key.
  EXPECT_EQ(cache["0A:00:00:01"]["ip"], "10.0.0.5");
  // The later 65535 was dropped from the record, so it does not overwrite the 80.
  EXPECT_EQ(cache["0A:00:00:01"]["battery_percent"], 80);
  EXPECT_EQ(cache["0A:00:00:01"]["y"], 2);
  EXPECT_EQ(cache["0A:00:00:02"]["flags"], 3);
}

}  // namespace
}  // namespace trel
