// Image census decoding: fixed offsets for the head, then whole 53-byte image records.
#include "data_items/image_census.h"

#include <fmt/format.h>

#include "common/errors.h"
#include "common/log.h"
#include "common/utf8.h"
#include "outside/trel_device_list.h"

namespace trel::data_items {
namespace {

// The UTF-8 text of `bytes` with ill-formed sequences dropped; every other byte, NUL included, stays.
std::string utf8_lenient(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // The loop ends only because each turn removes at least one byte: the n of a well-formed
    // sequence, or, when n is 0, the `bad` bytes to skip.
    std::size_t bad = 0;
    const std::size_t n = utf8::sequence_length(bytes, bad);
    if (n > 0) out.append(bytes.substr(0, n));
    bytes.remove_prefix(n > 0 ? n : bad);
  }
  return out;
}

// The same bytes when they are well-formed UTF-8; DecodeError naming the first bad offset else.
std::string utf8_strict(std::string_view bytes, std::string_view what) {
  // Counts the bytes accepted so far, so at a failure it is the position of the first bad byte:
  // "1.2" followed by 0xFF reports byte 3.
  std::size_t offset = 0;
  for (std::string_view rest = bytes; !rest.empty();) {
    std::size_t bad = 0;
    const std::size_t n = utf8::sequence_length(rest, bad);
    if (n == 0) {
      throw DecodeError(fmt::format("{}: invalid UTF-8 at byte {}", what, offset));
    }
    rest.remove_prefix(n);
    offset += n;
  }
  return std::string(bytes);
}

}  // namespace

BrixanaImage::BrixanaImage(std::string_view image_information) : type(0), ivsha{} {
  // Must come before the fixed offsets below are read. A longer input passes, and its bytes from
  // 53 on are ignored.
  if (image_information.size() < IVSHA_END) {
    throw DecodeError(fmt::format("image record of {} bytes, {} needed", image_information.size(), IVSHA_END));
  }
  // Through unsigned char, so that 0xFF gives 255 and not -1 where char is signed.
  type = static_cast<unsigned char>(image_information[0]);
  version = utf8_strict(image_information.substr(1, VERSION_END - 1), "image version");
  // Bytes 33 to 52 of the record become ivsha[0] to ivsha[19].
  for (std::size_t i = VERSION_END; i < IVSHA_END; ++i) {
    ivsha[i - VERSION_END] = static_cast<std::uint8_t>(image_information[i]);
  }
}

std::string_view BrixanaImage::image_type(int number) {
  switch (number) {
    case 0: return "recovery";
    case 1: return "bootloader";
    case 2: return "firmware";
    default: return "unknown";
  }
}

std::string BrixanaImage::text() const {
  std::string digest;
  digest.reserve(2 * ivsha.size());
  // Two digits for each byte keep leading zeros: 0x0a gives "0a", so the digest has 40 characters.
  for (const auto b : ivsha) digest += fmt::format("{:02x}", b);
  return fmt::format("{:10s} {} {}", image_type(type), digest, version);
}

ImageCensus::ImageCensus(int bxp_type, int length, const std::vector<std::uint8_t>& data,
                         std::shared_ptr<const BxpPacket> packet)
    : BxpDataItem(bxp_type, length, std::move(packet)),
      image_running(0),
      log(trel::log::get("data_items.ImageCensus")) {
  const std::string_view payload(reinterpret_cast<const char*>(data.data()), data.size());
  // Covers the reads of the head below, up to payload[96]. A payload of exactly 97 bytes is a
  // valid census without images.
  if (payload.size() < IMAGE_RUNNING_END) {
    throw DecodeError(fmt::format("image census of {} bytes has no running-image byte (offset {})", payload.size(),
                                  PRODUCT_END));
  }
  manufacturer = utf8_lenient(payload.substr(0, MANUFACTURER_END));
  product = utf8_lenient(payload.substr(MANUFACTURER_END, PRODUCT_END - MANUFACTURER_END));
  image_running = static_cast<unsigned char>(payload[PRODUCT_END]);
  // A tail shorter than a record is ignored: 210 bytes leave 113 after the head, which give two
  // images and 7 unused bytes. One record with an invalid version makes the whole construction
  // fail.
  for (std::string_view rest = payload.substr(IMAGE_RUNNING_END); rest.size() >= IMAGE_LEN;
       rest.remove_prefix(IMAGE_LEN)) {
    images.emplace_back(rest.substr(0, IMAGE_LEN));
  }
}

std::string ImageCensus::text() const {
  std::string out = fmt::format(" (8009) Image Census [{}:{}] - {}", manufacturer, product,
                                BrixanaImage::image_type(image_running));
  for (const auto& image : images) {
    out += "\n  ";
    out += image.text();
  }
  return out;
}

void ImageCensus::process() const {
  // The constructor accepts a null packet, and text() works without one; only here is it needed.
  if (!packet) throw Error("image census item has no packet to name its sender");
  TrelDeviceList::add(packet->header.source_serial_number);
}

}  // namespace trel::data_items
