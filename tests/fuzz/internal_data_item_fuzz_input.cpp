/*
 * Picks one catalog class from the input, decodes the rest as its payload and checks that the item
 * can be read and settles to a stable encoding. Control runs straight through check_catalog_item:
 * decode, text, typed view, then two further decode and encode rounds. A DecodeError on the first
 * decode is an accepted end, but once an item exists its own bytes must decode and encode without
 * any exception. Classes are recognised by the address of their class object throughout.
 */
#include "internal_data_item_fuzz_input.h"

#include <optional>

#include <fmt/format.h>

#include "bxp/data_items/internal_data_item_codecs.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::fuzz {
namespace {

using namespace data_items;

// Reads an item through its typed view; only a value-kind refusal is allowed.
template <class View>
void read_view(const BXPDataItem& item, void (*read)(const View&)) {
  // Callers name View explicitly, which lets a captureless generic lambda convert to the plain
  // function pointer.
  try {
    read(View(item));
  } catch (const ValueTypeError&) {
  }
}

// Chooses the view by class identity, since several classes can share one view. A class without a
// branch here is not read through a view at all.
void exercise_views(const BXPDataItem& item) {
  const ItemClass& cls = item.item_class();
  using I = const BXPDataItem;
  if (&cls == &*AcknowledgeListResponse) {
    read_view<AcknowledgeListResponseView<I>>(item, [](const auto& v) {
      (void)v.num_acknowledged();
      (void)v.acknowledged_serials().size();
      (void)v.not_acknowledged_serials().size();
    });
  } else if (&cls == &*MrTransmissionV1 || &cls == &*MrReceptionV1) {
    read_view<MrPacketsView<I>>(item, [](const auto& v) {
      (void)v.number_of_mr_packets();
      (void)v.mr_rx_list().size();
    });
  } else if (&cls == &*PeriodicSystemOwnershipReport || &cls == &*PeriodicSystemOwnershipReportV2) {
    read_view<OwnershipReportView<I>>(item, [](const auto& v) { (void)v.owned_tags().size(); });
  } else if (&cls == &*RadarDebugV5) {
    read_view<RadarDebugV5View<I>>(item, [](const auto& v) {
      for (const Value& record : v.position_data()) {
        RadarPositionDebugDataView<const Record> r(record.as<Record>());
        if (r.interface_data().size() != r.num_interfaces()) throw Error("record count mismatch");
      }
    });
  } else if (&cls == &*ExecuteDeviceCommandV2) {
    read_view<ExecuteDeviceCommandV2View<I>>(item, [](const auto& v) {
      for (std::size_t i = 0; i < v.commands().size(); ++i) (void)v.command(i).get("data");
    });
  } else if (&cls == &*ClockDomain) {
    read_view<ClockDomainView<I>>(item, [](const auto& v) {
      (void)DomainInformationView<const Object>(v.proc_domain()).slope();
    });
  } else if (&cls == &*ParticleUpdaterStats) {
    read_view<ParticleUpdaterStatsView<I>>(item, [](const auto& v) {
      (void)v.sector_status();
      (void)v.image_name();
    });
  } else if (&cls == &*UWBDiscoveryV2 || &cls == &*UWBDiscoveryV3) {
    read_view<DiscoveryView<I>>(item, [](const auto& v) { (void)v.get_ota_upgrade(); });
  } else if (&cls == &*PinConfiguration || &cls == &*PinConfigurationReportV1 || &cls == &*PinConfigurationReportV2 ||
             &cls == &*PinConfigurationReportV3) {
    read_view<PinItemView<I>>(item, [](const auto& v) {
      (void)v.get_reported_pin_bank();
      // Each entry is a record of its own and gets its own view, so an empty list reads nothing
      // more.
      for (const Value& entry : v.pin_configurations()) {
        (void)PinConfigView<const Record>(entry.as<Record>()).get_poll_interval();
      }
    });
  }
}

// Every decode gets this same serial number, so the rounds differ only in their payload.
const BrixanaSerialNumber kHeader(0x0A0B0C0Du);

}  // namespace

std::string check_catalog_item(ByteView data) {
  auto classes = internal_data_item_classes();
  // Both index bytes must be present, and an empty catalog would make the modulo below divide by
  // zero.
  if (data.size() < 2 || classes.empty()) return "";
  // The low byte comes first: bytes 05 01 give 0x0105 = 261, which in a catalog of 100 classes
  // would pick position 61.
  std::size_t index = static_cast<std::size_t>(data[0] | data[1] << 8) % classes.size();
  const ItemClass& cls = *classes[index];
  ByteView payload = data.subspan(2);
  if (payload.size() > 0xFFFF) return "";
  // The optional lets the item be built inside the try block and still be used after it.
  std::optional<BXPDataItem> decoded;
  try {
    decoded = BXPDataItem::decode(cls.type(), payload, kHeader);
  } catch (const DecodeError&) {
    // This handler must stand before the std::exception one, which would otherwise report an
    // ordinary refusal as a failure.
    return "";
  } catch (const std::exception& e) {
    return fmt::format("{}: decoding failed with something other than a DecodeError: {}", cls.name(), e.what());
  }
  BXPDataItem& item = *decoded;
  if (&item.item_class() != &cls) return fmt::format("{}: decoded as another class", cls.name());
  if (item.di_data) return fmt::format("{}: di_data left after a decode", cls.name());
  try {
    (void)item.text();
    exercise_views(item);
  } catch (const Error&) {
    // A text form may refuse a value it cannot show; it must not fail any other way.
  } catch (const std::exception& e) {
    return fmt::format("{}: reading the item failed: {}", cls.name(), e.what());
  }
  Bytes first;
  try {
    // The first encoding is not compared with the input payload, so decoding may normalise what it
    // was given.
    first = item._encode();
  } catch (const std::exception& e) {
    return fmt::format("{}: a decoded item failed to encode: {}", cls.name(), e.what());
  }
  Bytes second;
  try {
    // The encoding opens with four bytes that decode does not take, because the type and serial
    // number are passed separately.
    BXPDataItem again = BXPDataItem::decode(cls.type(), ByteView(first).subspan(4), kHeader);
    Bytes middle = again._encode();
    second = BXPDataItem::decode(cls.type(), ByteView(middle).subspan(4), kHeader)._encode();
    // All three encodings must match: the first comes from the fuzzed payload, the other two from
    // the codec's own output.
    if (first != middle || middle != second) {
      return fmt::format("{}: its own encoding did not read back to the same bytes", cls.name());
    }
  } catch (const std::exception& e) {
    return fmt::format("{}: its own encoding failed to decode and encode: {}", cls.name(), e.what());
  }
  return "";
}

}  // namespace trel::bxp::fuzz
