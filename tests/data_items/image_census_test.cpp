// The image census item decoded from hand-made payloads: record counting, kind names, text forms,
// UTF-8 handling and the device list entry made by process().
#include "data_items/image_census.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "outside/bxp.h"
#include "outside/trel_device_list.h"

namespace trel::data_items {
namespace {

// Fills with NULs up to the field width, and would cut a longer text to it: "Maker" at width 64
// gets 59 NULs.
std::string padded(std::string text, std::size_t width) {
  text.resize(width, '\0');
  return text;
}

// One record is 1 + 32 + 20 = 53 bytes. The digest is not padded, so callers must pass exactly 20
// bytes or the records after it shift.
std::string record(int kind, std::string version, std::string digest20) {
  return std::string(1, static_cast<char>(kind)) + padded(std::move(version), 32) + digest20;
}

// Twenty consecutive byte values, so a digest is easy to recognise in hex: digest(0xA0) prints as
// a0a1 up to b3.
std::string digest(unsigned char first) {
  std::string d(20, '\0');
  for (int i = 0; i < 20; ++i) d[i] = static_cast<char>(first + i);
  return d;
}

// The head is 64 + 32 + 1 = 97 bytes, and records follow directly after it.
std::string head(std::string manufacturer, std::string product, int running) {
  return padded(std::move(manufacturer), 64) + padded(std::move(product), 32) +
         std::string(1, static_cast<char>(running));
}

// Only the sender's serial number is set; it is what process() puts in the device list.
std::shared_ptr<const BxpPacket> packet_from(std::uint32_t serial) {
  auto packet = std::make_shared<BxpPacket>();
  packet->header.source_serial_number = bxp::BrixanaSerialNumber(serial);
  return packet;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

ImageCensus census(const std::string& payload) {
  return ImageCensus(ImageCensus::TYPE, static_cast<int>(payload.size()), bytes(payload), packet_from(7));
}

// An incomplete record at the end is left out without an error: 52 bytes are one short of a record
// and count as none, and the 10 bytes after two whole records are ignored.
TEST(ImageCensus, CountsOnlyWholeRecords) {
  const std::string h = head("Maker", "Tag", 2);
  const std::string r = record(1, "1.2.3", digest(1));
  struct Case {
    std::string payload;
    std::size_t images;
  } cases[] = {
      {h, 0},
      {h + r.substr(0, 52), 0},
      {h + r, 1},
      {h + r + r + std::string(10, 'x'), 2},
  };
  for (const auto& c : cases) {
    const ImageCensus item = census(c.payload);
    EXPECT_EQ(item.images.size(), c.images) << c.payload.size();
  }
}

// 96 is the longest payload that must fail, one byte short of the head; the head alone decodes,
// with no images.
TEST(ImageCensus, TooShortPayloadsFail) {
  for (std::size_t size : {0u, 1u, 64u, 96u}) {
    EXPECT_THROW(census(std::string(size, 'a')), DecodeError) << size;
  }
}

TEST(ImageCensus, TextFormPadsKindNamesAndKeepsNuls) {
  const std::string payload = head("Maker", "Tag", 3) + record(0, "r1", digest(0)) + record(1, "b2", digest(0xA0)) +
                              record(2, "f3", digest(0x10)) + record(255, "u4", digest(0x20));
  const ImageCensus item = census(payload);
  // The NUL counts are what the field widths leave over: 64 - 5 for "Maker", 32 - 3 for "Tag" and
  // 32 - 2 for each two-letter version.
  const std::string nul64 = std::string(59, '\0');
  const std::string nul32 = std::string(29, '\0');
  const std::string nul30 = std::string(30, '\0');
  EXPECT_EQ(item.manufacturer, "Maker" + nul64);
  EXPECT_EQ(item.product, "Tag" + nul32);
  EXPECT_EQ(item.image_running, 3);
  // Kind names are padded to the ten letters of "bootloader" so that the digests line up. The
  // first line ends with the name of the running image, and 3 has none, hence "unknown".
  const std::string expected = " (8009) Image Census [Maker" + nul64 + ":Tag" + nul32 + "] - unknown" +
                               "\n  recovery   000102030405060708090a0b0c0d0e0f10111213 r1" + nul30 +
                               "\n  bootloader a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3 b2" + nul30 +
                               "\n  firmware   101112131415161718191a1b1c1d1e1f20212223 f3" + nul30 +
                               "\n  unknown    202122232425262728292a2b2c2d2e2f30313233 u4" + nul30;
  EXPECT_EQ(item.text(), expected);
}

// The text has no line break when there are no records to list.
TEST(ImageCensus, SingleLineWithoutImages) {
  EXPECT_EQ(census(head("A", "B", 1)).text(),
            " (8009) Image Census [A" + std::string(63, '\0') + ":B" + std::string(31, '\0') + "] - bootloader");
}

TEST(ImageCensus, ImageTypeNames) {
  EXPECT_EQ(BrixanaImage::image_type(0), "recovery");
  EXPECT_EQ(BrixanaImage::image_type(1), "bootloader");
  EXPECT_EQ(BrixanaImage::image_type(2), "firmware");
  EXPECT_EQ(BrixanaImage::image_type(3), "unknown");
  EXPECT_EQ(BrixanaImage::image_type(255), "unknown");
}

TEST(ImageCensus, InvalidUtf8IsDroppedInHeadButFailsInVersion) {
  // A stray continuation byte, lead bytes cut short, a surrogate: only the ill-formed bytes go,
  // the byte that broke a sequence stays, and well-formed characters are kept.
  const std::string maker = std::string("Ma\x80k") + "\xC3" + "er" + "\xC3\xA9" + "\xE2\x82Z" + "\xF0\x9F\x98" +
                            "\xED\xA0\x80Q";
  // The field is padded before it is decoded, so the NUL count comes from the 19 raw bytes of
  // maker. Ten of them are dropped and 9 stay, which with 45 NULs makes 54 bytes, less than the
  // field's 64.
  const ImageCensus item = census(head(maker, "P", 0));
  EXPECT_EQ(item.manufacturer, "Maker\xC3\xA9ZQ" + std::string(64 - maker.size(), '\0'));
  // In a version the same kind of stray byte fails the whole item, not just its record.
  EXPECT_THROW(census(head("M", "P", 0) + record(2, "1.\x80", digest(0))), DecodeError);
  EXPECT_THROW(census(head("M", "P", 0) + record(2, "\xED\xA0\x80", digest(0))), DecodeError);  // surrogate
  const ImageCensus ok = census(head("M", "P", 0) + record(2, "v\xC3\xA9", digest(0)));
  // The width of 32 counts bytes: "v" and the two-byte character take 3 and leave 29 NULs.
  EXPECT_EQ(ok.images.at(0).version, "v\xC3\xA9" + std::string(29, '\0'));
}

TEST(ImageCensus, ProcessAddsTheSenderEachTime) {
  // The list is reached through a static call and may already hold entries, so the test measures
  // growth. Two calls must add two entries, with no merging of equal serials.
  const std::size_t before = TrelDeviceList::devices().size();
  const ImageCensus item(ImageCensus::TYPE, 97, bytes(head("M", "P", 0)), packet_from(0x01020304));
  item.process();
  item.process();
  const auto devices = TrelDeviceList::devices();
  ASSERT_EQ(devices.size(), before + 2);
  EXPECT_EQ(devices.back().as_int(), 0x01020304u);
  EXPECT_EQ(devices[devices.size() - 2].as_int(), 0x01020304u);
}

}  // namespace
}  // namespace trel::data_items
