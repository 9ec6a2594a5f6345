/*
 * Declares the field layouts of two data items once, as constants that the accessors, the
 * registration and the item builder share, so encoding and decoding use the same descriptors.
 */
#include "outside/bxp/data_items/data_items.h"

#include <mutex>

namespace trel::bxp::data_items {
namespace {

const ItemClassDecl kSetCompassTrim{"SetCompassTrim",
                                    SET_COMPASS_TRIM_TYPE,
                                    {DIFixedLengthBytesAttr("data", SET_COMPASS_TRIM_SIZE)}};

const ItemClassDecl kImageCensusV2{"ImageCensusV2",
                                   IMAGE_CENSUS_V2_TYPE,
                                   {DIUInt8Attr("vid"), DIUInt8Attr("pid"), DIVariableLengthBytesAttr("images")}};

}  // namespace

const ItemClass& image_census_v2_class() { return *kImageCensusV2; }

void register_public_data_items() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished; if registering throws, the flag
  // stays unset and a later call tries again.
  std::call_once(once, [] { BXPDataItem::register_class(*kImageCensusV2); });
}

const ItemClass& set_compass_trim_class() { return *kSetCompassTrim; }

BXPDataItem SetCompassTrim(const Bytes& payload) {
  BXPDataItem item(*kSetCompassTrim);
  item.set("data", Value(payload));
  return item;
}

}  // namespace trel::bxp::data_items
