// The image census data item (type 0x8009): a device names its manufacturer and product, the kind
// of image it runs, and lists the images it holds, each with a version text and a 20-byte digest.
// Decode only: the constructor decodes the whole payload at once. Items are immutable after
// construction and may be read from any thread; `process` is as thread-safe as TrelDeviceList.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "outside/bxp.h"

namespace trel::data_items {

// One image record of a census: kind code, version text and digest (53 bytes on the wire).
class BrixanaImage {
 public:
  static constexpr std::size_t VERSION_END = 33;
  static constexpr std::size_t IVSHA_END = VERSION_END + 20;

  // Decodes one 53-byte record. Throws DecodeError when the version bytes are not valid UTF-8 or
  // the record is shorter than 53 bytes.
  explicit BrixanaImage(std::string_view image_information);

  // The name of an image kind code: "recovery", "bootloader", "firmware", else "unknown".
  static std::string_view image_type(int number);

  // "{:10s} {:040x} {}": kind name padded to 10, the digest as 40 hex digits, the version.
  std::string text() const;

  int type;                            // image kind code, 0 to 255
  std::string version;                 // UTF-8 text, NUL characters kept, nothing trimmed
  std::array<std::uint8_t, 20> ivsha;  // the digest, bytes in wire (big-endian) order
};

// The census item. Built from a received item's type code, length, payload and carrying packet.
class ImageCensus : public BxpDataItem {
 public:
  static constexpr std::uint16_t TYPE = 0x8009;
  static constexpr std::size_t MANUFACTURER_END = 64;
  static constexpr std::size_t PRODUCT_END = 96;
  static constexpr std::size_t IMAGE_RUNNING_END = 97;
  static constexpr std::size_t IMAGE_LEN = 53;

  // Hands the type, length and packet to BxpDataItem, then decodes `data`. Neither `bxp_type` nor `length`
  // is checked. Throws DecodeError for a payload under 97 bytes or a record version that is not
  // valid UTF-8; invalid UTF-8 in the manufacturer or product is dropped byte by byte.
  ImageCensus(int bxp_type, int length, const std::vector<std::uint8_t>& data, std::shared_ptr<const BxpPacket> packet);

  // " (8009) Image Census [manufacturer:product] - running kind", then one line per image,
  // each "\n  " + the image's text form; no line end after the last line.
  std::string text() const;

  // Adds the sending device (the packet header's source serial number) to TrelDeviceList.
  // Throws Error for an item built without a packet.
  void process() const;

  std::string manufacturer;
  std::string product;
  int image_running;
  std::vector<BrixanaImage> images;
  std::shared_ptr<spdlog::logger> log;  // "data_items.ImageCensus"
};

}  // namespace trel::data_items
