// bxp: the attribute kinds, each of which decodes and encodes one field of a definition.
#include "bxp/bxp_attribute_kinds.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "bxp/bxp_byte_order.h"
#include "bxp/bxp_classes.h"
#include "bxp/bxp_records.h"
#include "common/text_form.h"

namespace trel::bxp {

namespace {

// The codes only describe the field: the codecs here work from T itself and never read this
// string. One-byte types carry no "<" because byte order means nothing for them. A type without a
// branch has no code, so a new width must be added here too.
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
  // The lower bound is held signed and the upper unsigned because no single 64-bit type covers
  // both -2^63 and 2^64 - 1.
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) {
    if (*u > hi) return std::nullopt;
    return static_cast<T>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) {
    // The test for a positive number comes before the cast because a negative one would turn into
    // a huge unsigned number. With int8_t, -5 would then exceed 127 and be refused, though it
    // fits. For uint8_t, -1 fails the first test, 255 passes and 256 fails the second.
    if (*i < lo || (*i > 0 && static_cast<std::uint64_t>(*i) > hi)) return std::nullopt;
    return static_cast<T>(*i);
  }
  if (const auto* b = std::get_if<bool>(&v.storage())) return static_cast<T>(*b ? 1 : 0);
  return std::nullopt;
}

// Signedness of T picks the integer alternative that is stored: byte 0xFF becomes signed -1 for
// int8_t and unsigned 255 for uint8_t.
template <class T>
Value integer_value(T v) {
  if constexpr (std::is_signed_v<T>) return Value(static_cast<std::int64_t>(v));
  else return Value(static_cast<std::uint64_t>(v));
}

// Gives one view of bytes or text, or nullptr for any other kind. Bytes are pointed to in place;
// text is copied unchanged into scratch. The result is therefore usable only while both v and
// scratch live, which is why callers declare scratch beside the pointer.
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

DataItemAttribute::DataItemAttribute(std::string_view name, std::string format, std::size_t size, Value default_value,
                                     bool is_list)
    : name_(name), format_(std::move(format)), size_(size), default_(std::move(default_value)), is_list_(is_list) {}

DataItemAttribute::~DataItemAttribute() = default;

// Generic path for kinds without an override of their own. Decoding finishes before the slot is
// assigned, so a DecodeError leaves the slot as it was.
std::size_t DataItemAttribute::decode_into(ByteView data, std::optional<Value>& slot) const {
  auto [value, n] = _decode(data);
  slot = std::move(value);
  return n;
}

// Collects the output in a buffer of its own, so a value that does not fit yields an exception and
// no partial bytes.
Bytes DataItemAttribute::_encode(const Value& value) const {
  Bytes out;
  encode_into(value, out);
  return out;
}

// Must not return: callers go straight on to read the bytes they have just found missing.
void DataItemAttribute::truncated(std::size_t needed, std::size_t left) const {
  throw DecodeError(fmt::format("field {} needs {} bytes, {} left", name_, needed, left));
}

// Must not return either, since callers then dereference an optional or pointer that is empty. An
// object is shown by its kind alone, other values by their text clipped to 64, which keeps the
// message short.
void DataItemAttribute::does_not_fit(const Value& value, std::string_view why) const {
  const std::string shown = value.is_object() ? std::string(kind_name(value)) : text::clipped(value.text(), 64);
  throw EncodeError(fmt::format("field {}: {} ({})", name_, why, shown));
}

template <class T>
IntegerAttr<T>::IntegerAttr(std::string_view name)
    : DataItemAttribute(name, int_format<T>(), sizeof(T), integer_value<T>(0)) {}

// The size check has to come first because load_le gets a bare pointer and no length. The bytes
// are loaded unsigned and then cast to T: FE FF read as int16_t is 0xFFFE, which becomes -2. Bytes
// beyond sizeof(T) are left for the next field.
template <class T>
std::pair<Value, std::size_t> IntegerAttr<T>::_decode(ByteView data) const {
  if (data.size() < sizeof(T)) truncated(sizeof(T), data.size());
  using U = std::make_unsigned_t<T>;
  return {integer_value<T>(static_cast<T>(load_le<U>(data.data()))), sizeof(T)};
}

// Builds the value directly in the slot instead of passing a pair through the generic path. It
// repeats the reading rule of _decode, so a change to one belongs in the other.
template <class T>
std::size_t IntegerAttr<T>::decode_into(ByteView data, std::optional<Value>& slot) const {
  if (data.size() < sizeof(T)) truncated(sizeof(T), data.size());
  using U = std::make_unsigned_t<T>;
  slot.emplace(static_cast<T>(load_le<U>(data.data())));
  return sizeof(T);
}

// The range check precedes the write, so a refused value leaves out unchanged. An oversized number
// is never cut down: 300 for uint8_t is an EncodeError, not the byte 44.
template <class T>
void IntegerAttr<T>::encode_into(const Value& value, Bytes& out) const {
  auto v = fit_integer<T>(value);
  if (!v) does_not_fit(value, fmt::format("not an integer of {} bits", 8 * sizeof(T)));
  store_le(out, static_cast<std::make_unsigned_t<T>>(*v));
}

// The template bodies live in this source file, so other translation units can link only the
// widths instantiated here. Another width needs a line here and a branch in int_format.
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
  std::uint32_t bits = load_le<std::uint32_t>(data.data());
  float f;
  std::memcpy(&f, &bits, 4);
  // Widening float to double is exact, so a decoded number encodes back to the same
  // single-precision value.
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
  // Only finite values above FLT_MAX need care, as converting them to float is not defined for
  // every size. Infinities and NaN skip this branch and convert directly.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and the next power of two rounds to infinity: out of range.
    if (std::fabs(d) >= 0x1.ffffffp+127) does_not_fit(value, "beyond the single-precision range");
    // Below the halfway point the nearest float is FLT_MAX, so the value is clamped to it with its
    // sign kept. For example, 0x1.fffffe8p+127 is written as FLT_MAX, while 0x1.ffffffp+127 has
    // already been refused above.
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

// Integers are accepted but pass through double, which holds whole numbers exactly only up to
// 2^53; larger ones may be rounded.
void DIDoubleAttr::encode_into(const Value& value, Bytes& out) const {
  if (!value.is_double() && !value.is_int()) does_not_fit(value, "not a number");
  double d = value.as_double();
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  store_le(out, bits);
}

DIBoolAttr::DIBoolAttr(std::string_view name) : DataItemAttribute(name, "?", 1, Value(false)) {}

// Any nonzero byte reads as true. Since encoding a bool writes just 0 or 1, a received 2 goes out
// again as 1.
std::pair<Value, std::size_t> DIBoolAttr::_decode(ByteView data) const {
  if (data.empty()) truncated(1, 0);
  return {Value(data[0] != 0), 1};
}

std::size_t DIBoolAttr::decode_into(ByteView data, std::optional<Value>& slot) const {
  if (data.empty()) truncated(1, 0);
  slot.emplace(data[0] != 0);
  return 1;
}

void DIBoolAttr::encode_into(const Value& value, Bytes& out) const {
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
// Accepts a serial number object or a plain integer of 32 bits. The test for -1 stands before the
// range test, which starts at 0 and would refuse it; -1 maps to all bits set, and other negative
// numbers give nullopt.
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

DIFixedLengthBytesAttr::DIFixedLengthBytesAttr(std::string_view name, std::size_t length)
    : DataItemAttribute(name, fmt::format("{}s", length), length, Value(Bytes(length, 0))) {}

// Padding is kept, because zero bytes may be data: two bytes written to a four-byte field come
// back as four.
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
  // Fills up to the full width so that the next field starts at its fixed offset. The length check
  // above keeps this subtraction from wrapping around.
  out.insert(out.end(), size() - b->size(), 0);
}

DIFixedLengthStrAttr::DIFixedLengthStrAttr(std::string_view name, std::size_t length)
    : DataItemAttribute(name, fmt::format("{}s", length), length, Value(std::string())) {}

std::pair<Value, std::size_t> DIFixedLengthStrAttr::_decode(ByteView data) const {
  if (data.size() < size()) truncated(size(), data.size());
  // Strips zeros from the end only, so a zero inside the text survives. The bytes "a", "b", 0, 0
  // give "ab", and a field of nothing but zeros gives an empty text. The whole width is still
  // reported as consumed.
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

// Size 0 marks a field without a fixed width; fixed_width relies on this.
DIVariableLengthBytesAttr::DIVariableLengthBytesAttr(std::string_view name)
    : DataItemAttribute(name, "s", 0, Value(Bytes())) {}

// Takes everything that is left, as no length is stored on the wire. A field placed after this one
// finds no bytes, so it belongs at the end of a definition.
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

// Unlike the fixed-length text, this keeps trailing zeros, since no padding was added when
// encoding.
std::pair<Value, std::size_t> DIVariableLengthStrAttr::_decode(ByteView data) const {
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
  // Beyond reporting a bad length, this guarantees that each load in the loop has four bytes: 12
  // bytes give three serial numbers, 10 are refused. Empty input is a valid empty list.
  if (data.size() % 4) {
    throw DecodeError(fmt::format("field {}: {} bytes are no whole number of serial numbers", name(), data.size()));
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
  // No element count is written; the reader finds the end of the list by the end of its span. If
  // an element is refused, those before it are already in out.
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
  // The remainder must be zero or the last load would run past the span. With two-byte elements, 6
  // bytes give three and 7 are refused.
  if (data.size() % sizeof(T)) {
    throw DecodeError(fmt::format("field {}: {} bytes are no whole number of {}-byte elements", name(), data.size(),
                                  sizeof(T)));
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

// Just these two element widths can be linked from elsewhere; others need their own instantiation
// here.
template class IntegerListAttr<std::uint16_t>;
template class IntegerListAttr<std::uint32_t>;

DIListAttr::DIListAttr(std::string_view name, const ClassInfo& element_class)
    : DataItemAttribute(name, "", 0, Value(List()), true), element_class_(&element_class) {}

namespace {
// The width of an element whose every field has a fixed width, or 0.
std::size_t fixed_width(const Definition& definition) {
  std::size_t width = 0;
  for (const auto& attr : definition) {
    // One field of variable width makes the whole element variable. An empty definition also ends
    // up as 0.
    if (attr->size() == 0) return 0;
    width += attr->size();
  }
  return width;
}
}  // namespace

// Decodes elements back to back until the span is used up, so the list takes all remaining bytes.
// An element class with a variable-length field lets the first element swallow the rest.
std::pair<Value, std::size_t> DIListAttr::_decode(ByteView data) const {
  List out;
  // The width serves only to reserve space and does not affect the result. InterfaceRxStatsV1
  // takes 1 + 8 + 4 = 13 bytes, so 39 bytes reserve three places.
  if (std::size_t width = fixed_width(element_class_->definition())) out.reserve(data.size() / width);
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::unique_ptr<Object> element = element_class_->new_element();
    std::size_t n;
    try {
      n = read_object_fields(*element, element_class_->definition(), data.subspan(pos));
    } catch (const DecodeError& e) {
      // The size of out is the zero-based index of the failing element, as only finished elements
      // have been added.
      throw DecodeError(fmt::format("field {}: element {} ({}): {}", name(), out.size(), element_class_->name(),
                                    e.what()));
    }
    // Without this check an element that consumes nothing would leave pos in place and the loop
    // would never end.
    if (n == 0) {
      throw DecodeError(fmt::format("field {}: a {} element takes no bytes", name(), element_class_->name()));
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
    // Classes are compared by descriptor address, not by name. A match allows the direct walk over
    // the element's own fields.
    if (&element.cls() == element_class_) {
      encode_fields(element, out);
      continue;
    }
    // An object of another class is encoded by this list's definition, with fields looked up by
    // name. The element class thus decides the order and widths on the wire, whatever the object's
    // own class says.
    for (const auto& attr : element_class_->definition()) {
      attr->encode_into(element.get(attr->name()), out);
    }
  }
}

// The stored default stays None, because the real one is a record that default_value builds on
// request.
DIRecordAttr::DIRecordAttr(std::string_view name, const RecordClass& record_class, std::string format, std::size_t size)
    : DataItemAttribute(name, std::move(format), size, Value()), record_class_(&record_class) {}

// Builds a new record per call, so callers never share one. Slot i belongs to attribute i of the
// definition, which is why one index serves both.
Value DIRecordAttr::default_value() const {
  auto r = std::make_unique<Record>(*record_class_);
  const Definition& def = record_class_->definition();
  for (std::size_t i = 0; i < def.size(); ++i) r->set_slot(i, def[i].default_value());
  return Value(std::unique_ptr<Object>(std::move(r)));
}

std::pair<Value, std::size_t> DIRecordAttr::_decode(ByteView data) const {
  auto r = std::make_unique<Record>(*record_class_);
  std::size_t n;
  try {
    n = read_object_fields(*r, record_class_->definition(), data);
  } catch (const DecodeError& e) {
    // Puts the outer field's name before the inner message. Given 3 bytes for a UWBSignalStrength,
    // first_path takes two and total_path fails with one left.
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
  // As with list elements, an object of another class is matched field by field by name, in the
  // order of this record's definition.
  for (const auto& attr : record_class_->definition()) attr->encode_into(o.get(attr->name()), out);
}

const RecordClassDecl UWBSignalStrength{"UWBSignalStrength", {DIUInt16Attr("first_path"), DIUInt16Attr("total_path")}};
const RecordClassDecl UWBCondensedSignalStrength{"UWBCondensedSignalStrength",
                                                 {DIUInt8Attr("first_path"), DIUInt8Attr("total_path")}};
// Its last field refers to UWBSignalStrength, so the nested record adds 2 + 2 bytes to the 1 + 8
// before it.
const RecordClassDecl InterfaceRxStatsV1{"InterfaceRxStatsV1",
                                         {DIUInt8Attr("interface_id"), DIUInt64Attr("rx_dt64"),
                                          DISignalStrengthAttr("signal_strength")}};

// The format and size are written by hand and must agree with the record's definition: two 16-bit
// fields make 4 bytes. Changing the definition means changing both here.
DISignalStrengthAttr::DISignalStrengthAttr(std::string_view name) : DIRecordAttr(name, UWBSignalStrength, "<HH", 4) {}
DICondensedSignalStrengthAttr::DICondensedSignalStrengthAttr(std::string_view name)
    : DIRecordAttr(name, UWBCondensedSignalStrength, "BB", 2) {}
// The nested signal strength is flattened in the format: 1 + 8 + 2 + 2 = 13 bytes, without
// alignment padding.
DIRxStatsAttribute::DIRxStatsAttribute(std::string_view name) : DIRecordAttr(name, InterfaceRxStatsV1, "<BQHH", 13) {}

}  // namespace trel::bxp
