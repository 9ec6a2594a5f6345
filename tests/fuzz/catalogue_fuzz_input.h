// Fuzz properties of the network command catalogue and of the image census item, run by the BXP
// fuzz entry (bxp_fuzz_input.h) for its selector values 3 and 4.
#pragma once

#include <string>

#include "bxp/bxp.h"
#include "bxp/internal_network_commands.h"

namespace trel::bxp::fuzz {

// The bytes as the payload of a command queue whose commands are then decoded field by field by
// their catalogue classes (nested queues too). A command that decodes must show its text, encode
// without growing, and — where its class reads its own encoding back unchanged (every generic
// class; the layer-one test when its length part matches its lengths) — come back to the same
// fields and bytes. Returns "" when every property held.
std::string check_catalogue_queue(ByteView payload);

// Whether a decoded queue that has been encoded once (so every command in it is decoded) reads its
// own encoding back unchanged: false when it holds, at any depth, a layer-one test whose length
// part disagrees with its lengths, which re-splits its patterns on every decode, or a nested queue
// whose bit field is shorter than its bitfield_length says.
bool reads_itself_back(const UWBNetworkCommandItem& queue);

// The bytes as an image census payload: under 97 bytes it must fail to decode; otherwise it fails
// only on a record version that is not UTF-8, and a decoded item holds every whole record, texts
// no longer than their fields, and a text form with its fixed opening.
std::string check_image_census(ByteView payload);

}  // namespace trel::bxp::fuzz
