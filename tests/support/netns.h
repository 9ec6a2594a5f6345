// Puts the calling process into a network namespace of its own with only loopback up, so that no
// server, multicast membership or datagram of a test reaches a real network. Call before any thread
// starts. Returns an empty text on success, else why it could not be done.
#pragma once

#include <string>

namespace trel::test {

std::string enter_private_network_namespace();

}  // namespace trel::test
