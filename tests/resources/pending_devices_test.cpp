// The pending-devices resources over HTTP, served by the application inside this test binary with
// real network databases and a real redis-server: devices injected into the heard-devices table,
// devices that a running network's workers report (published on their channels), the enabled and
// disabled devices of the stored networks, across networks and for one, with many clients while
// the table changes, and the published API description. The heard-devices table lives as long as
// the process, so each test uses serial numbers of its own prefix and looks only at those.
#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "address_watch_thread.h"
#include "models/notifications.h"
#include "resources/in_process_service.h"
#include "support/network_db.h"

namespace trel::test {
namespace {

using Json = nlohmann::ordered_json;
using models::NotificationsModel;

constexpr int kDebug = 4;

// Opens and closes a connection of its own for each call, outside any transaction, so the row is
// committed before the next request reads the file. The serial number is spliced into the SQL text
// and so must hold no quote.
void add_device(const std::string& file, const std::string& serial, bool enabled) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  db.exec("INSERT INTO devices (serial_number, is_enabled) VALUES ('" + serial + "', " + (enabled ? "1" : "0") + ")");
}

// Writes straight into the table that the service in this process reads, so no redis message or
// worker is needed. An empty address also leaves the interface empty.
void hear(const std::string& serial, const std::string& ip, std::optional<std::uint16_t> port) {
  AddressWatchThread::devices().store(serial, {.time = 1.0, .ip = ip, .port = port, .ifc = ip.empty() ? "" : "lo"});
}

bool has_prefix(const std::string& serial, const std::string& prefix) {
  // The size check comes first, since std::equal reads as many characters of the serial number as
  // the prefix has. The casts keep std::toupper defined for negative chars.
  return serial.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), serial.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
         });
}

// The reply's devices whose serial numbers begin with `prefix` (any letter case), in reply order.
Json listed(const Answer& answer, const std::string& prefix) {
  // The result takes the shape of the reply, an array for one network and an object keyed by
  // serial number across networks, so no match gives [] or {} accordingly. The body must hold
  // "devices": operator[] on a const object does not add a missing key.
  Json out = answer.body["devices"].is_array() ? Json::array() : Json::object();
  for (const auto& [key, value] : answer.body["devices"].items()) {
    if (answer.body["devices"].is_array()) {
      if (has_prefix(value["serial_number"].get<std::string>(), prefix)) out.push_back(value);
    } else if (has_prefix(key, prefix)) {
      out[key] = value;
    }
  }
  return out;
}

// The across-networks devices of `prefix` keyed in sorted order (their order is not defined).
std::map<std::string, Json> listed_by_serial(const Answer& answer, const std::string& prefix) {
  // Json here keeps insertion order and compares by it, so two objects with the same devices in
  // another order would differ; the sorted map removes that. Keys stay case-sensitive. Use it for
  // object replies only, as the items of an array have indices for keys.
  std::map<std::string, Json> out;
  const Json devices = listed(answer, prefix);
  for (const auto& [key, value] : devices.items()) out[key] = value;
  return out;
}

void publish(const std::string& channel, const Json& message) {
  // Redis does not store published messages: one sent before a worker subscribes is lost, so tests
  // start the RunningNetwork first.
  shared_redis().cli({"PUBLISH", channel, message.dump()});
}

// Sends `path` until `done` holds for the answer (the workers take their records on their own
// threads), at most 20 s; returns the last answer.
template <typename Done>
Answer await(const std::string& path, Done done) {
  Answer answer;
  // 400 rounds with pauses of 50 ms make the 20 s. Running out is no failure here: the caller's
  // own expectations on the last answer report what differs.
  for (int i = 0; i < 400; ++i) {
    answer = send("GET", path);
    if (done(answer)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return answer;
}

Json pending(const std::string& serial, Json extra = Json::object()) {
  Json out = {{"serial_number", serial},
              {"connectivity_state", "Not connected"},
              {"connectivity_level", "Error"},
              {"firmware_versions", Json::array()}};
  // A key already present is replaced where it stands and a new one goes to the end. Since
  // comparison heeds key order, callers must give new keys in the reply's order.
  for (const auto& [k, v] : extra.items()) out[k] = v;
  return out;
}

class PendingDevicesOverHttp : public InProcessSuite {
 protected:
  // A stored network of a fresh name and its file.
  std::pair<std::string, std::string> network() {
    // Static, because gtest makes a new fixture object for each test: a member would start again
    // at 0 and repeat "pending-1" in the directories the suite shares.
    static int counter = 0;
    const std::string name = "pending-" + std::to_string(++counter);
    return {name, dirs->add_network(name)};
  }
};

const Json kNoDevices = {{"devices", Json::array()},
                         {"message", "Retrieved explicitly pending devices"},
                         {"classification", kDebug}};

TEST_F(PendingDevicesOverHttp, ANetworkWithoutRunningWorkersHasNoPendingDevices) {
  auto [name, file] = network();
  // The table is not empty, so the empty list below comes from the network having no running
  // workers.
  hear("CC:00:00:01", "10.3.0.1", 7001);
  EXPECT_EQ(send("GET", "/trelnets/" + name + "/pending_devices"), (Answer{200, kNoDevices}));
  // An unknown network gets the same 200 and empty list, not a 404.
  EXPECT_EQ(send("GET", "/trelnets/nosuchnetwork/pending_devices"), (Answer{200, kNoDevices}));
  EXPECT_EQ(NotificationsModel::get_notifications(name), Json::array());
}

TEST_F(PendingDevicesOverHttp, ARunningNetworkListsHeardAndReportedDevicesItDoesNotHoldEnabled) {
  auto [name, file] = network();
  add_device(file, "DD:00:00:02", true);
  add_device(file, "DD:00:00:03", false);
  RunningNetwork running(name, file);
  const std::string path = "/trelnets/" + name + "/pending_devices";
  EXPECT_EQ(listed(send("GET", path), "DD:"), Json::array());  // workers run, nothing heard or reported

  hear("DD:00:00:01", "10.1.0.1", 7001);
  hear("DD:00:00:02", "10.1.0.2", 7002);
  hear("DD:00:00:03", "10.1.0.3", 7003);
  hear("DD:00:00:05", "", std::nullopt);  // blanked after silence
  hear("DD:00:00:06", "10.1.0.6", 7006);
  // Device 04 is reported in lower case here and in upper case below, and must come out as one
  // entry. Device 06 is both heard and reported, with a port that the heard one has to replace.
  publish(name + ":device_connectivity_channel",
          Json::array(
              {{{"serial_number", "dd:00:00:04"}, {"connectivity_state", "Connected"}, {"connectivity_level", "Good"}},
               {{"serial_number", "DD:00:00:06"}, {"port", "worker"}, {"connectivity_state", "Connected"}}}));
  publish(name + ":firmware_version_channel", {{"serial_number", "DD:00:00:04"}, {"firmware_versions", {"1.0.2"}}});
  publish(name + ":firmware_update_channel", {{"serial_number", "DD:00:00:04"}, {"connectivity_state", "Updating"}});

  // Heard devices come first and 04, known only from reports, last; 02 is absent because it is
  // enabled. Key order counts: 01 has ip_address before port, but 06 has port first, since its
  // report brought that key, whose "worker" became 7006 in place before ip_address was added.
  const Json expected = {
      pending("DD:00:00:01", {{"ip_address", "10.1.0.1"}, {"port", 7001}}),
      pending("DD:00:00:03", {{"ip_address", "10.1.0.3"}, {"port", 7003}}),
      pending("DD:00:00:05", {{"ip_address", ""}, {"port", ""}}),
      pending("DD:00:00:06", {{"connectivity_state", "Connected"}, {"port", 7006}, {"ip_address", "10.1.0.6"}}),
      pending("DD:00:00:04",
              {{"connectivity_state", "Updating"}, {"connectivity_level", "Good"}, {"firmware_versions", {"1.0.2"}}}),
  };
  Answer answer = await(path, [&](const Answer& a) { return listed(a, "DD:") == expected; });
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(listed(answer, "DD:"), expected);
  EXPECT_EQ(answer.body["message"], "Retrieved explicitly pending devices");
  EXPECT_EQ(answer.body["classification"], kDebug);
  EXPECT_EQ(NotificationsModel::get_notifications(name), Json::array());
}

TEST_F(PendingDevicesOverHttp, AcrossNetworksADeviceIsPendingUnlessSomeNetworkHoldsItEnabled) {
  auto [first, first_file] = network();
  auto [second, second_file] = network();
  auto [reporting, reporting_file] = network();
  // One network holding 01 enabled is enough to drop it, though another holds it disabled. 02 is
  // only disabled and stays pending; 03 is enabled and goes.
  add_device(first_file, "EE:00:00:01", true);
  add_device(second_file, "EE:00:00:01", false);
  add_device(second_file, "EE:00:00:02", false);
  add_device(second_file, "EE:00:00:03", true);
  hear("EE:00:00:01", "10.2.0.1", 7101);
  hear("EE:00:00:02", "10.2.0.2", 7102);
  hear("EE:00:00:03", "10.2.0.3", 7103);
  hear("EE:00:00:04", "", std::nullopt);
  // Differs from the serial number above only in case, and must neither overwrite its blank entry
  // nor merge with it.
  hear("ee:00:00:04", "10.2.0.4", 7104);
  RunningNetwork running(reporting, reporting_file);
  // 05 is known only from this report, so it is listed with an empty object. 02 is heard as well,
  // and keeps its heard address and port.
  publish(reporting + ":device_connectivity_channel",
          Json::array({{{"serial_number", "EE:00:00:05"}}, {{"serial_number", "EE:00:00:02"}}}));

  const std::map<std::string, Json> expected = {
      {"EE:00:00:02", {{"ip", "10.2.0.2"}, {"port", 7102}}},
      {"EE:00:00:04", {{"ip", ""}, {"port", ""}}},
      {"ee:00:00:04", {{"ip", "10.2.0.4"}, {"port", 7104}}},
      {"EE:00:00:05", Json::object()},
  };
  Answer answer = await("/pending_devices", [&](const Answer& a) { return listed_by_serial(a, "EE:") == expected; });
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(listed_by_serial(answer, "EE:"), expected);
  // Collected as an array so that the order of the reply's top-level keys is checked too.
  Json keys = Json::array();
  for (const auto& [key, _] : answer.body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Json{"devices", "message", "classification"}));
  EXPECT_EQ(answer.body["message"], "Found pending devices");
  EXPECT_EQ(answer.body["classification"], kDebug);
  for (const std::string& name : {first, second, reporting}) {
    EXPECT_EQ(NotificationsModel::get_notifications(name), Json::array());
  }
}

TEST_F(PendingDevicesOverHttp, ManyClientsReadWhileTheTableChanges) {
  auto [name, file] = network();
  RunningNetwork running(name, file);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The 300 serial numbers are rewritten over and over, and since 300 is not a multiple of 7 an
    // entry changes between blank and filled: number 0 is blank at i = 0 but has an address at i =
    // 300, where i % 7 is 6.
    for (int i = 0; !stop; ++i)
      hear("FF:00:" + std::to_string(i % 300), i % 7 ? "10.4.0.1" : "",
           i % 7 ? std::optional<std::uint16_t>(7200) : std::nullopt);
  });
  std::vector<int> statuses;
  std::mutex statuses_mutex;
  {
    // The jthreads join at the end of this block, so all statuses are in before they are compared,
    // and the writer keeps changing the table until the last client is done.
    std::vector<std::jthread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 15; ++i) {
          Answer a = send("GET", c % 2 ? "/pending_devices" : "/trelnets/" + name + "/pending_devices");
          // Taken only after the reply has arrived, so the requests themselves still overlap.
          std::lock_guard lock(statuses_mutex);
          statuses.push_back(a.status);
        }
      });
    }
  }
  // Must precede the join, as the writer's loop ends only on this flag.
  stop = true;
  writer.join();
  // 8 clients with 15 requests each give 120, half of them to each route; a missing reply fails
  // the comparison as a wrong status does.
  EXPECT_EQ(statuses, std::vector<int>(120, 200));
}

TEST_F(PendingDevicesOverHttp, TheApiDescriptionCarriesBothOperations) {
  // Not const, so looking up a missing path adds a null that fails the expectations below.
  Json doc = send("GET", "/swagger.json").body;
  const Json& all = doc["paths"]["/pending_devices"]["get"];
  EXPECT_EQ(all["tags"], (Json{"Devices"}));
  EXPECT_FALSE(all.contains("parameters"));
  EXPECT_EQ(all["responses"],
            (Json{{"200",
                   {{"description", "Pending Devices"},
                    {"schema", {{"type", "object"}, {"properties", {{"devices", {{"type", "string"}}}}}}}}}}));
  const Json& one = doc["paths"]["/trelnets/{trel_name}/pending_devices"]["get"];
  EXPECT_EQ(one["tags"], (Json{"Devices"}));
  EXPECT_EQ(one["parameters"], (Json::array({{{"in", "path"},
                                              {"name", "trel_name"},
                                              {"description", "The name of the database to use."},
                                              {"required", true},
                                              {"type", "string"}}})));
  Json properties = Json::array();
  for (const auto& [key, value] : one["responses"]["200"]["schema"]["properties"].items()) {
    properties.push_back({key, value["type"]});
  }
  // Parsed from text because a braced list of pairs that begin with strings would become an
  // object, not the array of arrays built above. The array also fixes the order of the properties.
  EXPECT_EQ(properties,
            Json::parse(R"([["devices", "string"], ["message", "string"], ["classification", "integer"]])"));
  EXPECT_EQ(one["responses"].size(), 1u);
}

}  // namespace
}  // namespace trel::test
