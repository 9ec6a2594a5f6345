// The transport on its own, with handlers of the test: a stop lets the request in flight finish,
// answers the pipelined requests behind it that have arrived and closes the rest, and an exception that leaves a handler is the error handler's 500.
#include "server/http_server.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/raw_http.h"

namespace trel::web {
namespace {

using namespace std::chrono_literals;
using test::raw_request;
using test::RawConnection;

// True once connections to `port` are refused (the stop closed the listening socket).
bool refuses_connections(int port) {
  for (int i = 0; i < 2000; ++i) {
    try {
      RawConnection late(port);
      std::this_thread::sleep_for(10ms);
    } catch (const std::runtime_error&) {
      return true;
    }
  }
  return false;
}

class ServerWithSlowRoute : public ::testing::Test {
 protected:
  ServerWithSlowRoute() : server(HttpServer::Options{}) {
    server.set_handler([this](const Request& request, Response& response) {
      if (request.path == "/slow") {
        entered = true;
        while (!released) std::this_thread::sleep_for(5ms);
      }
      if (request.path == "/throw") throw std::runtime_error("boom");
      if (request.path == "/length-only") {  // a reply that holds no body, only the length of one
        response.set_content("", "text/plain");
        response.head_length = 12345;
        return;
      }
      response.set_content("done " + request.path, "text/plain");
    });
    server.set_error_handler([](int status, Response& response) {
      response.status = status;
      response.set_content("refused " + std::to_string(status), "text/plain");
    });
    server.listen();
    serving = std::thread([this] { server.run(); });
  }
  ~ServerWithSlowRoute() override {
    released = true;
    server.stop();
    serving.join();
  }

  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  HttpServer server;
  std::thread serving;
};

TEST_F(ServerWithSlowRoute, StopFinishesTheRequestInFlightAndClosesTheRest) {
  RawConnection busy(server.port());
  RawConnection idle(server.port());
  RawConnection half(server.port());
  ASSERT_TRUE(busy.send(raw_request("GET", "/slow")));
  ASSERT_TRUE(half.send("GET /x HTTP/1.1\r\nHo"));
  while (!entered) std::this_thread::sleep_for(5ms);
  server.stop();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  // No new connection is taken once the stop began.
  EXPECT_TRUE(refuses_connections(server.port()));
  released = true;
  auto reply = busy.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done /slow");
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_server());
  serving.join();  // run() has returned
  serving = std::thread([] {});
}

// Requests pipelined behind one in flight: those whose head has arrived when the stop begins are
// answered in turn (the earlier replies keep the connection), a head left unfinished is not.
TEST_F(ServerWithSlowRoute, StopAnswersPipelinedRequestsThatHaveArrived) {
  struct Case {
    std::string name;
    std::string behind;  // sent after GET /slow, before the stop
    std::vector<std::string> answered;
  };
  const std::vector<Case> cases = {
      {"one request", raw_request("GET", "/second"), {"done /slow", "done /second"}},
      {"two requests and a body",
       raw_request("GET", "/second") + raw_request("POST", "/third", "Content-Length: 4\r\n", "body"),
       {"done /slow", "done /second", "done /third"}},
      {"a request and half a head",
       raw_request("GET", "/second") + "GET /third HTTP/1.1\r\nHo",
       {"done /slow", "done /second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entered = false;
    released = false;
    HttpServer local(HttpServer::Options{});
    local.set_handler([this](const Request& request, Response& response) {
      if (request.path == "/slow") {
        entered = true;
        while (!released) std::this_thread::sleep_for(5ms);
      }
      response.set_content("done " + request.path, "text/plain");
    });
    local.listen();
    std::thread run([&local] { local.run(); });
    RawConnection busy(local.port());
    ASSERT_TRUE(busy.send(raw_request("GET", "/slow")));
    while (!entered) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(busy.send(c.behind));  // over loopback the bytes are in the server's socket once sent
    local.stop();
    ASSERT_TRUE(refuses_connections(local.port()));  // the stop has begun
    released = true;
    for (std::size_t i = 0; i < c.answered.size(); ++i) {
      auto reply = busy.read_reply();
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, c.answered[i]);
      EXPECT_EQ(reply->header("connection"), i + 1 == c.answered.size() ? "close" : "") << i;
    }
    EXPECT_TRUE(busy.closed_by_server());
    run.join();
  }
}

// A reply that holds only the length of its body announces that length to a HEAD and sends no
// body; to any other request it announces the body it holds. The connection goes on either way.
TEST_F(ServerWithSlowRoute, AHeadIsSentTheLengthAReplyAnnouncesWithoutItsBody) {
  released = true;
  struct Case {
    std::string method;
    std::string length;
  };
  for (const Case& c : std::vector<Case>{{"HEAD", "12345"}, {"GET", "0"}}) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(raw_request(c.method, "/length-only") + raw_request("GET", "/next")));
    auto reply = connection.read_reply(c.method == "HEAD");
    ASSERT_TRUE(reply) << c.method;
    EXPECT_EQ(reply->status, 200) << c.method;
    EXPECT_EQ(reply->header("content-length"), c.length) << c.method;
    EXPECT_EQ(reply->body, "") << c.method;
    auto next = connection.read_reply();
    ASSERT_TRUE(next) << c.method;
    EXPECT_EQ(next->body, "done /next") << c.method;
  }
}

TEST_F(ServerWithSlowRoute, AnExceptionLeavingTheHandlerIsA500) {
  released = true;
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send(raw_request("GET", "/throw") + raw_request("GET", "/after")));
  auto failed = connection.read_reply();
  auto after = connection.read_reply();
  ASSERT_TRUE(failed && after);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "refused 500");
  EXPECT_EQ(after->body, "done /after");
}

}  // namespace
}  // namespace trel::web
