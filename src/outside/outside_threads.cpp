/*
 * A table row supplies the thread name and channel suffix, and its keeps_records flag alone
 * decides whether a message is recorded or dropped.
 */
#include "outside/outside_threads.h"

namespace trel {

OutsideWorkerThread::OutsideWorkerThread(const std::string& trelnet_name, const OutsideWorkerRow& row)
    : KvSubscriberThread(trelnet_name, std::string(row.thread_name)), row(row) {
  channel = trelnet_name + std::string(row.channel_suffix);
}

void OutsideWorkerThread::handle_message(const std::string& message_data) {
  if (row.keeps_records) handle_list_message_data(message_data);
}

}  // namespace trel
