/*
 * Keeps the type code and length as given and takes over the caller's share of the packet.
 */
#include "outside/bxp.h"

namespace trel {

BxpDataItem::BxpDataItem(int bxp_type, int length, std::shared_ptr<const BxpPacket> packet)
    : bxp_type(bxp_type), length(length), packet(std::move(packet)) {}

BxpDataItem::~BxpDataItem() = default;

}  // namespace trel
