// The HTTP transport of the real service binary over raw sockets: a body on any verb is read and
// never run as a request, pipelined requests are answered in order, the end of the input after
// empty lines just closes, invalid or conflicting lengths and bodies over the limit (chunked ones
// too) are refused and the connection closed, Range is ignored, a POST without a length reaches its
// handler, an encoded line feed is routed like any other byte, large JSON bodies are bounded,
// bodies are counted as they arrive, trailer fields change nothing, Host values are checked, slow,
// idle and surplus connections are closed, and replies held for slow readers are shared and bounded.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "resources/rest/backend_resource.h"
#include "server/raw_http.h"
#include "support/network_db.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The start page of the front end, 18 bytes long. Tests compare whole bodies with it, and a HEAD
// of "/" must announce exactly this length.
constexpr std::string_view kIndex = "<html>index</html>";

// The tests of this suite share one service, one stored network ("victim") and one page directory,
// while each opens connections of its own. A test must leave the victim in place and store nothing
// else, because PipelinedRequestsAreAnsweredInOrder expects a list of exactly one network.
class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The network and the page are in place before the service starts, so the first request of any
    // test already finds them.
    networks = new NetworkDirs();
    networks->add_network("victim");
    pages = new ScratchDir();
    pages->write("index.html", std::string(kIndex));
    service = new ServiceProcess({{"FRONT_END_PATH", pages->path()}, {"TESTING", "1"}});
  }
  static void TearDownTestSuite() {
    // The order is the reverse of the set-up: the service goes first, while the objects that hold
    // its files still exist.
    delete service;
    delete pages;
    delete networks;
  }

  static int port() { return service->port(); }

  // The reply to GET /trelnets must list the victim, whose file must still exist.
  static void expect_victim_alive(RawConnection& connection) {
    // A failed ASSERT here returns from this helper alone, so the calling test runs on after it.
    // The request goes out on the caller's connection, so the reply also shows that the connection
    // is still in step: bytes left over from an earlier request would be answered first.
    ASSERT_TRUE(connection.send(raw_request("GET", "/trelnets")));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("victim"), std::string::npos) << reply->body;
    // The listing is the service's word; the file on disk shows that no DELETE was carried out.
    EXPECT_TRUE(fs::exists(networks->network_file("victim")));
  }

  static inline NetworkDirs* networks = nullptr;
  static inline ScratchDir* pages = nullptr;
  static inline ServiceProcess* service = nullptr;
};

// Frames `body` as HTTP chunks of at most `piece` bytes. For example, chunked("abcdefgh", 7) gives
// a chunk of 7, a chunk of 1 and the closing zero chunk. `piece` must be above zero, or the loop
// never moves on; an empty body gives the zero chunk alone.
std::string chunked(std::string_view body, size_t piece) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    // Chunk sizes are written in hexadecimal: a piece of 100 bytes is announced as "64", one of
    // 4096 as "1000".
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  // The zero chunk and the empty line after it end the body with no trailer fields.
  return out + "0\r\n\r\n";
}

TEST_F(Transport, ABodyOnAnyVerbIsReadAndNeverRunAsARequest) {
  // The body is itself a complete request. A service that answered without reading the body would
  // take these bytes for the next request on the connection and delete the victim.
  const std::string smuggled = raw_request("DELETE", "/trelnets/victim");
  struct Case {
    std::string method;
    int status;
  };
  // The path answers GET, HEAD and OPTIONS and refuses the other verbs with 405. Both kinds are
  // listed because a refusal must read the body just as a served request does.
  const std::vector<Case> cases = {{"GET", 200},  {"HEAD", 200}, {"OPTIONS", 200}, {"DELETE", 405},
                                   {"POST", 405}, {"PUT", 405},  {"PATCH", 405}};
  for (const auto& c : cases) {
    for (bool as_chunks : {false, true}) {
      SCOPED_TRACE(c.method + (as_chunks ? " chunked" : " with a length"));
      RawConnection connection(port());
      const std::string framing = as_chunks ? "Transfer-Encoding: chunked\r\n"
                                            : "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
      // Pieces of 7 bytes cut the inner request right after "DELETE ", so chunk lines stand
      // between its parts; with a length the same bytes lie in one run.
      ASSERT_TRUE(connection.send(raw_request(c.method, "/swagger.json", framing,
                                              as_chunks ? chunked(smuggled, 7) : smuggled)));
      // A reply to HEAD announces a length but carries no body. The flag tells the reader so;
      // without it, it would wait for bytes that never come or take them from the next reply.
      auto reply = connection.read_reply(c.method == "HEAD");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      expect_victim_alive(connection);  // the next reply on the connection is the next request's
    }
  }
}

TEST_F(Transport, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection connection(port());
  // All five requests leave in one write, before any reply is read. A HEAD and a refused POST
  // stand in the middle, since a stray body after the first or a close after the second would
  // spoil the replies behind them.
  ASSERT_TRUE(connection.send(raw_request("GET", "/trelnets") + raw_request("HEAD", "/") +
                              raw_request("GET", "/swagger.json") + raw_request("POST", "/trelnets/upload/x") +
                              raw_request("GET", "/")));
  auto list = connection.read_reply();
  auto head = connection.read_reply(true);
  auto doc = connection.read_reply();
  auto refused = connection.read_reply();
  auto page = connection.read_reply();
  // The replies are checked together before any is used, because each read depends on the one
  // before it having ended at the right byte.
  ASSERT_TRUE(list && head && doc && refused && page);
  EXPECT_EQ(list->json()["trelnets"].size(), 1u);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(kIndex.size()));
  EXPECT_EQ(doc->json()["swagger"], "2.0");
  // A 405 for a request that was framed correctly does not end the connection: the page behind it
  // still arrives.
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(page->body, kIndex);
}

TEST_F(Transport, TheEndOfInputAfterEmptyLinesJustCloses) {
  struct Case {
    std::string name;
    std::string bytes;
    int replies;
  };
  // A request that is served by itself, so that each extra empty line is the only odd thing in the
  // input.
  const std::string request = raw_request("GET", "/run_modes");
  const std::vector<Case> cases = {
      {"an empty line", "\r\n", 0},
      {"empty lines", "\r\n\n\r\n", 0},
      {"a request and a stray empty line", request + "\r\n", 1},
      {"two requests and stray empty lines", request + "\r\n" + request + "\r\n\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(c.bytes));
    // Ends the client's input while its reading side stays in use: the replies below are still
    // read after this call.
    connection.end_sending();
    for (int i = 0; i < c.replies; ++i) {
      auto reply = connection.read_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
    }
    EXPECT_TRUE(connection.closed_by_server());  // and no reply to a request never made
  }
  // A new connection shows that the service itself outlived these endings.
  RawConnection after(port());
  expect_victim_alive(after);
}

TEST_F(Transport, InvalidOrConflictingLengthsAre400AndClose) {
  // Each head leaves the end of the body in doubt: repeated or listed lengths (even equal ones), a
  // length beside chunked coding in either order, a coding other than chunked, and values that are
  // not plain digits or exceed 64 bits.
  const std::vector<std::string> heads = {
      "Content-Length: 3\r\nContent-Length: 4\r\n",
      "Content-Length: 4\r\nContent-Length: 4\r\n",
      "Content-Length: 4, 4\r\n",
      "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Content-Length: abc\r\n",
      "Content-Length: -4\r\n",
      "Content-Length: +4\r\n",
      "Content-Length: 99999999999999999999999\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    RawConnection connection(port());
    // The same 14 body bytes are valid chunks, while a length of 4 would end after "4\r\na". The
    // two readings disagree on where the next request starts, and the DELETE waiting behind would
    // be reached under one of them.
    ASSERT_TRUE(connection.send(raw_request("POST", "/trelnets", head, "4\r\nabcd\r\n0\r\n\r\n") +
                                raw_request("DELETE", "/trelnets/victim")));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(reply->json().contains("message")) << reply->body;
    // Once the framing is in doubt nothing after it can be trusted as a request, so the connection
    // must close instead of answering the DELETE.
    EXPECT_TRUE(connection.closed_by_server());
  }
  EXPECT_TRUE(fs::exists(networks->network_file("victim")));
}

TEST_F(Transport, RangeIsIgnoredAndTheWholeContentSent) {
  for (const std::string path : {"/trelnets", "/", "/swagger.json"}) {
    SCOPED_TRACE(path);
    RawConnection connection(port());
    // The plain request goes first on the same connection and gives the body to compare with.
    // Honouring the range would give a 206 with the 4 bytes 0 to 3.
    ASSERT_TRUE(connection.send(raw_request("GET", path) + raw_request("GET", path, "Range: bytes=0-3\r\n")));
    auto whole = connection.read_reply();
    auto ranged = connection.read_reply();
    ASSERT_TRUE(whole && ranged);
    EXPECT_EQ(ranged->status, 200);
    EXPECT_EQ(ranged->body, whole->body);
    // An absent field reads as an empty string, so this asserts that no Content-Range was sent.
    EXPECT_EQ(ranged->header("content-range"), "");
  }
}

TEST_F(Transport, APostWithoutALengthHasAnEmptyBodyAndReachesItsHandler) {
  RawConnection connection(port());
  ASSERT_TRUE(connection.send(raw_request("POST", "/trelnets")));
  auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  // The parser's refusal (an envelope), not the transport's.
  EXPECT_TRUE(reply->json().contains("classification")) << reply->body;
  // With no length and no chunked coding the body is empty, so the service knows where the next
  // request begins and keeps the connection open after this 400.
  expect_victim_alive(connection);
}

TEST_F(Transport, AUrlEncodedFormGivesItsFieldsAsArguments) {
  RawConnection connection(port());
  // In a form "+" stands for a blank and "%21" for "!", so this decodes to "bad name!", the same
  // name that the JSON body below gives.
  const std::string form = "name=bad+name%21";
  const std::string json = R"({"name": "bad name!"})";
  ASSERT_TRUE(connection.send(
      raw_request("POST", "/trelnets",
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
                      "\r\n",
                  form) +
      raw_request("POST", "/trelnets",
                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n", json) +
      raw_request("POST", "/trelnets")));
  auto by_form = connection.read_reply();
  auto by_json = connection.read_reply();
  auto without = connection.read_reply();
  ASSERT_TRUE(by_form && by_json && without);
  // Equal status and body show that the handler got the same argument from both. That alone would
  // also hold if neither name were read, which is why a third request without a name is sent.
  EXPECT_EQ(by_form->status, by_json->status);
  EXPECT_EQ(by_form->body, by_json->body);
  EXPECT_NE(by_form->body, without->body);  // the name was read
}

TEST_F(Transport, AnEncodedLineFeedIsRoutedLikeAnyOtherByte) {
  RawConnection connection(port());
  // "%0a" is decoded to a line feed before routing. One path belongs to the front end and the
  // other to a network, so both kinds of route must match a name with a line feed in it.
  ASSERT_TRUE(connection.send(raw_request("GET", "/deep%0alink") + raw_request("GET", "/trelnets/a%0ab")));
  auto page = connection.read_reply();
  auto network = connection.read_reply();
  ASSERT_TRUE(page && network);
  // An unknown page answers 404 and still carries the start page, whereas an unknown network gets
  // a JSON message.
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(page->body, kIndex);  // the front end's start page
  EXPECT_EQ(network->status, 404);
  // The message holds a real line feed between "a" and "b", so the name reached the handler whole
  // and decoded, not cut at that byte.
  EXPECT_EQ(network->json()["message"], "No TRELNet named a\nb is stored.");
}

TEST_F(Transport, LargeJsonBodiesWithinTheByteLimitAreReadInLinearTime) {
  // Builds a flat object with distinct keys; object_of(2) is {"k0":1,"k1":1}. The comma goes
  // before each key but the first.
  auto object_of = [](size_t keys) {
    std::string body = "{";
    for (size_t i = 0; i < keys; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return body + "}";
  };
  // Any body within the byte limit is read (the parser then refuses the missing name), however
  // many keys it holds; 1,000,000 keys are about 12 MB.
  for (size_t keys : {50000, 300000, 1000000}) {
    SCOPED_TRACE(keys);
    const std::string body = object_of(keys);
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(raw_request(
        "POST", "/trelnets",
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body)));
    // The generous deadline only catches work that grows out of proportion: from 50,000 to
    // 1,000,000 keys the input grows 20 times, but quadratic work grows 400 times.
    auto reply = connection.read_reply(false, 120s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    auto json = reply->json();
    EXPECT_TRUE(json.contains("classification")) << reply->body;
    // That "name" is missing is known only once the keys have been read, so this message, unlike a
    // refusal for size, means that the body was accepted.
    EXPECT_EQ(json["message"], "trelnet: name is required.");
  }
}

// A service with small limits: 1 KiB bodies, one second for a head, a body or an idle connection.
class TransportLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    networks = new NetworkDirs();
    // These limits hold for the whole suite, the one-second deadlines included, so a test here
    // must send what it wants served without long pauses.
    service = new ServiceProcess({{"TESTING", "1"},
                                  {"MAX_REQUEST_BODY_BYTES", "1024"},
                                  {"MAX_REQUEST_BODY_ITEMS", "50"},
                                  {"REQUEST_HEAD_TIMEOUT_SECONDS", "1"},
                                  {"REQUEST_BODY_TIMEOUT_SECONDS", "1"},
                                  {"KEEP_ALIVE_IDLE_SECONDS", "1"}});
  }
  static void TearDownTestSuite() {
    delete service;
    delete networks;
  }
  static inline NetworkDirs* networks = nullptr;
  static inline ServiceProcess* service = nullptr;
};

TEST_F(TransportLimits, BodiesOverTheLimitAre413AndClose) {
  const std::string body(4096, 'x');
  // The limit of 1024 bytes is passed in three ways: by the sum of small chunks (the eleventh of
  // 100 bytes makes 1100), by a single chunk that announces 4096, and by the length in the head.
  const std::vector<std::string> requests = {
      raw_request("POST", "/trelnets", "Transfer-Encoding: chunked\r\n", chunked(body, 100)),
      raw_request("POST", "/trelnets", "Transfer-Encoding: chunked\r\n", chunked(body, 4096)),
      raw_request("POST", "/trelnets", "Content-Length: 4096\r\n", body),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 60));
    RawConnection connection(service->port());
    // The rest of an oversized body may stay unread, so the service cannot tell where the DELETE
    // starts; it must close after the 413.
    ASSERT_TRUE(connection.send(request + raw_request("DELETE", "/trelnets/x")));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(reply->json().contains("message")) << reply->body;
    EXPECT_TRUE(connection.closed_by_server());
  }
}

TEST_F(TransportLimits, ABodyOverTheItemLimitIs413NamingTheLimit) {
  // The body is an array of 100 numbers in 211 bytes: twice the limit of 50 items, yet far below
  // the 1024 bytes, so only the item limit can refuse it.
  std::string body = "{\"name\": [";
  for (int i = 0; i < 100; ++i) body += i ? ",1" : "1";
  body += "]}";
  RawConnection connection(service->port());
  ASSERT_TRUE(connection.send(
      raw_request("POST", "/trelnets",
                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body)));
  auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->json()["message"], "The request body holds more than 50 keys and items (MAX_REQUEST_BODY_ITEMS).");
  EXPECT_EQ(reply->json()["classification"], 1);
}

TEST_F(TransportLimits, SlowAndIdleConnectionsAreClosed) {
  // Four connections rest in different states: nothing sent, half a head, part of a body, and kept
  // alive after a reply. They are opened together so that their deadlines run side by side.
  RawConnection idle(service->port());
  RawConnection slow_head(service->port());
  ASSERT_TRUE(slow_head.send("GET /trelnets HTTP/1.1\r\nHo"));
  RawConnection slow_body(service->port());
  // Four of the 100 announced bytes are sent, so the service is left waiting inside the body.
  ASSERT_TRUE(slow_body.send(raw_request("POST", "/trelnets", "Content-Length: 100\r\n", "{\"na")));
  RawConnection kept(service->port());
  ASSERT_TRUE(kept.send(raw_request("GET", "/trelnets")));
  auto reply = kept.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  for (RawConnection* c : {&idle, &slow_head, &slow_body, &kept}) EXPECT_TRUE(c->closed_by_server());
}

TEST(TransportCap, ConnectionsBeyondTheCapAreClosedAtOnce) {
  NetworkDirs networks;
  ServiceProcess service(std::map<std::string, std::string>{{"TESTING", "1"}, {"MAX_CONNECTIONS", "8"}});
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(open.back()->send(raw_request("GET", "/trelnets")));
    // A reply on each connection proves that the service has taken it and counts it, so the next
    // one is surely the ninth.
    ASSERT_TRUE(open.back()->read_reply());
  }
  RawConnection surplus(service.port());
  EXPECT_TRUE(surplus.closed_by_server(10s));
  // Destroying the last connection closes it on the client's side and leaves seven.
  open.pop_back();
  // Once one closed, a new connection is served again.
  bool served = false;
  // The service learns of the close in its own time, so the first tries may still be turned away
  // as surplus. Each try uses a new connection, because one that was turned away is closed.
  for (int i = 0; i < 100 && !served; ++i) {
    RawConnection next(service.port());
    served = next.send(raw_request("GET", "/trelnets")) && next.read_reply(false, 5s).has_value();
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

// A service whose bodies held at once are bounded by 1 MiB.
class TransportBounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    networks = new NetworkDirs();
    // The bound is 1,048,576 bytes for the bodies of all connections together, so a body still
    // held by one test would take room from the next.
    service = new ServiceProcess(
        std::map<std::string, std::string>{{"TESTING", "1"}, {"MAX_BUFFERED_BODY_BYTES", std::to_string(1 << 20)}});
  }
  static void TearDownTestSuite() {
    delete service;
    delete networks;
  }
  static inline NetworkDirs* networks = nullptr;
  static inline ServiceProcess* service = nullptr;
};

// What a client sends in several writes, and the refusal it must get before the connection closes.
struct Refusal {
  std::string name;
  // Sent one at a time with a pause between them, so that a limit can be passed in the middle of a
  // line or across several reads.
  std::vector<std::string> writes;
  int status;
};

TEST_F(TransportBounds, OversizedHeadsChunkLinesAndTrailersAreRefusedAndClose) {
  // A complete head with no body yet: whatever a case appends is read as chunk lines, chunk data
  // or trailer fields.
  const std::string chunked_post = "POST /trelnets HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string field(20000, 'f');
  // The status tells which part was too long: 431 for header or trailer fields, 414 for the target
  // and 400 for a chunk line. Where both target and fields are long, as with 12,000 and 8,000
  // bytes in one write, the target decides.
  const std::vector<Refusal> cases = {
      {"a field over the head limit in several writes",
       {"GET /run_modes HTTP/1.1\r\nHost: x\r\nX-Big: ", field.substr(0, 9000), field.substr(9000), "\r\n\r\n"},
       431},
      {"a field over the head limit in one write",
       {"GET /run_modes HTTP/1.1\r\nHost: x\r\nX-Big: " + field + "\r\n\r\n"},
       431},
      {"many fields over the head limit",
       {"GET /run_modes HTTP/1.1\r\nHost: x\r\n",
        [] {
          // No single field is large here: 2000 fields of 8 to 11 bytes add up to 20,890 bytes, so
          // the limit must count the head as a whole.
          std::string f;
          for (int i = 0; i < 2000; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
          return f;
        }()},
       431},
      {"a target over the head limit in several writes", {"GET /" + field.substr(0, 9000), field.substr(9000)}, 414},
      {"a target over the limit, its line split after 10,005 bytes",
       {"GET /" + field.substr(0, 10000), field.substr(0, 10480) + " HTTP/1.1\r\nHost: x\r\n\r\n"},
       414},
      {"a target over the limit and fields past the head limit in one write",
       {"GET /" + field.substr(0, 12000) + " HTTP/1.1\r\nHost: x\r\nX-Big: " + field.substr(0, 8000) + "\r\n\r\n"},
       414},
      {"an unending chunk extension", {chunked_post + "2;", std::string(1 << 20, 'a')}, 400},
      {"an unending chunk size", {chunked_post, std::string(1 << 20, '0')}, 400},
      {"an unending extension after a chunk", {chunked_post + "2\r\nab\r\n1;" + std::string(1 << 20, 'a')}, 400},
      {"an unending trailer",
       {chunked_post + "0\r\n",
        [] {
          // Complete, valid fields of 18 bytes each up to 1 MiB, with no empty line to end them.
          std::string t;
          while (t.size() < (1 << 20)) t += "X-Trailer: value\r\n";
          return t;
        }()},
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service->port());
    for (const auto& write : c.writes) {
      // The server may refuse and close before it has read everything.
      if (!connection.send(write)) break;
      // The pause makes it likely that the service reads this write before the next one arrives.
      std::this_thread::sleep_for(20ms);
    }
    // Leaving the loop early is no failure: the refusal must still be readable even when the
    // service closed before all writes were sent.
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(reply->json().contains("message")) << reply->body;
    EXPECT_TRUE(connection.closed_by_server());
  }
}

TEST_F(TransportBounds, ManyUnendingChunkLinesHoldLittleMemoryAndOthersAreServed) {
  const std::size_t before = resident_bytes(service->pid());
  ASSERT_GT(before, 0u);
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<RawConnection>> floods;
  for (int i = 0; i < kConnections; ++i) {
    floods.push_back(std::make_unique<RawConnection>(service->port()));
    // Each connection stops inside a chunk extension: the line that began with "2;" has no end, so
    // the service must keep it and wait.
    ASSERT_TRUE(floods.back()->send("POST /trelnets HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;"));
  }
  // Each sends 15 KiB of extension (just under the bound, so it is held), and a probe is served.
  const std::string piece(15 * 1024, 'a');
  // The 200 pieces of 15 KiB come to about 3 MiB in all. None is refused yet, because each line is
  // still within its own bound.
  for (auto& flood : floods) ASSERT_TRUE(flood->send(piece));
  // Gives the service time to read the pieces, so that the memory measured below includes them.
  std::this_thread::sleep_for(500ms);
  RawConnection probe(service->port());
  ASSERT_TRUE(probe.send(raw_request("GET", "/run_modes")));
  auto served = probe.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  const std::size_t during = resident_bytes(service->pid());
  // The margin of 64 MiB is far above the 3 MiB sent; it fails only when a connection costs much
  // more than the bytes it holds, at about 330 KiB each.
  EXPECT_LT(during, before + (64u << 20)) << "before " << before << ", during " << during;
  // Past the bound each is refused.
  int refused = 0;
  for (auto& flood : floods) {
    // Another 30 KiB brings each line to about 45 KiB. A send that fails is not counted as a
    // refusal, so the total below requires that every connection took the bytes and got its 400.
    if (!flood->send(piece + piece)) continue;
    auto reply = flood->read_reply();
    if (reply && reply->status == 400) ++refused;
  }
  EXPECT_EQ(refused, kConnections);
}

TEST_F(TransportBounds, BodiesPastTheBoundOnBodiesHeldAtOnceAre503UntilRoomFrees) {
  const std::string head = "POST /trelnets HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ";
  // One body of 600 KiB fits in the bound of 1024 KiB, but two need 1200 KiB. A second body is
  // therefore refused only while the first is held.
  const std::size_t length = 600 * 1024;
  // A body is counted as it arrives: this one has sent all but its last bytes.
  RawConnection slow(service->port());
  ASSERT_TRUE(slow.send(head + std::to_string(length) + "\r\n\r\n{\"name\": \"" + std::string(length - 100, 'a')));
  // The room is taken as the bytes are read, so the service needs a moment to count the slow body
  // before the others arrive.
  std::this_thread::sleep_for(200ms);
  struct Late {
    std::string name;
    std::string request;
  };
  // The same size is tried with both framings, since a chunked body announces no total and can be
  // refused only as its chunks add up.
  const std::vector<Late> lates = {
      {"a length", head + std::to_string(length) + "\r\n\r\n" + std::string(length, ' ')},
      {"chunks", "POST /trelnets HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     chunked(std::string(length, ' '), 16 * 1024)},
  };
  for (const auto& late : lates) {
    SCOPED_TRACE(late.name);
    RawConnection connection(service->port());
    // The result is left unchecked because the service may refuse and close before it has taken
    // the whole body; what counts is the reply.
    connection.send(late.request);
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    // Room comes back once another body ends, so the client is told to try again, in contrast to
    // the 413 of a body that is too large by itself.
    EXPECT_EQ(reply->header("retry-after"), "1");
    EXPECT_TRUE(connection.closed_by_server());
  }
  // The slow body ends and is served; its room is free again.
  ASSERT_TRUE(slow.send(std::string(89, 'a') + "\"}"));
  auto reply = slow.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->status, 503);  // the handler's answer
  RawConnection again(service->port());
  // The 10 bytes before the name and the 2 after it make the body exactly 600 KiB again. It fits
  // only if the slow body's room was given back in full.
  const std::string body = "{\"name\": \"" + std::string(length - 12, 'b') + "\"}";
  ASSERT_TRUE(again.send(head + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto next = again.read_reply();
  ASSERT_TRUE(next);
  EXPECT_NE(next->status, 503);
}

TEST_F(TransportBounds, HeadsThatAnnounceLargeBodiesTakeNoRoomBeforeTheirBytesArrive) {
  const std::string head = "POST /trelnets HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ";
  // Four heads announcing 1 MiB each, the whole bound each, and no body yet.
  std::vector<std::unique_ptr<RawConnection>> waiting;
  // Were room set aside by the announced length, the first of these heads would fill the bound and
  // the small body below would get a 503.
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(service->port()));
    ASSERT_TRUE(waiting.back()->send(head + std::to_string(1 << 20) + "\r\n\r\n"));
  }
  // Lets the service read the four heads first; otherwise the writer could be served before they
  // had any effect.
  std::this_thread::sleep_for(200ms);
  const std::string body = "{\"name\": \"small\"}";
  RawConnection writer(service->port());
  ASSERT_TRUE(writer.send(head + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto reply = writer.read_reply();
  ASSERT_TRUE(reply);
  // Any answer of the handler will do; only a refusal for lack of room is a failure.
  EXPECT_NE(reply->status, 503) << reply->body;
}

TEST_F(TransportBounds, TrailerFieldsDoNotChangeHowTheRequestIsHandled) {
  // The chunk size "a" is 10, the length of "name=tform". The text stops after the zero chunk's
  // line, so each request below can add its own trailer or just the empty line that ends the body.
  const std::string request = "POST /trelnets HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string("a\r\nname=tform\r\n0\r\n");
  RawConnection plain(service->port());
  ASSERT_TRUE(plain.send(request + "\r\n"));
  auto without = plain.read_reply();
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 400);
  RawConnection trailed(service->port());
  // As a header this field would make the body a form, and "tform" would be read as a name. As a
  // trailer it must have no effect: the same refusal as without it, and no stored network.
  ASSERT_TRUE(trailed.send(request + "Content-Type: application/x-www-form-urlencoded\r\n\r\n"));
  auto with = trailed.read_reply();
  ASSERT_TRUE(with);
  EXPECT_EQ(with->status, without->status);
  EXPECT_EQ(with->body, without->body);
  EXPECT_FALSE(fs::exists(networks->network_file("tform")));
}

TEST_F(TransportBounds, RequestLinesAndHostsAsHttp11Asks) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Any minor version of HTTP/1 is served under the rules of 1.1, so 1.2 is answered and 1.9 must
  // send a Host; other major versions get 505. Only HTTP/1.0 may leave Host out, but a Host that
  // it does send is checked all the same.
  const std::vector<Case> cases = {
      {"no Host", "GET /run_modes HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /run_modes HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a Host with a blank", "GET /run_modes HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"a Host with a slash", "GET /run_modes HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"a Host with user information", "GET /run_modes HTTP/1.1\r\nHost: a@b\r\n\r\n", 400},
      {"a Host with a bad port", "GET /run_modes HTTP/1.1\r\nHost: a:8o\r\n\r\n", 400},
      {"an HTTP/1.0 request with a bad Host", "GET /run_modes HTTP/1.0\r\nHost: a/b\r\n\r\n", 400},
      {"a Host with a port", "GET /run_modes HTTP/1.1\r\nHost: example.com:8000\r\n\r\n", 200},
      {"a Host of an IP literal", "GET /run_modes HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n", 200},
      {"an empty Host", "GET /run_modes HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /run_modes HTTP/1.0\r\n\r\n", 200},
      {"an absolute-form target", "GET http://127.0.0.1:8000/run_modes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"an absolute-form target with a query", "GET HTTP://h/run_modes?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200},
      {"empty lines before the request line", "\r\n\r\n\nGET /run_modes HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"HTTP/1.2", "GET /run_modes HTTP/1.2\r\nHost: x\r\n\r\n", 200},
      {"HTTP/1.9 without Host", "GET /run_modes HTTP/1.9\r\n\r\n", 400},
      {"HTTP/2.0", "GET /run_modes HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/0.9", "GET /run_modes HTTP/0.9\r\nHost: x\r\n\r\n", 505},
      {"HTTP/3.1", "GET /run_modes HTTP/3.1\r\nHost: x\r\n\r\n", 505},
  };
  // An ordinary request gives the body that each accepted variant must match, whatever its Host,
  // target form or query.
  RawConnection plain(service->port());
  ASSERT_TRUE(plain.send(raw_request("GET", "/run_modes")));
  auto expected = plain.read_reply();
  ASSERT_TRUE(expected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service->port());
    ASSERT_TRUE(connection.send(c.request));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // The version of the reply is checked for all but the HTTP/1.0 requests, so even a 505 must go
    // out as HTTP/1.1. The line end is part of the search text so that it matches the request
    // line.
    if (c.request.find("HTTP/1.0\r\n") == std::string::npos) {
      EXPECT_EQ(reply->status_line.substr(0, 9), "HTTP/1.1 ");
    }
    if (c.status == 200) {
      EXPECT_EQ(reply->body, expected->body);
      // Served as 1.1: the connection stays open for the next request.
      if (c.request.find("HTTP/1.0\r\n") == std::string::npos) {
        // HTTP/1.0 is left out here because without keep-alive its connection ends after one
        // reply.
        ASSERT_TRUE(connection.send(raw_request("GET", "/run_modes")));
        EXPECT_TRUE(connection.read_reply());
      }
    } else {
      EXPECT_TRUE(reply->json().contains("message")) << reply->body;
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

TEST_F(TransportBounds, ConnectionFieldsCloseWhenAnyOfThemSaysClose) {
  struct Case {
    std::string name;
    std::string version;
    std::string fields;
    bool keep;
  };
  // Without the field, 1.1 keeps the connection and 1.0 closes it. A "close" in any position wins
  // over "keep-alive", whether they come in separate fields or in one list, and letter case does
  // not matter.
  const std::vector<Case> cases = {
      {"1.1 without Connection", "1.1", "", true},
      {"1.1 keep-alive", "1.1", "Connection: keep-alive\r\n", true},
      {"1.1 close", "1.1", "Connection: Close\r\n", false},
      {"1.1 keep-alive, then close", "1.1", "Connection: keep-alive\r\nConnection: close\r\n", false},
      {"1.1 close, then keep-alive", "1.1", "Connection: close\r\nConnection: keep-alive\r\n", false},
      {"1.1 both in one field", "1.1", "Connection: keep-alive, close\r\n", false},
      {"1.0 without Connection", "1.0", "", false},
      {"1.0 keep-alive", "1.0", "Connection: keep-alive\r\n", true},
      {"1.0 keep-alive, then close", "1.0", "Connection: keep-alive\r\nConnection: close\r\n", false},
      {"1.0 close, then keep-alive", "1.0", "Connection: close\r\nConnection: Keep-Alive\r\n", false},
      {"1.0 both in one field", "1.0", "Connection: close, keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service->port());
    ASSERT_TRUE(connection.send("GET /run_modes HTTP/" + c.version + "\r\nHost: x\r\n" + c.fields + "\r\n"));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    if (c.keep) {
      // The field may be absent or say keep-alive; the second request below is the real proof that
      // the connection was kept.
      EXPECT_NE(reply->header("connection"), "close");
      ASSERT_TRUE(connection.send("GET /run_modes HTTP/" + c.version + "\r\nHost: x\r\n" + c.fields + "\r\n"));
      EXPECT_TRUE(connection.read_reply());
    } else {
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

TEST_F(TransportBounds, OnlyAnHttp11ClientIsSentContinue) {
  struct Case {
    std::string version;
    bool interim;
  };
  // Expect came with HTTP/1.1, and a 1.0 client could take an interim reply for the final one, so
  // only the first case may see a 100.
  for (const Case& c : {Case{"1.1", true}, Case{"1.0", false}}) {
    SCOPED_TRACE(c.version);
    RawConnection connection(service->port());
    ASSERT_TRUE(connection.send("POST /run_modes HTTP/" + c.version +
                                "\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    if (c.interim) {
      // "HTTP/1.1 100" is 12 bytes. The body is held back until they arrive, so the interim reply
      // cannot depend on the body.
      ASSERT_TRUE(connection.await_bytes(12));
    } else {
      std::this_thread::sleep_for(300ms);  // the head alone, as a client that waits for the interim reply
    }
    ASSERT_TRUE(connection.send("{}"));
    auto first = connection.read_reply();
    ASSERT_TRUE(first);
    // For 1.0 the first reply must already be the final one; a 100 that was wrongly sent would be
    // read here.
    EXPECT_EQ(first->status == 100, c.interim) << first->status_line;
    if (c.interim) {
      auto final_reply = connection.read_reply();
      ASSERT_TRUE(final_reply);
      EXPECT_NE(final_reply->status, 100);
    }
  }
}

// A service whose replies held for slow readers are bounded by 21 MiB, with five pages of 6 MiB (more
// than the system's socket buffers take at once) and one of 22 MiB.
class TransportSlowReaders : public ::testing::Test {
 protected:
  // Three pages make 18 MiB and fit in the bound of 21 MiB, while a fourth would make 24 MiB. The
  // tests below rely on this sum.
  static constexpr std::size_t kPage = 6 << 20;
  static constexpr std::string_view kLarge = "large.js";  // alone more than the bound
  static void SetUpTestSuite() {
    networks = new NetworkDirs();
    pages = new ScratchDir();
    for (int i = 0; i < 5; ++i) pages->write(page_name(i), page(i));
    pages->write(std::string(kLarge), std::string(22 << 20, 'L'));
    service = new ServiceProcess({{"FRONT_END_PATH", pages->path()},
                                  {"TESTING", "1"},
                                  {"MAX_HELD_REPLY_BYTES", std::to_string(21 << 20)}});
  }
  static void TearDownTestSuite() {
    delete service;
    delete pages;
    delete networks;
  }
  static std::string page_name(int i) { return "p" + std::to_string(i) + ".js"; }
  // Each page repeats its own letter, "a" for page 0 up to "e" for page 4, so a comparison of
  // bodies finds a cut reply as well as a mix-up between readers.
  static std::string page(int i) { return std::string(kPage, static_cast<char>('a' + i)); }

  // A reader with a 4 KiB receive buffer that asks for page `i` and waits for the reply's first
  // bytes: the rest stays with the server until it reads.
  static std::unique_ptr<RawConnection> slow_reader(int i) {
    auto reader = std::make_unique<RawConnection>(service->port(), 4096);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value; a failed step
    // is reported and the reader is returned all the same.
    EXPECT_TRUE(reader->send(raw_request("GET", "/" + page_name(i))));
    // Once these bytes are here the reply has started and counts as held, so readers opened one
    // after another hold their replies in that order.
    EXPECT_TRUE(reader->await_bytes(1024));
    return reader;
  }

  static inline NetworkDirs* networks = nullptr;
  static inline ScratchDir* pages = nullptr;
  static inline ServiceProcess* service = nullptr;
};

TEST_F(TransportSlowReaders, ManySlowReadersOfOnePageHoldItsOneCopy) {
  const std::size_t before = resident_bytes(service->pid());
  ASSERT_GT(before, 0u);
  std::vector<std::unique_ptr<RawConnection>> readers;
  // Fifty separate copies of this page would take 300 MiB, well past both the memory margin and
  // the bound on held replies.
  for (int i = 0; i < 50; ++i) readers.push_back(slow_reader(0));
  const std::size_t during = resident_bytes(service->pid());
  EXPECT_LT(during, before + (64u << 20)) << "before " << before << ", during " << during;  // not 50 copies
  // One text counts once against the bound: every reader gets the whole page.
  for (auto& reader : readers) {
    auto reply = reader->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, page(0));
  }
}

TEST_F(TransportSlowReaders, PastTheBoundANewReplyThatDoesNotFitIs503WithRetryAfterAndTheHeldOnesAreServed) {
  std::vector<std::unique_ptr<RawConnection>> readers;
  // These readers have only just taken their first bytes, so none counts as stopped yet. A long
  // pause before the next requests would change the outcome: the service would then close a
  // resting reader instead of refusing the new reply.
  for (int i = 0; i < 3; ++i) readers.push_back(slow_reader(i));
  // Three pages of 6 MiB held against 21 MiB, their readers not reading (yet): a fourth and a
  // fifth do not fit and are refused before a byte of them goes out.
  for (int i = 3; i < 5; ++i) {
    SCOPED_TRACE(i);
    RawConnection refused(service->port());
    ASSERT_TRUE(refused.send(raw_request("GET", "/" + page_name(i))));
    auto reply = refused.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->header("retry-after"), "1");
    EXPECT_TRUE(reply->json().contains("message")) << reply->body;
    EXPECT_TRUE(refused.closed_by_server());
  }
  // The refusals must have cost the held replies nothing: each reader now gets its page whole.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto reply = readers[i]->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, page(i));
  }
  RawConnection after(service->port());
  // Page 4 was refused above; with the held replies gone, the same request is served.
  ASSERT_TRUE(after.send(raw_request("GET", "/" + page_name(4))));
  auto reply = after.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, page(4));
}

TEST_F(TransportSlowReaders, PastTheBoundTheConnectionsThatStoppedReadingGoFirstAndAReaderIsNeverCut) {
  // The oldest reply is read steadily (400 KiB/s at most, through a 64 KiB receive buffer: about
  // fifteen seconds); two connections ask for theirs after it and never read.
  RawConnection steady(service->port(), 64 << 10);
  ASSERT_TRUE(steady.send(raw_request("GET", "/" + page_name(0))));
  // Waiting for the first bytes makes this the oldest held reply, so a rule that closed the oldest
  // connection would wrongly pick it.
  ASSERT_TRUE(steady.await_bytes(1024));
  std::optional<RawReply> steady_reply;
  // The thread writes `steady_reply`, which the test must not touch before the join. No ASSERT may
  // stand between here and the join, since returning with the thread still joinable would end the
  // whole test program.
  std::thread reading([&] { steady_reply = steady.read_reply_steadily(32 << 10, 80ms); });
  std::vector<std::unique_ptr<RawConnection>> sitters;
  for (int i = 1; i < 3; ++i) sitters.push_back(slow_reader(i));
  // Once the sitters have taken nothing for longer than the bound lets a reader rest, a new reply
  // that does not fit closes the sitter that took least (the older of the two), not the reader.
  std::this_thread::sleep_for(4s);
  // The newcomer would bring the held replies from 18 to 24 MiB. Closing one sitter frees 6 MiB,
  // which is enough, so the other one must survive.
  auto newcomer = slow_reader(3);
  reading.join();
  ASSERT_TRUE(steady_reply);
  EXPECT_EQ(steady_reply->body, page(0));
  // The first sitter got the start of its page but never the rest, so no complete reply can be
  // read from it and its stream has ended.
  EXPECT_FALSE(sitters[0]->read_reply());
  EXPECT_TRUE(sitters[0]->ended());
  auto second = sitters[1]->read_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, page(2));
  auto third = newcomer->read_reply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, page(3));
}

TEST_F(TransportSlowReaders, AReplyLargerThanTheBoundIsRefusedAtOnce) {
  RawConnection reader(service->port());
  ASSERT_TRUE(reader.send(raw_request("GET", "/" + std::string(kLarge))));
  auto reply = reader.read_reply();
  ASSERT_TRUE(reply);
  // At 22 MiB the page is over the bound of 21 MiB even when nothing else is held.
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->header("retry-after"), "");  // it never fits
  EXPECT_TRUE(reply->json().contains("message")) << reply->body;
  EXPECT_TRUE(reader.closed_by_server());
  // The refusal must leave nothing counted against the bound: a page of normal size is served
  // right after.
  RawConnection after(service->port());
  ASSERT_TRUE(after.send(raw_request("GET", "/" + page_name(1))));
  auto page_reply = after.read_reply();
  ASSERT_TRUE(page_reply);
  EXPECT_EQ(page_reply->body, page(1));
}

// The send deadline (REQUEST_BODY_TIMEOUT_SECONDS, here 2 s) is on progress: a reader that takes a
// large reply steadily for longer than it is served to its end; one that takes nothing is closed.
TEST(TransportSendDeadline, IsADeadlineOnProgressNotOnTheWholeReply) {
  NetworkDirs networks;
  ScratchDir pages;
  const std::string page(12 << 20, 'p');
  pages.write("big.js", page);
  ServiceProcess service({{"FRONT_END_PATH", pages.path()}, {"TESTING", "1"}, {"REQUEST_BODY_TIMEOUT_SECONDS", "2"}});
  // This connection never reads while the test runs the other one, so its reply stalls as soon as
  // the socket buffers are full.
  RawConnection sitter(service.port(), 4096);
  ASSERT_TRUE(sitter.send(raw_request("GET", "/big.js")));
  // 12 MiB at 32 KiB a 20 ms (1.6 MiB/s at most): about eight seconds.
  RawConnection reader(service.port(), 64 << 10);
  ASSERT_TRUE(reader.send(raw_request("GET", "/big.js")));
  // 384 steps of 20 ms take about 7.7 seconds, almost four times the deadline of 2 seconds, which
  // holds only if each bit of progress renews it. Meanwhile the sitter's deadline has long passed.
  const auto reply = reader.read_reply_steadily(32 << 10, 20ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), page.size());
  EXPECT_FALSE(sitter.read_reply());
  EXPECT_TRUE(sitter.ended());
}

// Rounds of the stop tests: TREL_SIGTERM_ROUNDS, default 3.
int stress_rounds(int fallback) {
  const char* setting = std::getenv("TREL_SIGTERM_ROUNDS");
  // std::atoi gives 0 for text that is not a number, so an unset, unreadable, zero or negative
  // setting falls back to the default.
  return setting && std::atoi(setting) > 0 ? std::atoi(setting) : fallback;
}

TEST(TransportStop, RequestsFullyReceivedWhenTheStopBeginsAreAnswered) {
  NetworkDirs networks;
  for (int round = 0; round < stress_rounds(3); ++round) {
    SCOPED_TRACE(round);
    // Each round needs a service of its own, since the round ends by stopping it, while the
    // networks stay from round to round.
    ServiceProcess service(std::map<std::string, std::string>{{"TESTING", "1"}});
    // Connections kept alive after a first reply, and connections the service may not have taken
    // yet; each gets a whole request just before the signal. Half heads are closed, unanswered.
    std::vector<std::unique_ptr<RawConnection>> kept, fresh, half;
    for (int i = 0; i < 8; ++i) {
      kept.push_back(std::make_unique<RawConnection>(service.port()));
      ASSERT_TRUE(kept.back()->send(raw_request("GET", "/run_modes")));
      // The reply proves that the service has taken this connection. The fresh ones below get no
      // such check and may still be waiting to be accepted when the signal comes.
      ASSERT_TRUE(kept.back()->read_reply());
    }
    for (int i = 0; i < 24; ++i) fresh.push_back(std::make_unique<RawConnection>(service.port()));
    for (int i = 0; i < 4; ++i) {
      half.push_back(std::make_unique<RawConnection>(service.port()));
      ASSERT_TRUE(half.back()->send("POST /trelnets HTTP/1.1\r\nHost: x\r\nContent-Le"));
    }
    auto create = [&](const std::string& name) {
      const std::string body = "{\"name\": \"" + name + "\"}";
      return raw_request("POST", "/trelnets",
                         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                         body);
    };
    std::vector<std::string> names;
    int at = 0;
    for (auto* group : {&kept, &fresh}) {
      for (auto& c : *group) {
        // The round is part of the name because the stored networks outlive it; otherwise a file
        // of an earlier round could pass for this one's. In round 0 the kept connections get
        // stop0n0 to stop0n7 and the fresh ones stop0n8 to stop0n31.
        names.push_back("stop" + std::to_string(round) + "n" + std::to_string(at++));
        ASSERT_TRUE(c->send(create(names.back())));
      }
    }
    // Kept connections that pipeline three requests in one write: each is answered in turn.
    constexpr int kPipelined = 3;
    std::vector<std::unique_ptr<RawConnection>> pipelined;
    std::vector<std::vector<std::string>> pipelined_names;
    for (int i = 0; i < 8; ++i) {
      pipelined.push_back(std::make_unique<RawConnection>(service.port()));
      ASSERT_TRUE(pipelined.back()->send(raw_request("GET", "/run_modes")));
      ASSERT_TRUE(pipelined.back()->read_reply());
      std::string requests;
      pipelined_names.emplace_back();
      for (int k = 0; k < kPipelined; ++k) {
        pipelined_names.back().push_back("stop" + std::to_string(round) + "p" + std::to_string(i) + "r" +
                                         std::to_string(k));
        requests += create(pipelined_names.back().back());
      }
      ASSERT_TRUE(pipelined.back()->send(requests));
    }
    // This returns the exit status, so the service has ended before any reply is read: the replies
    // below must all have been sent before it exited.
    EXPECT_EQ(service.stop(SIGTERM), 0);
    // The groups are walked again in the same order, so the index finds the name that each
    // connection sent.
    at = 0;
    for (auto* group : {&kept, &fresh}) {
      for (auto& c : *group) {
        SCOPED_TRACE(names[at]);
        auto reply = c->read_reply(false, 5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);  // ("Connection: close" when written after the stop began)
        // The reply alone could be an empty promise; the file shows that the network was really
        // stored before the service ended.
        EXPECT_TRUE(fs::exists(networks.network_file(names[at])));
        ++at;
      }
    }
    for (std::size_t i = 0; i < pipelined.size(); ++i) {
      for (const auto& name : pipelined_names[i]) {
        SCOPED_TRACE(name);
        auto reply = pipelined[i]->read_reply(false, 5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(fs::exists(networks.network_file(name)));
      }
      // After its third reply nothing more may arrive: the stop closes the connection once the
      // requests that it had received are answered.
      EXPECT_TRUE(pipelined[i]->closed_by_server(5s));
    }
    for (auto& c : half) EXPECT_TRUE(c->closed_by_server(5s));
  }
}

TEST(TransportStop, SigtermAndSigintEndTheServiceWithStatusZero) {
  NetworkDirs networks;
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ServiceProcess service(std::map<std::string, std::string>{{"TESTING", "1"}});
    // One connection has sent nothing and the other rests after a reply. Neither has a request in
    // flight, so neither may hold up the stop.
    RawConnection idle(service.port());
    RawConnection kept(service.port());
    ASSERT_TRUE(kept.send(raw_request("GET", "/trelnets")));
    ASSERT_TRUE(kept.read_reply());
    // Status 0 means that the service caught the signal and ended by itself; the default action of
    // either signal would have killed it.
    EXPECT_EQ(service.stop(signal), 0);
    EXPECT_TRUE(idle.closed_by_server(5s));
    EXPECT_TRUE(kept.closed_by_server(5s));
  }
}

}  // namespace
}  // namespace trel::test
