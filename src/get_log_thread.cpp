/*
 * Sets up a subscriber whose message handler has no effect.
 */
#include "get_log_thread.h"

namespace trel {

GetLogThread::GetLogThread(const std::string& trelnet_name, int max_log_messages)
    : KvSubscriberThread(trelnet_name, "get_log_thread"), max_log_messages(max_log_messages) {
  // The suffix is a string_view, copied because operator+ needs a std::string: network "lab" gives
  // "lab:log_channel".
  channel = trelnet_name + std::string(CHANNEL_SUFFIX);
}

void GetLogThread::handle_message(const std::string& message_data) { (void)message_data; }

}  // namespace trel
