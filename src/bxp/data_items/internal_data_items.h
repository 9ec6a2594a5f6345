// bxp.data_items.internal_data_items: the catalog of the internal data items of the BXP data
// protocol. Every internal data item type (174 type codes) is one data item class with its 16-bit
// code and its payload layout; the element records that list fields hold are record classes; the
// clock-domain field kind (DIDomainInfoAttr, a 36-byte DomainInformation record) is the catalog's
// own. The generic codec of bxp/bxp.h encodes, decodes and prints an item by walking its class's
// layout.
//
// Each class is a process-wide constant declared below under its own name; the hand-written
// behaviour of some classes (own codecs, text forms, record constructors) comes in through their
// hook slots (internal/internal_data_item_hooks.h). Nothing here is registered until
// register_internal_data_items() has run.
//
// Threads: every declaration is immutable and may be read from any thread once static
// initialisation is over; register_internal_data_items() may be called from any thread, any
// number of times.
#pragma once

#include <span>

#include "bxp/bxp.h"
#include "bxp/internal_network_commands.h"

namespace trel::bxp::data_items {

// The value record of a clock-domain field: nt64 (u64), domaint (u64), quality (i64), slope
// (single-precision float) and intercept (i64). It has no layout of its own: the kind below packs
// it. Built without arguments it holds 0, 0, 0, 0.0 and 0; its text form is the five values joined
// by ", ".
extern const RecordClassDecl DomainInformation;

// The clock-domain field kind: one DomainInformation in 36 bytes, "QQqfq" little-endian with no
// gaps. Its default is a new DomainInformation with the defaults above.
class DIDomainInfoAttr final : public DataItemAttribute {
 public:
  explicit DIDomainInfoAttr(std::string_view name);
  // Reads the first 36 bytes (DecodeError when fewer); reports 36 consumed.
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  // Writes the five fields of any object that holds them; EncodeError when one is missing or out
  // of the range of its form.
  void encode_into(const Value& value, Bytes& out) const override;
};

// Pin, schedule and alert items, the type codes below 0x8000: internal_data_items_pins.cpp.
extern const ItemClassDecl UserDefinedCommandV1;
extern const ItemClassDecl PinStateReportV1;
extern const RecordClassDecl PinConfig;
extern const ItemClassDecl PinConfigurationReportV1;
extern const ItemClassDecl PinConfiguration;
extern const ItemClassDecl NavigationModePosition;
extern const ItemClassDecl RFSchedule;
extern const ItemClassDecl PinStateReportV2;
extern const ItemClassDecl PinStateReportV3;
extern const ItemClassDecl PinConfigurationReportV2;
extern const ItemClassDecl PinConfigurationReportV3;
extern const ItemClassDecl DiagnosticAlert;

// Tick, timed reception and ping items: internal_data_items_ticks.cpp.
extern const ItemClassDecl TickV1;
extern const ItemClassDecl TimedRxV1;
extern const ItemClassDecl PingV1;
extern const ItemClassDecl DiscoveryV1;
extern const ItemClassDecl SSPV1;
extern const ItemClassDecl SmoothingFactorV1;
extern const ItemClassDecl TimedRxV2;
extern const ItemClassDecl TimedRxV3;
extern const ItemClassDecl PingV2;
extern const ItemClassDecl PingV3;
extern const ItemClassDecl TickV2;
extern const ItemClassDecl TimedRxV4;
extern const ItemClassDecl PingV4;
extern const ItemClassDecl TickV3;
extern const ItemClassDecl EthernetTimedRx;
extern const ItemClassDecl EthernetTick;
extern const ItemClassDecl PingTimingDebugV1;
extern const ItemClassDecl RepeatedSyncRx;

// Clock, network lock and synchronisation items: internal_data_items_clocks.cpp.
extern const ItemClassDecl SyncStatsV1;
extern const ItemClassDecl ClockDomain;
extern const ItemClassDecl NetworkLockV1;
extern const ItemClassDecl ClockNTDTV1;
extern const ItemClassDecl ClockPTDT;
extern const ItemClassDecl ClockNTPTV1;
extern const ItemClassDecl NetworkLockV2;
extern const ItemClassDecl ClockNTDTV2;
extern const ItemClassDecl ClockNTPTV2;
extern const ItemClassDecl ClockSeeder;
extern const ItemClassDecl ClockDT;
extern const ItemClassDecl NetworkLockV3;
extern const ItemClassDecl SyncStatsV2;
extern const ItemClassDecl SyncStatsV3;
extern const ItemClassDecl WiredNtLockAnnounceV1;
extern const ItemClassDecl ClockPacket;
extern const ItemClassDecl NTCCommandAcknowledge;
extern const ItemClassDecl SyncStatsPair;
extern const ItemClassDecl SyncStatsV4;
extern const ItemClassDecl SyncStatsV5;

// Discovery, image and content transfer items: internal_data_items_discovery.cpp.
extern const ItemClassDecl ImageNotificationV1;
extern const ItemClassDecl ImageRequestV1;
extern const ItemClassDecl ImageSectorV1;
extern const ItemClassDecl IPDiscoveryV1;
extern const ItemClassDecl IPAssignmentV1;
extern const ItemClassDecl WiredDiscoveryV1;
extern const ItemClassDecl UWBDiscoveryV1;
extern const ItemClassDecl UWBDiscoveryV3;
extern const ItemClassDecl UWBDiscoveryV2;
extern const ItemClassDecl DBChanged;
extern const ItemClassDecl ContentDiscoveryV1;
extern const ItemClassDecl ContentNotificationV1;
extern const ItemClassDecl ContentRequestV1;
extern const ItemClassDecl ContentSectorV1;
extern const ItemClassDecl UWBDiscoveryV4;
extern const ItemClassDecl DevicesReady;
extern const ItemClassDecl ServerReady;
extern const ItemClassDecl ContentSectorV2;
extern const ItemClassDecl ParticleUpdater;
extern const ItemClassDecl ParticleUpdaterStats;
extern const ItemClassDecl OtaImageRequest;
extern const ItemClassDecl BackupRegisterContents;
extern const ItemClassDecl SwapImageCommand;

// Device command, property and configuration items: internal_data_items_commands.cpp.
extern const ItemClassDecl ExecuteDeviceCommandV1;
extern const RecordClassDecl PortInformation;
extern const ItemClassDecl PowerReport;
extern const ItemClassDecl UserDataConfiguration;
extern const ItemClassDecl ExecuteDeviceCommandV2;
extern const ItemClassDecl SendDeviceCommand;
extern const ItemClassDecl BridgeCommand;
extern const ItemClassDecl BXPBandwidthTestCommand;
extern const ItemClassDecl BXPBandwidthTestPacket;
extern const ItemClassDecl RFAgilityRead;
extern const RecordClassDecl BucketSettings;
extern const ItemClassDecl RFAgilityWrite;
extern const ItemClassDecl CacheRequest;
extern const ItemClassDecl CacheReadResult;
extern const ItemClassDecl NavigationModeDataBackhaulCommand;
extern const ItemClassDecl RedundantPowerCommand;
extern const ItemClassDecl RstpConfigCommand;
extern const ItemClassDecl PersistentPropertyTypes;
extern const ItemClassDecl PersistentPropertyData;
extern const ItemClassDecl SetProtectedPersistentProperty;
extern const ItemClassDecl GetProtectedPersistentPropertyValue;
extern const ItemClassDecl GetProtectedPersistentPropertyList;
extern const ItemClassDecl LEDReport;
extern const ItemClassDecl DeviceSize;

// System ownership and serial-number map items: internal_data_items_ownership.cpp.
extern const ItemClassDecl SystemOwnershipRequest;
extern const ItemClassDecl SystemOwnershipReply;
extern const ItemClassDecl InactiveSerialNumbers;
extern const ItemClassDecl Ack;
extern const ItemClassDecl SystemOwnershipReleaseUnconfigured;
extern const ItemClassDecl AcknowledgeListResponse;
extern const RecordClassDecl TagOwnershipReport;
extern const ItemClassDecl PeriodicSystemOwnershipReport;
extern const ItemClassDecl TransferTagOwnership;
extern const ItemClassDecl PeriodicSystemOwnershipReportV2;
extern const ItemClassDecl AckTagResponseMapping;
extern const RecordClassDecl NetworkIdSerialNumberMapEntry;
extern const ItemClassDecl NetworkIdSerialNumberMap;
extern const RecordClassDecl SeederIndexSerialNumberMapEntry;
extern const ItemClassDecl SeederIndexSerialNumberMap;
extern const ItemClassDecl RFScheduleV3;
extern const ItemClassDecl PreallocatedSlotAssignments;
extern const ItemClassDecl ForceConflict;

// Ranging and anchor residual items: internal_data_items_ranging.cpp.
extern const ItemClassDecl PositionStatsV1;
extern const ItemClassDecl AnchorResiduals;
extern const ItemClassDecl AnchorResidualsV2;
extern const ItemClassDecl AnchorResidualsV3;
extern const RecordClassDecl MultiRangeRx;
extern const ItemClassDecl MrTransmissionV1;
extern const ItemClassDecl MrReceptionV1;
extern const ItemClassDecl PositionStatsV2;
extern const ItemClassDecl AnchorResidualsV4;
extern const ItemClassDecl AnchorResidualsV5;
extern const ItemClassDecl AnchorResidualsV6;

// Radar, angle-of-arrival and self-calibration items: internal_data_items_radar.cpp.
extern const ItemClassDecl AngleOfArrivalV4;
extern const RecordClassDecl RadarInterfaceData;
extern const ItemClassDecl RadarDebugV1;
extern const RecordClassDecl RadarInterfaceDataV2;
extern const ItemClassDecl RadarDebugV2;
extern const ItemClassDecl SelfCalibrationDebug;
extern const ItemClassDecl PhaseBackhaul;
extern const RecordClassDecl SingleAntennaSelfCalibration;
extern const ItemClassDecl SelfCalibrationInputData;
extern const ItemClassDecl SelfCalibrationDebugV2;
extern const ItemClassDecl SelfCalibrationDebugV3;
extern const ItemClassDecl SelfCalibrationDebugV4;
extern const RecordClassDecl RadarInterfaceDataV3;
extern const ItemClassDecl RadarDebugV3;
extern const RecordClassDecl RadarInterfaceDataV4;
extern const ItemClassDecl RadarDebugV4;
extern const RecordClassDecl RadarPositionDebugData;
extern const ItemClassDecl RadarDebugV5;
extern const RecordClassDecl AnchorAngleData;
extern const ItemClassDecl PhaseOrientationDebug;
extern const ItemClassDecl AngleOfArrivalV6;

// UWB radio, stack and time model statistics items: internal_data_items_stats.cpp.
extern const ItemClassDecl TransceiverStatsV1;
extern const ItemClassDecl UWBNetworkStatsV1;
extern const ItemClassDecl UWBStackStatsV1;
extern const ItemClassDecl UWBStackNetworkInterfaceStatsV1;
extern const ItemClassDecl UWBStackNetworkLayerStatsV1;
extern const ItemClassDecl UWBStackEventManagerStatsV1;
extern const ItemClassDecl UWBStackLinkLayerStatsV1;
extern const ItemClassDecl UWBStackPhysicalLayerStatsV1;
extern const ItemClassDecl UWBStackDeviceStatsV1;
extern const ItemClassDecl LumendTimeModelStats;

// Ranging exchange items: internal_data_items_exchange.cpp.
extern const ItemClassDecl CamrDiscovery;
extern const ItemClassDecl AnchorAnnounceRx;
extern const ItemClassDecl CamrStartRx;
extern const ItemClassDecl CamrStampRx;
extern const RecordClassDecl AnchorStampRx;
extern const ItemClassDecl CamrEndRx;
extern const ItemClassDecl CamrStampTx;
extern const ItemClassDecl AnchorAnnounceTx;
extern const ItemClassDecl TrickleBufferDataRx;
extern const ItemClassDecl CamrDiscoveryV2;
extern const ItemClassDecl MrStartRx;
extern const ItemClassDecl MrStampTx;
extern const ItemClassDecl MrStampRx;
extern const RecordClassDecl AnchorMrStampRx;
extern const ItemClassDecl MrEndRx;
extern const ItemClassDecl RamrNotificationRx;
extern const ItemClassDecl RamrSelfCalibrationTx;
extern const ItemClassDecl RamrSelfCalibrationRx;
extern const ItemClassDecl RamrSelfCalibrationTxV2;
extern const ItemClassDecl RamrRiderRx;
extern const ItemClassDecl DamrPacket;

// Device diagnostics, traffic, zone and simulation items: internal_data_items_diagnostics.cpp.
extern const ItemClassDecl ConfigurationDumpV1;
extern const ItemClassDecl NetworkTraffic;
extern const ItemClassDecl ProcessorStats;
extern const ItemClassDecl DebugTraffic;
extern const ItemClassDecl UWBSnifferPacket;
extern const ItemClassDecl EthernetStats;
extern const ItemClassDecl PoeDebug;
extern const ItemClassDecl SimulatedUWBTransmission;
extern const ItemClassDecl SimulatedReset;
extern const ItemClassDecl SimulatedRepeatRate;
extern const ItemClassDecl ZoneBreachDataV2;
extern const RecordClassDecl EthernetPortStatus;
extern const ItemClassDecl EthernetStatus;

// The 174 data item classes, in catalog order.
std::span<const ItemClass* const> internal_data_item_classes();
// The 18 record classes (17 element records and DomainInformation), in catalog order.
std::span<const RecordClass* const> internal_record_classes();

// Enters every data item class of the catalog in BXPDataItem's registry `data_item_classes` under
// its type code (records never), after loading the command module (the command queue's registry
// is filled by register_internal_network_commands()). Runs once; later calls return at once.
void register_internal_data_items();

}  // namespace trel::bxp::data_items
