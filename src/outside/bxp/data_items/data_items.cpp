#include "outside/bxp/data_items/data_items.h"

namespace trel::bxp::data_items {
namespace {

const ItemClassDecl kSetCompassTrim{"SetCompassTrim", SET_COMPASS_TRIM_TYPE,
                                    {DIFixedLengthBytesAttr("data", SET_COMPASS_TRIM_SIZE)}};

}  // namespace

const ItemClass& set_compass_trim_class() { return *kSetCompassTrim; }

BXPDataItem SetCompassTrim(const Bytes& payload) {
  BXPDataItem item(*kSetCompassTrim);
  item.set("data", Value(payload));
  return item;
}

}  // namespace trel::bxp::data_items
