// The link report over HTTP, served by the application inside this test binary, in the binary's own
// network namespace with its own /sys: veth pairs with addresses (several IPv4 addresses on one
// end, a link-local one, none on another), one end down, and heard devices injected into the
// heard-devices table; also the four per-interface facts on their own, and the API description.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address_watch_thread.h"
#include "common/process.h"
#include "resources/in_process_service.h"
#include "resources/link_report.h"
#include "support/network_db.h"

namespace trel::test {
namespace {

using Json = nlohmann::ordered_json;

// Builds two veth pairs with the `ip` tool, reads their state back from /sys, and checks what the
// service reports about them against records assembled by hand. The suite's set-up has a fixed
// order: the private mount namespace first, then the interfaces and their addresses, and the
// service last. The tests share those interfaces and the heard-devices table; since the service
// runs in this process, a device stored in the table directly shows up in the next HTTP reply.
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Result result = process::run(argv);
  // ASSERT_EQ returns from this helper alone, so the calling set-up goes on to its next command
  // after a failed one; the failure text names the `ip` subcommand.
  ASSERT_EQ(result.exit_code, 0) << "ip " << args[0] << ": " << result.err;
}

// If the file can't be opened, the word stays empty, so a caller waiting for "up" just keeps
// waiting.
std::string operstate(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/operstate");
  std::string word;
  in >> word;
  return word;
}

// The interface names in the kernel's order, as `ip` lists them.
std::vector<std::string> kernel_names() {
  std::vector<std::string> names;
  std::string out = process::run({"ip", "-o", "link", "show"}).out;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    // `ip -o` prints one interface per line. In "3: veth-a@veth-b: <..." the first ": " is at 1,
    // so the name starts at 3 and ends at the '@' at 9, giving "veth-a"; a name without a peer,
    // such as "lo", ends at the colon.
    size_t from = line.find(": ") + 2;
    std::string name = line.substr(from, line.find_first_of(":@", from) - from);
    names.push_back(name);
    // A last line without a newline must jump to the end of the text: npos + 1 wraps to 0 and the
    // loop would start over.
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return names;
}

// Ordered JSON objects are equal only if their keys come in the same order, so the order of
// assignment here is part of the expectation. An absent address leaves its key out altogether
// instead of writing null.
Json record(const std::string& name, std::optional<std::string> ip_addr, std::optional<std::string> mac,
            bool link_local, const std::string& status, Json devices) {
  Json r = {{"name", name}};
  if (ip_addr) r["ip_addr"] = *ip_addr;
  if (mac) r["mac_addr"] = *mac;
  r["link_local"] = link_local;
  r["link_status"] = status;
  r["virtual"] = true;
  r["devices"] = std::move(devices);
  return r;
}

// An empty interface name blanks the address too; storing such an entry is how the tests take a
// device off the interface it was heard on.
HeardDevice heard(const std::string& ifc) {
  return {.time = 1.0, .ip = ifc.empty() ? "" : "10.20.0.5", .port = 7671, .ifc = ifc};
}

// The set-up hides the one of InProcessSuite and calls ResourceSuite's directly, so no Redis is
// started for this suite.
class LinkReportOverHttp : public InProcessSuite {
 protected:
  // A mount namespace of our own, taken while this is the only thread so that every thread of the
  // service sees it, with a /sys that shows this network namespace's interfaces.
  static void SetUpTestSuite() {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // Makes every mount private, so that the new /sys does not spread back to the namespace this
    // one was copied from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);

    ip({"link", "add", "veth-a", "address", "02:00:00:00:00:0a", "type", "veth", "peer", "name", "veth-b", "address",
        "02:00:00:00:00:0b"});
    ip({"link", "add", "veth-c", "address", "02:00:00:00:00:0c", "type", "veth", "peer", "name", "veth-d", "address",
        "02:00:00:00:00:0d"});
    ip({"addr", "add", "10.20.0.1/24", "dev", "veth-a"});
    ip({"addr", "add", "10.20.0.9/24", "dev", "veth-a"});
    ip({"addr", "add", "169.254.7.20/16", "dev", "veth-b"});
    ip({"addr", "add", "169.254.9.9/16", "dev", "veth-c"});
    ip({"addr", "add", "10.30.0.1/24", "dev", "veth-c"});
    // veth-b stays down, which leaves veth-a up without a carrier ("lowerlayerdown"), while veth-c
    // and veth-d are both up.
    for (const char* up : {"veth-a", "veth-c", "veth-d"}) ip({"link", "set", up, "up"});
    // The kernel updates the state some time after the command returns; this waits up to 5 seconds
    // (100 times 50 ms) and then goes on regardless.
    for (int i = 0; i < 100 && operstate("veth-c") != "up"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ResourceSuite::SetUpTestSuite();
    start();
  }
};

TEST_F(LinkReportOverHttp, ReportsEveryInterfaceWithItsFactsAndHeardDevices) {
  HeardDevices& devices = AddressWatchThread::devices();
  devices.store("SN-1", heard("veth-a"));
  devices.store("SN-2", heard("veth-b"));
  devices.store("SN-3", heard("veth-a"));
  devices.store("SN-4", heard(""));
  devices.store("SN-1", heard("veth-b"));  // heard later on the other end: listed there alone

  // SN-4 has no interface and so appears nowhere. SN-1 moved to veth-b but still comes before
  // SN-2, because storing a serial again keeps the place it first got.
  const std::map<std::string, Json> expected = {
      {"lo", record("lo", "127.0.0.1", "00:00:00:00:00:00", false, "unknown", Json::array())},
      {"veth-a", record("veth-a", "10.20.0.9", "02:00:00:00:00:0a", false, "lowerlayerdown", {"SN-3"})},
      {"veth-b", record("veth-b", "169.254.7.20", "02:00:00:00:00:0b", true, "down", {"SN-1", "SN-2"})},
      {"veth-c", record("veth-c", "10.30.0.1", "02:00:00:00:00:0c", false, "up", Json::array())},
      {"veth-d", record("veth-d", std::nullopt, "02:00:00:00:00:0d", false, "up", Json::array())},
  };
  Json interfaces = Json::array();
  // The reply lists interfaces in the kernel's order, which this sorted map does not have. An
  // interface the map lacks throws in at(), and the size check below catches one that is missing.
  for (const std::string& name : kernel_names()) interfaces.push_back(expected.at(name));
  ASSERT_EQ(interfaces.size(), expected.size());
  EXPECT_EQ(send("GET", "/link-report"),
            (Answer{200,
                    {{"interfaces", interfaces}, {"message", "Retrieved network interfaces"}, {"classification", 3}}}));

  // A blanked device drops out; heard again, it returns at its old place.
  devices.store("SN-1", heard(""));
  Json report = send("GET", "/link-report").body["interfaces"];
  for (const Json& r : report) {
    if (r["name"] == "veth-b") {
      EXPECT_EQ(r["devices"], (Json{"SN-2"}));
    }
  }
  devices.store("SN-1", heard("veth-b"));
  report = send("GET", "/link-report").body["interfaces"];
  for (const Json& r : report) {
    if (r["name"] == "veth-b") {
      EXPECT_EQ(r["devices"], (Json{"SN-1", "SN-2"}));
    }
  }
}

TEST_F(LinkReportOverHttp, TheFourFactsOfOneRecord) {
  resources::LinkReport report;
  struct Case {
    Json record;
    bool link_local;
  };
  for (const Case& c : std::vector<Case>{{{{"name", "x"}}, false},
                                         {{{"name", "x"}, {"ip_addr", "169.254.7.20"}}, true},
                                         {{{"name", "x"}, {"ip_addr", "10.169.254.1"}}, false},
                                         {{{"name", "x"}, {"ip_addr", "169.25.4.1"}}, false}}) {
    EXPECT_EQ(report.has_link_local_addr(c.record), c.link_local) << c.record.dump();
  }
  EXPECT_EQ(report.get_link_status({{"name", "veth-b"}}), "down");
  // An interface that does not exist and a record without a name both give "unknown", the same
  // word that lo reports as its real state.
  EXPECT_EQ(report.get_link_status({{"name", "gone"}}), "unknown");
  EXPECT_EQ(report.get_link_status(Json::object()), "unknown");
  EXPECT_TRUE(report.is_virtual_interface({{"name", "veth-a"}}));
  EXPECT_FALSE(report.is_virtual_interface({{"name", "gone"}}));
  EXPECT_EQ(report.get_heard_devices({{"name", "no-such-interface"}}), Json::array());
}

TEST_F(LinkReportOverHttp, TheApiDescriptionCarriesTheOperation) {
  // Has to be a copy: the reply is a temporary that ends with this statement, and a reference into
  // it would dangle.
  const Json op = send("GET", "/swagger.json").body["paths"]["/link-report"]["get"];
  Json keys = Json::array();
  for (const auto& [key, _] : op.items()) keys.push_back(key);
  // Compares the full key list in order, so adding a summary or parameters to the operation fails
  // here.
  EXPECT_EQ(keys, (Json{"tags", "responses"}));
  EXPECT_EQ(op["tags"], (Json{"Network Information"}));
  const Json& schema = op["responses"]["200"]["schema"];
  EXPECT_EQ(op["responses"]["200"]["description"], "Network Interface List");
  EXPECT_EQ(schema["example"]["interfaces"][0],
            record("lo", "127.0.0.1", "00:00:00:00:00:00", false, "unknown", Json::array()));
  Json record_keys = Json::array();
  for (const auto& [key, _] : schema["properties"]["interfaces"]["items"]["properties"].items())
    record_keys.push_back(key);
  EXPECT_EQ(record_keys, (Json{"name", "ip_addr", "mac_addr", "link_local", "link_status", "virtual", "devices"}));
}

}  // namespace
}  // namespace trel::test
