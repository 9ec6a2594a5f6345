// Stand-ins for the outside per-network threads: the ten worker classes of THREAD_CLASSES other
// than DeviceHealthThread, and the notification listener. Each listens on "<name><CHANNEL_SUFFIX>"
// and ends on the stop text; the workers marked "keeps records" keep one record per device of the
// device objects published on their channel (data_items, keyed by the upper-cased serial number),
// which the pending-devices resources read; the others drop what arrives.
// Construct any of them with std::make_shared, then start() once; data_items() may be read from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "kv_subscriber_thread.h"

namespace trel {

// One row of the table below: the class, its thread (and logger) name, its channel suffix and
// whether it keeps the device records published on its channel.
struct OutsideWorkerRow {
  std::string_view class_name;
  std::string_view thread_name;
  std::string_view channel_suffix;
  bool keeps_records;
};

// The outside threads with no state of their own:
//   class name, thread name, channel suffix, keeps records.
#define TREL_OUTSIDE_WORKERS(ROW)                                                                          \
  ROW(DeviceConnectivityThread, "device_connectivity_thread", ":device_connectivity_channel", true)        \
  ROW(FirmwareUpdateThread, "firmware_update_thread", ":firmware_update_channel", true)                    \
  ROW(FirmwareVersionThread, "firmware_version_thread", ":firmware_version_channel", true)                 \
  ROW(InstanceIdThread, "instance_id_thread", ":instance_id_channel", false)                               \
  ROW(LastKnownPositionsThread, "last_known_positions_thread", ":last_known_positions_channel", false)     \
  ROW(RxTxLockThread, "rx_tx_lock_thread", ":rx_tx_lock_channel", false)                                   \
  ROW(CalibrationStatusThread, "calibration_status_thread", ":calibration_status_channel", false)          \
  ROW(CalibrationVerificationStatusThread, "calibration_verification_status_thread",                       \
      ":calibration_verification_status_channel", false)                                                   \
  ROW(PersistentPropertiesThread, "persistent_properties_thread", ":persistent_properties_channel", false) \
  ROW(NotificationThread, "notification_thread", ":notification_channel", false)

namespace outside_workers {
#define TREL_OUTSIDE_WORKER_ROW(Class, thread_name, channel_suffix, keeps_records) \
  inline constexpr OutsideWorkerRow Class{#Class, thread_name, channel_suffix, keeps_records};
TREL_OUTSIDE_WORKERS(TREL_OUTSIDE_WORKER_ROW)
#undef TREL_OUTSIDE_WORKER_ROW

// The log worker: the one outside worker built with a value of its own (the network's limit of log
// messages); it drops what arrives.
inline constexpr OutsideWorkerRow GetLogThread{"GetLogThread", "get_log_thread", ":log_channel", false};
}  // namespace outside_workers

// The one class behind every row: a channel listener that keeps or drops what arrives.
class OutsideWorkerThread : public KvSubscriberThread {
 public:
  // Sets channel to trelnet_name + row.channel_suffix; starts nothing. `row` is a table row, which
  // lives as long as the process.
  OutsideWorkerThread(const std::string& trelnet_name, const OutsideWorkerRow& row);

  void handle_message(const std::string& message_data) override;

  const OutsideWorkerRow& row;
};

// The named class of one row, so that each outside thread keeps a type of its own.
template <const OutsideWorkerRow& Row>
class OutsideWorker : public OutsideWorkerThread {
 public:
  static constexpr std::string_view CHANNEL_SUFFIX = Row.channel_suffix;

  explicit OutsideWorker(const std::string& trelnet_name) : OutsideWorkerThread(trelnet_name, Row) {}
};

#define TREL_OUTSIDE_WORKER_TYPE(Class, ...) using Class = OutsideWorker<outside_workers::Class>;
TREL_OUTSIDE_WORKERS(TREL_OUTSIDE_WORKER_TYPE)
#undef TREL_OUTSIDE_WORKER_TYPE

// The network setting that holds the limit of log messages, and the limit without one.
inline constexpr std::string_view MAX_LOG_MESSAGES_KEY = "max_log_messages";
inline constexpr int MAX_LOG_MESSAGES__DEFAULT = 1000;

class GetLogThread : public OutsideWorker<outside_workers::GetLogThread> {
 public:
  // Sets channel to trelnet_name + CHANNEL_SUFFIX and keeps the limit; starts nothing.
  GetLogThread(const std::string& trelnet_name, int max_log_messages)
      : OutsideWorker(trelnet_name), max_log_messages(max_log_messages) {}

  const int max_log_messages;
};

}  // namespace trel
