/*
 * Listens for discovery datagrams on one thread and remembers the latest one of each serial in a
 * bounded table that other threads read. run keeps data_generator going; that receives and decodes
 * one datagram at a time and passes it to handle_bxp_data, which filters it, stores it, hands it
 * to the cache keeper and now and then calls prune. The table locks itself, while heard_at_ and
 * the plain time stamps have no lock and belong to the watcher's thread. The cache keeper's slot
 * must be filled before the first device is accepted, or handling throws.
 */
#include "address_watch_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "bxp/data_items/internal_data_items.h"
#include "bxp_listen_socket.h"
#include "cache_keeper_thread.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "outside/bxp/data_items/data_items.h"
#include "platform/configs.h"

namespace trel {
namespace {

// Bounds each poll, so the silence check at the top of the receive loop still runs about ten times
// a second when nothing arrives.
constexpr auto kPassWait = std::chrono::milliseconds(100);
// At most one log line per this period for each kind of repeated trouble.
constexpr auto kLogPeriod = std::chrono::seconds(10);

double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::duration period(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

const std::shared_ptr<spdlog::logger>& logger() {
  static const NoDestructor<std::shared_ptr<spdlog::logger>> l(log::get("address_watch_thread"));
  return *l;
}

}  // namespace

nlohmann::ordered_json to_json(const HeardDevice& entry) {
  nlohmann::ordered_json out;
  out["time"] = entry.time;
  out["ip"] = entry.ip;
  if (entry.port) {
    out["port"] = *entry.port;
  } else {
    // Only an absent port gives the empty text; a port of 0 would still be written as a number.
    out["port"] = "";
  }
  out["ifc"] = entry.ifc;
  return out;
}

// Call with mutex_ held and after entries_[at] has been written: the new ip picks the target list,
// while slot.blanked still names the list that holds the node now. When both are the same list,
// the splice just moves the node to its end.
void HeardDevices::touch(std::size_t at) {
  Slot& slot = slots_[at];
  const bool blanked = entries_[at].second.ip.empty();
  Recency& from = slot.blanked ? blanked_ : live_;
  Recency& to = blanked ? blanked_ : live_;
  to.splice(to.end(), from, slot.place);  // the node (and so `place`) stays valid
  slot.blanked = blanked;
}

std::optional<std::string> HeardDevices::store(const std::string& serial, HeardDevice entry) {
  // Read before locking, so the settings call does not lengthen the time the mutex is held.
  const std::size_t limit = configs::MAX_HEARD_DEVICES();
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(serial); it != index_.end()) {
    entries_[it->second].second = std::move(entry);
    touch(it->second);
    return std::nullopt;
  }
  if (entries_.size() < limit) {
    const std::size_t at = entries_.size();
    entries_.emplace_back(serial, std::move(entry));
    live_.push_back(at);
    // The flag must match the list that holds the node, so a new slot starts as live whatever its
    // entry is; touch then moves it if the ip is empty.
    slots_.push_back({false, std::prev(live_.end())});
    index_.emplace(serial, at);
    touch(at);
    return std::nullopt;
  }
  // With a limit of 3 and A, B, C stored in turn, then C blanked, a new D takes C's position 2.
  // The live order is then 0, 1, 2, so a further E takes A's position 0.
  const std::size_t at = !blanked_.empty() ? blanked_.front() : live_.front();
  std::string evicted = std::move(entries_[at].first);
  index_.erase(evicted);
  entries_[at] = {serial, std::move(entry)};
  index_.emplace(serial, at);
  touch(at);
  return evicted;
}

HeardDevices::Entries HeardDevices::copy() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Returns a copy, because a reference into entries_ could be overwritten by another thread once
// the lock is released.
std::optional<HeardDevice> HeardDevices::find(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  auto it = index_.find(serial);
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second].second;
}

HeardDevices& AddressWatchThread::devices() {
  static NoDestructor<HeardDevices> table;  // outlives every thread that reads it
  return *table;
}

TrelZerk& AddressWatchThread::zerk() {
  static NoDestructor<TrelZerk> lookup;
  return *lookup;
}

AddressWatchThread::AddressWatchThread() : ThreadBase("address_watch_thread"), last_heard_time_(Clock::now()) {
  bxp::data_items::register_internal_data_items();
  bxp::data_items::register_public_data_items();
}

std::uint32_t AddressWatchThread::virtual_vidpid(const bxp::BXP& bxp_packet) {
  if (auto census = bxp_packet.data_items_by_type(bxp::data_items::IMAGE_CENSUS_V2_TYPE); !census.empty()) {
    return static_cast<std::uint32_t>((census.front()->get_u64("vid") << 8) | census.front()->get_u64("pid"));
  }
  auto wired = bxp_packet.data_items_by_type(bxp::data_items::WiredDiscoveryV1->type());
  if (wired.empty()) return 0;
  const std::uint64_t capabilities = wired.front()->get_u64("capabilities");
  if ((capabilities & WIRED_DISCOVERY_VIRTUAL_VID_PID_CAPABILITY) == 0) return 0;
  // With bit 63 set, a payload of aa bb 10 02 is read from index 2 and gives 0x1002, and at least
  // 4 bytes are needed; without it, 10 02 is read from index 0 and 2 bytes are enough.
  const std::size_t index = (capabilities & WIRED_DISCOVERY_ANTENNA_DELAY_CAPABILITY) != 0 ? 2 : 0;
  const bxp::Bytes& payload = wired.front()->get_bytes("payload");
  if (payload.size() < index + 2) {
    throw DecodeError("WiredDiscoveryV1 payload of " + std::to_string(payload.size()) +
                      " bytes lacks its vendor and product bytes");
  }
  return (static_cast<std::uint32_t>(payload[index]) << 8) | payload[index + 1];
}

void AddressWatchThread::hand_to_cache(const std::string& serial, const HeardDevice& entry) const {
  auto keeper = configs::thread_as<CacheKeeperThread>(configs::ThreadSlot::CACHE_KEEPER_THREAD);
  // On the watcher's thread this ends in data_generator's catch, so the datagram counts as
  // rejected although its entry is already in the table.
  if (!keeper) throw Error("the device data cache is not running");
  keeper->push_data("", serial, to_json(entry), true);
}

void AddressWatchThread::handle_bxp_data(const bxp::BXP& bxp_packet,
                                         const std::pair<std::string, std::uint16_t>& address, const std::string& ifc) {
  const std::string serial_number = bxp_packet.serial_number().text();
  if (serial_number.starts_with(lumend_instance_id_prefix)) return;
  const std::uint32_t vidpid = virtual_vidpid(bxp_packet);
  // Leaves before last_heard_time_ is set, so traffic from ignored devices alone does not put off
  // joining the group again.
  if (zerk().get(bxp_packet.serial_number().as_int(), vidpid)) return;

  const Clock::time_point now = Clock::now();
  const double current_time = wall_clock_now();
  last_heard_time_ = now;
  const HeardDevice entry{.time = current_time, .ip = address.first, .port = address.second, .ifc = ifc};
  if (auto evicted = devices().store(serial_number, entry)) {
    // Keeps heard_at_ from collecting serials that the table no longer holds.
    heard_at_.erase(*evicted);
    evicted_.fetch_add(1);
    if (now - last_eviction_log_ >= kLogPeriod) {
      last_eviction_log_ = now;
      TREL_LOG_WARN(logger(),
                    "the heard-devices table is full ({} serials): {} took the place of {}, heard least recently; "
                    "{} entries replaced so far",
                    configs::MAX_HEARD_DEVICES(), serial_number, *evicted, evicted_.load());
    }
  }
  heard_at_[serial_number] = now;
  hand_to_cache(serial_number, entry);
  // The first accepted device starts a pass at once. Its own entry survives, since heard_at_ was
  // set to the same `now` just above.
  if (!last_pruned_time_ || now - *last_pruned_time_ > period(configs::ADDRESS_WATCH_BLANK_SECONDS())) {
    prune(now, current_time);
  }
}

void AddressWatchThread::prune(Clock::time_point now, double wall_now) {
  const double blank_seconds = configs::ADDRESS_WATCH_BLANK_SECONDS();
  const auto limit = period(blank_seconds);
  std::vector<std::string> keys_to_delete;
  // Walks a copy because store, called below, takes the same non-recursive mutex.
  for (const auto& [serial, entry] : devices().copy()) {
    // Blanking an entry again would renew its time and its place in the recency order on each
    // pass.
    if (entry.ip.empty()) continue;
    // Silence is measured on the steady clock for the entries this watcher wrote; an entry that
    // another writer stored is judged by its wall-clock time.
    auto heard = heard_at_.find(serial);
    const bool silent = heard != heard_at_.end() ? now - heard->second > limit : wall_now - entry.time > blank_seconds;
    if (silent) keys_to_delete.push_back(serial);
  }
  for (const std::string& serial : keys_to_delete) {
    const HeardDevice blanked{.time = wall_now, .ip = "", .port = std::nullopt, .ifc = ""};
    devices().store(serial, blanked);
    heard_at_.erase(serial);
    hand_to_cache(serial, blanked);
  }
  // Set last: if a hand-over throws, the next accepted device starts the pass again for the
  // entries still live.
  last_pruned_time_ = now;
}

void AddressWatchThread::data_generator() {
  BXPListenSocket listen_socket(configs::BXP_DISCOVERY_GROUP(), configs::BXP_DISCOVERY_PORT());
  std::vector<std::uint8_t> data(data_reception_size);
  // Room for one whole packet-information message.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now - last_heard_time_ > period(configs::ADDRESS_WATCH_REBIND_SECONDS())) {
      // Restarts the silence period; otherwise each pass would join again until a device is
      // accepted.
      last_heard_time_ = now;
      listen_socket.bind_interfaces();
    }
    pollfd wait{.fd = listen_socket.fd(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(kPassWait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw Error(std::string("waiting on the listen socket: ") + std::strerror(errno));
    if (ready == 0) continue;

    sockaddr_in sender{};
    iovec buffer{.iov_base = data.data(), .iov_len = data.size()};
    // Built anew for each datagram, because recvmsg overwrites the name and control lengths with
    // the sizes it filled in.
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(listen_socket.fd(), &message, 0);
    if (size < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (size < 0) throw Error(std::string("receiving from the listen socket: ") + std::strerror(errno));

    std::vector<ControlMessage> ancdata;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      const auto* bytes = CMSG_DATA(c);
      // cmsg_len includes the aligned header, which CMSG_LEN(0) measures. On 64-bit Linux a
      // packet-information message has 28 - 16 = 12 bytes of data.
      const std::size_t length = c->cmsg_len - CMSG_LEN(0);
      ancdata.push_back({c->cmsg_level, c->cmsg_type, std::vector<std::uint8_t>(bytes, bytes + length)});
    }
    const std::string ifc = BXPListenSocket::get_interface_name(ancdata);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sender.sin_addr, ip, sizeof ip);
    // A failure in here costs one datagram, whereas the socket errors above are thrown outside the
    // try and end this socket's life.
    try {
      const bxp::BXP packet = bxp::BXP::decode(bxp::ByteView(data.data(), static_cast<std::size_t>(size)));
      handle_bxp_data(packet, {ip, ntohs(sender.sin_port)}, ifc);
    } catch (const std::exception& e) {
      rejected_.fetch_add(1);
      if (Clock::now() - last_reject_log_ >= kLogPeriod) {
        last_reject_log_ = Clock::now();
        TREL_LOG_WARN(logger(), "datagram from {}:{} passed over ({} so far): {}", ip, ntohs(sender.sin_port),
                      rejected_.load(), e.what());
      }
    }
  }
}

void AddressWatchThread::run() {
  // The floor of one millisecond keeps a zero or negative setting from turning the retry loop into
  // a busy loop.
  const double max_backoff = std::max(0.001, configs::ADDRESS_WATCH_MAX_BACKOFF_SECONDS());
  double backoff = std::min(1.0, max_backoff);
  for (;;) {
    const Clock::time_point started = Clock::now();
    try {
      data_generator();
    } catch (const std::exception& e) {
      // A socket that served for longer than the longest pause counts as a fresh failure.
      if (Clock::now() - started > period(max_backoff)) backoff = std::min(1.0, max_backoff);
      TREL_LOG_ERROR(logger(), "the discovery listen socket failed, rebuilt in {} s: {}", backoff, e.what());
    }
    std::this_thread::sleep_for(period(backoff));
    // With a maximum of 30, repeated failures pause for 1, 2, 4, 8, 16, 30 and then 30 seconds
    // each time; with a maximum of 0.5, each pause is 0.5.
    backoff = std::min(backoff * 2, max_backoff);
  }
}

}  // namespace trel
