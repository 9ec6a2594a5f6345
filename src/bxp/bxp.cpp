/*
 * Converts BXP datagrams to objects with numbered value slots and back. BXP::decode checks the
 * header and cuts the rest into frames; for each one BXPDataItem::decode finds the ItemClass by
 * type code, then runs its decode hook or walks its Definition, where every attribute takes bytes
 * from the front and fills one slot. Encoding makes the same walk in reverse and patches the
 * payload size in at the end. Field i of a definition is slot i of its objects, and the walks rely
 * on that. The type registry is shared by all threads; a type must be registered before its frames
 * are decoded as that class.
 */
#include "bxp/bxp.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text_form.h"

namespace trel::bxp {

// A slot store moves its values without a way to fail.
static_assert(std::is_nothrow_move_constructible_v<std::optional<Value>>);

namespace {

// Little-endian fixed-width integers, independent of the host's byte order: one copy on a
// little-endian host, a byte loop elsewhere.
template <class U>
U load_le(const std::uint8_t* p) {
  // The caller has already checked that sizeof(U) bytes are there. memcpy reads them at any
  // alignment, which matters because fields lie at arbitrary offsets in a datagram.
  U v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof(U));
  } else {
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  }
  return v;
}

// Overwrites bytes that already exist, where store_le appends new ones; base_encode_into uses it
// to fill in the payload size.
template <class U>
void put_le(std::uint8_t* p, U v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(U));
  } else {
    for (std::size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Appends one integer. For a few bytes, pushing them one by one into the reserved capacity is
// cheaper than a ranged insert or a resize, both of which go out of line.
template <class U>
[[gnu::flatten]] void store_le(Bytes& out, U v) {
  // The lowest byte goes first, so the 16-bit value 0x0102 appends 02 01.
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The codes are those of Python's struct module. One-byte types carry no "<", since byte order
// means nothing for them.
template <class T>
constexpr const char* int_format() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "B";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "<H";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "<I";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "<Q";
  if constexpr (std::is_same_v<T, std::int8_t>) return "b";
  if constexpr (std::is_same_v<T, std::int16_t>) return "<h";
  if constexpr (std::is_same_v<T, std::int32_t>) return "<i";
  if constexpr (std::is_same_v<T, std::int64_t>) return "<q";
}

// Integer T from a Value, or nullopt when the value is no integer (a bool counts as 0 or 1) or
// does not fit T.
template <class T>
std::optional<T> fit_integer(const Value& v) {
  // The bounds are kept in 64 bits so that neither stored form is narrowed before the comparison.
  // For int8_t they are -128 and 127, so 200 gives nullopt; for uint8_t the lower bound is 0, so
  // -1 does.
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) {
    if (*u > hi) return std::nullopt;
    return static_cast<T>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) {
    // The upper bound is tested for positive values only: a negative one cast to unsigned would
    // look huge and be refused.
    if (*i < lo || (*i > 0 && static_cast<std::uint64_t>(*i) > hi)) return std::nullopt;
    return static_cast<T>(*i);
  }
  if (const auto* b = std::get_if<bool>(&v.storage())) return static_cast<T>(*b ? 1 : 0);
  return std::nullopt;
}

template <class T>
Value integer_value(T v) {
  if constexpr (std::is_signed_v<T>) return Value(static_cast<std::int64_t>(v));
  else return Value(static_cast<std::uint64_t>(v));
}

// Lets the byte and text attributes accept either kind. Bytes are pointed to where they lie and
// text is copied into scratch, so the result is valid only while both v and scratch live. Null
// means that v is neither.
const Bytes* bytes_like(const Value& v, Bytes& scratch) {
  if (v.is_bytes()) return &v.as_bytes();
  if (v.is_str()) {
    scratch.assign(v.as_str().begin(), v.as_str().end());
    return &scratch;
  }
  return nullptr;
}

// Reads every field of `definition` from the front of data into the object's definition slots.
std::size_t read_object_fields(const Object& object, const Definition& definition, ByteView data) {
  return decode_fields(definition, data, object.raw_slots());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ObjectBox and Value.

ObjectBox::ObjectBox(std::unique_ptr<Object> object) : object_(std::move(object)) {}
// Copying clones the held object, so each box owns its own.
ObjectBox::ObjectBox(const ObjectBox& other) : object_(other.object_->clone()) {}
ObjectBox& ObjectBox::operator=(const ObjectBox& other) {
  // The clone is made before the old object is released; if it throws, this box keeps what it had.
  if (this != &other) object_ = other.object_->clone();
  return *this;
}
ObjectBox::~ObjectBox() = default;

// The case numbers are the positions of the alternatives in Value's variant, with 2 and 3 the two
// integer forms. Reordering the variant means changing this switch and the one in operator==.
std::string_view kind_name(const Value& v) {
  switch (v.storage().index()) {
    case 0: return "None";
    case 1: return "a bool";
    case 2:
    case 3: return "an integer";
    case 4: return "a real number";
    case 5: return "a text";
    case 6: return "bytes";
    case 7: return "a serial number";
    case 8: return "a list";
    default: return "an object";
  }
}

void Value::throw_kind(const char* wanted) const {
  throw ValueTypeError(fmt::format("expected {}, got {}", wanted, kind_name(*this)));
}

bool Value::int_within(std::int64_t lo, std::uint64_t hi) const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    return *i >= lo && (*i < 0 || static_cast<std::uint64_t>(*i) <= hi);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // A lower bound of zero or less holds for every unsigned value. It is tested first because a
    // negative lo cast to uint64_t would become a huge bound.
    return (lo <= 0 || *u >= static_cast<std::uint64_t>(lo)) && *u <= hi;
  }
  return false;
}

// An integer may be stored signed or unsigned, and as_i64 and as_u64 accept both forms as long as
// the number fits the result. A bool is refused here, although fit_integer takes it as 0 or 1.
std::int64_t Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ValueTypeError(fmt::format("{} does not fit a signed 64-bit integer", *u));
    }
    return static_cast<std::int64_t>(*u);
  }
  throw_kind("an integer");
}

std::uint64_t Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i < 0) throw ValueTypeError(fmt::format("{} is negative", *i));
    return static_cast<std::uint64_t>(*i);
  }
  throw_kind("an integer");
}

bool Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  throw_kind("a bool");
}

// An integer beyond 2^53 may be rounded here; operator== therefore converts integers by itself
// when it compares them with a real number.
double Value::as_double() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  throw_kind("a number");
}

const std::string& Value::as_str() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  throw_kind("a text");
}

const Bytes& Value::as_bytes() const {
  if (const auto* b = std::get_if<Bytes>(&v_)) return *b;
  throw_kind("bytes");
}

Bytes& Value::as_bytes() {
  if (auto* b = std::get_if<Bytes>(&v_)) return *b;
  throw_kind("bytes");
}

BrixanaSerialNumber Value::as_serial() const {
  if (const auto* s = std::get_if<BrixanaSerialNumber>(&v_)) return *s;
  throw_kind("a serial number");
}

const List& Value::as_list() const {
  if (const auto* l = std::get_if<List>(&v_)) return *l;
  throw_kind("a list");
}

List& Value::as_list() {
  if (auto* l = std::get_if<List>(&v_)) return *l;
  throw_kind("a list");
}

const Object& Value::as_object() const {
  if (const auto* o = std::get_if<ObjectBox>(&v_)) return o->get();
  throw_kind("an object");
}

Object& Value::as_object() {
  if (auto* o = std::get_if<ObjectBox>(&v_)) return o->get();
  throw_kind("an object");
}

// Two lower-case digits for each byte, high half first: 0x2A gives "2a".
std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// Lists recurse without brackets, so nested ones come out flat: a list holding the list 1, 2 and
// the number 3 gives "1, 2, 3". Objects use their own text(), which may be a hook of their class.
std::string Value::text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return std::string(text::NONE); }
    std::string operator()(bool b) const { return std::string(text::py_bool(b)); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return text::py_float(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return hex(b); }
    std::string operator()(BrixanaSerialNumber s) const { return s.text(); }
    std::string operator()(const List& l) const {
      std::string out;
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        out += l[i].text();
      }
      return out;
    }
    std::string operator()(const ObjectBox& o) const { return o.get().text(); }
  };
  return std::visit(Visitor{}, v_);
}

// Numbers are equal by value and not by stored form: a signed 5 equals an unsigned 5, and both
// equal 5.0.
bool operator==(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    // A minus sign on one side only settles the matter. Otherwise both are negative and fit the
    // signed accessor, or both are not and fit the unsigned one, so neither call can throw.
    bool an = std::holds_alternative<std::int64_t>(a.v_) && std::get<std::int64_t>(a.v_) < 0;
    bool bn = std::holds_alternative<std::int64_t>(b.v_) && std::get<std::int64_t>(b.v_) < 0;
    if (an != bn) return false;
    return an ? a.as_i64() == b.as_i64() : a.as_u64() == b.as_u64();
  }
  if ((a.is_int() && b.is_double()) || (a.is_double() && b.is_int())) {
    // long double keeps every 64-bit integer exact where its mantissa has at least 64 bits. There
    // 9007199254740993 differs from 9007199254740992.0, while a conversion to double would round
    // the two together.
    auto num = [](const Value& v) -> long double {
      if (v.is_double()) return v.as_double();
      if (const auto* i = std::get_if<std::int64_t>(&v.v_)) return static_cast<long double>(*i);
      return static_cast<long double>(std::get<std::uint64_t>(v.v_));
    };
    return num(a) == num(b);
  }
  // An object is asked even when the other side is of another kind, because an equals hook
  // receives any Value. The second line swaps the operands, so an object on the right is asked
  // too; with two objects only the left one decides.
  if (a.is_object()) return a.as_object().equals(b);
  if (b.is_object()) return b.as_object().equals(a);
  // From here both sides hold the same alternative, so each std::get below succeeds. Integers and
  // objects have returned already, which is why the switch has no case for them.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.v_.index()) {
    case 0: return true;
    case 1: return std::get<bool>(a.v_) == std::get<bool>(b.v_);
    case 4: return std::get<double>(a.v_) == std::get<double>(b.v_);
    case 5: return std::get<std::string>(a.v_) == std::get<std::string>(b.v_);
    case 6: return std::get<Bytes>(a.v_) == std::get<Bytes>(b.v_);
    case 7: return std::get<BrixanaSerialNumber>(a.v_) == std::get<BrixanaSerialNumber>(b.v_);
    case 8: return std::get<List>(a.v_) == std::get<List>(b.v_);
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Attribute kinds.

DataItemAttribute::DataItemAttribute(std::string_view name, std::string format, std::size_t size,
                                     Value default_value, bool is_list)
    : name_(name), format_(std::move(format)), size_(size), default_(std::move(default_value)),
      is_list_(is_list) {}

DataItemAttribute::~DataItemAttribute() = default;

// Serves the kinds that have no decode_into of their own. The slot is assigned only after _decode
// has returned, so an error leaves its old value in place.
std::size_t DataItemAttribute::decode_into(ByteView data, std::optional<Value>& slot) const {
  auto [value, n] = _decode(data);
  slot = std::move(value);
  return n;
}

// The checks and the byte layout live in encode_into alone; this wrapper just gives it an empty
// buffer.
Bytes DataItemAttribute::_encode(const Value& value) const {
  Bytes out;
  encode_into(value, out);
  return out;
}

void DataItemAttribute::truncated(std::size_t needed, std::size_t left) const {
  throw DecodeError(fmt::format("field {} needs {} bytes, {} left", name_, needed, left));
}

// An object is shown by its kind only, so its text() and any hook behind it are not run while an
// error is being built. Other values are cut to 61 characters plus "...", 64 in all.
void DataItemAttribute::does_not_fit(const Value& value, std::string_view why) const {
  std::string shown = value.is_object() ? std::string(kind_name(value)) : value.text();
  if (shown.size() > 64) shown = shown.substr(0, 61) + "...";
  throw EncodeError(fmt::format("field {}: {} ({})", name_, why, shown));
}

template <class T>
IntegerAttr<T>::IntegerAttr(std::string_view name)
    : DataItemAttribute(name, int_format<T>(), sizeof(T), integer_value<T>(0)) {}

template <class T>
std::pair<Value, std::size_t> IntegerAttr<T>::_decode(ByteView data) const {
  if (data.size() < sizeof(T)) truncated(sizeof(T), data.size());
  using U = std::make_unsigned_t<T>;
  // The bytes are loaded as the unsigned type and then cast, so FF FF gives 65535 for uint16_t and
  // -1 for int16_t.
  return {integer_value<T>(static_cast<T>(load_le<U>(data.data()))), sizeof(T)};
}

// Reads the same bytes as _decode but builds the value straight in the slot, without a pair or a
// temporary Value. The two must be kept in step, since callers may use either.
template <class T>
std::size_t IntegerAttr<T>::decode_into(ByteView data, std::optional<Value>& slot) const {
  if (data.size() < sizeof(T)) truncated(sizeof(T), data.size());
  using U = std::make_unsigned_t<T>;
  slot.emplace(static_cast<T>(load_le<U>(data.data())));
  return sizeof(T);
}

template <class T>
void IntegerAttr<T>::encode_into(const Value& value, Bytes& out) const {
  // The range check comes before the first byte is written, so a refused value leaves out as it
  // was.
  auto v = fit_integer<T>(value);
  if (!v) does_not_fit(value, fmt::format("not an integer of {} bits", 8 * sizeof(T)));
  store_le(out, static_cast<std::make_unsigned_t<T>>(*v));
}

// The member bodies are in this file, so other files can link only against the widths instantiated
// here. A further width needs a line here and a code in int_format.
template class IntegerAttr<std::uint8_t>;
template class IntegerAttr<std::uint16_t>;
template class IntegerAttr<std::uint32_t>;
template class IntegerAttr<std::uint64_t>;
template class IntegerAttr<std::int8_t>;
template class IntegerAttr<std::int16_t>;
template class IntegerAttr<std::int32_t>;
template class IntegerAttr<std::int64_t>;

DIFloatAttr::DIFloatAttr(std::string_view name) : DataItemAttribute(name, "<f", 4, Value(0.0)) {}

std::pair<Value, std::size_t> DIFloatAttr::_decode(ByteView data) const {
  if (data.size() < 4) truncated(4, data.size());
  // Loading the bits as an integer first settles the byte order; only then are they taken as a
  // float. Widening to double loses nothing.
  std::uint32_t bits = load_le<std::uint32_t>(data.data());
  float f;
  std::memcpy(&f, &bits, 4);
  return {Value(static_cast<double>(f)), 4};
}

std::size_t DIFloatAttr::decode_into(ByteView data, std::optional<Value>& slot) const {
  if (data.size() < 4) truncated(4, data.size());
  slot.emplace(static_cast<double>(std::bit_cast<float>(load_le<std::uint32_t>(data.data()))));
  return 4;
}

void DIFloatAttr::encode_into(const Value& value, Bytes& out) const {
  if (!value.is_double() && !value.is_int()) does_not_fit(value, "not a number");
  double d = value.as_double();
  float f;
  // Infinities and NaN skip this branch and are converted as they are. A finite value just above
  // FLT_MAX that would round down to it is set to FLT_MAX with its sign kept; one at or past the
  // halfway point is refused, so that a finite number does not turn into infinity on the wire.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and the next power of two rounds to infinity: out of range.
    if (std::fabs(d) >= 0x1.ffffffp+127) does_not_fit(value, "beyond the single-precision range");
    f = std::copysign(FLT_MAX, static_cast<float>(d > 0 ? 1 : -1));
  } else {
    f = static_cast<float>(d);
  }
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  store_le(out, bits);
}

DIDoubleAttr::DIDoubleAttr(std::string_view name) : DataItemAttribute(name, "<d", 8, Value(0.0)) {}

std::pair<Value, std::size_t> DIDoubleAttr::_decode(ByteView data) const {
  if (data.size() < 8) truncated(8, data.size());
  std::uint64_t bits = load_le<std::uint64_t>(data.data());
  double d;
  std::memcpy(&d, &bits, 8);
  return {Value(d), 8};
}

std::size_t DIDoubleAttr::decode_into(ByteView data, std::optional<Value>& slot) const {
  if (data.size() < 8) truncated(8, data.size());
  slot.emplace(std::bit_cast<double>(load_le<std::uint64_t>(data.data())));
  return 8;
}

void DIDoubleAttr::encode_into(const Value& value, Bytes& out) const {
  if (!value.is_double() && !value.is_int()) does_not_fit(value, "not a number");
  double d = value.as_double();
  // An integer has become a double by now, so one beyond 2^53 may go out rounded.
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  store_le(out, bits);
}

DIBoolAttr::DIBoolAttr(std::string_view name) : DataItemAttribute(name, "?", 1, Value(false)) {}

std::pair<Value, std::size_t> DIBoolAttr::_decode(ByteView data) const {
  if (data.empty()) truncated(1, 0);
  // Every non-zero byte reads as true, while encoding writes 1: a received 2 goes out again as 1.
  return {Value(data[0] != 0), 1};
}

std::size_t DIBoolAttr::decode_into(ByteView data, std::optional<Value>& slot) const {
  if (data.empty()) truncated(1, 0);
  slot.emplace(data[0] != 0);
  return 1;
}

void DIBoolAttr::encode_into(const Value& value, Bytes& out) const {
  // An integer is written as 1 unless it is zero. Comparing with Value(0) covers both stored forms
  // without a range check.
  if (value.is_bool()) out.push_back(value.as_bool() ? 1 : 0);
  else if (value.is_int()) out.push_back(value == Value(0) ? 0 : 1);
  else does_not_fit(value, "not a truth value");
}

DISerialNumberAttr::DISerialNumberAttr(std::string_view name)
    : DataItemAttribute(name, "<I", 4, Value(BrixanaSerialNumber())) {}

std::pair<Value, std::size_t> DISerialNumberAttr::_decode(ByteView data) const {
  if (data.size() < 4) truncated(4, data.size());
  return {Value(BrixanaSerialNumber::from_u32(load_le<std::uint32_t>(data.data()))), 4};
}

std::size_t DISerialNumberAttr::decode_into(ByteView data, std::optional<Value>& slot) const {
  if (data.size() < 4) truncated(4, data.size());
  slot.emplace(BrixanaSerialNumber::from_u32(load_le<std::uint32_t>(data.data())));
  return 4;
}

namespace {
// Shared by the single serial field and the list of them. -1 stands for 0xFFFFFFFF and needs its
// own test because int_within refuses negatives. Returning nullopt instead of throwing lets the
// caller name its field in the error.
std::optional<std::uint32_t> serial_bits(const Value& v) {
  if (v.is_serial()) return v.as_serial().as_int();
  if (v == Value(-1)) return 0xFFFFFFFFu;
  if (v.int_within(0, 0xFFFFFFFFu)) return static_cast<std::uint32_t>(v.as_u64());
  return std::nullopt;
}
}  // namespace

void DISerialNumberAttr::encode_into(const Value& value, Bytes& out) const {
  auto bits = serial_bits(value);
  if (!bits) does_not_fit(value, "not a 32-bit serial number");
  store_le(out, *bits);
}

// The default is a full-width run of zeros, not an empty value, so it equals what decoding an
// all-zero field gives.
DIFixedLengthBytesAttr::DIFixedLengthBytesAttr(std::string_view name, std::size_t length)
    : DataItemAttribute(name, fmt::format("{}s", length), length, Value(Bytes(length, 0))) {}

std::pair<Value, std::size_t> DIFixedLengthBytesAttr::_decode(ByteView data) const {
  if (data.size() < size()) truncated(size(), data.size());
  return {Value(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size()))), size()};
}

void DIFixedLengthBytesAttr::encode_into(const Value& value, Bytes& out) const {
  Bytes scratch;
  const Bytes* b = bytes_like(value, scratch);
  if (!b) does_not_fit(value, "not bytes");
  if (b->size() > size()) does_not_fit(value, fmt::format("longer than {} bytes", size()));
  out.insert(out.end(), b->begin(), b->end());
  // Short input is filled up with zeros, as the next field must start at a fixed offset: AB CD in
  // a field of 4 goes out as AB CD 00 00. Decoding returns all four bytes, padding included.
  out.insert(out.end(), size() - b->size(), 0);
}

DIFixedLengthStrAttr::DIFixedLengthStrAttr(std::string_view name, std::size_t length)
    : DataItemAttribute(name, fmt::format("{}s", length), length, Value(std::string())) {}

std::pair<Value, std::size_t> DIFixedLengthStrAttr::_decode(ByteView data) const {
  if (data.size() < size()) truncated(size(), data.size());
  // Only zeros at the end are dropped as padding, so the five bytes "A", 0, "B", 0, 0 give a text
  // of three characters, and an all-zero field gives an empty one. The count returned is still the
  // full width, which keeps the following field aligned.
  std::size_t n = size();
  while (n > 0 && data[n - 1] == 0) --n;
  return {Value(std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n))), size()};
}

void DIFixedLengthStrAttr::encode_into(const Value& value, Bytes& out) const {
  Bytes scratch;
  const Bytes* b = bytes_like(value, scratch);
  if (!b) does_not_fit(value, "not a text");
  if (b->size() > size()) does_not_fit(value, fmt::format("longer than {} bytes", size()));
  out.insert(out.end(), b->begin(), b->end());
  out.insert(out.end(), size() - b->size(), 0);
}

// Size 0 marks a field without a fixed width. It takes all the bytes that are left, so a
// fixed-width field placed after it in a definition would find none.
DIVariableLengthBytesAttr::DIVariableLengthBytesAttr(std::string_view name)
    : DataItemAttribute(name, "s", 0, Value(Bytes())) {}

std::pair<Value, std::size_t> DIVariableLengthBytesAttr::_decode(ByteView data) const {
  return {Value(Bytes(data.begin(), data.end())), data.size()};
}

void DIVariableLengthBytesAttr::encode_into(const Value& value, Bytes& out) const {
  Bytes scratch;
  const Bytes* b = bytes_like(value, scratch);
  if (!b) does_not_fit(value, "not bytes");
  out.insert(out.end(), b->begin(), b->end());
}

DIVariableLengthStrAttr::DIVariableLengthStrAttr(std::string_view name)
    : DataItemAttribute(name, "s", 0, Value(std::string())) {}

std::pair<Value, std::size_t> DIVariableLengthStrAttr::_decode(ByteView data) const {
  // Unlike the fixed-length text, trailing zeros are kept: nothing here is padding.
  return {Value(std::string(data.begin(), data.end())), data.size()};
}

void DIVariableLengthStrAttr::encode_into(const Value& value, Bytes& out) const {
  Bytes scratch;
  const Bytes* b = bytes_like(value, scratch);
  if (!b) does_not_fit(value, "not a text");
  out.insert(out.end(), b->begin(), b->end());
}

DISerialNumberListAttr::DISerialNumberListAttr(std::string_view name)
    : DataItemAttribute(name, "<I", 0, Value(List()), true) {}

std::pair<Value, std::size_t> DISerialNumberListAttr::_decode(ByteView data) const {
  // There is no count on the wire; the list takes all the bytes left and its length follows from
  // them, so 12 bytes are 3 serial numbers. With 13 the last one would be incomplete, and the
  // field is refused. No bytes give an empty list.
  if (data.size() % 4) {
    throw DecodeError(fmt::format("field {}: {} bytes are no whole number of serial numbers",
                                  name(), data.size()));
  }
  List out;
  out.reserve(data.size() / 4);
  for (std::size_t i = 0; i < data.size(); i += 4) {
    out.emplace_back(BrixanaSerialNumber::from_u32(load_le<std::uint32_t>(data.data() + i)));
  }
  return {Value(std::move(out)), data.size()};
}

void DISerialNumberListAttr::encode_into(const Value& value, Bytes& out) const {
  if (!value.is_list()) does_not_fit(value, "not a list");
  // Elements are checked one at a time as they are written. If the third is refused, the first two
  // are already in out.
  for (const Value& e : value.as_list()) {
    auto bits = serial_bits(e);
    if (!bits) does_not_fit(e, "not a 32-bit serial number");
    store_le(out, *bits);
  }
}

template <class T>
IntegerListAttr<T>::IntegerListAttr(std::string_view name)
    : DataItemAttribute(name, int_format<T>(), 0, Value(List()), true) {}

template <class T>
std::pair<Value, std::size_t> IntegerListAttr<T>::_decode(ByteView data) const {
  // Same rule as for serial numbers, with the element width taken from T: 6 bytes are three
  // uint16_t values, but no whole number of uint32_t.
  if (data.size() % sizeof(T)) {
    throw DecodeError(fmt::format("field {}: {} bytes are no whole number of {}-byte elements",
                                  name(), data.size(), sizeof(T)));
  }
  List out;
  out.reserve(data.size() / sizeof(T));
  for (std::size_t i = 0; i < data.size(); i += sizeof(T)) {
    out.push_back(integer_value<T>(load_le<T>(data.data() + i)));
  }
  return {Value(std::move(out)), data.size()};
}

template <class T>
void IntegerListAttr<T>::encode_into(const Value& value, Bytes& out) const {
  if (!value.is_list()) does_not_fit(value, "not a list");
  for (const Value& e : value.as_list()) {
    auto v = fit_integer<T>(e);
    if (!v) does_not_fit(e, fmt::format("not an integer of {} bits", 8 * sizeof(T)));
    store_le(out, *v);
  }
}

template class IntegerListAttr<std::uint16_t>;
template class IntegerListAttr<std::uint32_t>;

DIListAttr::DIListAttr(std::string_view name, const ClassInfo& element_class)
    : DataItemAttribute(name, "", 0, Value(List()), true), element_class_(&element_class) {}

namespace {
// The width of an element whose every field has a fixed width, or 0.
std::size_t fixed_width(const Definition& definition) {
  std::size_t width = 0;
  for (const auto& attr : definition) {
    // One field without a fixed width makes the width of the whole element unknown. An empty
    // definition gives 0 as well, which the caller must not divide by.
    if (attr->size() == 0) return 0;
    width += attr->size();
  }
  return width;
}
}  // namespace

std::pair<Value, std::size_t> DIListAttr::_decode(ByteView data) const {
  List out;
  // This only saves reallocations. For elements of 13 bytes, 26 bytes of data reserve room for 2;
  // with an unknown width the list grows as it goes.
  if (std::size_t width = fixed_width(element_class_->definition())) out.reserve(data.size() / width);
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::unique_ptr<Object> element = element_class_->new_element();
    std::size_t n;
    try {
      // The element is offered all the remaining data and reports how much it used. A class with a
      // variable-length field therefore takes everything in the first element.
      n = read_object_fields(*element, element_class_->definition(), data.subspan(pos));
    } catch (const DecodeError& e) {
      // Failed elements are not in out yet, so out.size() is the index of this one. Wrapping the
      // message at every level gives a path down to the failing field when lists and records are
      // nested.
      throw DecodeError(fmt::format("field {}: element {} ({}): {}", name(), out.size(),
                                    element_class_->name(), e.what()));
    }
    // An element that uses no bytes would leave pos where it is, and the loop would never end.
    if (n == 0) {
      throw DecodeError(fmt::format("field {}: a {} element takes no bytes", name(),
                                    element_class_->name()));
    }
    pos += n;
    out.emplace_back(std::move(element));
  }
  return {Value(std::move(out)), pos};
}

void DIListAttr::encode_into(const Value& value, Bytes& out) const {
  if (!value.is_list()) does_not_fit(value, "not a list");
  for (const Value& e : value.as_list()) {
    if (!e.is_object()) does_not_fit(e, fmt::format("not a {} element", element_class_->name()));
    const Object& element = e.as_object();
    // With the same class, the slots can be walked by index. An object of another class is
    // accepted if it has the needed names: its fields are fetched by name and written in this
    // class's order, and get() throws NoSuchField for a missing one.
    if (&element.cls() == element_class_) {
      encode_fields(element, out);
      continue;
    }
    for (const auto& attr : element_class_->definition()) {
      attr->encode_into(element.get(attr->name()), out);
    }
  }
}

DIRecordAttr::DIRecordAttr(std::string_view name, const RecordClass& record_class,
                           std::string format, std::size_t size)
    : DataItemAttribute(name, std::move(format), size, Value()), record_class_(&record_class) {}

// The base class was given an empty Value, so the default is built anew at each call from the
// record's own field defaults. For UWBSignalStrength that is a record with both paths at 0.
Value DIRecordAttr::default_value() const {
  auto r = std::make_unique<Record>(*record_class_);
  const Definition& def = record_class_->definition();
  for (std::size_t i = 0; i < def.size(); ++i) r->set_slot(i, def[i].default_value());
  return Value(std::unique_ptr<Object>(std::move(r)));
}

std::pair<Value, std::size_t> DIRecordAttr::_decode(ByteView data) const {
  // The record is made directly and not through new_element(), so a construct hook of its class
  // does not run here, as it does for list elements.
  auto r = std::make_unique<Record>(*record_class_);
  std::size_t n;
  try {
    n = read_object_fields(*r, record_class_->definition(), data);
  } catch (const DecodeError& e) {
    throw DecodeError(fmt::format("field {}: {}", name(), e.what()));
  }
  return {Value(std::unique_ptr<Object>(std::move(r))), n};
}

void DIRecordAttr::encode_into(const Value& value, Bytes& out) const {
  if (!value.is_object()) does_not_fit(value, fmt::format("not a {}", record_class_->name()));
  const Object& o = value.as_object();
  if (&o.cls() == record_class_) {
    encode_fields(o, out);
    return;
  }
  for (const auto& attr : record_class_->definition()) attr->encode_into(o.get(attr->name()), out);
}

const RecordClassDecl UWBSignalStrength{"UWBSignalStrength",
                                        {DIUInt16Attr("first_path"), DIUInt16Attr("total_path")}};
const RecordClassDecl UWBCondensedSignalStrength{
    "UWBCondensedSignalStrength", {DIUInt8Attr("first_path"), DIUInt8Attr("total_path")}};
// Stays below UWBSignalStrength: the signal_strength field binds to that class while this object
// is constructed, and objects in one file are initialized from top to bottom.
const RecordClassDecl InterfaceRxStatsV1{
    "InterfaceRxStatsV1",
    {DIUInt8Attr("interface_id"), DIUInt64Attr("rx_dt64"), DISignalStrengthAttr("signal_strength")}};

DISignalStrengthAttr::DISignalStrengthAttr(std::string_view name)
    : DIRecordAttr(name, UWBSignalStrength, "<HH", 4) {}
DICondensedSignalStrengthAttr::DICondensedSignalStrengthAttr(std::string_view name)
    : DIRecordAttr(name, UWBCondensedSignalStrength, "BB", 2) {}
// The size is 1 + 8 + 2 + 2 bytes without padding and has to match the fields of the record class,
// because fixed_width adds up such sizes.
DIRxStatsAttribute::DIRxStatsAttribute(std::string_view name)
    : DIRecordAttr(name, InterfaceRxStatsV1, "<BQHH", 13) {}

// ---------------------------------------------------------------------------------------------
// Definitions, classes, objects.

Definition::Definition(std::initializer_list<AttrRef> attrs) {
  attrs_.reserve(attrs.size());
  for (const AttrRef& a : attrs) attrs_.push_back(a.get());
}

int Definition::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < attrs_.size(); ++i) {
    if (attrs_[i]->name() == name) return static_cast<int>(i);
  }
  return -1;
}

ClassInfo::ClassInfo(std::string_view name, Definition definition, std::vector<std::string> members)
    : name_(name), definition_(std::move(definition)) {
  // Definition fields get the first slots and the additional members follow. This order makes
  // field i slot i, which decode_fields, field_value and encode_fields use without a lookup.
  slot_names_.reserve(definition_.size() + members.size());
  for (const auto& attr : definition_) slot_names_.push_back(attr->name());
  for (auto& m : members) slot_names_.push_back(std::move(m));
  // slot_of returns the first match, so a second slot of the same name could not be reached by
  // name. Throwing here keeps such a class from coming into being.
  for (std::size_t i = 0; i < slot_names_.size(); ++i) {
    for (std::size_t j = i + 1; j < slot_names_.size(); ++j) {
      if (slot_names_[i] == slot_names_[j]) {
        throw std::invalid_argument(fmt::format("class {} names {} twice", name_, slot_names_[i]));
      }
    }
  }
}

ClassInfo::~ClassInfo() = default;

// Searches fields and additional members, while Definition::index_of knows the fields only. Both
// return -1 for an unknown name.
int ClassInfo::slot_of(std::string_view name) const {
  for (std::size_t i = 0; i < slot_names_.size(); ++i) {
    if (slot_names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Up to INLINE_SLOTS values live inside the store; more go to raw heap memory. All n are then
// constructed as empty optionals, so that destroy() may run over the whole range.
SlotStore::SlotStore(std::size_t n) : size_(n), data_(inline_data()) {
  if (n > INLINE_SLOTS) {
    data_ = static_cast<value_type*>(::operator new(n * sizeof(value_type)));
  }
  std::uninitialized_value_construct_n(data_, n);
}

SlotStore::SlotStore(const SlotStore& other) : size_(0), data_(inline_data()) {
  if (other.size_ > INLINE_SLOTS) {
    data_ = static_cast<value_type*>(::operator new(other.size_ * sizeof(value_type)));
  }
  try {
    // If a copy throws, uninitialized_copy_n destroys the values it has built, which leaves only
    // the raw memory to free. That must happen in the catch block, as the destructor does not run
    // for an object whose constructor failed.
    std::uninitialized_copy_n(other.data_, other.size_, data_);
  } catch (...) {
    if (!is_inline()) ::operator delete(data_);
    data_ = inline_data();
    throw;
  }
  size_ = other.size_;
}

SlotStore::SlotStore(SlotStore&& other) noexcept : size_(0), data_(inline_data()) {
  take(std::move(other));
}

SlotStore& SlotStore::operator=(const SlotStore& other) {
  // The copy is finished before the move replaces anything, so a failing copy leaves this store
  // unchanged.
  if (this != &other) *this = SlotStore(other);
  return *this;
}

SlotStore& SlotStore::operator=(SlotStore&& other) noexcept {
  if (this != &other) {
    // take() overwrites data_ and size_ and moves inline values into raw storage, so the old
    // values and any heap block have to be gone first.
    destroy();
    take(std::move(other));
  }
  return *this;
}

SlotStore::~SlotStore() { destroy(); }

// Besides freeing, this resets the store to empty and inline. take() builds on that state, and a
// second destroy() then does nothing.
void SlotStore::destroy() {
  std::destroy_n(data_, size_);
  if (!is_inline()) ::operator delete(data_);
  data_ = inline_data();
  size_ = 0;
}

void SlotStore::take(SlotStore&& other) noexcept {
  // Values move without throwing (every alternative of Value has a noexcept move).
  if (other.is_inline()) {
    // Inline values lie inside the other store and cannot be handed over by pointer. Each one is
    // moved, and the originals left behind are destroyed.
    std::uninitialized_move_n(other.data_, other.size_, data_);
    size_ = other.size_;
    other.destroy();
  } else {
    // A heap block changes owner as a whole. The other store must go back to its inline storage,
    // or both destructors would free the same block.
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = other.inline_data();
    other.size_ = 0;
  }
}

bool operator==(const SlotStore& a, const SlotStore& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Object::Object(const ClassInfo& cls) : cls_(&cls), slots_(cls.slot_count()) {}
Object::~Object() = default;

// A filled slot is returned at once. Otherwise complete() runs and the slot is checked again,
// which lets an object produce fields on demand. An unknown name takes this way too before
// NoSuchField is thrown.
int Object::slot_or_complete(std::string_view name) const {
  int s = cls_->slot_of(name);
  if (s >= 0 && slots_[static_cast<std::size_t>(s)]) return s;
  complete();
  if (s >= 0 && slots_[static_cast<std::size_t>(s)]) return s;
  throw NoSuchField(fmt::format("{} object has no field {}", cls_->name(), name));
}

// The reference points into the slot: a later set() changes what it shows, and unset() ends its
// life.
const Value& Object::get(std::string_view name) const {
  return *slots_[static_cast<std::size_t>(slot_or_complete(name))];
}

Value& Object::at(std::string_view name) {
  return *slots_[static_cast<std::size_t>(slot_or_complete(name))];
}

// The slots are fixed by the class, so a new name is an error and not an addition. Setting does
// not complete the object.
void Object::set(std::string_view name, Value value) {
  int s = cls_->slot_of(name);
  if (s < 0) throw NoSuchField(fmt::format("{} object has no field {}", cls_->name(), name));
  slots_[static_cast<std::size_t>(s)] = std::move(value);
}

// Reports whether the slot is filled at this moment and does not trigger completion, so false does
// not mean that get() would fail.
bool Object::holds(std::string_view name) const {
  int s = cls_->slot_of(name);
  return s >= 0 && slots_[static_cast<std::size_t>(s)].has_value();
}

// An unknown name is ignored here, where set() throws.
void Object::unset(std::string_view name) {
  int s = cls_->slot_of(name);
  if (s >= 0) slots_[static_cast<std::size_t>(s)].reset();
}

void Object::restore_slots(SlotStore saved) const {
  // Slot by slot, so that references handed out by get() keep pointing at their slots.
  for (std::size_t i = 0; i < slots_.size() && i < saved.size(); ++i) slots_[i] = std::move(saved[i]);
}

std::string Object::text() const {
  std::string out;
  const Definition& def = definition();
  for (std::size_t i = 0; i < def.size(); ++i) {
    if (i) out += ", ";
    out += field_text(def[i], field_value(*this, i));
  }
  return out;
}

// The classes must be the same ClassInfo object; an equal name is not enough. Slots are compared
// as they stand, so an unset one differs from a filled one and nothing is completed for the
// comparison.
bool Object::equals(const Value& other) const {
  if (!other.is_object()) return false;
  const Object& o = other.as_object();
  return cls_ == o.cls_ && slots_ == o.slots_;
}

std::string field_text(const DataItemAttribute& /*attr*/, const Value& value) {
  // Lists show their elements joined by ", " and byte strings (format "s" or fixed "Ns") show as
  // hexadecimal; both are the value's own text form.
  return value.text();
}

// Each attribute sees all the bytes left and pos advances by what it took: a 2-byte and a 4-byte
// field on 10 bytes return 6. Leftover bytes are no error here, the caller can tell from the
// count. slots needs an entry for every field, and those filled before an error stay filled.
std::size_t decode_fields(const Definition& definition, ByteView data,
                          std::span<std::optional<Value>> slots) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < definition.size(); ++i) {
    std::size_t n = definition[i].decode_into(data.subspan(pos), slots[i]);
    // Without this check an attribute reporting too much would push pos past the end, and the
    // subtraction would wrap round for the next field.
    if (n > data.size() - pos) {
      throw DecodeError(fmt::format("field {} consumed more bytes than it was given",
                                    definition[i].name()));
    }
    pos += n;
  }
  return pos;
}

const Value& field_value(const Object& object, std::size_t index) {
  // Definition field i lives in slot i; only an unset slot needs the lookup by name (completion).
  const Value* v = object.peek(index);
  return v ? *v : object.get(object.definition()[index].name());
}

// Writes the definition's fields only; the additional members of a class do not reach the wire. An
// unset field may trigger completion through field_value.
void encode_fields(const Object& object, Bytes& out) {
  const Definition& def = object.definition();
  for (std::size_t i = 0; i < def.size(); ++i) def[i].encode_into(field_value(object, i), out);
}

// ---------------------------------------------------------------------------------------------
// Element records.

std::vector<std::optional<Value>> bind_args(const RecordArgs& args,
                                            std::span<const std::string_view> params,
                                            std::string_view class_name) {
  if (args.positional.size() > params.size()) {
    throw ArgumentError(fmt::format("{} takes at most {} arguments, {} given", class_name,
                                    params.size(), args.positional.size()));
  }
  // One entry for each parameter, in the order of params. An entry that stays empty tells the
  // caller that the argument was not given, so choosing a default is left to it.
  std::vector<std::optional<Value>> out(params.size());
  for (std::size_t i = 0; i < args.positional.size(); ++i) out[i] = args.positional[i];
  for (const auto& [name, value] : args.named) {
    std::size_t i = 0;
    while (i < params.size() && params[i] != name) ++i;
    if (i == params.size()) {
      throw ArgumentError(fmt::format("{} has no parameter {}", class_name, name));
    }
    // Positional arguments are bound first, so this catches a name that repeats one of them as
    // well as a name given twice.
    if (out[i]) throw ArgumentError(fmt::format("{} got {} twice", class_name, name));
    out[i] = value;
  }
  return out;
}

RecordClass::RecordClass(std::string_view name, Definition definition, RecordHooks hooks,
                         std::vector<std::string> members)
    : ClassInfo(name, std::move(definition), std::move(members)), hooks_(hooks) {}

std::unique_ptr<Object> RecordClass::new_element() const {
  // An entry is built as its class builds one without arguments: a constructor of its own may set
  // members beside the fields (a position record's distance), which decoding never touches.
  auto element = std::make_unique<Record>(*this);
  if (hooks_.construct) hooks_.construct(*element, RecordArgs{});
  return element;
}

Record RecordClass::construct(const RecordArgs& args) const {
  Record r(*this);
  // A construct hook replaces everything below, including the binding of arguments and the
  // conversion of serial numbers. Without one, the fields are the parameters in definition order.
  if (hooks_.construct) {
    hooks_.construct(r, args);
    return r;
  }
  const Definition& def = definition();
  std::vector<std::string_view> params;
  params.reserve(def.size());
  for (const auto& attr : def) params.push_back(attr->name());
  auto bound = bind_args(args, params, name());
  for (std::size_t i = 0; i < def.size(); ++i) {
    // A field that was not given becomes the integer 0 whatever its kind, not the default_value()
    // of its attribute.
    Value v = bound[i] ? std::move(*bound[i]) : Value(std::int64_t{0});
    if (dynamic_cast<const DISerialNumberAttr*>(&def[i]) && !v.is_serial()) {
      if (!v.is_int()) throw ValueTypeError(fmt::format("{}: {} takes a serial number, got {}",
                                                         name(), def[i].name(), kind_name(v)));
      // Storing a real serial number makes the record equal to a decoded one. -1 is split off
      // because as_u64 refuses negatives; a missing argument, 0 by now, becomes serial number 0,
      // and a value above 32 bits throws EncodeError.
      v = v == Value(-1) ? Value(BrixanaSerialNumber(-1)) : Value(BrixanaSerialNumber(v.as_u64()));
    }
    r.set_slot(i, std::move(v));
  }
  return r;
}

Record::Record(const RecordClass& cls) : Object(cls) {}

// Gives a text hook the plain form to build on. Calling text() from the hook would only lead back
// into the hook.
std::string Record::base_text() const { return Object::text(); }

std::string Record::text() const {
  if (auto hook = record_class().hooks().text) return hook(*this);
  return base_text();
}

bool Record::equals(const Value& other) const {
  // The hook gets the other Value unchecked, so it has to deal with values that are no record.
  if (auto hook = record_class().hooks().equals) return hook(*this, other);
  return Object::equals(other);
}

// ---------------------------------------------------------------------------------------------
// Data items.

namespace {

// Registration takes the mutex; a lookup, which every decoded frame makes, is two atomic loads in
// a two-level table indexed by the type code's high and low byte. Pages are made on first
// registration in their range and live as long as the process.
struct ItemRegistry {
  struct Page {
    std::array<std::atomic<const ItemClass*>, 256> classes{};
  };
  std::mutex mu;
  std::array<std::atomic<Page*>, 256> pages{};
  // Classes made for codes nobody registered, guarded by mu. They are kept apart from the pages,
  // so class_for() goes on returning null for these codes.
  std::unordered_map<std::uint16_t, std::unique_ptr<ItemClass>> unknown;
};

// Built on the first call, so a class that registers during the static initialization of another
// file finds it ready.
ItemRegistry& item_registry() {
  static NoDestructor<ItemRegistry> registry;
  return *registry;
}

// Makes one class per code and keeps it, so two items of the same unknown type share a ClassInfo
// and can compare equal. The whole payload goes into "data" and is encoded again unchanged. The
// reference stays valid when the map grows, because the map holds pointers.
const ItemClass& unknown_item_class(std::uint16_t type) {
  ItemRegistry& r = item_registry();
  std::lock_guard lock(r.mu);
  auto& slot = r.unknown[type];
  if (!slot) {
    slot = std::make_unique<ItemClass>(fmt::format("UnknownDataItem0x{:04X}", type), type,
                                       Definition{DIVariableLengthBytesAttr("data")});
  }
  return *slot;
}

}  // namespace

ItemClass::ItemClass(std::string_view name, std::uint16_t type, Definition definition,
                     ItemHooks hooks, std::vector<ClassExtra> extras,
                     std::vector<std::string> members)
    : ClassInfo(name, std::move(definition), std::move(members)), type_(type), hooks_(hooks),
      extras_(std::move(extras)) {}

const Value& ItemClass::extra(std::string_view name) const {
  for (const auto& e : extras_) {
    if (e.name == name) return e.value;
  }
  throw NoSuchField(fmt::format("class {} has no attribute {}", this->name(), name));
}

std::unique_ptr<Object> ItemClass::new_element() const {
  return std::make_unique<BXPDataItem>(*this);
}

BXPDataItem::BXPDataItem(const ItemClass& cls) : Object(cls) { fill_defaults(); }

// Leaves every slot empty, for decode(), which fills them itself and would only overwrite the
// defaults.
BXPDataItem::BXPDataItem(const ItemClass& cls, Unset) : Object(cls) {}

void BXPDataItem::fill_defaults() {
  const Definition& def = definition();
  for (std::size_t i = 0; i < def.size(); ++i) {
    // Only empty slots are filled, so values already set are kept.
    if (!slots_[i]) slots_[i] = def[i].default_value();
  }
}

Bytes BXPDataItem::_encode() {
  Bytes out;
  out.reserve(64);
  encode_into(out);
  return out;
}

// A hook replaces the whole frame, header included. It can call base_encode_into for the usual
// form, but not encode_into, which would lead back to it.
void BXPDataItem::encode_into(Bytes& out) {
  if (auto hook = item_class().hooks().encode) hook(*this, out);
  else base_encode_into(out);
}

Bytes BXPDataItem::base_encode() {
  Bytes out;
  out.reserve(64);
  base_encode_into(out);
  return out;
}

void BXPDataItem::base_encode_into(Bytes& out) {
  // Kept as an index and not a pointer: out may already hold earlier items, and it may reallocate
  // while the fields are appended.
  std::size_t start = out.size();
  store_le<std::uint16_t>(out, type());
  // Holds the place of the size, which is known only once the fields are written. A 3-byte payload
  // of type 0x0102 ends up as 02 01 03 00 followed by the three bytes.
  store_le<std::uint16_t>(out, 0);
  encode_fields(*this, out);
  di_size = out.size() - start - 4;
  // The size field has 16 bits, and the cast below would cut a larger value without notice. When
  // this throws, the unfinished frame is still in out.
  if (di_size > 0xFFFF) {
    throw EncodeError(fmt::format("{}: payload of {} bytes exceeds 65535", class_name(), di_size));
  }
  put_le(out.data() + start + 2, static_cast<std::uint16_t>(di_size));
}

// Hands the payload over without a copy. The view points into storage, which must outlive it and
// stay unchanged. A moved-from optional still counts as filled, hence the reset; an item without
// payload gives an empty view.
ByteView BXPDataItem::take_payload(Bytes& storage) {
  storage = di_data ? std::move(*di_data) : Bytes();
  di_data.reset();
  return storage;
}

void BXPDataItem::_decode() {
  auto hook = item_class().hooks().decode;
  if (!hook) {
    base_decode();
    return;
  }
  // Both are copied before the hook runs, since it may consume di_data through take_payload() and
  // set some slots before it throws. The catch block then puts the item back as it was, payload
  // included.
  auto saved_slots = slots_;
  auto saved_data = di_data;
  try {
    hook(*this);
  } catch (...) {
    restore_slots(std::move(saved_slots));
    di_data = std::move(saved_data);
    throw;
  }
}

void BXPDataItem::base_decode() {
  const Definition& def = definition();
  // Fields are decoded into a side buffer, so an error leaves the slots and di_data untouched.
  // Slots beyond the definition are not changed. Without a payload the walk gets no bytes, which a
  // fixed-width field reports as truncated.
  std::vector<std::optional<Value>> scratch(def.size());
  ByteView data = di_data ? ByteView(*di_data) : ByteView();
  decode_fields(def, data, scratch);
  for (std::size_t i = 0; i < def.size(); ++i) slots_[i] = std::move(scratch[i]);
  di_data.reset();
}

std::string BXPDataItem::text() const {
  if (auto hook = item_class().hooks().text) return hook(*this);
  return base_text();
}

std::string BXPDataItem::base_text() const {
  std::string out;
  // The sender comes first when it is known, then the type code and the fields, as in
  // "FE:00:00:01, 0x0102, 5".
  if (bxp_header_serial) out = bxp_header_serial->text() + ", ";
  out += fmt::format("0x{:04X}", type());
  const Definition& def = definition();
  for (std::size_t i = 0; i < def.size(); ++i) {
    out += ", ";
    out += field_text(def[i], field_value(*this, i));
  }
  return out;
}

BXPDataItem BXPDataItem::decode(std::uint16_t type, ByteView payload,
                                std::optional<BrixanaSerialNumber> header_serial) {
  // An unregistered type is no error: the item gets a class that keeps the payload as raw bytes.
  // It starts with empty slots, which one of the two branches below fills.
  const ItemClass* cls = class_for(type);
  BXPDataItem item(cls ? *cls : unknown_item_class(type), Unset{});
  // Set before any hook runs, so that a hook can read the sender and the payload size.
  item.bxp_header_serial = header_serial;
  item.di_size = payload.size();
  // The item is the caller's only when decoding succeeds, so nothing needs saving for a failure.
  // The generic walk reads the payload where it lies and sets every definition slot. A hook sees
  // the item as on any other (its fields at their defaults, unless it sets them all itself) with
  // the payload in di_data.
  const ItemHooks& hooks = item.item_class().hooks();
  if (auto hook = hooks.decode) {
    if (!hooks.decode_sets_every_field) item.fill_defaults();
    item.di_data = Bytes(payload.begin(), payload.end());
    hook(item);
  } else {
    decode_fields(item.definition(), payload, item.slots_);
  }
  return item;
}

// Only the address of cls is kept, so the class must outlive every later lookup. Registering a
// second class for the same code replaces the first.
void BXPDataItem::register_class(const ItemClass& cls) {
  ItemRegistry& r = item_registry();
  std::lock_guard lock(r.mu);
  auto& page = r.pages[cls.type() >> 8];
  // The release store makes the page visible together with its 256 null entries, because
  // class_for() reads it without the lock. The loads here can be relaxed, as pages are written
  // only under mu.
  if (!page.load(std::memory_order_relaxed)) page.store(new ItemRegistry::Page, std::memory_order_release);
  page.load(std::memory_order_relaxed)->classes[cls.type() & 0xFF].store(&cls, std::memory_order_release);
}

// Type 0x0102 is entry 2 of page 1. The acquire loads pair with the release stores in
// register_class, so a class found here is seen fully built. Null means that nothing is registered
// for the code.
const ItemClass* BXPDataItem::class_for(std::uint16_t type) {
  const ItemRegistry::Page* page = item_registry().pages[type >> 8].load(std::memory_order_acquire);
  return page ? page->classes[type & 0xFF].load(std::memory_order_acquire) : nullptr;
}

// Holding the lock keeps registrations out during the scan, so the result is one consistent state.
// Codes met only as unknown items are not in it.
std::map<std::uint16_t, const ItemClass*> BXPDataItem::data_item_classes() {
  ItemRegistry& r = item_registry();
  std::lock_guard lock(r.mu);
  std::map<std::uint16_t, const ItemClass*> out;
  for (std::size_t high = 0; high < r.pages.size(); ++high) {
    const ItemRegistry::Page* page = r.pages[high].load(std::memory_order_relaxed);
    for (std::size_t low = 0; page && low < page->classes.size(); ++low) {
      if (const ItemClass* cls = page->classes[low].load(std::memory_order_relaxed)) {
        out.emplace(static_cast<std::uint16_t>(high << 8 | low), cls);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Packets.

namespace {
constexpr std::uint8_t kSignature[3] = {'B', 'X', 'P'};
}

BXP::BXP(BrixanaSerialNumber serial_number) : serial_number_(serial_number) {}

// The packet's serial number replaces whatever the item carried, so its text() names the sender it
// will go out under.
void BXP::add_data_item(BXPDataItem item) {
  item.bxp_header_serial = serial_number_;
  items_.push_back(std::move(item));
}

// The pointers lead into items_ and may dangle once another item is added or the packet is
// destroyed.
std::vector<const BXPDataItem*> BXP::data_items_by_type(std::uint16_t type) const {
  std::vector<const BXPDataItem*> out;
  for (const auto& item : items_) {
    if (item.type() == type) out.push_back(&item);
  }
  return out;
}

Bytes BXP::encode() {
  Bytes out;
  // A datagram rarely outgrows one Ethernet frame; one reservation covers it.
  out.reserve(1500);
  // The header is three signature bytes, the version and the serial number with its lowest byte
  // first: FE:00:00:01 goes out as 01 00 00 FE.
  out.insert(out.end(), kSignature, kSignature + 3);
  out.push_back(VERSION);
  store_le(out, serial_number_.as_int());
  for (auto& item : items_) item.encode_into(out);
  return out;
}

BXP BXP::decode(ByteView datagram) {
  if (datagram.size() < HEADER_SIZE) {
    throw DecodeError(fmt::format("datagram of {} bytes is shorter than the BXP header",
                                  datagram.size()));
  }
  if (std::memcmp(datagram.data(), kSignature, 3) != 0) throw DecodeError("not a BXP datagram");
  if (datagram[3] != VERSION) {
    throw DecodeError(fmt::format("BXP version {} is not supported", datagram[3]));
  }
  BXP packet(BrixanaSerialNumber::from_u32(load_le<std::uint32_t>(datagram.data() + 4)));
  // Counting the frames first costs a walk over their headers and saves moving decoded items.
  std::size_t frames = 0;
  for (std::size_t at = HEADER_SIZE; datagram.size() - at >= 4; ++frames) {
    at += 4 + load_le<std::uint16_t>(datagram.data() + at + 2);
    // A frame running past the end just stops the count; the loop below reports it. Leaving here
    // also keeps at within the datagram, so the subtraction in the loop condition cannot wrap.
    if (at > datagram.size()) break;
  }
  packet.items_.reserve(frames);
  std::size_t pos = HEADER_SIZE;
  while (pos < datagram.size()) {
    // One to three bytes cannot hold a frame's type and size. A datagram that ends right after its
    // header is accepted and has no items.
    if (datagram.size() - pos < 4) {
      throw DecodeError(fmt::format("{} bytes after the last data item", datagram.size() - pos));
    }
    auto type = load_le<std::uint16_t>(datagram.data() + pos);
    auto size = load_le<std::uint16_t>(datagram.data() + pos + 2);
    pos += 4;
    // pos already stands behind the frame header, so only payload bytes are compared. The test
    // must come before subspan, which does not check its bounds.
    if (size > datagram.size() - pos) {
      throw DecodeError(fmt::format("data item 0x{:04X} announces {} bytes, {} left", type, size,
                                    datagram.size() - pos));
    }
    try {
      packet.items_.push_back(
          BXPDataItem::decode(type, datagram.subspan(pos, size), packet.serial_number_));
    } catch (const std::bad_alloc&) {
      // bad_alloc is a std::exception too, so it has to be caught first; otherwise a lack of
      // memory would be reported as a malformed datagram.
      throw;
    } catch (const std::exception& e) {
      // A decode hook may throw other kinds of error, such as ValueTypeError. Turning them into
      // DecodeError gives callers one type to handle, and the type code tells which item failed.
      throw DecodeError(fmt::format("data item 0x{:04X}: {}", type, e.what()));
    }
    pos += size;
  }
  return packet;
}

}  // namespace trel::bxp
