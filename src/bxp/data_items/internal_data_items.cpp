// bxp.data_items.internal_data_items: the catalog's order, its registration and the clock-domain
// kind with its value record. The classes themselves are declared by family in
// internal_data_items_*.cpp.
#include "bxp/data_items/internal_data_items.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "bxp/data_items/internal/internal_data_item_fields.h"

namespace trel::bxp::data_items {

namespace {

// The order is the order of the encoded bytes. The decoder and the encoder use an index into this
// array as the member's identity, so entry 3 must remain slope, the one float.
constexpr std::string_view kDomainFields[] = {"nt64", "domaint", "quality", "slope", "intercept"};

void construct_domain_information(Record& record, const RecordArgs& args) {
  bind_args(args, {}, record.class_name());  // takes no argument
  // The kinds match what DIDomainInfoAttr::_decode stores: unsigned for the first two, signed for
  // quality and intercept, a double for slope. A fresh record can therefore be encoded as it is,
  // giving 36 zero bytes.
  record.set("nt64", Value(std::uint64_t{0}));
  record.set("domaint", Value(std::uint64_t{0}));
  record.set("quality", Value(std::int64_t{0}));
  record.set("slope", Value(0.0));
  record.set("intercept", Value(std::int64_t{0}));
}

std::string domain_information_text(const Record& record) {
  // The members are read by name and joined in their encoded order, each in its value's own text
  // form.
  return fmt::format("{}, {}, {}, {}, {}", record.get("nt64").text(), record.get("domaint").text(),
                     record.get("quality").text(), record.get("slope").text(), record.get("intercept").text());
}

template <class T>
T read_le(const std::uint8_t* p) {
  // The value is built byte by byte, so neither the host's byte order nor the alignment of p
  // matters. Bytes 34 12 00 00 read as a 32-bit value give 0x1234. Each byte is widened to 64 bits
  // before the shift, because a shift of up to 56 would not fit an int. The caller must guarantee
  // sizeof(T) readable bytes.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return static_cast<T>(v);
}

template <class T>
void write_le(T value, Bytes& out) {
  // Converting a negative number to unsigned keeps its two's complement bits, so a signed -1 is
  // written as eight FF bytes and read_le returns it as -1.
  auto v = static_cast<std::uint64_t>(value);
  std::uint8_t bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  // The bytes are appended after whatever the buffer already holds. Their number follows from the
  // argument's type, so the type passed by the caller decides the encoded width.
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

// The member names here must agree with kDomainFields and with the constructor above, as the codec
// looks its slots up by those names.
const RecordClassDecl DomainInformation{"DomainInformation",
                                        {},
                                        {.construct = &construct_domain_information, .text = &domain_information_text},
                                        {"nt64", "domaint", "quality", "slope", "intercept"}};

// The 36 bytes are the sum of the format's parts, 8 + 8 + 8 + 4 + 8, without padding. The format,
// the size, the offsets in _decode and the writes in encode_into describe one layout and must
// change together. The default value is a newly constructed record.
DIDomainInfoAttr::DIDomainInfoAttr(std::string_view name)
    : DataItemAttribute(name, "QQqfq", 36, Value(DomainInformation->construct())) {}

std::pair<Value, std::size_t> DIDomainInfoAttr::_decode(ByteView data) const {
  // The reads below use fixed offsets up to byte 36, so the length is tested before the first of
  // them. Longer input is fine: the bytes after the record are left for the caller.
  if (data.size() < size()) truncated(size(), data.size());
  // Every member is set below, so the record is built without its constructor's defaults, in
  // place, with its members found by slot.
  static const auto slots = fields::slots(*DomainInformation, std::to_array(kDomainFields));
  auto r = std::make_unique<Record>(*DomainInformation);
  auto& store = r->raw_slots();
  const std::uint8_t* p = data.data();
  store[slots[0]].emplace(read_le<std::uint64_t>(p));
  store[slots[1]].emplace(read_le<std::uint64_t>(p + 8));
  store[slots[2]].emplace(read_le<std::int64_t>(p + 16));
  // The four bytes are read as an integer and reinterpreted as a float, then widened to double
  // without loss. Bytes 00 00 80 3F form 0x3F800000, which is 1.0.
  store[slots[3]].emplace(static_cast<double>(std::bit_cast<float>(read_le<std::uint32_t>(p + 24))));
  // The offset is 28, not 32, because slope takes only four bytes. The byte-wise read copes with
  // the unaligned position.
  store[slots[4]].emplace(read_le<std::int64_t>(p + 28));
  // Ownership of the record moves into the returned Value; the second part tells the caller how
  // many bytes were used.
  return {Value(std::unique_ptr<Object>(std::move(r))), size()};
}

void DIDomainInfoAttr::encode_into(const Value& value, Bytes& out) const {
  // An object of another class is accepted too, provided that it has the five members; only a
  // value that is no object is refused here.
  if (!value.is_object()) does_not_fit(value, "a DomainInformation record is needed");
  const Object& rec = value.as_object();
  // A DomainInformation record's members are read by slot; any other object by name.
  static const auto slots = fields::slots(*DomainInformation, std::to_array(kDomainFields));
  // These pointers borrow the members from the value being encoded, so nothing is copied. They
  // start as null, which marks a member that was not found.
  std::array<const Value*, std::size(kDomainFields)> member{};
  for (std::size_t k = 0; k < member.size(); ++k) {
    std::string_view f = kDomainFields[k];
    // For the known record class, peek gives a pointer that may be null. For another class, the
    // name must exist and hold a value before get is called. Both paths meet in the null test
    // below, so a missing member is reported the same way.
    if (&rec.cls() == &*DomainInformation) member[k] = rec.peek(slots[k]);
    else if (rec.cls().slot_of(f) >= 0 && rec.holds(f)) member[k] = &rec.get(f);
    if (!member[k]) does_not_fit(value, fmt::format("the record has no {}", f));
  }
  // Tests member k against the full signed or unsigned 64-bit range and returns it for the later
  // write. A quality of -1 passes, while an nt64 of -1 is refused, because it has no unsigned
  // form.
  auto in_range = [&](std::size_t k, bool is_signed) {
    const Value& v = *member[k];
    bool ok = is_signed
                  ? v.int_within(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())
                  : v.int_within(0, std::numeric_limits<std::uint64_t>::max());
    if (!ok) does_not_fit(v, fmt::format("{} does not fit its 64-bit form", kDomainFields[k]));
    return &v;
  };
  const Value* nt64 = in_range(0, false);
  const Value* domaint = in_range(1, false);
  const Value* quality = in_range(2, true);
  const Value& slope = *member[3];
  if (!slope.is_double() && !slope.is_int()) does_not_fit(slope, "slope is not a number");
  double s = slope.as_double();
  // A finite slope too large for a float, such as 1e39, is refused rather than narrowed.
  // Infinities and NaN pass, since a float can hold them. Within the range precision may still be
  // lost: 0.1 comes back as about 0.100000001.
  if (std::isfinite(s) && std::fabs(s) > std::numeric_limits<float>::max()) {
    does_not_fit(slope, "slope is beyond the range of a 32-bit float");
  }
  const Value* intercept = in_range(4, true);
  // Writing starts only after the five members have been checked, so a refused value leaves no
  // half-written record in the buffer. The order must follow kDomainFields.
  write_le(nt64->as_u64(), out);
  write_le(domaint->as_u64(), out);
  write_le(quality->as_i64(), out);
  // The slope is narrowed to a float and written as its 32-bit pattern, which makes write_le emit
  // four bytes where the other members take eight.
  write_le(std::bit_cast<std::uint32_t>(static_cast<float>(s)), out);
  write_le(intercept->as_i64(), out);
}

// The span refers to a static array built on the first call, so it stays valid afterwards. When
// adding a class, raise the array size as well; a size larger than the list would leave null
// pointers at the end, and registration dereferences each entry.
std::span<const ItemClass* const> internal_data_item_classes() {
  // The catalog order: ascending type code, but PinConfigurationReportV2 after
  // PinStateReportV3 and AnchorResidualsV5 after TransferTagOwnership.
  static const std::array<const ItemClass*, 174> kItems{
      &*UserDefinedCommandV1,
      &*PinStateReportV1,
      &*PinConfigurationReportV1,
      &*PinConfiguration,
      &*NavigationModePosition,
      &*RFSchedule,
      &*PinStateReportV2,
      &*PinStateReportV3,
      &*PinConfigurationReportV2,
      &*PinConfigurationReportV3,
      &*DiagnosticAlert,
      &*TickV1,
      &*TimedRxV1,
      &*PingV1,
      &*DiscoveryV1,
      &*SSPV1,
      &*SmoothingFactorV1,
      &*ConfigurationDumpV1,
      &*PositionStatsV1,
      &*AnchorResiduals,
      &*ImageNotificationV1,
      &*ImageRequestV1,
      &*ImageSectorV1,
      &*IPDiscoveryV1,
      &*IPAssignmentV1,
      &*WiredDiscoveryV1,
      &*TimedRxV2,
      &*TimedRxV3,
      &*ExecuteDeviceCommandV1,
      &*PingV2,
      &*PingV3,
      &*TickV2,
      &*PowerReport,
      &*SyncStatsV1,
      &*ClockDomain,
      &*TransceiverStatsV1,
      &*UWBDiscoveryV1,
      &*NetworkTraffic,
      &*NetworkLockV1,
      &*ClockNTDTV1,
      &*ClockPTDT,
      &*ClockNTPTV1,
      &*UWBNetworkStatsV1,
      &*SystemOwnershipRequest,
      &*UserDataConfiguration,
      &*SystemOwnershipReply,
      &*InactiveSerialNumbers,
      &*TimedRxV4,
      &*PingV4,
      &*UWBDiscoveryV3,
      &*UWBDiscoveryV2,
      &*ExecuteDeviceCommandV2,
      &*TickV3,
      &*DBChanged,
      &*NetworkLockV2,
      &*SendDeviceCommand,
      &*AnchorResidualsV2,
      &*ClockNTDTV2,
      &*ClockNTPTV2,
      &*ClockSeeder,
      &*ClockDT,
      &*ContentDiscoveryV1,
      &*ContentNotificationV1,
      &*ContentRequestV1,
      &*ContentSectorV1,
      &*Ack,
      &*NetworkLockV3,
      &*BridgeCommand,
      &*BXPBandwidthTestCommand,
      &*BXPBandwidthTestPacket,
      &*UWBDiscoveryV4,
      &*DevicesReady,
      &*EthernetTimedRx,
      &*EthernetTick,
      &*ServerReady,
      &*SyncStatsV2,
      &*ContentSectorV2,
      &*ProcessorStats,
      &*UWBStackStatsV1,
      &*UWBStackNetworkInterfaceStatsV1,
      &*UWBStackNetworkLayerStatsV1,
      &*UWBStackEventManagerStatsV1,
      &*UWBStackLinkLayerStatsV1,
      &*UWBStackPhysicalLayerStatsV1,
      &*UWBStackDeviceStatsV1,
      &*ParticleUpdater,
      &*DebugTraffic,
      &*UWBSnifferPacket,
      &*SyncStatsV3,
      &*AnchorResidualsV3,
      &*SystemOwnershipReleaseUnconfigured,
      &*RFAgilityRead,
      &*RFAgilityWrite,
      &*CacheRequest,
      &*AcknowledgeListResponse,
      &*CacheReadResult,
      &*NavigationModeDataBackhaulCommand,
      &*LumendTimeModelStats,
      &*MrTransmissionV1,
      &*MrReceptionV1,
      &*RedundantPowerCommand,
      &*RstpConfigCommand,
      &*PositionStatsV2,
      &*AnchorResidualsV4,
      &*PingTimingDebugV1,
      &*WiredNtLockAnnounceV1,
      &*PeriodicSystemOwnershipReport,
      &*TransferTagOwnership,
      &*AnchorResidualsV5,
      &*PeriodicSystemOwnershipReportV2,
      &*AckTagResponseMapping,
      &*CamrDiscovery,
      &*AnchorAnnounceRx,
      &*CamrStartRx,
      &*CamrStampRx,
      &*CamrEndRx,
      &*CamrStampTx,
      &*AnchorAnnounceTx,
      &*TrickleBufferDataRx,
      &*PersistentPropertyTypes,
      &*PersistentPropertyData,
      &*ParticleUpdaterStats,
      &*CamrDiscoveryV2,
      &*OtaImageRequest,
      &*MrStartRx,
      &*MrStampTx,
      &*MrStampRx,
      &*MrEndRx,
      &*AnchorResidualsV6,
      &*AngleOfArrivalV4,
      &*RadarDebugV1,
      &*RadarDebugV2,
      &*SelfCalibrationDebug,
      &*RepeatedSyncRx,
      &*SetProtectedPersistentProperty,
      &*GetProtectedPersistentPropertyValue,
      &*GetProtectedPersistentPropertyList,
      &*EthernetStats,
      &*LEDReport,
      &*PoeDebug,
      &*RamrNotificationRx,
      &*RamrSelfCalibrationTx,
      &*RamrSelfCalibrationRx,
      &*PhaseBackhaul,
      &*SelfCalibrationInputData,
      &*NetworkIdSerialNumberMap,
      &*ClockPacket,
      &*SelfCalibrationDebugV2,
      &*NTCCommandAcknowledge,
      &*SelfCalibrationDebugV3,
      &*RamrSelfCalibrationTxV2,
      &*SelfCalibrationDebugV4,
      &*RadarDebugV3,
      &*RadarDebugV4,
      &*RamrRiderRx,
      &*SeederIndexSerialNumberMap,
      &*RadarDebugV5,
      &*PhaseOrientationDebug,
      &*RFScheduleV3,
      &*PreallocatedSlotAssignments,
      &*DeviceSize,
      &*SimulatedUWBTransmission,
      &*SimulatedReset,
      &*AngleOfArrivalV6,
      &*ForceConflict,
      &*SyncStatsPair,
      &*SyncStatsV4,
      &*SimulatedRepeatRate,
      &*ZoneBreachDataV2,
      &*SyncStatsV5,
      &*DamrPacket,
      &*BackupRegisterContents,
      &*SwapImageCommand,
      &*EthernetStatus,
  };
  return kItems;
}

// Lists the record classes, the values held inside items, apart from the items.
// register_internal_data_items does not walk this list, so adding a record here does not register
// it as an item.
std::span<const RecordClass* const> internal_record_classes() {
  static const std::array<const RecordClass*, 18> kRecords{
      &*PinConfig,
      &*PortInformation,
      &*DomainInformation,
      &*BucketSettings,
      &*MultiRangeRx,
      &*TagOwnershipReport,
      &*AnchorStampRx,
      &*AnchorMrStampRx,
      &*RadarInterfaceData,
      &*RadarInterfaceDataV2,
      &*SingleAntennaSelfCalibration,
      &*NetworkIdSerialNumberMapEntry,
      &*RadarInterfaceDataV3,
      &*RadarInterfaceDataV4,
      &*SeederIndexSerialNumberMapEntry,
      &*RadarPositionDebugData,
      &*AnchorAngleData,
      &*EthernetPortStatus,
  };
  return kRecords;
}

void register_internal_data_items() {
  // The catalog takes its command element class from the command module, and loading it loads
  // that module: the command queue's registry is filled as well.
  register_internal_network_commands();
  // The flag guards only the loop below, so the catalog is registered once however often this
  // function is called, and concurrent callers wait for it to finish. The command registration
  // above runs on each call. If registering a class throws, the flag stays unset and the next call
  // starts again from the first class.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const ItemClass* cls : internal_data_item_classes()) BXPDataItem::register_class(*cls);
  });
}

}  // namespace trel::bxp::data_items
