// Decoding a 1,400-byte datagram of mixed internal data items, reported as items per second:
//   BM_DecodeDatagram:   the datagram into its items (every field decoded);
//   BM_DecodeAndText:    the same, then the text form of every item;
//   BM_DecodeAndEncode:  the same, then the datagram encoded again;
//   BM_Encode:           a decoded packet encoded again;
//   BM_Reference*:       a hand-written decoder and encoder of the same datagram
//                        (reference_datagram_codec.h), the yardstick for the two above.
// The mix: discovery, angle of arrival, a radar run of position records, a device-command
// container, counted lists, clock domains, self-calibration, pin configuration, DAMR packets and
// plain fixed-layout items, repeated until the datagram is 1,400 bytes long.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <stdexcept>

#include "bxp/data_items/internal_data_item_codecs.h"
#include "bxp/data_items/internal_data_items.h"
#include "reference_datagram_codec.h"

namespace trel::bxp::data_items {
namespace {

// Size of the whole datagram, its eight header bytes included, not just of the frames.
constexpr std::size_t kDatagramSize = 1400;

// Builds payloads by appending bytes. Each appending call returns the writer itself, so calls
// chain on a temporary or add to a named variable; take() ends the chain by moving the buffer out,
// and the writers here are not used after it.
class Writer {
 public:
  // The template argument sets how many bytes are written, so call sites spell it out instead of
  // leaving it to the type of the literal: a plain 1 would take four bytes as an int.
  template <class T>
  Writer& le(T v) {
    // Widening to 64 bits extends the sign, and the loop then keeps the low sizeof(T) bytes,
    // lowest first. An int16_t of -5 becomes FB FF.
    auto u = static_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    return *this;
  }
  // Writes the bit pattern of the float, not its converted value: 0.5f is 0x3F000000 and goes out
  // as 00 00 00 3F.
  Writer& f32(float v) { return le(std::bit_cast<std::uint32_t>(v)); }
  Writer& bytes(std::size_t n, std::uint8_t b) {
    out_.insert(out_.end(), n, b);
    return *this;
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// A payload without its frame head, together with the class whose type number datagram() puts in
// that head. The class is pointed to, not owned, so it must outlive the sample.
struct Sample {
  const ItemClass* cls;
  Bytes payload;
};

// Builds one payload for each of the twelve kinds in the mix. The payloads are laid out by hand,
// so each count or length written here must agree with the bytes that follow it. Changing a
// payload's size also shifts where datagram() stops and how large its filler is.
std::vector<Sample> samples() {
  std::vector<Sample> s;
  // UWBDiscoveryV2: serial, nt64, signal strength, quality, hardware version, three sha1 words,
  // a short payload.
  s.push_back({&*UWBDiscoveryV2, Writer()
                                     .le<std::uint32_t>(0xFE000001)
                                     .le<std::uint64_t>(1ull << 40)
                                     .le<std::uint16_t>(100)
                                     .le<std::uint16_t>(200)
                                     .le<std::uint8_t>(9)
                                     .le<std::uint8_t>(0x25)
                                     .le<std::uint32_t>(1)
                                     .le<std::uint32_t>(2)
                                     .le<std::uint32_t>(3)
                                     .bytes(6, 0x42)
                                     .take()});
  Writer aoa;
  aoa.le<std::uint32_t>(0x0A0B0C0D)
      .le<std::uint8_t>(2)
      .le<std::uint8_t>(0x0F)
      .le<std::uint8_t>(5)
      .le<std::uint8_t>(9)
      .le<std::uint16_t>(0)
      .le<std::uint32_t>(1000)
      .le<std::uint64_t>(123456789)
      .le<std::uint64_t>(987654321)
      .le<std::uint8_t>(200)
      .le<std::uint16_t>(745)
      .le<std::uint16_t>(100)
      .le<std::uint16_t>(200)
      .bytes(16, 0xFE)
      .le<std::int16_t>(-5);
  s.push_back({&*AngleOfArrivalV6, aoa.take()});
  // The last byte of this 20-byte head, 2, is the number of records that the loop below writes;
  // the two must change together.
  Writer radar;
  radar.le<std::uint32_t>(0x0A0B0C0D)
      .le<std::uint64_t>(1000)
      .le<std::uint8_t>(3)
      .le<std::uint32_t>(400)
      .le<std::uint16_t>(50)
      .le<std::uint8_t>(2);
  // Each record has an 18-byte head ending in its own count of 2, then two entries of 25 bytes (a
  // 64-bit number, four floats and one byte). That makes 68 bytes a record and 20 + 2 * 68 = 156
  // for the payload, the largest in the mix.
  for (int r = 0; r < 2; ++r) {
    radar.le<std::uint8_t>(static_cast<std::uint8_t>(r))
        .le<std::uint16_t>(10)
        .le<std::uint16_t>(20)
        .le<std::uint16_t>(30)
        .le<std::uint32_t>(40)
        .le<std::uint16_t>(50)
        .le<std::uint16_t>(60)
        .le<std::uint16_t>(70)
        .le<std::uint8_t>(2);
    for (int i = 0; i < 2; ++i) {
      radar.le<std::uint64_t>(1000 + i).f32(0.5f).f32(1.0f).f32(2.0f).f32(0.25f).le<std::uint8_t>(1);
    }
  }
  s.push_back({&*RadarDebugV5, radar.take()});
  // Two commands back to back, each a 32-bit number, a type byte, a 16-bit length and that many
  // bytes. The length leaves out the seven bytes before the data: 7 + 3 and 7 + 4 give 21 bytes.
  s.push_back({&*ExecuteDeviceCommandV2, Writer()
                                             .le<std::uint32_t>(1)
                                             .le<std::uint8_t>(0x24)
                                             .le<std::uint16_t>(3)
                                             .bytes(3, 0xAA)
                                             .le<std::uint32_t>(0xFFFFFFFF)
                                             .le<std::uint8_t>(0x31)
                                             .le<std::uint16_t>(4)
                                             .bytes(4, 0xBB)
                                             .take()});
  s.push_back({&*AcknowledgeListResponse, Writer()
                                              .le<std::uint16_t>(3)
                                              .le<std::uint16_t>(1)
                                              .le<std::uint32_t>(1)
                                              .le<std::uint32_t>(2)
                                              .le<std::uint32_t>(3)
                                              .le<std::uint32_t>(4)
                                              .bytes(32, 'a')
                                              .take()});
  Writer mr;
  mr.le<std::uint16_t>(10)
      .le<std::uint16_t>(20)
      .le<std::uint64_t>(5)
      .le<std::uint32_t>(1)
      .le<std::uint8_t>(0)
      .le<std::uint16_t>(0)
      .le<std::uint8_t>(0)
      .le<std::uint64_t>(0)
      .le<std::uint8_t>(2);
  // Two entries of 18 bytes, matching the 2 that closes the 29-byte head above, for 65 bytes in
  // all.
  for (int i = 0; i < 2; ++i) {
    mr.le<std::uint32_t>(7 + i)
        .le<std::uint8_t>(1)
        .le<std::uint8_t>(2)
        .le<std::uint64_t>(8)
        .le<std::uint16_t>(3)
        .le<std::uint8_t>(4)
        .le<std::uint8_t>(5);
  }
  s.push_back({&*MrReceptionV1, mr.take()});
  s.push_back({&*PeriodicSystemOwnershipReport, Writer()
                                                    .le<std::uint32_t>(2)
                                                    .le<std::uint32_t>(1)
                                                    .le<std::uint32_t>(0xAA)
                                                    .le<std::uint32_t>(0xBB)
                                                    .le<std::uint32_t>(1)
                                                    .le<std::uint32_t>(17)
                                                    .le<std::uint16_t>(3)
                                                    .take()});
  // Two domains of 36 bytes with no count written ahead of them, unlike the radar and reception
  // lists.
  Writer clock;
  for (int d = 0; d < 2; ++d) {
    clock.le<std::uint64_t>(1).le<std::uint64_t>(2).le<std::int64_t>(-1).f32(0.1f).le<std::int64_t>(-2);
  }
  s.push_back({&*ClockDomain, clock.take()});
  Writer cal;
  cal.le<std::uint32_t>(1).le<std::uint64_t>(77);
  for (int i = 0; i < 6; ++i) cal.f32(0.25f * static_cast<float>(i));
  // Runs from 0 to -5, so negative 64-bit values are part of the mix too.
  for (int i = 0; i < 6; ++i) cal.le<std::int64_t>(-i);
  cal.le<std::uint8_t>(4).le<std::uint8_t>(9);
  s.push_back({&*SelfCalibrationDebugV4, cal.take()});
  s.push_back({&*PinConfigurationReportV2, Writer()
                                               .le<std::uint32_t>(1)
                                               .le<std::uint32_t>(2)
                                               .le<std::uint8_t>(0x9F)
                                               .le<std::uint8_t>(0x0F)
                                               .bytes(4, 0xA5)
                                               .take()});
  s.push_back({&*DamrPacket, Writer().le<std::uint8_t>(10).bytes(12, 0x01).take()});
  s.push_back({&*ParticleUpdaterStats, Writer()
                                           .bytes(32, 'v')
                                           .bytes(20, 0x11)
                                           .le<std::uint32_t>(4096)
                                           .le<std::uint32_t>(1024)
                                           .le<std::uint16_t>(3)
                                           .le<std::uint16_t>(512)
                                           .le<std::uint8_t>(2)
                                           .le<std::uint8_t>(1)
                                           .take()});
  return s;
}

// The frames of the samples, in turn, until the next one would pass the datagram size.
Bytes datagram(std::size_t* items) {
  // Registration comes first, ahead of building the samples and of the decoding check at the end.
  register_internal_data_items();
  Bytes out{'B', 'X', 'P', BXP::VERSION, 0x44, 0x33, 0x22, 0x11};
  std::vector<Sample> mix = samples();
  *items = 0;
  // The index wraps round the samples, and the size test is the only way out of the loop. With the
  // present payloads a full round takes 710 bytes.
  for (std::size_t i = 0;; ++i) {
    const Sample& s = mix[i % mix.size()];
    std::size_t frame = 4 + s.payload.size();
    // Tested before anything is appended, so a frame is never cut; one ending exactly at the limit
    // would still go in. In the second round the last sample fails here: 1358 + 70 = 1428, which
    // leaves 23 items and 42 free bytes.
    if (out.size() + frame > kDatagramSize) break;
    Writer w;
    // The frame head is the type and the payload length, 16 bits each; the length does not count
    // these four bytes.
    w.le<std::uint16_t>(s.cls->type()).le<std::uint16_t>(static_cast<std::uint16_t>(s.payload.size()));
    Bytes head = w.take();
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), s.payload.begin(), s.payload.end());
    ++*items;
  }
  // Fill the rest with one user-defined command (serial number, command type, bytes) so that the
  // datagram is exactly the size wanted.
  std::size_t rest = kDatagramSize - out.size();
  // The smallest filler is a four-byte frame head plus five fixed payload bytes. With less room
  // than that, nothing is added and the datagram stays shorter.
  if (rest >= 4 + 5) {
    // With 42 bytes left, n is 33 and the frame's length field is 38, which brings the datagram to
    // 1400 bytes and 24 items.
    std::size_t n = rest - 4 - 5;
    Writer w;
    w.le<std::uint16_t>(UserDefinedCommandV1->type())
        .le<std::uint16_t>(static_cast<std::uint16_t>(n + 5))
        .le<std::uint32_t>(0xFE000002)
        .le<std::uint8_t>(1)
        .bytes(n, 0x5A);
    Bytes tail = w.take();
    out.insert(out.end(), tail.begin(), tail.end());
    ++*items;
  }
  // Every frame must decode: a benchmark of failures would measure nothing.
  BXP check = BXP::decode(out);
  // Compares the decoded item count with the one kept while building, so a mismatch throws before
  // a caller starts its timed loop.
  if (check.data_items().size() != *items) throw std::logic_error("the datagram does not decode");
  return out;
}

// The datagram is built ahead of the loop and so is not timed. The per-item rate is iterations
// times the item count, 24 at present, over the measured time.
void BM_DecodeDatagram(benchmark::State& state) {
  std::size_t items = 0;
  Bytes bytes = datagram(&items);
  for (auto _ : state) {
    BXP packet = BXP::decode(bytes);
    benchmark::DoNotOptimize(packet.data_items().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["items_per_datagram"] = static_cast<double>(items);
}

void BM_DecodeAndText(benchmark::State& state) {
  std::size_t items = 0;
  Bytes bytes = datagram(&items);
  for (auto _ : state) {
    BXP packet = BXP::decode(bytes);
    // Summing the lengths gives every text a use, so the compiler cannot drop the conversions.
    std::size_t length = 0;
    for (const BXPDataItem& item : packet.data_items()) length += item.text().size();
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

// Encodes a newly decoded packet in each round, whereas BM_Encode encodes one packet over and
// over.
void BM_DecodeAndEncode(benchmark::State& state) {
  std::size_t items = 0;
  Bytes bytes = datagram(&items);
  for (auto _ : state) {
    BXP packet = BXP::decode(bytes);
    Bytes again = packet.encode();
    benchmark::DoNotOptimize(again.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

void BM_Encode(benchmark::State& state) {
  std::size_t items = 0;
  Bytes bytes = datagram(&items);
  BXP packet = BXP::decode(bytes);
  // Demands a byte-for-byte round trip before timing, so the loop is known to produce the full
  // datagram.
  if (packet.encode() != bytes) throw std::logic_error("the datagram does not encode back");
  for (auto _ : state) {
    Bytes again = packet.encode();
    benchmark::DoNotOptimize(again.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

void BM_ReferenceDecode(benchmark::State& state) {
  std::size_t items = 0;
  Bytes bytes = datagram(&items);
  // An equal item count keeps the reference's per-item rate comparable with that of
  // BM_DecodeDatagram.
  if (bench::reference::decode(bytes).items.size() != items) {
    throw std::logic_error("the reference decodes another number of items");
  }
  for (auto _ : state) {
    bench::reference::Packet packet = bench::reference::decode(bytes);
    benchmark::DoNotOptimize(packet.items.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

// Counterpart of BM_Encode: one decode and a byte comparison up front, then only encoding is
// timed.
void BM_ReferenceEncode(benchmark::State& state) {
  std::size_t items = 0;
  Bytes bytes = datagram(&items);
  bench::reference::Packet packet = bench::reference::decode(bytes);
  if (bench::reference::encode(packet) != bytes) {
    throw std::logic_error("the reference does not encode the datagram back");
  }
  for (auto _ : state) {
    Bytes again = bench::reference::encode(packet);
    benchmark::DoNotOptimize(again.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

BENCHMARK(BM_DecodeDatagram);
BENCHMARK(BM_DecodeAndText);
BENCHMARK(BM_DecodeAndEncode);
BENCHMARK(BM_Encode);
BENCHMARK(BM_ReferenceDecode);
BENCHMARK(BM_ReferenceEncode);

}  // namespace
}  // namespace trel::bxp::data_items

// Defines main(), so it has to stand outside the namespaces.
BENCHMARK_MAIN();
