// Request bodies as the transport reads them: the room a body takes from its budget is its
// buffer's real capacity however small its chunks, it grows only as the bytes arrive (a head that
// announces a length takes nothing), and a growth the budget refuses ends the parse.
#include "server/internal/http_wire.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trel::web {
namespace {

namespace http = boost::beast::http;

class CountingBudget : public BodyBudget {
 public:
  explicit CountingBudget(std::size_t bound) : bound_(bound) {}
  bool grow(std::size_t bytes) override {
    if (taken + bytes > bound_) return false;
    taken += bytes;
    return true;
  }
  std::size_t taken = 0;

 private:
  std::size_t bound_;
};

constexpr std::size_t kBody = 100000;

struct Case {
  std::string name;
  std::string head;
  std::function<std::string(std::size_t)> piece;  // the bytes that carry body byte `i`
  std::string end;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"one-byte chunks", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       [](std::size_t) { return std::string("1\r\nb\r\n"); }, "0\r\n\r\n"},
      {"a length, one byte at a time",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n",
       [](std::size_t) { return std::string("b"); }, ""},
  };
  return all;
}

// A parser fed as the transport feeds it: what it cannot take yet waits for the next bytes.
struct Feeder {
  http::request_parser<ChargedBody> parser;
  std::string pending;

  // Adds `text` and parses what it can; the error, none when more is needed.
  boost::beast::error_code feed(std::string_view text) {
    pending.append(text);
    boost::beast::error_code ec;
    while (!pending.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) return {};
      if (ec) return ec;
    }
    return ec;
  }
};

// The heap room of `text` (none while it fits in the string itself).
std::size_t heap_room(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

TEST(ChargedBody, TheRoomTakenIsTheBodysRealCapacityAndGrowsOnlyAsItsBytesArrive) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    CountingBudget budget(1 << 30);
    Feeder feeder;
    feeder.parser.body_limit(1 << 20);
    feeder.parser.get().body().budget = &budget;
    ASSERT_FALSE(feeder.feed(c.head));
    ASSERT_TRUE(feeder.parser.is_header_done());
    EXPECT_EQ(budget.taken, 0u);  // a head alone takes nothing, whatever length it announces
    const std::string& text = feeder.parser.get().body().text;
    for (std::size_t i = 0; i < kBody; ++i) {
      ASSERT_FALSE(feeder.feed(c.piece(i)));
      ASSERT_EQ(budget.taken, heap_room(text)) << "after " << i + 1 << " bytes";
      ASSERT_LE(text.capacity(), std::max<std::size_t>(2 * text.size(), 16 * 1024));
    }
    ASSERT_FALSE(feeder.feed(c.end));
    EXPECT_TRUE(feeder.parser.is_done());
    EXPECT_EQ(text, std::string(kBody, 'b'));
  }
}

TEST(ChargedBody, AGrowthTheBudgetRefusesEndsTheParse) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    CountingBudget budget(kBody / 2);
    Feeder feeder;
    feeder.parser.get().body().budget = &budget;
    ASSERT_FALSE(feeder.feed(c.head));
    boost::beast::error_code ec;
    for (std::size_t i = 0; i < kBody && !ec; ++i) ec = feeder.feed(c.piece(i));
    EXPECT_EQ(ec, boost::asio::error::no_buffer_space);
    EXPECT_LE(budget.taken, kBody / 2);
  }
}

}  // namespace
}  // namespace trel::web
