// trel_device_list: the least that the image census item uses of it — the process-wide list of
// devices that announced themselves, to which `add` appends one serial number per call.
// Thread-safe: every operation is one step under the list's own lock (a leaf lock).
#pragma once

#include <vector>

#include "bxp/brixana_serial_number.h"

namespace trel {

class TrelDeviceList {
 public:
  // Appends the serial number; the same device added twice is listed twice.
  static void add(bxp::BrixanaSerialNumber serial_number);
  // A copy of the list, in the order of the calls to add.
  static std::vector<bxp::BrixanaSerialNumber> devices();
};

}  // namespace trel
