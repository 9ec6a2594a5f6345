// The hook slots of the internal data item classes (see internal_data_item_hooks.h). Empty slots
// keep the generic behaviour.
#include "bxp/data_items/internal_data_item_hooks.h"

namespace trel::bxp::data_items::hooks {

// Constant hook tables, one object per class: RecordHooks for element records, ItemHooks for whole
// data items. With constinit, an initializer that needs run-time code fails to compile, so dynamic
// initialisation in another source file can read these objects whatever the link order. Names such
// as PinConfig also exist in the enclosing namespace; the nested hooks namespace keeps the two
// apart.
constinit const RecordHooks PinConfig{};
constinit const RecordHooks PortInformation{};
// ItemHooks, because the codec functions of this class take a BXPDataItem; those of element
// records such as PinConfig take a Record.
constinit const ItemHooks ExecuteDeviceCommandV2{};
constinit const RecordHooks BucketSettings{};
constinit const ItemHooks AcknowledgeListResponse{};
constinit const RecordHooks MultiRangeRx{};
constinit const ItemHooks MrTransmissionV1{};
constinit const ItemHooks MrReceptionV1{};
constinit const RecordHooks TagOwnershipReport{};
constinit const ItemHooks PeriodicSystemOwnershipReport{};
constinit const ItemHooks PeriodicSystemOwnershipReportV2{};
constinit const RecordHooks AnchorStampRx{};
constinit const RecordHooks AnchorMrStampRx{};
constinit const ItemHooks AngleOfArrivalV4{};
constinit const RecordHooks RadarInterfaceData{};
constinit const RecordHooks RadarInterfaceDataV2{};
constinit const ItemHooks SelfCalibrationDebug{};
constinit const RecordHooks SingleAntennaSelfCalibration{};
constinit const ItemHooks SelfCalibrationDebugV2{};
constinit const ItemHooks SelfCalibrationDebugV3{};
constinit const ItemHooks SelfCalibrationDebugV4{};
constinit const RecordHooks RadarInterfaceDataV3{};
constinit const RecordHooks RadarInterfaceDataV4{};
constinit const RecordHooks SeederIndexSerialNumberMapEntry{};
constinit const RecordHooks RadarPositionDebugData{};
constinit const ItemHooks RadarDebugV5{};
constinit const ItemHooks AngleOfArrivalV6{};
constinit const ItemHooks DamrPacket{};
// A const object at namespace scope has internal linkage unless an earlier declaration says
// extern, so a new entry also needs its extern declaration in the included header.
constinit const RecordHooks EthernetPortStatus{};

}  // namespace trel::bxp::data_items::hooks
