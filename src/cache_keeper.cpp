/*
 * Turns the device cache into checksummed, compressed snapshot files and back. For a save,
 * encode_cache or build_snapshot_content yields CBOR, compress_snapshot deflates it and adds the
 * header, and write_snapshot picks a file name from those present and replaces that file. For a
 * load, load_individual_snapshot checks and inflates a file into JSON, which cache_from_json moves
 * into typed devices. Each Device carries its own CBOR bytes, rebuilt on construction and on each
 * merge, so an ordinary save copies them instead of encoding again. Save and load share one size
 * limit, so a written payload is not later refused as too large under the same setting.
 */
#include "cache_keeper.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "platform/configs.h"

namespace trel::cache_keeper {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

bool is_cacheable(std::string_view name) {
  return std::find(CACHEABLE_DATA_KEYS.begin(), CACHEABLE_DATA_KEYS.end(), name) != CACHEABLE_DATA_KEYS.end();
}

std::string time_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  // Rounds down also before 1970, so that the fraction is never negative: -1 microsecond gives
  // second -1 and fraction 999999, printed as 23:59:59.999999. Plain division would give second 0
  // and fraction -1.
  const long long seconds = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
  const long long fraction = micros - seconds * 1000000;
  // The date and time of day change once a second; each thread keeps the text of its last second.
  thread_local long long cached_second = std::numeric_limits<long long>::min();
  thread_local char cached_text[32];
  if (seconds != cached_second) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(cached_text, sizeof cached_text, "%Y-%m-%dT%H:%M:%S", &tm);
    cached_second = seconds;
  }
  std::string out(cached_text);
  if (fraction != 0) {
    // Filled from the right so that leading zeros stay: a fraction of 1500 becomes ".001500". The
    // array has no terminating zero, hence the append by size. A whole second gets no fraction at
    // all, so the text has two possible lengths.
    char digits[7] = {'.'};
    long long rest = fraction;
    for (int i = 6; i >= 1; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
    out.append(digits, sizeof digits);
  }
  out += "+00:00";
  return out;
}

namespace {

// An object's entries are unique by construction here, so they are appended without a search.
ordered_json::object_t& fresh_object(ordered_json& value, std::size_t size) {
  // The returned reference points into `value` and is good only while `value` keeps this object;
  // assigning to `value` again would leave it dangling.
  value = ordered_json::object();
  auto& object = value.get_ref<ordered_json::object_t&>();
  object.reserve(size);
  return object;
}

[[noreturn]] void not_cache_shaped() { throw DecodeError("Snapshot payload is not a device cache map."); }

}  // namespace

ordered_json to_json(const DeviceMap& devices) {
  ordered_json out;
  auto& object = fresh_object(out, devices.size());
  // The JSON keeps the map's iteration order. The properties are copied, so later merges into the
  // device do not show in the result.
  for (const auto& [serial, device] : devices) object.emplace_back(serial, device.properties());
  return out;
}

ordered_json to_json(const CacheMap& cache) {
  ordered_json out;
  auto& object = fresh_object(out, cache.size());
  for (const auto& [name, devices] : cache) object.emplace_back(name, to_json(devices));
  return out;
}

// Consumes its argument: the property maps are moved into the devices, so after the call, or after
// an exception halfway, the caller must not use the JSON as a cache. Each level's type is tested
// before get_ref, which would otherwise throw the JSON library's own exception instead of
// DecodeError.
CacheMap cache_from_json(ordered_json&& cache) {
  if (!cache.is_object()) not_cache_shaped();
  CacheMap out;
  for (auto& [name, devices] : cache.get_ref<ordered_json::object_t&>()) {
    if (!devices.is_object()) not_cache_shaped();
    DeviceMap& device_map = out.get_or_add(name);
    for (auto& [serial, properties] : devices.get_ref<ordered_json::object_t&>()) {
      if (!properties.is_object()) not_cache_shaped();
      device_map.get_or_add(serial) = Device(std::move(properties));
    }
  }
  return out;
}

// Compares names at the property level only. A network or device that happens to bear a filtered
// name stays, and so does a key nested inside a property's value.
void filter_cache(ordered_json& cache, std::span<const std::string_view> filtered_keys) {
  // (device's property map, property name) of each filtered property; removed after the walk, so
  // that no map changes while it is walked. Removing from one device's map leaves the others be.
  std::vector<std::pair<ordered_json*, std::string>> noted;
  for (auto& [network, devices] : cache.items()) {
    for (auto& [serial, properties] : devices.items()) {
      for (const auto& [property, value] : properties.items()) {
        if (std::find(filtered_keys.begin(), filtered_keys.end(), property) != filtered_keys.end()) {
          noted.emplace_back(&properties, property);
        }
      }
    }
  }
  for (auto& [properties, property] : noted) properties->erase(property);
}

namespace {

// Least significant byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01. get_u32 reads the same order back, so the two must change together.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::uint32_t crc_of(const std::uint8_t* data, std::size_t size) {
  // With a null buffer zlib returns the checksum's starting value, which is also the result for
  // empty data.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    // zlib takes lengths as a 32-bit type, so longer data is fed in pieces of at most 1 GiB; the
    // running checksum makes the pieces count as one.
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

// "<what> <path>: <the system's text of errno>".
std::string failure(const std::string& what, const std::string& path) {
  // The reason is taken from errno at this point, so nothing that can change errno may come
  // between the failed call and this one.
  return fmt::format("{} {}: {}", what, path, files::errno_text());
}

// Closes a descriptor on every path.
struct Fd {
  // A negative value means that nothing is owned, so a failed open can be stored here and is not
  // closed.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `size` bytes; fewer only where the file ends.
std::size_t read_up_to(int fd, std::uint8_t* out, std::size_t size, const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    // A signal can interrupt a read before it has moved any data; that is no failure, and the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(failure("cannot read", path));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Inflates a whole zlib stream, refusing output beyond `cap` bytes and bytes after the stream.
std::vector<std::uint8_t> inflate_capped(const std::vector<std::uint8_t>& in, std::size_t cap) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw DecodeError("zlib: cannot start decompression");
  // Declared only after inflateInit has succeeded, so the decompressor's memory is released on
  // return and on each throw below.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  // Starts at four times the input, with 64 KiB as the least, and doubles when full. The ceiling
  // is cap + 1: the one spare byte tells a payload of exactly `cap` bytes, which is accepted, from
  // a longer one. An input of 100,000 bytes starts with 400,000 bytes of room, if the cap allows
  // it.
  std::vector<std::uint8_t> out(std::min(cap + 1, std::max<std::size_t>(1 << 16, in.size() * 4)));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (zs.total_out == out.size()) {
      // The spare byte has been filled, so the output is over the limit. Stopping here keeps a
      // small, highly compressible input from growing the buffer further.
      if (out.size() > cap) break;
      out.resize(std::min(cap + 1, out.size() * 2));
    }
    // Worked out anew in each pass, because the resize above may have moved the buffer.
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - zs.total_out, 1u << 30));
    const int ret = inflate(&zs, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) break;
    // There is output room in each pass, so lack of progress with no input left can only mean that
    // the stream ends too early. An empty input ends here as well.
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) throw DecodeError("zlib: incomplete or truncated stream");
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      throw DecodeError(fmt::format("zlib: {}", zs.msg ? zs.msg : "invalid compressed data"));
    }
  }
  if (zs.total_out > cap) {
    throw DecodeError(fmt::format("Snapshot payload exceeds the limit of {} bytes once decompressed.", cap));
  }
  // zlib stops at the end of its stream and leaves the rest unread; what is left over would
  // otherwise go unnoticed.
  if (zs.avail_in != 0) throw DecodeError("zlib: bytes after the end of the compressed stream");
  out.resize(zs.total_out);
  return out;
}

// Builds the decoded value like the library's own DOM reader, but stops at MAX_SNAPSHOT_NESTING.
class NestingLimitedReader {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<ordered_json>;
  // The true lets the DOM reader throw on malformed input; decode_payload catches that and turns
  // it into DecodeError.
  explicit NestingLimitedReader(ordered_json& result) : dom_(result, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(ordered_json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(ordered_json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(ordered_json::number_float_t v, const ordered_json::string_t& s) { return dom_.number_float(v, s); }
  bool string(ordered_json::string_t& v) { return dom_.string(v); }
  bool binary(ordered_json::binary_t& v) { return dom_.binary(v); }
  // The depth is tested before the DOM reader hears of the container. Returning false makes the
  // library stop parsing, so deeply nested input neither builds a deep value nor drives the
  // parser's recursion further.
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(ordered_json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
    return dom_.parse_error(at, token, ex);
  }
  bool too_deep() const { return too_deep_; }

 private:
  bool deeper() {
    // The flag stays set once raised, and it lets decode_payload tell this stop from other
    // failures. The outermost map counts as level 1, so a device's property map is level 3 and a
    // list inside a property is level 4.
    if (++depth_ > MAX_SNAPSHOT_NESTING) too_deep_ = true;
    return !too_deep_;
  }
  Dom dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

ordered_json decode_payload(const std::vector<std::uint8_t>& cbor) {
  ordered_json result;
  NestingLimitedReader reader(result);
  bool ok = false;
  try {
    // The final true asks for strict parsing: bytes left after the first complete value are an
    // error.
    ok = ordered_json::sax_parse(cbor.begin(), cbor.end(), &reader, nlohmann::json::input_format_t::cbor, true);
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(e.what());
  }
  // Tested before `ok`, which is false in this case too, so that the message names the real
  // reason.
  if (reader.too_deep()) {
    throw DecodeError(fmt::format("Snapshot payload nests deeper than {} levels.", MAX_SNAPSHOT_NESTING));
  }
  if (!ok) throw DecodeError("Snapshot payload does not decode.");
  // The cache's shape: network -> device -> property map.
  if (!result.is_object()) not_cache_shaped();
  for (const auto& [network, devices] : result.items()) {
    if (!devices.is_object()) not_cache_shaped();
    for (const auto& [serial, properties] : devices.items()) {
      if (!properties.is_object()) not_cache_shaped();
    }
  }
  return result;
}

}  // namespace

namespace {

// A CBOR item head: major type and length in the shortest form.
void cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t n) {
  // The top three bits hold the major type and the low five the length, or a code for how many
  // length bytes follow. A text of 300 bytes gives 0x79 0x01 0x2C: type 3 with code 25, then 300
  // in two bytes, most significant first.
  const auto type = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(type | n));
    return;
  }
  const int bytes = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(type | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void cbor_text(std::vector<std::uint8_t>& out, std::string_view text) {
  cbor_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

constexpr std::uint8_t CBOR_MAP = 5;

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One JSON value in CBOR, in the library's own choice of forms (a double that a float holds
// exactly as a float), so that the bytes equal the library's encoding of the same value.
void cbor_value(std::vector<std::uint8_t>& out, const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
    // A discarded value is written as null instead of being left out, because the enclosing head
    // has already promised a fixed number of entries.
    case ordered_json::value_t::discarded: out.push_back(0xF6); return;
    case ordered_json::value_t::boolean:
      out.push_back(value.get_ref<const ordered_json::boolean_t&>() ? 0xF5 : 0xF4);
      return;
    case ordered_json::value_t::number_unsigned:
      cbor_head(out, 0, value.get_ref<const ordered_json::number_unsigned_t&>());
      return;
    case ordered_json::value_t::number_integer: {
      const std::int64_t v = value.get_ref<const ordered_json::number_integer_t&>();
      if (v >= 0) {
        cbor_head(out, 0, static_cast<std::uint64_t>(v));
      } else {
        // CBOR stores a negative number v as -1 - v, so -1 becomes 0 and -500 becomes 499. Adding
        // 1 before negating keeps the smallest 64-bit integer from overflowing.
        cbor_head(out, 1, static_cast<std::uint64_t>(-(v + 1)));
      }
      return;
    }
    case ordered_json::value_t::number_float: {
      const double d = value.get_ref<const ordered_json::number_float_t&>();
      if (std::isnan(d)) {
        // NaN is unequal to itself and would fail the float comparison below, so it is singled out
        // first and gets one fixed two-byte form.
        out.insert(out.end(), {0xF9, 0x7E, 0x00});
      } else if (std::isinf(d)) {
        out.insert(out.end(), {0xF9, static_cast<std::uint8_t>(d > 0 ? 0x7C : 0xFC), 0x00});
      } else if (static_cast<double>(static_cast<float>(d)) == d) {
        // Tells by a round trip whether the short form loses anything: 1.5 survives and takes 4
        // bytes after the marker, 0.1 does not and takes 8.
        out.push_back(0xFA);
        put_be(out, std::bit_cast<std::uint32_t>(static_cast<float>(d)), 4);
      } else {
        out.push_back(0xFB);
        put_be(out, std::bit_cast<std::uint64_t>(d), 8);
      }
      return;
    }
    case ordered_json::value_t::string: cbor_text(out, value.get_ref<const ordered_json::string_t&>()); return;
    case ordered_json::value_t::array:
      cbor_head(out, 4, value.size());
      for (const auto& element : value) cbor_value(out, element);
      return;
    case ordered_json::value_t::object:
      cbor_head(out, CBOR_MAP, value.size());
      for (const auto& [key, element] : value.get_ref<const ordered_json::object_t&>()) {
        cbor_text(out, key);
        cbor_value(out, element);
      }
      return;
    case ordered_json::value_t::binary: {
      const auto& bytes = value.get_ref<const ordered_json::binary_t&>();
      cbor_head(out, 2, bytes.size());
      out.insert(out.end(), bytes.begin(), bytes.end());
      return;
    }
  }
}

}  // namespace

namespace {

// A property map in CBOR without the properties named in `filtered_keys`.
void cbor_properties(std::vector<std::uint8_t>& out, const Properties& properties,
                     std::span<const std::string_view> filtered_keys) {
  auto filtered = [&](std::string_view name) {
    return std::find(filtered_keys.begin(), filtered_keys.end(), name) != filtered_keys.end();
  };
  const auto& object = properties.get_ref<const ordered_json::object_t&>();
  // The head must state the number of entries that really follow, so the filtered ones are left
  // out of the count by the same test as in the loop below. Five properties of which two are
  // filtered give the head 0xA3; a wrong count would make a decoder misread everything after it.
  cbor_head(out, CBOR_MAP, static_cast<std::uint64_t>(std::count_if(object.begin(), object.end(), [&](const auto& p) {
              return !filtered(p.first);
            })));
  for (const auto& [name, value] : object) {
    if (filtered(name)) continue;
    cbor_text(out, name);
    cbor_value(out, value);
  }
}

}  // namespace

// The type is checked before encode, which takes the properties as an object by reference. Once
// constructed, a device holds a map and an encoding that match.
Device::Device(Properties&& properties) : properties_(std::move(properties)) {
  if (!properties_.is_object()) throw DecodeError("device properties must be a map");
  encode();
}

void Device::merge(const Properties& update) {
  // A name already present keeps its place and takes the new value, a new name goes to the end,
  // and names missing from the update stay. A null is stored like other values and removes
  // nothing. An update that is not an object makes get_ref throw.
  for (const auto& [name, value] : update.get_ref<const ordered_json::object_t&>()) properties_[name] = value;
  encode();
}

void Device::merge(Properties&& update) {
  for (auto& [name, value] : update.get_ref<ordered_json::object_t&>()) properties_[name] = std::move(value);
  // Must follow each change to the properties: encode_cache copies the stored bytes without
  // comparing them, so a skipped call would save old values.
  encode();
}

void Device::encode() {
  // Cleared first because the encoder only appends. The bytes leave out the
  // SNAPSHOT_FILTERED_KEYS, while the properties themselves keep them.
  encoding_.clear();
  cbor_properties(encoding_, properties_, SNAPSHOT_FILTERED_KEYS);
}

std::vector<std::uint8_t> encode_cache(const CacheMap& cache, std::span<const std::string_view> filtered_keys) {
  // The stored device bytes fit only if the caller filters exactly the keys they were built with.
  // The same keys in another order count as different and take the slower path, which encodes each
  // device afresh.
  const bool kept_encoding = std::equal(filtered_keys.begin(), filtered_keys.end(), SNAPSHOT_FILTERED_KEYS.begin(),
                                        SNAPSHOT_FILTERED_KEYS.end());
  // Sized from the previous encoding, so that a save rarely grows the buffer while it walks.
  static std::atomic<std::size_t> last_size{1 << 16};
  std::vector<std::uint8_t> out;
  // Room for the last size plus an eighth: 800,000 bytes last time reserve 900,000. The value is
  // only a hint, so relaxed ordering is enough and a stale one costs at most some memory or a
  // reallocation.
  out.reserve(last_size.load(std::memory_order_relaxed) + last_size.load(std::memory_order_relaxed) / 8);
  cbor_head(out, CBOR_MAP, cache.size());
  for (const auto& [network, devices] : cache) {
    cbor_text(out, network);
    cbor_head(out, CBOR_MAP, devices.size());
    for (const auto& [serial, device] : devices) {
      cbor_text(out, serial);
      if (kept_encoding) {
        // A complete CBOR item can be placed as it stands wherever a value is due, so the device's
        // bytes follow its serial directly.
        out.insert(out.end(), device.snapshot_encoding().begin(), device.snapshot_encoding().end());
      } else {
        cbor_properties(out, device.properties(), filtered_keys);
      }
    }
  }
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

SnapshotContent compress_snapshot(const std::vector<std::uint8_t>& encoded) {
  // A payload that the loader would refuse is not written at all, so the files already present
  // (which a restart can load) are kept.
  const std::size_t cap = configs::MAX_SNAPSHOT_PAYLOAD_BYTES();
  if (encoded.size() > cap) {
    throw EncodeError(
        fmt::format("Snapshot payload of {} bytes exceeds the limit of {} bytes; the previous "
                    "snapshot files are kept.",
                    encoded.size(), cap));
  }
  SnapshotContent content;
  // compressBound gives the worst case, so the output cannot run out of room. On input `size` is
  // the space available; compress2 sets it to the length used, to which the buffer is then cut.
  uLongf size = compressBound(static_cast<uLong>(encoded.size()));
  content.payload.resize(size);
  const int ret = compress2(content.payload.data(), &size, encoded.data(), static_cast<uLong>(encoded.size()),
                            Z_DEFAULT_COMPRESSION);
  if (ret != Z_OK) throw EncodeError(fmt::format("zlib: compression failed ({})", ret));
  content.payload.resize(size);
  // Checked before the cast below, which would silently drop the upper bits of a larger size.
  if (content.payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw EncodeError("compressed snapshot payload does not fit the header's size field");
  }
  std::copy(FILE_SIG.begin(), FILE_SIG.end(), content.header.begin());
  // The layout that load_individual_snapshot expects: the signature from byte 0, the version in
  // byte 5, the payload's length in bytes 6 to 9 and its checksum in bytes 10 to 13.
  content.header[5] = CURRENT_VERSION;
  put_u32(&content.header[6], static_cast<std::uint32_t>(content.payload.size()));
  // Covers the compressed bytes and not the header, so a load can find damage before it inflates
  // anything.
  put_u32(&content.header[10], crc_of(content.payload.data(), content.payload.size()));
  return content;
}

// Encodes with the library instead of the stored device bytes and filters nothing itself: what is
// in the argument goes into the file.
SnapshotContent build_snapshot_content(const ordered_json& filtered_cache) {
  return compress_snapshot(ordered_json::to_cbor(filtered_cache));
}

ordered_json load_individual_snapshot(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw Error(failure("cannot open", path));
  std::array<std::uint8_t, HEADER_SIZE> header{};
  // A file that ends inside the header, an empty one included, is reported as a decoding failure,
  // while a failed open or read is an Error carrying the system's reason.
  if (read_up_to(file.fd, header.data(), header.size(), path) < HEADER_SIZE) {
    throw DecodeError(fmt::format("Snapshot header is shorter than {} bytes.", HEADER_SIZE));
  }
  if (!std::equal(FILE_SIG.begin(), FILE_SIG.end(), header.begin())) {
    throw DecodeError(std::string(INVALID_FILE_SIGNATURE));
  }
  const std::uint8_t version = header[5];
  const std::uint32_t size = get_u32(&header[6]);
  const std::uint32_t checksum = get_u32(&header[10]);

  // No payload larger than the compression of a capped payload can be is read at all, and the
  // buffer never exceeds what the file holds.
  const std::size_t cap = configs::MAX_SNAPSHOT_PAYLOAD_BYTES();
  // The length comes from the file and is tested before memory is set aside for it. The largest
  // payload that compress_snapshot can produce from `cap` bytes still passes.
  if (size > compressBound(static_cast<uLong>(cap))) {
    throw DecodeError(fmt::format("Snapshot payload exceeds the limit of {} bytes once decompressed.", cap));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw Error(failure("cannot stat", path));
  const std::size_t in_file = st.st_size > static_cast<off_t>(HEADER_SIZE)
                                  ? static_cast<std::size_t>(st.st_size) - HEADER_SIZE
                                  : 0;
  // If the header claims 5000 bytes but only 1000 follow it, just 1000 are allocated and read, and
  // the checksum then tells that the file is cut short. Bytes beyond the claimed length are not
  // read.
  std::vector<std::uint8_t> payload(std::min<std::size_t>(size, in_file));
  // Trims the buffer to what was really read, in case the file shrank after its size was taken.
  payload.resize(read_up_to(file.fd, payload.data(), payload.size(), path));
  if (crc_of(payload.data(), payload.size()) != checksum) throw DecodeError(std::string(CHECKSUM_MISMATCH));

  ordered_json cache = decode_payload(inflate_capped(payload, cap));
  // The version is compared last, so a file that is both damaged and of another version is
  // reported as damaged.
  if (version != CURRENT_VERSION) throw DecodeError(std::string(INCOMPATIBLE_VERSION));
  return cache;
}

// Trailing slashes are dropped so that callers can add "/" and a name: "/data/cache//" becomes
// "/data/cache". A lone "/" is kept, since removing it would make the path relative.
std::string snapshot_dir() {
  std::string dir = configs::CACHED_DEVICE_DATA_DIR();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::vector<std::string> get_snapshots(bool reverse_oldest_sort) {
  const std::string dir = snapshot_dir();
  // Listing also creates the directory, so a first run finds an empty list instead of an error. If
  // creation fails, the filesystem library's exception reaches the caller.
  fs::create_directories(dir);
  const std::string stem = configs::CACHED_DEVICE_DATA_FILE() + "_";
  const std::string ext = configs::CACHED_DEVICE_DATA_FILE_EXT();

  struct Listed {
    std::string path;
    std::timespec mtime;
  };
  std::vector<Listed> listed;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The length test keeps the stem and the extension from sharing characters: with stem "a_" and
    // extension "_x", the name "a_x" would otherwise match both.
    if (name.size() < stem.size() + ext.size() || !name.starts_with(stem) || !name.ends_with(ext)) continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A dangling link or an entry that cannot be examined is no snapshot: it must not keep the
      // others from being listed (and the service from starting).
      TREL_LOG_WARN(log::get("cache_keeper"), "{}; the entry is skipped",
                    failure("cannot read the modification time of", path));
      continue;
    }
    listed.push_back({std::move(path), st.st_mtim});
  }
  auto older = [](const Listed& a, const Listed& b) {
    // Compares seconds first and nanoseconds next, so files written within the same second still
    // have an order.
    return std::pair(a.mtime.tv_sec, a.mtime.tv_nsec) < std::pair(b.mtime.tv_sec, b.mtime.tv_nsec);
  };
  if (reverse_oldest_sort) {
    // Swapping the arguments puts the newest first. Files with equal times keep the order of the
    // directory walk in both directions.
    std::stable_sort(listed.begin(), listed.end(), [&](const Listed& a, const Listed& b) { return older(b, a); });
  } else {
    std::stable_sort(listed.begin(), listed.end(), older);
  }
  std::vector<std::string> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(std::move(l.path));
  return out;
}

namespace {

std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without its last extension (a leading dot starts no extension).
std::string without_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

// Takes the number after the last underscore of the name without its extension: "/data/dev_12.bin"
// gives "dev_12" and then 12. A name with no underscore is read whole, so "7.bin" gives 7. Blanks
// around the number are dropped.
long long get_snapshot_file_index(const std::string& path) {
  const std::string stem = without_extension(file_name(path));
  const auto underscore = stem.rfind('_');
  std::string_view piece = underscore == std::string::npos ? std::string_view(stem)
                                                           : std::string_view(stem).substr(underscore + 1);
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
  bool negative = false;
  // from_chars accepts no plus sign, so the sign is taken off by hand and applied at the end.
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  long long index = 0;
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), index);
  // The whole piece must be a number: "12a" stops before its end and is refused, as are an empty
  // piece and a value too large for the type.
  if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size()) {
    throw DecodeError(fmt::format("no snapshot index in the file name {}", file_name(path)));
  }
  return negative ? -index : index;
}

namespace {

// The name stem ("<file>_<index>") of the file that the next save writes.
std::string choose_name_stem() {
  const std::string file = configs::CACHED_DEVICE_DATA_FILE();
  struct Indexed {
    std::string path;
    long long index;
  };
  // Keeps the order in which get_snapshots(false) delivers the files, which the choice of the
  // front element below depends on.
  std::vector<Indexed> indexed;  // least recently modified first
  for (auto& path : get_snapshots(false)) {
    try {
      const long long index = get_snapshot_file_index(path);
      indexed.push_back({std::move(path), index});
    } catch (const DecodeError&) {
      // A stray name without an index is neither counted nor overwritten.
    }
  }
  // Must come before the sort by index, while the front is still the file modified longest ago.
  // Once the limit is reached, the next save takes over that file's name, so the number of indexed
  // files stops growing.
  if (indexed.size() >= MAX_SNAPSHOTS) return without_extension(file_name(indexed.front().path));
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const Indexed& a, const Indexed& b) { return a.index < b.index; });
  // Finds the lowest free number, counting from 1: with 1, 2 and 4 present the next save writes 3,
  // with 1 and 2 present also 3, and with no files 1.
  long long expected = 1;
  for (const auto& f : indexed) {
    if (f.index != expected) break;
    ++expected;
  }
  return file + "_" + std::to_string(expected);
}

}  // namespace

std::string write_snapshot(const SnapshotContent& content) {
  // The name is chosen anew for each save, so the returned path can differ from the previous one.
  // It must be settled first, since the temporary and the final path both build on it.
  const std::string stem = choose_name_stem();
  const std::string dir = snapshot_dir();
  const std::string temporary = dir + "/" + stem + ".tmp";
  const std::string final_path = dir + "/" + stem + configs::CACHED_DEVICE_DATA_FILE_EXT();

  // A leftover temporary file (or a link planted under its name) is removed, never written through.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw StorageError(failure("cannot remove", temporary));
  const auto bytes = [](const auto& data) {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
  };
  try {
    // Header and payload go in as two views onto the content's own buffers, in file order, so they
    // need not be joined in memory first.
    files::replace_file(final_path, {bytes(content.header), bytes(content.payload)}, temporary);
  } catch (const Error& e) {
    // Callers see a failed replacement as StorageError with the same text, the type that the
    // removal above throws too.
    throw StorageError(e.what());
  }
  return final_path;
}

}  // namespace trel::cache_keeper
