// Discovery, image and content transfer items of the internal data item catalog
// (bxp.data_items.internal_data_items). One declaration per class, one line per field in
// payload order; each element record stands before the first item that lists it.
#include "bxp/data_items/internal/internal_data_item_hooks.h"
#include "bxp/data_items/internal_data_items.h"

namespace trel::bxp::data_items {

// clang-format off
const ItemClassDecl ImageNotificationV1{"ImageNotificationV1", 0x800A, {
    DIUInt8Attr("image_type"),
    DIFixedLengthStrAttr("image_version", 32),
    DIFixedLengthBytesAttr("image_sha1", 20),
    DIUInt32Attr("image_size"),
    DIUInt16Attr("sector_size"),
    DISerialNumberAttr("image_serial"),
    DIFixedLengthBytesAttr("hardware_match", 20),
}};

// Asks for one sector of an image. `image_serial` and `sha1_end` pick the image, and `sha1_end`
// has room for just 4 of the 20 bytes that ImageNotificationV1 carries in `image_sha1`.
const ItemClassDecl ImageRequestV1{"ImageRequestV1", 0x800B, {
    DISerialNumberAttr("image_serial"),
    DIUInt32Attr("sha1_end"),
    DIUInt16Attr("sector_number"),
}};

// Opens with the three fields of ImageRequestV1 in the same order and widths, so a sector can be
// matched to its request field by field. No field gives the length of `sector`; keep it last,
// where the end of the payload can close it.
const ItemClassDecl ImageSectorV1{"ImageSectorV1", 0x800C, {
    DISerialNumberAttr("image_serial"),
    DIUInt32Attr("sha1_end"),
    DIUInt16Attr("sector_number"),
    DIVariableLengthBytesAttr("sector"),
}};

// The first seven fields match IPAssignmentV1 in order and width; `listen_ip` is the one addition,
// so this payload is 29 bytes against 25. Addresses and mask are 32 bits wide, which leaves room
// for IPv4 only.
const ItemClassDecl IPDiscoveryV1{"IPDiscoveryV1", 0x800D, {
    DIUInt32Attr("transaction_id"),
    DIFixedLengthBytesAttr("mac_address", 6),
    DIUInt32Attr("ip_address"),
    DIUInt32Attr("subnet_mask"),
    DIUInt32Attr("default_gateway"),
    DIUInt16Attr("vlan_id"),
    DIUInt8Attr("config_type"),
    DIUInt32Attr("listen_ip"),
}};

// Repeats `transaction_id` and `mac_address` from IPDiscoveryV1, which lets the two be paired. Its
// size is 4 + 6 + 4 + 4 + 4 + 2 + 1 = 25 bytes. A change to a shared field has to be made in both
// declarations to keep them aligned.
const ItemClassDecl IPAssignmentV1{"IPAssignmentV1", 0x800E, {
    DIUInt32Attr("transaction_id"),
    DIFixedLengthBytesAttr("mac_address", 6),
    DIUInt32Attr("ip_address"),
    DIUInt32Attr("subnet_mask"),
    DIUInt32Attr("default_gateway"),
    DIUInt16Attr("vlan_id"),
    DIUInt8Attr("config_type"),
}};

// `server_instance` is a serial-number field here, while UWBDiscoveryV1 declares the same name as
// a plain 32-bit integer; code that handles both items must not assume one type.
const ItemClassDecl WiredDiscoveryV1{"WiredDiscoveryV1", 0x800F, {
    DIUInt8Attr("hardware_version"),
    DISerialNumberAttr("server_instance"),
    DIUInt64Attr("capabilities"),
    DIVariableLengthBytesAttr("payload"),
}};

// Versions 2 and 3 have no `server_instance`; version 4 has it again, but as a serial number. The
// layouts of the four versions are not extensions of each other, so the type code must select the
// declaration before any field is read.
const ItemClassDecl UWBDiscoveryV1{"UWBDiscoveryV1", 0x801A, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt32Attr("server_instance"),
    DIUInt64Attr("nt64"),
    DISignalStrengthAttr("signal_strength"),
    DIUInt8Attr("nt_quality"),
    DIUInt8Attr("hardware_version"),
    DIVariableLengthBytesAttr("payload"),
}};

// Code 0x8027 is one below UWBDiscoveryV2's, so version 3 comes first.
const ItemClassDecl UWBDiscoveryV3{"UWBDiscoveryV3", 0x8027, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("nt64"),
    DISignalStrengthAttr("signal_strength"),
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("nt_quality"),
    DIUInt8Attr("hardware_version"),
    DIUInt32Attr("recovery_sha1"),
    DIUInt32Attr("bootloader_sha1"),
    DIUInt32Attr("firmware_sha1"),
    DIVariableLengthBytesAttr("payload"),
}};

// Version 3's layout without `interface_id`. Reading a version 3 payload with this declaration
// would take `interface_id` for `nt_quality` and put each later field one byte off. The three
// `_sha1` fields hold 4 bytes each, not a full 20-byte digest.
const ItemClassDecl UWBDiscoveryV2{"UWBDiscoveryV2", 0x8028, {
    DISerialNumberAttr("source_serial_number"),
    DIUInt64Attr("nt64"),
    DISignalStrengthAttr("signal_strength"),
    DIUInt8Attr("nt_quality"),
    DIUInt8Attr("hardware_version"),
    DIUInt32Attr("recovery_sha1"),
    DIUInt32Attr("bootloader_sha1"),
    DIUInt32Attr("firmware_sha1"),
    DIVariableLengthBytesAttr("payload"),
}};

// No fields: the type code is the whole message.
const ItemClassDecl DBChanged{"DBChanged", 0x802B, {}};

// Carries the full 32-byte digest, whereas ContentRequestV1 and ContentSectorV1 name the content
// by an 8-byte `sha256_end`.
const ItemClassDecl ContentDiscoveryV1{"ContentDiscoveryV1", 0x8036, {
    DIFixedLengthBytesAttr("sha256", 32),
}};

// Has no sector count; it follows from the two sizes, rounded up. For example, a `content_size` of
// 1,000,000 with a `sector_size` of 1,024 makes 977 sectors, the last one holding 576.
const ItemClassDecl ContentNotificationV1{"ContentNotificationV1", 0x8037, {
    DIFixedLengthBytesAttr("sha256", 32),
    DIUInt64Attr("content_size"),
    DIUInt16Attr("sector_size"),
}};

// Content counterpart of ImageRequestV1 with wider fields: 8 digest bytes instead of 4, and a
// 32-bit sector number where the image items stop at 65,535.
const ItemClassDecl ContentRequestV1{"ContentRequestV1", 0x8038, {
    DIUInt64Attr("sha256_end"),
    DIUInt32Attr("sector_number"),
}};

// The 12 bytes ahead of `sector` are laid out exactly as in ContentRequestV1, so a change to one
// header must be mirrored in the other.
const ItemClassDecl ContentSectorV1{"ContentSectorV1", 0x8039, {
    DIUInt64Attr("sha256_end"),
    DIUInt32Attr("sector_number"),
    DIVariableLengthBytesAttr("sector"),
}};

// Ordered differently from versions 1 to 3: the device's serial number is the seventh field
// instead of the first, and a single 32-bit firmware ending replaces the three digests of versions
// 2 and 3.
const ItemClassDecl UWBDiscoveryV4{"UWBDiscoveryV4", 0x8040, {
    DIUInt64Attr("nt64"),
    DISignalStrengthAttr("signal_strength"),
    DIUInt8Attr("interface_id"),
    DIUInt8Attr("nt_quality"),
    DIUInt8Attr("announce_header"),
    DISerialNumberAttr("server_instance"),
    DISerialNumberAttr("serial_number"),
    DIUInt32Attr("sequence_number_and_capabilities"),
    DIUInt32Attr("firmware_IVSHA_ending"),
    DIVariableLengthBytesAttr("optional_capability_data"),
}};

// Has the same 4-byte layout as ServerReady, so only the type code, 0x8041 against 0x8045, tells
// the two apart.
const ItemClassDecl DevicesReady{"DevicesReady", 0x8041, {
    DIUInt32Attr("server_instance"),
}};

const ItemClassDecl ServerReady{"ServerReady", 0x8045, {
    DIUInt32Attr("server_instance"),
}};

// Each sector describes its whole content, with 84 bytes of header before `data`, so it can be
// placed without an earlier ContentNotificationV1. `sector_size` is 32 bits wide here and 16 bits
// there.
const ItemClassDecl ContentSectorV2{"ContentSectorV2", 0x8047, {
    DIFixedLengthBytesAttr("sha256", 32),
    DIFixedLengthStrAttr("version_string", 32),
    DIUInt64Attr("content_size"),
    DIUInt32Attr("sector_size"),
    DIUInt32Attr("sector_count"),
    DIUInt32Attr("sector_index"),
    DIVariableLengthBytesAttr("data"),
}};

const ItemClassDecl ParticleUpdater{"ParticleUpdater", 0x8050, {
    DIUInt8Attr("flags"),
}};

// The empty braces after the fields hold the place where other items name their hooks. Both tables
// are read by position, from 0: entry 10 of `status_strings` is "too big" and entry 16, the last,
// is "cannot load program". The "?" entries keep later texts at their codes, so do not remove
// them. `image_names` covers 0 to 3 only.
const ItemClassDecl ParticleUpdaterStats{"ParticleUpdaterStats", 0x807E, {
    DIFixedLengthStrAttr("image_version", 32),
    DIFixedLengthBytesAttr("image_sha1", 20),
    DIUInt32Attr("image_size"),
    DIUInt32Attr("bytes_saved"),
    DIUInt16Attr("sector_number"),
    DIUInt16Attr("sector_size"),
    DIUInt8Attr("image_type"),
    DIUInt8Attr("status"),
}, {}, {
    {"status_strings", List{
        "?", "saved", "already saved", "complete", "?", "?", "?", "?", "?", "?", "too big",
        "failed malloc", "failed qpush", "no processor", "failed write to flash",
        "bad sha", "cannot load program"}},
    {"image_names", List{
        "recovery", "bootloader", "firmware", "almanac"}}}};

// Unlike ImageRequestV1, it starts with receive statistics and names the image by `ivsha1_ending`,
// a 32-bit field as wide as `firmware_ivsha1_ending` in CamrDiscoveryV2.
const ItemClassDecl OtaImageRequest{"OtaImageRequest", 0x8083, {
    DIRxStatsAttribute("rx_stats"),
    DISerialNumberAttr("serial_number"),
    DIUInt32Attr("ivsha1_ending"),
    DIUInt16Attr("sector_number"),
}};

// The width of a register is not part of the layout, so the byte length of `backup_registers`
// cannot be worked out from `total_registers` alone.
const ItemClassDecl BackupRegisterContents{"BackupRegisterContents", 0x80D5, {
    DIUInt16Attr("total_registers"),
    DIVariableLengthBytesAttr("backup_registers"),
}};

// Declares no layout of its own: the base's empty one.
const ItemClassDecl SwapImageCommand{"SwapImageCommand", 0x80D7, {}};
// clang-format on

}  // namespace trel::bxp::data_items
