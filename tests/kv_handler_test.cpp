// KvHandler against a real redis-server: field keys, id sets, typed reads, literal prefixes, the
// per-network lock (also across processes) and publishing with a receiver count.
#include <atomic>
#include <csignal>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "kv_handler.h"
#include "kv_test_util.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel {
namespace {

using test::shared_redis;

// Drives KvHandler against one shared, real redis-server and checks the effect from outside:
// through the client KvHandler hands out, through the text redis-cli prints, or through the
// server's count of calls per command. SetUp empties the database and zeroes those counts, so a
// test may expect exact key sets and exact numbers of commands. The lock tests add threads and a
// helper process, and wait until the server reports blocked clients before they draw conclusions.
// The server is shared state, so tests must not run against it at the same time.
class KvHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_redis().flush_all();
    // Flushing the database leaves the command counters alone. Without this reset, the checks on
    // srem and sismember would also count the calls of earlier tests.
    shared_redis().cli({"CONFIG", "RESETSTAT"});
  }
  static std::string cli(const std::vector<std::string>& args) { return shared_redis().cli(args); }
  static RedisClient& client() { return KvHandler::kv_handler(); }
};

TEST_F(KvHandlerTest, AddKeyHelperWritesEncodedValues) {
  struct Case {
    KvValue value;
    std::string stored;
  };
  // A whole double keeps its decimal point, so 5.0 is stored as "5.0" while the integer 0 is "0".
  // A JSON string is stored as its bare text, x, without the quotes of a JSON dump.
  const Case cases[] = {{0, "0"},
                        {"", ""},
                        {-12, "-12"},
                        {1.5, "1.5"},
                        {5.0, "5.0"},
                        {0.1, "0.1"},
                        {"d\xc3\xa9j\xc3\xa0", "d\xc3\xa9j\xc3\xa0"},
                        {nlohmann::json(7), "7"},
                        {nlohmann::json("x"), "x"},
                        {nlohmann::json(2.5), "2.5"}};
  int i = 0;
  for (const Case& c : cases) {
    std::string field = "f" + std::to_string(i++);
    // The stored key is the prefix, a colon and the field, so the first case lands in
    // "net:roles:1:f0".
    KvHandler::add_key_helper("net:roles:1", field, c.value);
    EXPECT_EQ(client().get("net:roles:1:" + field), c.stored) << field;
  }
}

TEST_F(KvHandlerTest, AddKeyHelperWithNullSendsNothing) {
  client().set("net:roles:1:name", "kept");
  // The set on the line above is itself counted, so the counter must go back to zero before the
  // helper calls.
  shared_redis().cli({"CONFIG", "RESETSTAT"});
  // These are the four ways a caller can end up with a null: no value, nullptr, an empty optional
  // and a JSON null. The kept value afterwards shows that a null neither overwrites nor deletes
  // the field.
  for (const KvValue& null : {KvValue(), KvValue(nullptr), KvValue(std::optional<int>()), KvValue(nlohmann::json())}) {
    KvHandler::add_key_helper("net:roles:1", "name", null);
  }
  EXPECT_EQ(test::command_calls("set"), 0);
  EXPECT_EQ(client().get("net:roles:1:name"), "kept");
}

TEST_F(KvHandlerTest, ValuesWithoutStoreFormAreRefused) {
  EXPECT_THROW(KvHandler::add_key_helper("k", "f", nlohmann::json(true)), EncodeError);
  EXPECT_THROW(KvHandler::add_key_helper("k", "f", nlohmann::json::array()), EncodeError);
  // A null is skipped when it is a field's value, but as an id it is an error.
  EXPECT_THROW(KvHandler::add_to_ids("k", KvValue()), EncodeError);
}

TEST_F(KvHandlerTest, IdSets) {
  KvHandler::add_to_ids("net:roles", 1);
  // Ids given as a number and as text both become text members of the set at the key plus ":ids",
  // so 1 and "2" read back as "1" and "2".
  KvHandler::add_to_ids("net:roles", "2");
  EXPECT_EQ(std::get<std::set<std::string>>(KvHandler::get_redis_value_from_key("net:roles:ids", "set")),
            (std::set<std::string>{"1", "2"}));
  KvHandler::remove_from_ids("net:roles", 1);
  EXPECT_EQ(test::command_calls("srem"), 1);
  EXPECT_EQ(std::get<std::set<std::string>>(KvHandler::get_redis_value_from_key("net:roles:ids", "set")),
            (std::set<std::string>{"2"}));
}

TEST_F(KvHandlerTest, RemovingAnAbsentIdSendsOnlySismember) {
  KvHandler::add_to_ids("net:roles", 1);
  KvHandler::remove_from_ids("net:roles", 9);
  // Membership is asked first, so removing the absent 9 costs one sismember and no srem.
  EXPECT_EQ(test::command_calls("sismember"), 1);
  EXPECT_EQ(test::command_calls("srem"), 0);
}

TEST_F(KvHandlerTest, ReadsByStoreType) {
  cli({"SET", "s", "text"});
  cli({"SADD", "set", "a", "b"});
  cli({"RPUSH", "list", "x"});
  cli({"HSET", "hash", "f", "v"});
  struct Case {
    std::string key;
    std::string type;
    RedisValue expected;
  };
  // The type comes from the caller. A missing key read as a set gives an empty set, but read as a
  // string it gives monostate; the two are different variant alternatives and do not compare
  // equal. Lists and hashes give monostate even though their keys exist.
  const Case cases[] = {
      {"s", "string", std::string("text")},        {"set", "set", std::set<std::string>{"a", "b"}},
      {"missing", "set", std::set<std::string>{}}, {"missing", "string", std::monostate{}},
      {"list", "list", std::monostate{}},          {"hash", "hash", std::monostate{}},
      {"missing", "none", std::monostate{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KvHandler::get_redis_value_from_key(c.key, c.type), c.expected) << c.key << " as " << c.type;
  }
  // Without a type the key is read as a string.
  EXPECT_EQ(KvHandler::get_redis_value_from_key("s"), RedisValue(std::string("text")));
  // A string read of a key of another type is the store's error.
  EXPECT_THROW(KvHandler::get_redis_value_from_key("list"), KvReplyError);
}

TEST_F(KvHandlerTest, StoredBytesAreTextUnchanged) {
  EXPECT_EQ(KvHandler::get_redis_str(" Mixed Case \n"), " Mixed Case \n");
  EXPECT_EQ(KvHandler::get_redis_str("\xc3\xa9"), "\xc3\xa9");
  // Bytes that are not UTF-8 stay as they are, so the key can be deleted under its listed name.
  std::string odd_key = "net:\xff\xfe";
  client().set(odd_key, "v");
  auto listed = KvHandler::get_redis_key_strings("net:");
  ASSERT_EQ(listed.size(), 1u);
  // DEL returns how many keys it removed, so 1 proves that the listed name equals the stored one
  // byte for byte.
  EXPECT_EQ(client().del(listed[0]), 1);
}

TEST_F(KvHandlerTest, PrefixesAreMatchedLiterally) {
  // Each prefix holds pattern characters; the decoys match the prefix only when read as a pattern.
  struct Case {
    std::string prefix;
    std::vector<std::string> decoys;
  };
  // Read as a pattern, "a*:" would also select "ab:x", and "[ab]:" would select "a:x". The fourth
  // prefix holds a single backslash, which in a pattern only escapes the b, so it would select
  // "ab:x" instead of its own keys.
  const Case cases[] = {
      {"a*:", {"ab:x", "a:x", "abc:x"}},
      {"a?:", {"ab:x", "ac:x"}},
      {"[ab]:", {"a:x", "b:x"}},
      {"a\\b:", {"ab:x"}},
      {"x]:", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Decoys survive remove_all_keys by design, so each case needs an empty database to see only
    // its own keys.
    shared_redis().flush_all();
    for (const std::string& decoy : c.decoys) client().set(decoy, "decoy");
    client().set(c.prefix + "one", "1");
    client().set(c.prefix + "two", "2");
    auto listed = KvHandler::get_redis_key_strings(c.prefix);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{c.prefix + "one", c.prefix + "two"}));
    EXPECT_EQ(KvHandler::get_redis_key_values(c.prefix).size(), 2u);
    KvHandler::remove_all_keys(c.prefix);
    EXPECT_TRUE(KvHandler::get_redis_key_strings(c.prefix).empty());
    for (const std::string& decoy : c.decoys) EXPECT_EQ(client().get(decoy), "decoy") << decoy;
  }
}

TEST_F(KvHandlerTest, EmptyPrefixSelectsEveryKey) {
  client().set("a", "1");
  client().set("b:c", "2");
  EXPECT_EQ(KvHandler::get_redis_key_strings().size(), 2u);
  KvHandler::remove_all_keys();
  EXPECT_EQ(cli({"DBSIZE"}), "0\n");
}

TEST_F(KvHandlerTest, KeyValuesAndTheirText) {
  EXPECT_TRUE(KvHandler::get_redis_key_values("nothing:").empty());
  EXPECT_EQ(KvHandler::get_redis_key_values_string("nothing:"), "");

  client().set("net:b", "two words");
  client().set("net:a", "1");
  cli({"SADD", "net:ids", "2", "1"});
  cli({"RPUSH", "net:list", "x"});
  cli({"SET", "other:a", "x"});
  auto values = KvHandler::get_redis_key_values("net:");
  std::map<std::string, RedisValue> by_key(values.begin(), values.end());
  // The size has to be checked before the lookups: operator[] inserts an empty value for an absent
  // key, which would equal the value expected for "net:list".
  EXPECT_EQ(by_key.size(), 4u);
  EXPECT_EQ(by_key["net:b"], RedisValue(std::string("two words")));
  EXPECT_EQ(by_key["net:ids"], RedisValue(std::set<std::string>{"1", "2"}));
  EXPECT_EQ(by_key["net:list"], RedisValue());
  // The text is ordered by key, although "net:b" was written before "net:a". A list has no
  // readable value here, yet its key is still shown, with None.
  EXPECT_EQ(KvHandler::get_redis_key_values_string("net:"),
            "net:a : 1\nnet:b : two words\nnet:ids : {'1', '2'}\nnet:list : None\n");
}

TEST_F(KvHandlerTest, ReliablePublishCountsReceivers) {
  struct Case {
    bool subscriber;
    long long required;
    bool result;
    long long publishes;
  };
  // Too few receivers lead to six publishes and then false; enough receivers end it after one.
  // With one subscriber and two required, every attempt counts 1, so the result is false after
  // six. Zero required succeeds with nobody listening.
  const Case cases[] = {{false, 1, false, 6}, {false, 0, true, 1}, {true, 1, true, 1}, {true, 2, false, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.subscriber << " " << c.required);
    // Local to the round, so that a subscriber of one case is not counted as a second receiver in
    // the next.
    std::unique_ptr<RedisSubscription> subscription;
    if (c.subscriber) {
      subscription = client().pubsub(std::chrono::seconds(10));
      // The subscription must exist before the publish, because Redis does not keep messages for
      // later subscribers.
      subscription->psubscribe("net:chan");
    }
    shared_redis().cli({"CONFIG", "RESETSTAT"});
    EXPECT_EQ(KvHandler::reliable_publish("net:chan", "data", c.required), c.result);
    EXPECT_EQ(test::command_calls("publish"), c.publishes);
    if (subscription) {
      PubSubMessage message = subscription->get_message();
      EXPECT_EQ(message.kind, "pmessage");
      EXPECT_EQ(message.text(), "data");
    }
  }
}

TEST_F(KvHandlerTest, FirstLockSeedsAndTakesTheToken) {
  KvHandler::lock_redis("net");
  EXPECT_EQ(client().get("net:redis_mutex_start"), "1");
  // The lock is a list holding one token: taking the lock removes the token, so the list is empty
  // while it is held, and unlocking pushes the token back.
  EXPECT_EQ(cli({"LLEN", "net:redis_mutex"}), "0\n");
  KvHandler::unlock_redis("net");
  EXPECT_EQ(cli({"LRANGE", "net:redis_mutex", "0", "-1"}), "mutex token\n");
  // A free lock is taken without seeding a second token.
  KvHandler::lock_redis("net");
  // Had the second lock seeded again, one token would be left in the list here and another caller
  // could enter beside the holder.
  EXPECT_EQ(cli({"LLEN", "net:redis_mutex"}), "0\n");
  KvHandler::unlock_redis("net");
}

TEST_F(KvHandlerTest, SecondLockWaitsForUnlockAndOtherNetworksDoNot) {
  test::ScopedEnv limit("REDIS_LOCK_TIMEOUT", "60");
  KvHandler::lock_redis("net");
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    KvHandler::lock_redis("net");
    taken = true;
  });
  // Until the server reports the blocked client, the waiter may not have reached the lock yet, and
  // the check that it has not taken it would prove nothing.
  ASSERT_TRUE(test::eventually([] { return test::blocked_clients() == 1; }));
  // Another network's lock is free meanwhile.
  KvHandler::lock_redis("other");
  KvHandler::unlock_redis("other");
  EXPECT_FALSE(taken);
  KvHandler::unlock_redis("net");
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(test::blocked_clients(), 0);
  // This gives back the lock the waiter thread took; the token is not tied to the thread that
  // holds it.
  KvHandler::unlock_redis("net");
}

TEST_F(KvHandlerTest, TheLockExcludesConcurrentHoldersOfOneNetwork) {
  // Each holder reads, then writes back one more: a lost update would show a second holder.
  test::ScopedEnv limit("REDIS_LOCK_TIMEOUT", "60");
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      const std::string network = t % 2 ? "odd" : "even";
      for (int i = 0; i < ROUNDS; ++i) {
        KvHandler::lock_redis(network);
        auto count = KvHandler::kv_handler().get(network + ":count");
        // A missing counter reads as 0, so the first holder writes 1.
        KvHandler::kv_handler().set(network + ":count", (count ? std::stoll(*count) : 0) + 1);
        KvHandler::unlock_redis(network);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const char* network : {"even", "odd"}) {
    // Four of the eight threads work on each network, 25 rounds each, so each counter must end at
    // 100.
    EXPECT_EQ(client().get(std::string(network) + ":count"), std::to_string(THREADS / 2 * ROUNDS)) << network;
    // Exactly one token must remain: none would block the next caller, and two would admit two
    // holders.
    EXPECT_EQ(cli({"LRANGE", std::string(network) + ":redis_mutex", "0", "-1"}), "mutex token\n") << network;
  }
}

TEST_F(KvHandlerTest, LockWaitIsBounded) {
  test::ScopedEnv limit("REDIS_LOCK_TIMEOUT", "1");
  KvHandler::lock_redis("net");
  // The lock is not reentrant: even the thread that holds it waits for the token, and gets Timeout
  // when the limit passes.
  EXPECT_THROW(KvHandler::lock_redis("net"), Timeout);
  // The failed wait took nothing: the holder's unlock frees the lock for the next caller.
  KvHandler::unlock_redis("net");
  KvHandler::lock_redis("net");
  KvHandler::unlock_redis("net");
}

TEST_F(KvHandlerTest, RemovingTheNetworkKeysResetsItsLock) {
  test::ScopedEnv limit("REDIS_LOCK_TIMEOUT", "5");
  KvHandler::lock_redis("net");
  // The prefix also covers the start key that marks the token as seeded. If that key stayed while
  // the token was gone, the next lock would wait for a token nobody returns.
  KvHandler::remove_all_keys("net:");
  EXPECT_EQ(cli({"EXISTS", "net:redis_mutex_start"}), "0\n");
  KvHandler::lock_redis("net");  // seeds a new token, does not wait
  KvHandler::unlock_redis("net");
}

TEST_F(KvHandlerTest, LockIsSharedWithAnotherProcess) {
  test::ScopedEnv limit("REDIS_LOCK_TIMEOUT", "60");
  process::Options options;
  options.capture_output = false;

  // Another process holds the lock: this one waits until it gives it back.
  process::Child holder = process::spawn({KV_LOCK_HELPER, "net", "marker"}, options);
  // The helper sets the marker only after it has the lock, so from here on the lock is known to be
  // held elsewhere.
  ASSERT_TRUE(test::eventually([] { return KvHandler::kv_handler().get("marker") == "locked"; }));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    KvHandler::lock_redis("net");
    taken = true;
  });
  ASSERT_TRUE(test::eventually([] { return test::blocked_clients() == 2; }));  // helper's release wait + ours
  EXPECT_FALSE(taken);
  // Ends the helper's blocking wait; it then unlocks, and that lets the waiter through.
  client().lpush("marker:release", "go");
  waiter.join();
  EXPECT_EQ(holder.wait(), 0);

  // This process holds the lock: the other process waits until it is given back.
  client().del("marker");
  // Pushed in advance, so the second helper does not stop at its release wait. The one blocked
  // client seen next is therefore its wait for the lock.
  client().lpush("marker:release", "go");
  process::Child second = process::spawn({KV_LOCK_HELPER, "net", "marker"}, options);
  ASSERT_TRUE(test::eventually([] { return test::blocked_clients() == 1; }));
  EXPECT_FALSE(second.poll().has_value());
  EXPECT_EQ(client().get("marker"), std::nullopt);
  KvHandler::unlock_redis("net");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(client().get("marker"), "locked");
}

TEST_F(KvHandlerTest, ConnectionsClosedByTheServerAreReplaced) {
  // Fill the pool with several idle connections, then have the server drop every client.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([] { KvHandler::add_key_helper("net", "k", 1); });
  for (auto& thread : threads) thread.join();
  cli({"CLIENT", "KILL", "TYPE", "normal"});
  for (int i = 0; i < 6; ++i) EXPECT_EQ(KvHandler::get_redis_value_from_key("net:k"), RedisValue(std::string("1")));
}

TEST_F(KvHandlerTest, ChildProcessesInheritNoStoreConnection) {
  // A child started while connections are open must not hold copies of them: a copy keeps the
  // connection, and a subscription on it, alive at the server after this process closed it.
  auto local = std::make_unique<RedisClient>(client().host(), client().port());
  local->command({"CLIENT", "SETNAME", "closed-by-parent"});
  auto subscription = client().pubsub(std::chrono::seconds(10));
  subscription->psubscribe("net:inherited");
  process::Options options;
  options.capture_output = false;
  // The child must start while both connections are open and outlive the checks, or there would be
  // no inherited copy to detect.
  process::Child child = process::spawn({"sleep", "60"}, options);
  subscription.reset();
  local.reset();
  // The server notices a closed connection a little later, so both checks poll instead of looking
  // once.
  EXPECT_TRUE(test::eventually([] { return shared_redis().cli({"PUBSUB", "NUMPAT"}) == "0\n"; }));
  EXPECT_TRUE(test::eventually([] {
    return shared_redis().cli({"CLIENT", "LIST"}).find("name=closed-by-parent") == std::string::npos;
  }));
  child.kill_group(SIGKILL);
  child.wait();
}

TEST_F(KvHandlerTest, ConcurrentCallersShareThePool) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        std::string key = "net:t" + std::to_string(t);
        KvHandler::add_key_helper(key, std::to_string(i), i);
        // Each thread reads back its own key at once, so a reply handed to the wrong caller can
        // show up as a different number. A failed assertion here ends only this thread's function.
        ASSERT_EQ(KvHandler::get_redis_value_from_key(key + ":" + std::to_string(i)), RedisValue(std::to_string(i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight threads write 100 distinct keys each, so a lost write would leave fewer than 800.
  EXPECT_EQ(KvHandler::get_redis_key_strings("net:").size(), 800u);
}

}  // namespace
}  // namespace trel
