// bxp.bxp: the generic codec of the BXP data protocol. Classes are data: a data item class, an
// element record class or a network command class is a descriptor (name, type code, an ordered
// `definition` of attribute objects, optional hooks for its own encoder, decoder and text form).
// One generic encoder, decoder and text form walk a class's `definition`; only classes with
// behaviour of their own carry code, in hooks. Every decoder reads from the front of a byte span and
// never past its end; truncated input is a DecodeError, a value that does not fit its field is an
// EncodeError.
//
// How a catalog declares its classes (one static table per family, one line per class):
//
//   // An element record: a plain value class with a definition (no type code).
//   const RecordClassDecl PinConfig{"PinConfig", {DIUInt8Attr("data")},
//                                   {.text = &pin_config_text}};   // hooks only where needed
//
//   // A data item class: name, 16-bit type code, definition; hooks and class extras optional.
//   const ItemClassDecl PinConfigurationReportV1{"PinConfigurationReportV1", 0x000D,
//       {DIUInt32Attr("gnt"), DIUInt8Attr("pin_bank"), DIUInt8Attr("pin_mask"),
//        DIListAttr("pin_configurations", PinConfig)}};
//   const ItemClassDecl RadarDebugV5{"RadarDebugV5", 0x80BB, {...}, {.decode = &decode_radar_v5}};
//   const ItemClassDecl ParticleUpdaterStats{"ParticleUpdaterStats", 0x807E, {...}, {},
//       {{"status_strings", List{"?", "saved", ...}}}};
//
//   // A network command class (bxp/internal_network_commands.h): name, 8-bit code, definition.
//   const CommandClassDecl ScheduleReception{"ScheduleReception", 6,
//       {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
//        DIUInt32Attr("duration")}};
//
//   // Registration is explicit, once, by whoever loads the catalog (no static self-registration):
//   void register_internal_data_items() {
//     static std::once_flag once;
//     std::call_once(once, [] { for (const ItemClass* c : all_items()) BXPDataItem::register_class(*c); });
//   }
//
// The `...Decl` wrappers keep a descriptor alive for the whole process (never destroyed, so threads
// still decoding at exit are safe); a descriptor may name a class of another translation unit (a
// list's element class) because only its address is taken while statics are initialised.
//
// Values: a field holds a `Value` (None, bool, signed or unsigned 64-bit integer, double, text,
// bytes, serial number, list, or an object: an element record or a command item). Field values live
// in each object, apart from its class's constants: a payload field named `type` or `length` never
// changes the class's code.
//
// Threads: descriptors and the registry may be used from any thread. Objects (items, records,
// values) are plain values: one thread at a time.
//
// The parts, each with its own header: the value model and its errors (bxp_values.h), the attribute
// kinds and definitions (bxp_attribute_kinds.h), class descriptors, objects and the generic walkers
// (bxp_classes.h), element records (bxp_records.h), data items and their registry
// (bxp_data_items.h), and the datagram (bxp_packet.h). This header includes them all.
#pragma once

#include "bxp/bxp_attribute_kinds.h"
#include "bxp/bxp_classes.h"
#include "bxp/bxp_data_items.h"
#include "bxp/bxp_packet.h"
#include "bxp/bxp_records.h"
#include "bxp/bxp_values.h"
