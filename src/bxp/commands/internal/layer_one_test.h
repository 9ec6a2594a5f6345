// The codec of the layer-one test command (code 96): besides its four fixed fields it carries a
// length pattern (u16 values) and a delay pattern (u32 values) in its last field, split after
// `length_pattern_size` bytes; an item holds them as the members `lengths` and `delays`. These are
// the hooks that the command's class declaration names. Same threading as any command item.
#pragma once

#include <string>

#include "bxp/internal_network_commands.h"

namespace trel::bxp {

// Decodes cmd_data into the fixed fields and new `lengths` / `delays` lists: whole two-byte groups
// of the first `length_pattern_size` bytes become lengths, whole four-byte groups of the rest
// become delays, and leftover bytes of either part are dropped. Errors of the fixed fields pass on.
void decode_layer_one_test(UWBNetworkCommandItem& item);

// Appends the fixed fields, then every length as u16 and every delay as u32, little-endian, with
// no count; the two size fields are written as held. EncodeError for a length outside 0..65535 or
// a delay outside 0..4294967295; NoSuchField while `lengths` or `delays` is unset.
void encode_layer_one_test_payload(UWBNetworkCommandItem& item, Bytes& out);

// "G, 0x60, repeat_count, delay_pattern_size, length_pattern_size, command, [lengths], [delays]",
// never indented.
std::string layer_one_test_text(const UWBNetworkCommandItem& item);

inline constexpr CommandHooks LAYER_ONE_TEST_HOOKS{.decode = &decode_layer_one_test,
                                                   .encode_payload = &encode_layer_one_test_payload,
                                                   .text = &layer_one_test_text};

}  // namespace trel::bxp
