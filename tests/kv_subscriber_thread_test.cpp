// KvSubscriberThread: the stop protocol against a real redis-server (start then stop at once, no
// subscription left behind), literal channels, skipped faulty messages, and the record keeping of
// data_items, also while another thread copies it.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kv_handler.h"
#include "kv_subscriber_thread.h"
#include "kv_test_util.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel {
namespace {

using nlohmann::ordered_json;
using test::shared_redis;

// A worker on name + ":test_channel" with the base's own handle_message.
class EchoWorker : public KvSubscriberThread {
 public:
  explicit EchoWorker(std::string name) : KvSubscriberThread(std::move(name)) {
    channel = trelnet_name + ":test_channel";
  }
};

// A worker that keeps device records from JSON messages.
class DeviceWorker : public KvSubscriberThread {
 public:
  explicit DeviceWorker(std::string name) : KvSubscriberThread(std::move(name)) { channel = trelnet_name + ":devices"; }
  void handle_message(const std::string& message_data) override { handle_list_message_data(message_data); }
};

class KvSubscriberThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { shared_redis().flush_all(); }

  static void stop(KvSubscriberThread& worker) {
    ASSERT_TRUE(KvHandler::reliable_publish(worker.channel, KvSubscriberThread::STOP_MESSAGE));
    ASSERT_TRUE(worker.join(std::chrono::seconds(20)));
  }
  static std::string numpat() { return shared_redis().cli({"PUBSUB", "NUMPAT"}); }
};

ordered_json parse(const char* text) { return ordered_json::parse(text); }

TEST_F(KvSubscriberThreadTest, StartedAndStoppedAtOnceEnds) {
  for (int i = 0; i < 20; ++i) {
    auto worker = std::make_shared<EchoWorker>("net");
    worker->start();
    stop(*worker);
    EXPECT_FALSE(worker->is_alive());
    EXPECT_EQ(numpat(), "0\n");
    EXPECT_EQ(worker->data_items(), ordered_json::array());
  }
}

// end() that comes before the subscription is made (here: before start(), the same step as while
// start() waits for the store) ends the worker as soon as it is subscribed, with no stop text.
TEST_F(KvSubscriberThreadTest, AWorkerEndedBeforeItsSubscriptionEndsOnceSubscribed) {
  auto worker = std::make_shared<EchoWorker>("net");
  EXPECT_FALSE(worker->listening());
  worker->end();
  worker->start();
  EXPECT_TRUE(worker->listening());
  EXPECT_TRUE(worker->join(std::chrono::seconds(20)));
  EXPECT_FALSE(worker->is_alive());
  EXPECT_TRUE(test::eventually([] { return numpat() == "0\n"; })) << numpat();
}

TEST_F(KvSubscriberThreadTest, ListensLongerThanTheConfirmationLimit) {
  // The limit bounds only the wait for the confirmation; the listener then waits without limit.
  // The limit leaves the confirmation time to come on a busy machine; the publish comes after it.
  test::ScopedEnv limit("REDIS_SUBSCRIBE_TIMEOUT", "3");
  auto worker = std::make_shared<EchoWorker>("net");
  worker->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  ASSERT_TRUE(KvHandler::reliable_publish(worker->channel, "late"));
  stop(*worker);
  EXPECT_EQ(worker->data_items(), parse(R"(["late"])"));
}

TEST_F(KvSubscriberThreadTest, StartsOnlyOnce) {
  auto worker = std::make_shared<EchoWorker>("net");
  worker->start();
  EXPECT_THROW(worker->start(), Error);
  stop(*worker);
}

TEST_F(KvSubscriberThreadTest, EveryOtherTextReachesTheHookInOrder) {
  auto worker = std::make_shared<EchoWorker>("net");
  worker->start();
  const std::vector<std::string> texts = {"stop pubsub channel",        "STOP PUBSUB CHANNEL ", "STOP PUBSUB CHANNEL\n",
                                          "{\"serial_number\": \"a\"}", "plain text",           ""};
  for (const std::string& text : texts) ASSERT_TRUE(KvHandler::reliable_publish(worker->channel, text));
  stop(*worker);
  ordered_json expected = ordered_json::array();
  for (const std::string& text : texts) expected.push_back(text);
  EXPECT_EQ(worker->data_items(), expected);
}

TEST_F(KvSubscriberThreadTest, FaultyMessagesAreSkipped) {
  auto worker = std::make_shared<DeviceWorker>("net");
  worker->start();
  for (const char* text : {"not json", "[1]", "{\"x\": 1}", "{\"serial_number\": 5}", "[{\"serial_number\": []}]",
                           "{\"serial_number\": \"ab\", \"x\": 1}"}) {
    ASSERT_TRUE(KvHandler::reliable_publish(worker->channel, text));
  }
  stop(*worker);
  EXPECT_EQ(worker->data_items(), parse(R"([{"AB": {"x": 1}}])"));
  EXPECT_EQ(numpat(), "0\n");
}

TEST_F(KvSubscriberThreadTest, ChannelsAreHeardLiterally) {
  auto star = std::make_shared<EchoWorker>("a*");
  auto plain = std::make_shared<EchoWorker>("ab");
  star->start();
  plain->start();
  // One receiver only: the pattern of "a*" does not match "ab:test_channel".
  EXPECT_EQ(KvHandler::kv_handler().publish(plain->channel, "for ab"), 1);
  EXPECT_EQ(KvHandler::kv_handler().publish(star->channel, "for a*"), 1);
  stop(*star);
  EXPECT_TRUE(plain->is_alive());
  stop(*plain);
  EXPECT_EQ(star->data_items(), parse(R"(["for a*"])"));
  EXPECT_EQ(plain->data_items(), parse(R"(["for ab"])"));
  EXPECT_EQ(numpat(), "0\n");
}

TEST_F(KvSubscriberThreadTest, HandleListMessageData) {
  struct Case {
    std::vector<const char*> messages;
    const char* records;
  };
  const Case cases[] = {
      {{R"({"serial_number": "0a1b", "ip": "10.0.0.1"})"}, R"([{"0A1B": {"ip": "10.0.0.1"}}])"},
      {{R"([{"serial_number": "x", "v": 1}, {"serial_number": "x", "v": 2}])"}, R"([{"X": {"v": 2}}])"},
      {{"[]"}, "[]"},
      {{R"({"serial_number": "ab", "v": 1})", R"({"serial_number": "AB", "v": 2})"}, R"([{"AB": {"v": 2}}])"},
      {{R"([{"serial_number": "a"}, {"serial_number": "b"}])", R"({"serial_number": "a", "n": 1})"},
       R"([{"A": {"n": 1}}, {"B": {}}])"},
  };
  for (const Case& c : cases) {
    DeviceWorker worker("net");
    for (const char* message : c.messages) worker.handle_list_message_data(message);
    EXPECT_EQ(worker.data_items(), parse(c.records)) << c.messages[0];
  }
}

TEST_F(KvSubscriberThreadTest, FaultyListMessagesThrow) {
  for (const char* message : {"not json", "[1]", "{\"x\": 1}", "{\"serial_number\": 5}", "{\"serial_number\": null}"}) {
    DeviceWorker worker("net");
    EXPECT_THROW(worker.handle_list_message_data(message), DecodeError) << message;
    EXPECT_EQ(worker.data_items(), ordered_json::array());
  }
  // Elements before a faulty one stay applied.
  DeviceWorker worker("net");
  EXPECT_THROW(worker.handle_list_message_data(R"([{"serial_number": "a"}, 3])"), DecodeError);
  EXPECT_EQ(worker.data_items(), parse(R"([{"A": {}}])"));
}

TEST_F(KvSubscriberThreadTest, UpdateDataEntryFollowsTheNewestMessage) {
  DeviceWorker worker("net");
  worker.update_data_entry("id", parse(R"({"a": 1, "id": "k", "b": 2})"));
  EXPECT_EQ(worker.data_items(), parse(R"([{"k": {"a": 1, "b": 2}}])"));
  // One field fewer removes it; one more is added after the others; present ones keep their place.
  worker.update_data_entry("id", parse(R"({"id": "k", "b": 3})"));
  EXPECT_EQ(worker.data_items(), parse(R"([{"k": {"b": 3}}])"));
  worker.update_data_entry("id", parse(R"({"c": 4, "id": "k", "b": 5})"));
  EXPECT_EQ(worker.data_items().dump(), parse(R"([{"k": {"b": 5, "c": 4}}])").dump());
  // A new key appends a record at the end.
  worker.update_data_entry("id", parse(R"({"id": "j"})"));
  EXPECT_EQ(worker.data_items().dump(), parse(R"([{"k": {"b": 5, "c": 4}}, {"j": {}}])").dump());
}

TEST_F(KvSubscriberThreadTest, UpdateDataEntryRefusesBadRecords) {
  DeviceWorker worker("net");
  worker.update_data_entry("id", parse(R"({"id": "k", "a": 1})"));
  for (const char* record : {R"({"a": 2})", R"({"id": [1], "a": 2})", R"({"id": {}, "a": 2})", "[]", "3"}) {
    EXPECT_THROW(worker.update_data_entry("id", parse(record)), DecodeError) << record;
  }
  EXPECT_EQ(worker.data_items(), parse(R"([{"k": {"a": 1}}])"));
}

TEST_F(KvSubscriberThreadTest, GetIndex) {
  auto has = [](const char* key) { return [key](const ordered_json& element) { return element.contains(key); }; };
  EXPECT_EQ(KvSubscriberThread::get_index(has("a"), ordered_json::array()), std::nullopt);
  ordered_json list = parse(R"([{"b": 1}, {"a": 1}, {"a": 2}])");
  EXPECT_EQ(KvSubscriberThread::get_index(has("a"), list), 1u);
  EXPECT_EQ(KvSubscriberThread::get_index(has("z"), list), std::nullopt);
}

TEST_F(KvSubscriberThreadTest, ReadersGetConsistentCopiesWhileTheWorkerUpdates) {
  auto worker = std::make_shared<DeviceWorker>("net");
  worker->start();
  constexpr int COUNT = 500;
  std::atomic<bool> done{false};
  // Each message changes both fields together and swaps which one comes first; a copy taken in the
  // middle of an update would show them differ or a field missing.
  std::thread reader([&] {
    while (!done) {
      ordered_json items = worker->data_items();
      for (const auto& element : items) {
        for (const auto& [key, fields] : element.items()) {
          ASSERT_EQ(fields.size(), 2u) << fields;
          ASSERT_EQ(fields.at("n"), fields.at("m")) << fields;
        }
      }
    }
  });
  for (int i = 0; i < COUNT; ++i) {
    std::string device = "dev" + std::to_string(i % 5);
    std::string n = std::to_string(i);
    std::string message = i % 2 ? R"({"serial_number": ")" + device + R"(", "n": )" + n + R"(, "m": )" + n + "}"
                                : R"({"serial_number": ")" + device + R"(", "m": )" + n + R"(, "n": )" + n + "}";
    if (i == 0) {
      for (int d = 0; d < 5; ++d) {
        KvHandler::reliable_publish(worker->channel,
                                    R"({"serial_number": "dev)" + std::to_string(d) + R"(", "n": -1, "m": -1})");
      }
    }
    ASSERT_TRUE(KvHandler::reliable_publish(worker->channel, message));
  }
  stop(*worker);
  done = true;
  reader.join();
  ordered_json items = worker->data_items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[4]["DEV4"]["n"], COUNT - 1);
}

}  // namespace
}  // namespace trel
