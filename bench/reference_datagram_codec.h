// A hand-written decoder and encoder of exactly the datagram that internal_data_items_bench builds:
// one plain struct per item class of its mix, fields read and written with memcpy, every read
// bounds-checked, the same length rules as the generic codec (counted lists cut by their count,
// lists of records that take the rest and refuse a partial record, the radar run bounded by each
// record's interface count). It is the yardstick the generic codec is measured against, not a
// codec of the service: it knows nothing but the benchmark's classes and assumes a little-endian
// host.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace trel::bench::reference {

using Bytes = std::vector<std::uint8_t>;

// Turns a datagram into a Packet of typed items and back. decode checks an 8-byte head, then walks
// the items: read_as matches the type number against each class's kType, and the matching struct's
// read pulls its fields from a Reader that sees that item's payload alone. encode runs the other
// way, sending each item through its write into a Writer that appends to one shared buffer, and
// fills in the item's size afterwards. Nothing in the data names the fields, so the order of the
// calls in each read and write is the wire layout, and the two must change together. Input that
// ends too early is reported by throwing Truncated.
struct Truncated : std::runtime_error {
  Truncated() : std::runtime_error("truncated") {}
};

// A cursor over bytes it does not own: the buffer must outlive the Reader and any span taken from
// it. pos_ moves only after need has passed, so it never goes beyond the end of data_.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  // Takes sizeof(T) bytes, so the type named at the call fixes the field's width on the wire. The
  // memcpy is needed because fields follow one another without padding and may lie at unaligned
  // addresses.
  template <class T>
  T get() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed() {
    need(N);
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), data_.data() + pos_, N);
    pos_ += N;
    return out;
  }
  // A fixed-width text field: trailing zero bytes dropped.
  std::string text(std::size_t n) {
    need(n);
    // Only zeros at the end are dropped, and a zero between other bytes stays: with n = 6, the
    // bytes 'a' 'b' 0 'c' 0 0 give a string of length 4. A field of zeros alone gives an empty
    // string. The cursor still moves by n, not by len, so the next field starts in the right
    // place.
    std::size_t len = n;
    while (len > 0 && data_[pos_ + len - 1] == 0) --len;
    std::string out(reinterpret_cast<const char*>(data_.data() + pos_), len);
    pos_ += n;
    return out;
  }
  // Returns a view into the original buffer, without a copy. Structs that keep such bytes
  // therefore assign them to a container of their own.
  std::span<const std::uint8_t> take(std::size_t n) {
    need(n);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> rest() { return take(left()); }
  std::size_t left() const { return data_.size() - pos_; }

 private:
  // The subtraction cannot wrap, because pos_ <= data_.size() always holds here. Writing the test
  // as pos_ + n > size could overflow for a huge n.
  void need(std::size_t n) const {
    if (data_.size() - pos_ < n) throw Truncated();
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Appends to a vector owned by the caller, which must outlive the Writer. Since the vector is held
// by reference, the caller sees every write in its size at once; encode relies on that to measure
// an item.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  // The number of bytes written follows from the argument's type, so a counter or constant needs a
  // cast to its wire width first: a plain 0 would go out as an int. The place is kept as an index
  // because resize may move the buffer.
  template <class T>
  void put(T v) {
    std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    std::memcpy(out_.data() + at, &v, sizeof(T));
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(const std::string& s, std::size_t n) {
    // Checked before anything is appended, since n - s.size() below is unsigned and would wrap to
    // a huge padding. A string of exactly n bytes fits and gets no zero after it.
    if (s.size() > n) throw std::length_error("text too long");
    out_.insert(out_.end(), s.begin(), s.end());
    out_.insert(out_.end(), n - s.size(), 0);
  }

 private:
  Bytes& out_;
};

struct SignalStrength {
  std::uint16_t first_path, total_path;
  // The comma operator evaluates left to right, so the fields are consumed in the order written.
  // The other read and write methods depend on the same guarantee; as arguments of one function
  // call the order would be unspecified.
  void read(Reader& r) { first_path = r.get<std::uint16_t>(), total_path = r.get<std::uint16_t>(); }
  void write(Writer& w) const { w.put(first_path), w.put(total_path); }
};

// 30 bytes of fixed fields, then a payload without a length of its own: it runs to the end of the
// item, may be empty, and so has to be read last.
struct Discovery {
  static constexpr std::uint16_t kType = 0x8028;
  std::uint32_t serial;
  std::uint64_t nt64;
  SignalStrength signal;
  std::uint8_t nt_quality, hardware_version;
  std::uint32_t recovery_sha1, bootloader_sha1, firmware_sha1;
  Bytes payload;
  void read(Reader& r) {
    serial = r.get<std::uint32_t>(), nt64 = r.get<std::uint64_t>();
    signal.read(r);
    nt_quality = r.get<std::uint8_t>(), hardware_version = r.get<std::uint8_t>();
    recovery_sha1 = r.get<std::uint32_t>(), bootloader_sha1 = r.get<std::uint32_t>();
    firmware_sha1 = r.get<std::uint32_t>();
    auto rest = r.rest();
    payload.assign(rest.begin(), rest.end());
  }
  void write(Writer& w) const {
    w.put(serial), w.put(nt64), signal.write(w), w.put(nt_quality), w.put(hardware_version);
    w.put(recovery_sha1), w.put(bootloader_sha1), w.put(firmware_sha1), w.bytes(payload);
  }
};

// A fixed 55 bytes on the wire. The unused field is stored rather than skipped, so that writing a
// decoded item gives back the same bytes.
struct AngleOfArrival {
  static constexpr std::uint16_t kType = 0x80C9;
  std::uint32_t serial;
  std::uint8_t rx_interface_id, packet_type, channel, preamble_code;
  std::uint16_t unused;
  std::uint32_t tx_sequence;
  std::uint64_t rx_dt, rx_nt;
  std::uint8_t rc_phase;
  std::uint16_t fp_index;
  SignalStrength signal;
  std::array<std::uint8_t, 16> acc_mem;
  std::int16_t ip_poa;
  void read(Reader& r) {
    serial = r.get<std::uint32_t>(), rx_interface_id = r.get<std::uint8_t>();
    packet_type = r.get<std::uint8_t>(), channel = r.get<std::uint8_t>();
    preamble_code = r.get<std::uint8_t>(), unused = r.get<std::uint16_t>();
    tx_sequence = r.get<std::uint32_t>(), rx_dt = r.get<std::uint64_t>(), rx_nt = r.get<std::uint64_t>();
    rc_phase = r.get<std::uint8_t>(), fp_index = r.get<std::uint16_t>();
    signal.read(r);
    acc_mem = r.fixed<16>(), ip_poa = r.get<std::int16_t>();
  }
  void write(Writer& w) const {
    w.put(serial), w.put(rx_interface_id), w.put(packet_type), w.put(channel), w.put(preamble_code);
    w.put(unused), w.put(tx_sequence), w.put(rx_dt), w.put(rx_nt), w.put(rc_phase), w.put(fp_index);
    signal.write(w), w.bytes(acc_mem), w.put(ip_poa);
  }
};

// Takes 8 + 4 * 4 + 1 = 25 bytes on the wire, the value of RadarPosition::kInterface. Padding
// makes the struct larger in memory, so it has to be copied field by field and sizeof must not
// stand in for the 25.
struct RadarInterface {
  std::uint64_t rx_dt;
  float rx_phase, first_path, total_path, weight;
  std::uint8_t status;
  void read(Reader& r) {
    rx_dt = r.get<std::uint64_t>(), rx_phase = r.get<float>(), first_path = r.get<float>();
    total_path = r.get<float>(), weight = r.get<float>(), status = r.get<std::uint8_t>();
  }
  void write(Writer& w) const {
    w.put(rx_dt), w.put(rx_phase), w.put(first_path), w.put(total_path), w.put(weight), w.put(status);
  }
};

struct RadarPosition {
  // The fields ahead of the interfaces add up to 18 bytes, and the last of them, at offset 17, is
  // the interface count. Radar::read uses these numbers to size a record before parsing it, so
  // they must follow any change to the fields here or in RadarInterface.
  static constexpr std::size_t kFixed = 18, kInterface = 25, kCountOffset = 17;
  std::uint8_t channel;
  std::uint16_t azimuth, elevation, pos_quality;
  std::uint32_t sum_of_phase_error;
  std::uint16_t dt_search_angle, short_dt, long_dt;
  std::uint8_t num_interfaces;
  std::vector<RadarInterface> interfaces;
  void read(Reader& r) {
    channel = r.get<std::uint8_t>(), azimuth = r.get<std::uint16_t>();
    elevation = r.get<std::uint16_t>(), pos_quality = r.get<std::uint16_t>();
    sum_of_phase_error = r.get<std::uint32_t>(), dt_search_angle = r.get<std::uint16_t>();
    short_dt = r.get<std::uint16_t>(), long_dt = r.get<std::uint16_t>();
    num_interfaces = r.get<std::uint8_t>();
    interfaces.resize(num_interfaces);
    for (auto& i : interfaces) i.read(r);
  }
  // The count goes out as stored, not taken from interfaces.size(). Whoever builds a position must
  // keep the two equal, or a reader will look for the next record in the wrong place.
  void write(Writer& w) const {
    w.put(channel), w.put(azimuth), w.put(elevation), w.put(pos_quality), w.put(sum_of_phase_error);
    w.put(dt_search_angle), w.put(short_dt), w.put(long_dt), w.put(num_interfaces);
    for (const auto& i : interfaces) i.write(w);
  }
};

struct Radar {
  static constexpr std::uint16_t kType = 0x80BB;
  std::uint32_t serial;
  std::uint64_t network_time;
  std::uint8_t tx_sequence;
  std::uint32_t distance;
  std::uint16_t dist_quality;
  std::uint8_t num_channels;
  std::vector<RadarPosition> positions;
  void read(Reader& r) {
    serial = r.get<std::uint32_t>(), network_time = r.get<std::uint64_t>();
    tx_sequence = r.get<std::uint8_t>(), distance = r.get<std::uint32_t>();
    dist_quality = r.get<std::uint16_t>(), num_channels = r.get<std::uint8_t>();
    // Positions have no count in front; they run until the payload is used up, and num_channels
    // plays no part in the loop. A payload that ends right after the 20 fixed bytes gives an empty
    // list.
    while (r.left() > 0) {
      auto head = r.rest();
      if (head.size() < RadarPosition::kFixed) throw Truncated();
      // Looks ahead at the count byte to find the record's full length: a count of 2 gives 18 + 25
      // * 2 = 68. With 86 bytes left, the first record takes 68 and the remaining 18 can only be a
      // record without interfaces. The size check above must come first, as it makes offset 17
      // readable, and the one below must precede head.first(need), which requires that many bytes.
      std::size_t need = RadarPosition::kFixed + RadarPosition::kInterface * head[RadarPosition::kCountOffset];
      if (need > head.size()) throw Truncated();
      Reader record(head.first(need));
      positions.emplace_back().read(record);
      // Put back what the record did not take.
      r = Reader(head.subspan(need));
    }
  }
  void write(Writer& w) const {
    w.put(serial), w.put(network_time), w.put(tx_sequence), w.put(distance), w.put(dist_quality);
    w.put(num_channels);
    for (const auto& p : positions) p.write(w);
  }
};

// length is the value from the wire and can exceed data.size() when the item ended early, so use
// data.size() to walk the bytes.
struct Command {
  std::uint32_t destination;
  std::uint8_t code;
  std::uint16_t length;
  Bytes data;
};

struct ExecuteCommands {
  static constexpr std::uint16_t kType = 0x8029;
  std::vector<Command> commands;
  void read(Reader& r) {
    while (r.left() > 0) {
      Command& c = commands.emplace_back();
      c.destination = r.get<std::uint32_t>(), c.code = r.get<std::uint8_t>();
      c.length = r.get<std::uint16_t>();
      // A length beyond the end of the item is cut, not refused: with length 10 and 6 bytes left,
      // data gets 6 bytes and length stays 10. Writing both back unchanged reproduces the input. A
      // head of fewer than 7 bytes still throws. Each round consumes at least those 7 bytes, so a
      // zero length cannot stall the loop.
      auto body = r.take(std::min<std::size_t>(c.length, r.left()));
      c.data.assign(body.begin(), body.end());
    }
  }
  void write(Writer& w) const {
    for (const auto& c : commands) w.put(c.destination), w.put(c.code), w.put(c.length), w.bytes(c.data);
  }
};

// A list of fixed-size elements that gets at most `count` elements' worth of what is left and
// refuses a partial element.
template <class E, std::size_t Size, class ReadOne>
void read_counted(Reader& r, std::uint64_t count, std::vector<E>& out, ReadOne read_one) {
  // The product is formed in 64 bits, so even the largest 32-bit count times Size does not
  // overflow. For Size 4 and 8 bytes left, a count of 3 gives min(12, 8) = 8 and two elements
  // without an error; with 10 bytes left, 10 % 4 = 2 throws.
  std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(count * Size, r.left()));
  if (bytes % Size) throw Truncated();
  Reader part(r.take(bytes));
  // Reserves by the bytes present, not by the announced count, so a huge count in a short item
  // allocates little. read_one must consume exactly Size bytes, or the elements after it are read
  // from shifted positions.
  out.reserve(bytes / Size);
  while (part.left() > 0) out.push_back(read_one(part));
}

struct AckList {
  static constexpr std::uint16_t kType = 0x805B;
  std::vector<std::uint32_t> acknowledged, not_acknowledged;
  std::string ack_string;
  void read(Reader& r) {
    // Both counts stand ahead of both lists. A first count that is too large makes the first list
    // swallow bytes meant for the second list and the text, and the 32-byte text read then throws
    // if too little is left.
    auto n_ack = r.get<std::uint16_t>(), n_not = r.get<std::uint16_t>();
    auto u32 = [](Reader& p) { return p.get<std::uint32_t>(); };
    read_counted<std::uint32_t, 4>(r, n_ack, acknowledged, u32);
    read_counted<std::uint32_t, 4>(r, n_not, not_acknowledged, u32);
    ack_string = r.text(32);
  }
  void write(Writer& w) const {
    // The counts are derived from the vectors, and the cast keeps 16 bits, so a list must hold at
    // most 65,535 entries for its count to be true.
    w.put(static_cast<std::uint16_t>(acknowledged.size()));
    w.put(static_cast<std::uint16_t>(not_acknowledged.size()));
    for (auto s : acknowledged) w.put(s);
    for (auto s : not_acknowledged) w.put(s);
    w.text(ack_string, 32);
  }
};

// Its fields take 4 + 1 + 1 + 8 + 2 + 1 + 1 = 18 bytes on the wire, the Size that MrReception
// passes to read_counted. A changed field means changing that number too.
struct MultiRangeRx {
  std::uint32_t serial;
  std::uint8_t interface_id, sequence_number;
  std::uint64_t dt_rx;
  std::uint16_t quality;
  std::uint8_t first_path, total_path;
};

struct MrReception {
  static constexpr std::uint16_t kType = 0x8061;
  SignalStrength signal;
  std::uint64_t rx_nt;
  std::uint32_t serial;
  std::uint8_t interface_id;
  std::uint16_t antenna_delay;
  std::uint8_t sequence_number;
  std::uint64_t dt_tx;
  std::vector<MultiRangeRx> list;
  std::string payload;
  void read(Reader& r) {
    signal.read(r);
    rx_nt = r.get<std::uint64_t>(), serial = r.get<std::uint32_t>(), interface_id = r.get<std::uint8_t>();
    antenna_delay = r.get<std::uint16_t>(), sequence_number = r.get<std::uint8_t>();
    dt_tx = r.get<std::uint64_t>();
    auto count = r.get<std::uint8_t>();
    // What the counted list leaves becomes the payload, so the count decides where one ends and
    // the other begins. With 20 bytes left, a count of 1 gives one record and a 2-byte payload,
    // while a count of 2 asks for 36, gets 20 and throws, as 20 is no multiple of 18.
    read_counted<MultiRangeRx, 18>(r, count, list, [](Reader& p) {
      MultiRangeRx m;
      m.serial = p.get<std::uint32_t>(), m.interface_id = p.get<std::uint8_t>();
      m.sequence_number = p.get<std::uint8_t>(), m.dt_rx = p.get<std::uint64_t>();
      m.quality = p.get<std::uint16_t>(), m.first_path = p.get<std::uint8_t>();
      m.total_path = p.get<std::uint8_t>();
      return m;
    });
    auto rest = r.rest();
    payload.assign(rest.begin(), rest.end());
  }
  void write(Writer& w) const {
    signal.write(w), w.put(rx_nt), w.put(serial), w.put(interface_id), w.put(antenna_delay);
    w.put(sequence_number), w.put(dt_tx), w.put(static_cast<std::uint8_t>(list.size()));
    for (const auto& m : list) {
      w.put(m.serial), w.put(m.interface_id), w.put(m.sequence_number), w.put(m.dt_rx);
      w.put(m.quality), w.put(m.first_path), w.put(m.total_path);
    }
    w.bytes({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  }
};

struct TagOwnership {
  std::uint32_t serial, heard;
  std::uint16_t avg_receiving_anchors;
};

struct Ownership {
  static constexpr std::uint16_t kType = 0x806C;
  std::vector<std::uint32_t> owned;
  std::vector<TagOwnership> reports;
  void read(Reader& r) {
    auto n_owned = r.get<std::uint32_t>();
    (void)r.get<std::uint32_t>();  // the unowned count: the reports take the rest
    read_counted<std::uint32_t, 4>(r, n_owned, owned, [](Reader& p) { return p.get<std::uint32_t>(); });
    // The + 1 makes the limit exceed what is left, so that a partial record is noticed. With 25
    // bytes left, 25 / 10 + 1 = 3 allows 30, all 25 are taken, and 25 % 10 = 5 throws; a limit of
    // 2 would take 20 and silently leave 5.
    read_counted<TagOwnership, 10>(r, r.left() / 10 + 1, reports, [](Reader& p) {
      TagOwnership t;
      t.serial = p.get<std::uint32_t>(), t.heard = p.get<std::uint32_t>();
      t.avg_receiving_anchors = p.get<std::uint16_t>();
      return t;
    });
  }
  void write(Writer& w) const {
    // The second count is set from reports.size(), since read dropped the one it met. An input
    // whose second count differed from its number of reports is thus not reproduced byte for byte.
    w.put(static_cast<std::uint32_t>(owned.size())), w.put(static_cast<std::uint32_t>(reports.size()));
    for (auto s : owned) w.put(s);
    for (const auto& t : reports) w.put(t.serial), w.put(t.heard), w.put(t.avg_receiving_anchors);
  }
};

struct DomainInfo {
  std::uint64_t nt64, domaint;
  std::int64_t offset;
  float drift;
  std::int64_t correction;
  void read(Reader& r) {
    nt64 = r.get<std::uint64_t>(), domaint = r.get<std::uint64_t>(), offset = r.get<std::int64_t>();
    drift = r.get<float>(), correction = r.get<std::int64_t>();
  }
  void write(Writer& w) const { w.put(nt64), w.put(domaint), w.put(offset), w.put(drift), w.put(correction); }
};

struct ClockDomains {
  static constexpr std::uint16_t kType = 0x8018;
  DomainInfo proc, radio;
  void read(Reader& r) { proc.read(r), radio.read(r); }
  void write(Writer& w) const { proc.write(w), radio.write(w); }
};

// The arrays have six slots on the wire whatever num_interfaces says, and that count comes after
// them, so it cannot steer the reading. The item is always 4 + 8 + 24 + 48 + 2 = 86 bytes.
struct SelfCalibration {
  static constexpr std::uint16_t kType = 0x80B6;
  std::uint32_t serial;
  std::uint64_t network_time;
  std::array<float, 6> phase;
  std::array<std::int64_t, 6> dt;
  std::uint8_t num_interfaces, channel;
  void read(Reader& r) {
    serial = r.get<std::uint32_t>(), network_time = r.get<std::uint64_t>();
    for (auto& p : phase) p = r.get<float>();
    for (auto& d : dt) d = r.get<std::int64_t>();
    num_interfaces = r.get<std::uint8_t>(), channel = r.get<std::uint8_t>();
  }
  void write(Writer& w) const {
    w.put(serial), w.put(network_time);
    for (auto p : phase) w.put(p);
    for (auto d : dt) w.put(d);
    w.put(num_interfaces), w.put(channel);
  }
};

struct PinReport {
  static constexpr std::uint16_t kType = 0x0147;
  std::uint32_t serial, gnt;
  std::uint8_t pin_bank, pin_mask;
  Bytes pins;
  void read(Reader& r) {
    serial = r.get<std::uint32_t>(), gnt = r.get<std::uint32_t>();
    pin_bank = r.get<std::uint8_t>(), pin_mask = r.get<std::uint8_t>();
    auto rest = r.rest();
    pins.assign(rest.begin(), rest.end());
  }
  void write(Writer& w) const { w.put(serial), w.put(gnt), w.put(pin_bank), w.put(pin_mask), w.bytes(pins); }
};

struct Damr {
  static constexpr std::uint16_t kType = 0x80D3;
  std::uint8_t damr_type;
  Bytes packet;
  void read(Reader& r) {
    damr_type = r.get<std::uint8_t>();
    auto rest = r.rest();
    packet.assign(rest.begin(), rest.end());
  }
  void write(Writer& w) const { w.put(damr_type), w.bytes(packet); }
};

// A fixed 66 bytes. The version text loses its zero padding when read and gets it back when
// written, while the hash keeps all 20 bytes, as a zero at its end is part of the value.
struct ParticleStats {
  static constexpr std::uint16_t kType = 0x807E;
  std::string image_version;
  std::array<std::uint8_t, 20> image_sha1;
  std::uint32_t image_size, bytes_saved;
  std::uint16_t sector_number, sector_size;
  std::uint8_t image_type, status;
  void read(Reader& r) {
    image_version = r.text(32), image_sha1 = r.fixed<20>();
    image_size = r.get<std::uint32_t>(), bytes_saved = r.get<std::uint32_t>();
    sector_number = r.get<std::uint16_t>(), sector_size = r.get<std::uint16_t>();
    image_type = r.get<std::uint8_t>(), status = r.get<std::uint8_t>();
  }
  void write(Writer& w) const {
    w.text(image_version, 32), w.bytes(image_sha1), w.put(image_size), w.put(bytes_saved);
    w.put(sector_number), w.put(sector_size), w.put(image_type), w.put(status);
  }
};

struct UserCommand {
  static constexpr std::uint16_t kType = 0x000B;
  std::uint32_t serial;
  std::uint8_t command_type;
  Bytes payload;
  void read(Reader& r) {
    serial = r.get<std::uint32_t>(), command_type = r.get<std::uint8_t>();
    auto rest = r.rest();
    payload.assign(rest.begin(), rest.end());
  }
  void write(Writer& w) const { w.put(serial), w.put(command_type), w.bytes(payload); }
};

using Item = std::variant<Discovery, AngleOfArrival, Radar, ExecuteCommands, AckList, MrReception, Ownership,
                          ClockDomains, SelfCalibration, PinReport, Damr, ParticleStats, UserCommand>;

// serial comes from the datagram's head and is separate from the serial fields inside items. The
// items keep the order of the datagram, and encode writes them in that order.
struct Packet {
  std::uint32_t serial = 0;
  std::vector<Item> items;
};

// On a mismatch it returns false without touching the reader or the list, which lets decode try
// one class after another on the same payload. On a match the item is built in place and then
// filled; if read throws, a half-filled item stays at the end of the list, so the caller has to
// discard the list, as decode does by letting its local packet go.
template <class T>
bool read_as(std::uint16_t type, Reader& r, std::vector<Item>& items) {
  if (type != T::kType) return false;
  std::get<T>(items.emplace_back(std::in_place_type<T>)).read(r);
  return true;
}

// A wrong signature throws Truncated just as a short datagram does. Exactly 8 bytes give a packet
// without items.
inline Packet decode(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 8 || std::memcmp(datagram.data(), "BXP\x01", 4) != 0) throw Truncated();
  Packet packet;
  std::memcpy(&packet.serial, datagram.data() + 4, 4);
  Reader r(datagram.subspan(8));
  while (r.left() > 0) {
    auto type = r.get<std::uint16_t>();
    auto size = r.get<std::uint16_t>();
    // The size counts the payload without the 4-byte item head. A Reader of its own keeps rest()
    // and left() inside this item. As r has already moved past the whole payload, bytes that a
    // fixed-size class leaves unread are skipped without an error.
    Reader payload(r.take(size));
    // The || chain stops at the first match, so classes tested later cost more comparisons. A
    // class added to Item needs a line here as well, or its items end in the exception below.
    bool known = read_as<Discovery>(type, payload, packet.items) ||
                 read_as<AngleOfArrival>(type, payload, packet.items) || read_as<Radar>(type, payload, packet.items) ||
                 read_as<ExecuteCommands>(type, payload, packet.items) ||
                 read_as<AckList>(type, payload, packet.items) || read_as<MrReception>(type, payload, packet.items) ||
                 read_as<Ownership>(type, payload, packet.items) ||
                 read_as<ClockDomains>(type, payload, packet.items) ||
                 read_as<SelfCalibration>(type, payload, packet.items) ||
                 read_as<PinReport>(type, payload, packet.items) || read_as<Damr>(type, payload, packet.items) ||
                 read_as<ParticleStats>(type, payload, packet.items) ||
                 read_as<UserCommand>(type, payload, packet.items);
    if (!known) throw std::runtime_error("not an item of the benchmark's mix");
  }
  return packet;
}

inline Bytes encode(const Packet& packet) {
  Bytes out;
  // Only spares regrowth; a larger packet still works, at the cost of reallocation.
  out.reserve(1500);
  Writer w(out);
  w.bytes({reinterpret_cast<const std::uint8_t*>("BXP\x01"), 4});
  w.put(packet.serial);
  for (const Item& item : packet.items) {
    std::visit(
        [&](const auto& i) {
          // An index and not a pointer, since the writes below may move the buffer.
          std::size_t start = out.size();
          // A placeholder of exactly two bytes holds the size's place until the body's length is
          // known.
          w.put(std::decay_t<decltype(i)>::kType), w.put(std::uint16_t{0});
          i.write(w);
          // The 4 takes off the type and size fields. A UserCommand with a 3-byte payload starting
          // at 8 ends at 20, so 20 - 8 - 4 = 8, its 5 fixed bytes and the payload. The field has
          // 16 bits, so a body must stay within 65,535 bytes.
          auto size = static_cast<std::uint16_t>(out.size() - start - 4);
          std::memcpy(out.data() + start + 2, &size, 2);
        },
        item);
  }
  return out;
}

}  // namespace trel::bench::reference
