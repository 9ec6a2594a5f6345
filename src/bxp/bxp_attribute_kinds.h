// bxp.bxp: the attribute kinds of the BXP codec, the objects a class's `definition` lists. Each
// attribute object names one field and knows how to read its value from the front of a byte span
// (never past its end: truncated input is a DecodeError) and how to write it (a value that does not
// fit the field is an EncodeError). `Definition` is the ordered list of them that lays out a payload.
//
// Threads: attribute objects and definitions are immutable once built; safe on any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bxp/bxp_values.h"

namespace trel::bxp {

class ClassInfo;

// Base of every attribute kind. An attribute object names one field and knows how to read its
// value from the front of a byte span and how to write it. Immutable; shared by all classes that
// list it; safe on any thread.
class DataItemAttribute {
 public:
  // `format` is a short tag of the layout ("B", "<H", "s", ...; exactly "s" marks a byte string
  // shown in hexadecimal), `size` the field's width in bytes (0 when it takes the rest or varies).
  DataItemAttribute(std::string_view name, std::string format, std::size_t size, Value default_value,
                    bool is_list = false);
  virtual ~DataItemAttribute();

  const std::string& name() const { return name_; }
  const std::string& format() const { return format_; }
  std::size_t size() const { return size_; }
  bool is_list() const { return is_list_; }
  // A fresh copy of the value that a field takes when an object without payload is completed.
  virtual Value default_value() const { return default_; }

  // Reads the field from the front of data: (value, bytes consumed <= data.size()).
  // Throws DecodeError when data is too short or malformed.
  virtual std::pair<Value, std::size_t> _decode(ByteView data) const = 0;
  // The same, with the value stored straight into `slot` (the generic walk's form): the bytes
  // consumed. Kinds whose value is a scalar build it in place.
  virtual std::size_t decode_into(ByteView data, std::optional<Value>& slot) const;
  // Appends the field's bytes to out. Throws EncodeError when the value does not fit the field or is
  // of the wrong kind; out may then hold a partial field, which callers discard.
  virtual void encode_into(const Value& value, Bytes& out) const = 0;
  // The field's bytes.
  Bytes _encode(const Value& value) const;

 protected:
  [[noreturn]] void truncated(std::size_t needed, std::size_t left) const;
  [[noreturn]] void does_not_fit(const Value& value, std::string_view why) const;

 private:
  std::string name_;
  std::string format_;
  std::size_t size_;
  Value default_;
  bool is_list_;
};

// Fixed-width little-endian integers. Unsigned kinds decode to uint64, signed kinds to int64; an
// integer outside the kind's range (or a non-integer) fails to encode.
template <class T>
class IntegerAttr : public DataItemAttribute {
 public:
  explicit IntegerAttr(std::string_view name);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  std::size_t decode_into(ByteView data, std::optional<Value>& slot) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

class DIUInt8Attr final : public IntegerAttr<std::uint8_t> {
 public:
  using IntegerAttr::IntegerAttr;
};
class DIUInt16Attr final : public IntegerAttr<std::uint16_t> {
 public:
  using IntegerAttr::IntegerAttr;
};
class DIUInt32Attr final : public IntegerAttr<std::uint32_t> {
 public:
  using IntegerAttr::IntegerAttr;
};
class DIUInt64Attr final : public IntegerAttr<std::uint64_t> {
 public:
  using IntegerAttr::IntegerAttr;
};
class DIInt8Attr final : public IntegerAttr<std::int8_t> {
 public:
  using IntegerAttr::IntegerAttr;
};
class DIInt16Attr final : public IntegerAttr<std::int16_t> {
 public:
  using IntegerAttr::IntegerAttr;
};
class DIInt32Attr final : public IntegerAttr<std::int32_t> {
 public:
  using IntegerAttr::IntegerAttr;
};
class DIInt64Attr final : public IntegerAttr<std::int64_t> {
 public:
  using IntegerAttr::IntegerAttr;
};

// IEEE-754 single precision, 4 bytes; decodes to the double it widens to. A finite value beyond the
// single-precision range fails to encode; infinities and NaN are written as such.
class DIFloatAttr final : public DataItemAttribute {
 public:
  explicit DIFloatAttr(std::string_view name);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  std::size_t decode_into(ByteView data, std::optional<Value>& slot) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

// IEEE-754 double precision, 8 bytes.
class DIDoubleAttr final : public DataItemAttribute {
 public:
  explicit DIDoubleAttr(std::string_view name);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  std::size_t decode_into(ByteView data, std::optional<Value>& slot) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

// One byte: 0 is false, any other byte true; written as 0 or 1.
class DIBoolAttr final : public DataItemAttribute {
 public:
  explicit DIBoolAttr(std::string_view name);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  std::size_t decode_into(ByteView data, std::optional<Value>& slot) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

// A BrixanaSerialNumber, 4 bytes little-endian.
class DISerialNumberAttr final : public DataItemAttribute {
 public:
  explicit DISerialNumberAttr(std::string_view name);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  std::size_t decode_into(ByteView data, std::optional<Value>& slot) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

// Exactly `length` bytes. A shorter value is padded with zero bytes, a longer one fails to encode.
class DIFixedLengthBytesAttr final : public DataItemAttribute {
 public:
  DIFixedLengthBytesAttr(std::string_view name, std::size_t length);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

// A text in exactly `length` bytes: decoding drops trailing zero bytes; encoding pads with zero
// bytes and refuses a longer text.
class DIFixedLengthStrAttr final : public DataItemAttribute {
 public:
  DIFixedLengthStrAttr(std::string_view name, std::size_t length);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

// All the bytes handed to it, as a byte string.
class DIVariableLengthBytesAttr final : public DataItemAttribute {
 public:
  explicit DIVariableLengthBytesAttr(std::string_view name);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

// All the bytes handed to it, as a text (bytes kept as they are).
class DIVariableLengthStrAttr final : public DataItemAttribute {
 public:
  explicit DIVariableLengthStrAttr(std::string_view name);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

// A list of fixed-width scalars that takes all the bytes handed to it, elements back to back with
// no count; a trailing partial element is a DecodeError.
class DISerialNumberListAttr final : public DataItemAttribute {
 public:
  explicit DISerialNumberListAttr(std::string_view name);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

template <class T>
class IntegerListAttr : public DataItemAttribute {
 public:
  explicit IntegerListAttr(std::string_view name);
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  void encode_into(const Value& value, Bytes& out) const override;
};

class DIUInt16ListAttr final : public IntegerListAttr<std::uint16_t> {
 public:
  using IntegerListAttr::IntegerListAttr;
};
class DIUInt32ListAttr final : public IntegerListAttr<std::uint32_t> {
 public:
  using IntegerListAttr::IntegerListAttr;
};

// A list of objects of an element class (an element record, or a command class that keeps the code
// 255), elements back to back with no count, each laid out by the element class's definition; it
// takes all the bytes handed to it. A trailing partial element, or an element that consumes no
// bytes while bytes remain, is a DecodeError.
class DIListAttr final : public DataItemAttribute {
 public:
  DIListAttr(std::string_view name, const ClassInfo& element_class);
  const ClassInfo& element_class() const { return *element_class_; }
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  void encode_into(const Value& value, Bytes& out) const override;

 private:
  const ClassInfo* element_class_;
};

class RecordClass;

// One element record embedded as a field, laid out by its class's definition (`size` bytes when
// every field is fixed). The base of the record-valued kinds: signal strength, reception statistics
// and kinds of a catalog's own (a clock-domain record).
class DIRecordAttr : public DataItemAttribute {
 public:
  DIRecordAttr(std::string_view name, const RecordClass& record_class, std::string format, std::size_t size);
  const RecordClass& record_class() const { return *record_class_; }
  // A new record of the class with every field at its attribute's default.
  Value default_value() const override;
  std::pair<Value, std::size_t> _decode(ByteView data) const override;
  // Writes the fields of any object that holds them by name.
  void encode_into(const Value& value, Bytes& out) const override;

 private:
  const RecordClass* record_class_;
};

// The signal strength of a reception: a `UWBSignalStrength` record of 4 bytes.
class DISignalStrengthAttr final : public DIRecordAttr {
 public:
  explicit DISignalStrengthAttr(std::string_view name);
};

// The condensed signal strength: a `UWBCondensedSignalStrength` record of 2 bytes.
class DICondensedSignalStrengthAttr final : public DIRecordAttr {
 public:
  explicit DICondensedSignalStrengthAttr(std::string_view name);
};

// The reception statistics of one interface: an `InterfaceRxStatsV1` record of 13 bytes.
class DIRxStatsAttribute final : public DIRecordAttr {
 public:
  explicit DIRxStatsAttribute(std::string_view name);
};

// One entry of a definition's initializer list: any attribute kind, by value.
class AttrRef {
 public:
  template <std::derived_from<DataItemAttribute> A>
  AttrRef(A attr)  // NOLINT: lets a definition list attribute objects directly
      : attr_(std::make_shared<const A>(std::move(attr))) {}
  AttrRef(std::shared_ptr<const DataItemAttribute> attr) : attr_(std::move(attr)) {}  // NOLINT
  const std::shared_ptr<const DataItemAttribute>& get() const { return attr_; }

 private:
  std::shared_ptr<const DataItemAttribute> attr_;
};

// The ordered attribute objects of a payload layout. Immutable once built; copies share the
// attribute objects.
class Definition {
 public:
  Definition() = default;
  Definition(std::initializer_list<AttrRef> attrs);

  std::size_t size() const { return attrs_.size(); }
  bool empty() const { return attrs_.empty(); }
  const DataItemAttribute& operator[](std::size_t i) const { return *attrs_[i]; }
  // Index of the field of that name, or -1.
  int index_of(std::string_view name) const;
  auto begin() const { return attrs_.begin(); }
  auto end() const { return attrs_.end(); }

 private:
  std::vector<std::shared_ptr<const DataItemAttribute>> attrs_;
};

}  // namespace trel::bxp
