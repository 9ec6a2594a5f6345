// The transport on its own, with handlers of the test: a stop lets the request in flight finish
// and closes the rest, and an exception that leaves a handler is the error handler's 500.
#include "server/http_server.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "server/raw_http.h"

namespace trel::web {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::raw_request;

class ServerWithSlowRoute : public ::testing::Test {
 protected:
  ServerWithSlowRoute() : server(HttpServer::Options{}) {
    server.set_handler([this](const Request& request, Response& response) {
      if (request.path == "/slow") {
        entered = true;
        while (!released) std::this_thread::sleep_for(5ms);
      }
      if (request.path == "/throw") throw std::runtime_error("boom");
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
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    try {
      RawConnection late(server.port());
      std::this_thread::sleep_for(10ms);
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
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
