// The compass trim resource over HTTP against the real server binary and real network databases,
// with a UDP listener on loopback inside the test's network namespace standing for the network's
// data stream: exactly one datagram per sent trim (one BXP packet holding one SetCompassTrim item
// with the ten payload bytes), none for a refused one; every reply and the notification it
// records; trims sent by many clients at once; the API description.
#include <SQLiteCpp/Database.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "resources/resource_fixture.h"

namespace trel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket on 127.0.0.1 with a port of the host's choosing.
class UdpListener {
 public:
  UdpListener() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~UdpListener() { ::close(fd_); }
  int port() const { return port_; }
  // The next datagram, waiting up to a generous deadline; empty when none came.
  Bytes next() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return {};
    return take();
  }
  // What is queued now without waiting. A datagram sent over loopback is queued before the send
  // returns, so after a reply this tells whether the request sent anything.
  std::vector<Bytes> queued() const {
    std::vector<Bytes> out;
    for (Bytes b = take(MSG_DONTWAIT); !b.empty(); b = take(MSG_DONTWAIT)) out.push_back(b);
    return out;
  }

 private:
  Bytes take(int flags = 0) const {
    Bytes buffer(65536);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), flags);
    if (n <= 0) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  int fd_;
  int port_ = 0;
};

// The payload of the one data item of a BXP datagram, after checking that it is one SetCompassTrim.
Bytes trim_payload(const Bytes& datagram) {
  constexpr std::size_t kHeader = 8;
  EXPECT_EQ(datagram.size(), kHeader + 4 + 10);
  if (datagram.size() != kHeader + 4 + 10) return {};
  EXPECT_EQ(std::string(datagram.begin(), datagram.begin() + 3), "BXP");
  EXPECT_EQ(datagram[kHeader] | datagram[kHeader + 1] << 8, 0x0052);  // SetCompassTrim
  EXPECT_EQ(datagram[kHeader + 2] | datagram[kHeader + 3] << 8, 10);
  return Bytes(datagram.begin() + kHeader + 4, datagram.end());
}

class CompassTrimOverRest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    listener = new UdpListener();
    ServiceSuite::SetUpTestSuite();
    const std::string port = std::to_string(listener->port());
    auto network = [&](const std::string& name, const std::string& stream_sql) {
      SQLite::Database db(dirs->add_network(name), SQLite::OPEN_READWRITE);
      db.exec("INSERT INTO devices VALUES (1, '00:00:01:02', 1); INSERT INTO devices VALUES (2, 'not-a-serial', 1);");
      db.exec(stream_sql);
    };
    network("trim", "UPDATE bxp_streams SET ip_address = '127.0.0.1', port = " + port + " WHERE id = 2");
    network("no-stream", "DELETE FROM bxp_streams WHERE id = 2");
    network("no-address", "UPDATE bxp_streams SET ip_address = NULL, port = " + port + " WHERE id = 2");
    network("bad-address", "UPDATE bxp_streams SET ip_address = 'localhost', port = " + port + " WHERE id = 2");
    network("no-port", "UPDATE bxp_streams SET ip_address = '127.0.0.1', port = 0 WHERE id = 2");
    start();
  }
  static void TearDownTestSuite() {
    ServiceSuite::TearDownTestSuite();
    delete listener;
  }
  static HttpReply trim(const std::string& network, const std::string& key, const std::string& body) {
    return request_raw("POST", "/trelnets/" + network + "/devices/" + key + "/set_compass_trim", body);
  }

  static inline UdpListener* listener = nullptr;
};

TEST_F(CompassTrimOverRest, EveryReplyWithItsDatagramAndNotification) {
  struct Case {
    std::string network, key, body;
    int status;
    Json reply;     // the whole reply; for a 500 only the message's opening is compared
    Bytes payload;  // the payload sent; empty for none
    bool recorded;
  };
  const std::string failed = "An error occurred while trying to send the calibration packet: ";
  auto sent = [](const std::string& key, Json offsets) {
    return Json{{"compass_trim", offsets},
                {"message", "Successfully sent Compass trim request for " + key + "."},
                {"classification", 3}};
  };
  const std::vector<Case> cases = {
      {"trim",
       "00:00:01:02",
       R"({"x_offset": -1, "y_offset": 2, "z_offset": 300})",
       201,
       sent("00:00:01:02", {{"x_offset", -1}, {"y_offset", 2}, {"z_offset", 300}}),
       {0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0x2C, 0x01},
       true},
      // The device by its record id; offsets wrap to their low 16 bits, the reply keeps them.
      {"trim",
       "1",
       R"({"x_offset": -32768, "y_offset": 32768, "z_offset": 32767})",
       201,
       sent("1", {{"x_offset", -32768}, {"y_offset", 32768}, {"z_offset", 32767}}),
       {0x02, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x80, 0xFF, 0x7F},
       true},
      {"trim",
       "1",
       R"({"x_offset": 65535, "y_offset": 65536, "z_offset": "7"})",
       201,
       sent("1", {{"x_offset", 65535}, {"y_offset", 65536}, {"z_offset", 7}}),
       {0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0x00},
       true},
      // A device the network does not have: the body is not read.
      {"trim", "99", "not json", 404, envelope("Device 99 not found.", 1), {}, true},
      {"trim", "00:00:00:09", "{}", 404, envelope("Device 00:00:00:09 not found.", 1), {}, true},
      {"trim",
       "1",
       R"({"x_offset": 1, "z_offset": 3})",
       400,
       envelope("compass_trim: y_offset is required.", 1),
       {},
       false},
      {"trim",
       "1",
       R"({"x_offset": "left", "y_offset": 1, "z_offset": 3})",
       400,
       envelope("compass_trim: x_offset is required.", 1),
       {},
       false},
      {"trim",
       "1",
       R"({"x_offset": 1.5, "y_offset": 1, "z_offset": 3})",
       400,
       envelope("compass_trim: x_offset is required.", 1),
       {},
       false},
      {"trim", "2", R"({"x_offset": 1, "y_offset": 1, "z_offset": 3})", 500, envelope(failed, 1), {}, true},
      {"no-stream",
       "1",
       R"({"x_offset": 1, "y_offset": 1, "z_offset": 3})",
       500,
       envelope(failed + "the TRELNet has no data stream 2", 1),
       {},
       true},
      {"no-address",
       "1",
       R"({"x_offset": 1, "y_offset": 1, "z_offset": 3})",
       500,
       envelope(failed + "data stream 2 has no IPv4 address", 1),
       {},
       true},
      {"bad-address",
       "1",
       R"({"x_offset": 1, "y_offset": 1, "z_offset": 3})",
       500,
       envelope(failed + "data stream 2 has no IPv4 address", 1),
       {},
       true},
      {"no-port",
       "1",
       R"({"x_offset": 1, "y_offset": 1, "z_offset": 3})",
       500,
       envelope(failed + "data stream 2 has no port", 1),
       {},
       true},
      {"nowhere",
       "1",
       R"({"x_offset": 1, "y_offset": 1, "z_offset": 3})",
       404,
       envelope("No TRELNet named nowhere is stored.", 1),
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.key + " " + c.body);
    const std::size_t before = notifications(c.network).size();
    HttpReply reply = trim(c.network, c.key, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 500 && c.reply["message"] == failed) {
      EXPECT_EQ(reply.json["message"].get<std::string>().rfind(failed, 0), 0u) << reply.body;
      EXPECT_GT(reply.json["message"].get<std::string>().size(), failed.size());
    } else {
      EXPECT_EQ(reply.json.dump(), c.reply.dump());
    }
    std::vector<Bytes> datagrams = listener->queued();
    if (c.payload.empty()) {
      EXPECT_TRUE(datagrams.empty());
    } else {
      ASSERT_EQ(datagrams.size(), 1u);
      EXPECT_EQ(trim_payload(datagrams[0]), c.payload);
    }
    const Json after = notifications(c.network);
    ASSERT_EQ(after.size(), before + (c.recorded ? 1 : 0));
    if (c.recorded) {
      EXPECT_EQ(after.back()["message"], reply.json["message"]);
      EXPECT_EQ(after.back()["classification"], reply.json["classification"]);
    }
  }
}

TEST_F(CompassTrimOverRest, ManyClientsAtOnceEachSendOneDatagram) {
  constexpr int kClients = 8, kEach = 10;
  std::vector<std::thread> clients;
  std::atomic<int> created{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const int x = c * kEach + i;
        if (trim("trim", "1", R"({"x_offset": )" + std::to_string(x) + R"(, "y_offset": 0, "z_offset": 0})").status ==
            201) {
          created.fetch_add(1);
        }
      }
    });
  }
  std::multiset<int> seen;
  for (int n = 0; n < kClients * kEach; ++n) {
    Bytes payload = trim_payload(listener->next());
    ASSERT_EQ(payload.size(), 10u);
    seen.insert(payload[4] | payload[5] << 8);
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(created.load(), kClients * kEach);
  EXPECT_TRUE(listener->queued().empty());
  std::multiset<int> expected;
  for (int x = 0; x < kClients * kEach; ++x) expected.insert(x);
  EXPECT_EQ(seen, expected);
}

TEST_F(CompassTrimOverRest, TheApiDescription) {
  const Json op = request("GET", "/swagger.json")
                      .json["paths"]["/trelnets/{trel_name}/devices/{device_key}/set_compass_trim"]["post"];
  EXPECT_EQ(op["tags"], Json::array({"Compass Trim"}));
  std::vector<std::string> names, codes;
  for (const Json& p : op["parameters"])
    names.push_back(p["name"].get<std::string>() + ":" + p["in"].get<std::string>());
  for (const auto& [code, _] : op["responses"].items()) codes.push_back(code);
  EXPECT_EQ(names, (std::vector<std::string>{"trel_name:path", "device_key:path", "compass_trim_body:body"}));
  EXPECT_EQ(codes, (std::vector<std::string>{"201", "400", "404", "409", "500"}));
  EXPECT_EQ(op["parameters"][1]["description"], "Either a Brixana serial number or an integer ID.");
  EXPECT_EQ(op["parameters"][2]["schema"]["example"].dump(), R"({"x_offset":1234,"y_offset":2345,"z_offset":3456})");
  EXPECT_EQ(op["responses"]["201"]["description"], "Compass Trim");
  EXPECT_EQ(op["summary"], "Create a new compass trim.");
}

}  // namespace
}  // namespace trel::test
