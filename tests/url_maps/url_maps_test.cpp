// The URL converters: which pieces are network names and device keys, and what the handler gets.
#include <gtest/gtest.h>

#include "url_maps/device_key.h"
#include "url_maps/trel_name.h"

namespace trel::url_maps {
namespace {

using web::Json;

TEST(TrelNameConverter, AcceptsExactlyTheNetworkNames) {
  TrelNameConverter converter;
  const std::string hundred(100, 'a');
  for (std::string name : {"a", "Net_1", "net-2", "0", hundred.c_str()}) {
    EXPECT_TRUE(is_valid_name(name)) << name;
    EXPECT_EQ(converter.convert(name), Json(name)) << name;
  }
  const std::string too_long(101, 'a');
  for (const std::string& name : std::vector<std::string>{"", "a b", "a.trel", "..", "a/b", "ä", "a\\b", "a:b",
                                                          too_long, std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_name(name)) << name;
    EXPECT_EQ(converter.convert(name), std::nullopt) << name;
  }
}

TEST(DeviceKeyConverter, GivesRecordIdsAsIntegersAndSerialNumbersAsText) {
  DeviceKeyConverter converter;
  struct Case {
    std::string piece;
    std::optional<Json> value;
  };
  const std::vector<Case> cases = {
      {"42", Json(42)},
      {"007", Json(7)},
      {"01:01:0101", Json("01:01:0101")},
      {"0A:ff:0101", Json("0A:ff:0101")},
      {"123456789012345678", Json(123456789012345678LL)},
      {"1234567890123456789", std::nullopt},  // too many digits for an id
      {"", std::nullopt},
      {"01:01-3", std::nullopt},  // "-" separates the port in the interface rule
      {"..", std::nullopt},
      {"a.b", std::nullopt},
      {std::string(65, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(converter.convert(c.piece), c.value) << c.piece;
}

}  // namespace
}  // namespace trel::url_maps
