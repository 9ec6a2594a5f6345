// The hook slots of the internal data item classes (see internal_data_item_hooks.h), bound to the
// hand-written behaviour of internal_data_item_codecs.h. Empty slots keep the generic behaviour:
// the records of that kind are built by the generic rule and shown as their fields joined by ", ".
#include "bxp/data_items/internal/internal_data_item_hooks.h"

#include "bxp/data_items/internal_data_item_codecs.h"

namespace trel::bxp::data_items::hooks {

using namespace codecs;

// constinit makes the compiler reject an initialiser that would have to run at start-up, so this
// table is ready before another source's statics read it. Hooks not named in the braces keep their
// defaults. The extern declaration in the header gives this const object external linkage.
constinit const RecordHooks PinConfig{.equals = &pin_config_equals};
constinit const RecordHooks PortInformation{};
// The decoder stores an empty list in commands before it reads the first header, so an empty
// payload still leaves the field set. The encoder writes 4 header bytes first and fills them in
// once the payload size is known.
constinit const ItemHooks ExecuteDeviceCommandV2{.encode = &encode_execute_device_command_v2,
                                                 .decode = &decode_execute_device_command_v2,
                                                 .text = &execute_device_command_v2_text,
                                                 .decode_sets_every_field = true};
constinit const RecordHooks BucketSettings{};
// Encoding overwrites both counts with the list lengths, so counts set by a caller do not survive.
// Decoding cuts by them: a num_acknowledged of 3 gives the first list at most 3 × 4 = 12 bytes.
constinit const ItemHooks AcknowledgeListResponse{.encode = &encode_acknowledge_list_response,
                                                  .decode = &decode_acknowledge_list_response,
                                                  .decode_sets_every_field = true};
constinit const RecordHooks MultiRangeRx{};
// The flag holds because the shared decoder walks the whole definition or throws. A count of 2
// gives the list at most 2 × 18 = 36 bytes, or what is left if that is less.
constinit const ItemHooks MrTransmissionV1{.encode = &encode_mr_packets,
                                           .decode = &decode_mr_packets,
                                           .decode_sets_every_field = true};
// Shares its functions with MrTransmissionV1, and they choose the slots by the item's class. The
// encoder uses the reception slots for a class other than MrTransmissionV1, while the decoder
// throws std::logic_error for a class it has no cuts for.
constinit const ItemHooks MrReceptionV1{.encode = &encode_mr_packets,
                                        .decode = &decode_mr_packets,
                                        .decode_sets_every_field = true};
constinit const RecordHooks TagOwnershipReport{};
// Decoding limits owned_tags by num_tags_owned, but tag_ownership_reports is offered the rest of
// the payload whatever num_tags_unowned says. Encoding sets both counts from their lists.
constinit const ItemHooks PeriodicSystemOwnershipReport{.encode = &encode_system_ownership_report,
                                                        .decode = &decode_system_ownership_report,
                                                        .decode_sets_every_field = true};
constinit const ItemHooks PeriodicSystemOwnershipReportV2{.encode = &encode_system_ownership_report,
                                                          .decode = &decode_system_ownership_report,
                                                          .decode_sets_every_field = true};
constinit const RecordHooks AnchorStampRx{};
constinit const RecordHooks AnchorMrStampRx{.construct = &construct_anchor_mr_stamp_rx};
constinit const ItemHooks AngleOfArrivalV4{.text = &angle_of_arrival_v4_text};
constinit const RecordHooks RadarInterfaceData{};
constinit const RecordHooks RadarInterfaceDataV2{};
constinit const ItemHooks SelfCalibrationDebug{.text = &self_calibration_debug_text};
constinit const RecordHooks SingleAntennaSelfCalibration{};
constinit const ItemHooks SelfCalibrationDebugV2{.text = &self_calibration_debug_v2_text};
constinit const ItemHooks SelfCalibrationDebugV3{.text = &self_calibration_debug_v3_text};
constinit const ItemHooks SelfCalibrationDebugV4{.text = &self_calibration_debug_v4_text};
constinit const RecordHooks RadarInterfaceDataV3{};
constinit const RecordHooks RadarInterfaceDataV4{};
constinit const RecordHooks SeederIndexSerialNumberMapEntry{
    .construct = &construct_seeder_index_serial_number_map_entry};
constinit const RecordHooks RadarPositionDebugData{.construct = &construct_radar_position_debug_data,
                                                   .text = &radar_position_debug_data_text};
// The decoder sizes each position record from its own interface count: 2 interfaces need 18 + 2 ×
// 25 = 68 bytes. With 60 left it throws DecodeError instead of keeping a short record, and di_data
// then holds the bytes from that record on.
constinit const ItemHooks RadarDebugV5{.decode = &decode_radar_debug_v5, .decode_sets_every_field = true};
constinit const ItemHooks AngleOfArrivalV6{.text = &angle_of_arrival_v6_text};
constinit const ItemHooks DamrPacket{.text = &damr_packet_text};
constinit const RecordHooks EthernetPortStatus{};

}  // namespace trel::bxp::data_items::hooks
