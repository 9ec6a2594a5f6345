// The store client against a real redis-server that asks for a password on a port of its own: the
// process's client takes its port and password from REDIS_PORT and REDIS_PASSWORD, commands and
// subscriptions authenticate, and a refused password is a connection error whose text does not
// carry the password.
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "kv_handler.h"
#include "platform/redis_client.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel {
namespace {

constexpr const char* PASSWORD = "s3cret pass:word";

// A redis-server on a free port that refuses every command before AUTH with PASSWORD.
class PasswordRedis {
 public:
  PasswordRedis() : port_(test::free_port()) {
    process::Options options;
    options.die_with_parent = true;
    child_ = process::spawn({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", dir_.path(), "--daemonize", "no", "--requirepass",
                             PASSWORD},
                            options);
    if (!test::wait_for_port(port_)) throw std::runtime_error("redis-server did not start");
  }
  ~PasswordRedis() {
    child_.kill_group(SIGTERM);
    child_.wait();
  }
  int port() const { return port_; }

 private:
  int port_;
  test::ScratchDir dir_;
  process::Child child_;
};

PasswordRedis& password_redis() {
  static PasswordRedis server;
  return server;
}

TEST(RedisAuthTest, TheProcessClientUsesThePortAndPasswordSettings) {
  test::ScopedEnv env("REDIS_PORT", std::to_string(password_redis().port()));
  env.set("REDIS_PASSWORD", PASSWORD);
  env.set("REDIS_HOST", "127.0.0.1");
  RedisClient& client = KvHandler::kv_handler();
  EXPECT_EQ(client.port(), password_redis().port());
  client.set("auth:key", "value");
  EXPECT_EQ(client.get("auth:key"), "value");
}

TEST(RedisAuthTest, CommandsAndSubscriptionsAuthenticate) {
  RedisClient client("127.0.0.1", password_redis().port(), PASSWORD);
  auto subscription = client.pubsub(std::chrono::seconds(10));
  subscription->psubscribe("auth:channel:*");
  EXPECT_EQ(client.publish("auth:channel:1", "hello"), 1);
  PubSubMessage message = subscription->get_message();
  EXPECT_EQ(message.kind, "pmessage");
  EXPECT_EQ(message.text(), "hello");
}

TEST(RedisAuthTest, ARefusedPasswordIsAConnectionErrorWithoutThePassword) {
  const std::string wrong = "wrong-password-text";
  struct Case {
    const char* what;
    std::function<void(RedisClient&)> use;
  };
  const Case cases[] = {
      {"command", [](RedisClient& client) { client.get("auth:key"); }},
      {"subscription", [](RedisClient& client) { client.pubsub(std::chrono::seconds(10)); }},
  };
  for (const Case& c : cases) {
    RedisClient client("127.0.0.1", password_redis().port(), wrong);
    try {
      c.use(client);
      ADD_FAILURE() << c.what << ": a wrong password was accepted";
    } catch (const KvConnectionError& e) {
      EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("password"), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(RedisAuthTest, WithoutAPasswordNoAuthIsSent) {
  // The server asks for one, so a client without it is answered NOAUTH: it sent no AUTH of its own.
  RedisClient client("127.0.0.1", password_redis().port());
  EXPECT_THROW(client.get("auth:key"), KvReplyError);
}

}  // namespace
}  // namespace trel
