// Hook slots of the internal data item classes whose behaviour is hand-written: own encoders and
// decoders, text forms, record constructors and equality. The catalog hands each of these to its
// class's declaration; a slot left empty keeps the generic behaviour of bxp/bxp.h. Each object is
// constant-initialised, so the catalog may read it while its own statics are built.
#pragma once

#include "bxp/bxp.h"

namespace trel::bxp::data_items::hooks {

extern const RecordHooks PinConfig;                        // construct, equals, text
extern const RecordHooks PortInformation;                  // construct, text
extern const ItemHooks ExecuteDeviceCommandV2;             // decode, encode, text
extern const RecordHooks BucketSettings;                   // construct, text
extern const ItemHooks AcknowledgeListResponse;            // decode, encode
extern const RecordHooks MultiRangeRx;                     // construct, text
extern const ItemHooks MrTransmissionV1;                   // decode, encode
extern const ItemHooks MrReceptionV1;                      // decode, encode
extern const RecordHooks TagOwnershipReport;               // construct, text
extern const ItemHooks PeriodicSystemOwnershipReport;      // decode, encode
extern const ItemHooks PeriodicSystemOwnershipReportV2;    // decode, encode
extern const RecordHooks AnchorStampRx;                    // construct, text
extern const RecordHooks AnchorMrStampRx;                  // construct, text
extern const ItemHooks AngleOfArrivalV4;                   // text
extern const RecordHooks RadarInterfaceData;               // construct, text
extern const RecordHooks RadarInterfaceDataV2;             // construct, text
extern const ItemHooks SelfCalibrationDebug;               // text
extern const RecordHooks SingleAntennaSelfCalibration;     // construct, text
extern const ItemHooks SelfCalibrationDebugV2;             // text
extern const ItemHooks SelfCalibrationDebugV3;             // text
extern const ItemHooks SelfCalibrationDebugV4;             // text
extern const RecordHooks RadarInterfaceDataV3;             // construct, text
extern const RecordHooks RadarInterfaceDataV4;             // construct, text
extern const RecordHooks SeederIndexSerialNumberMapEntry;  // construct, text
extern const RecordHooks RadarPositionDebugData;           // construct, text
extern const ItemHooks RadarDebugV5;                       // decode
extern const ItemHooks AngleOfArrivalV6;                   // text
extern const ItemHooks DamrPacket;                         // text
extern const RecordHooks EthernetPortStatus;               // construct, text

}  // namespace trel::bxp::data_items::hooks
