// bxp.bxp: the generic codec of the BXP data protocol. Classes are data: a data item class, an
// element record class or a network command class is a descriptor (name, type code, an ordered
// `definition` of attribute objects, optional hooks for its own encoder, decoder and text form).
// One generic encoder, decoder and text form walk a class's `definition`; only classes with
// behaviour of their own carry code, in hooks. Every decoder reads from the front of a byte span and
// never past its end; truncated input is a DecodeError, a value that does not fit its field is an
// EncodeError.
//
// How a catalog declares its classes (one static table per family, one line per class):
//
//   // An element record: a plain value class with a definition (no type code).
//   const RecordClassDecl PinConfig{"PinConfig", {DIUInt8Attr("data")},
//                                   {.text = &pin_config_text}};   // hooks only where needed
//
//   // A data item class: name, 16-bit type code, definition; hooks and class extras optional.
//   const ItemClassDecl PinConfigurationReportV1{"PinConfigurationReportV1", 0x000D,
//       {DIUInt32Attr("gnt"), DIUInt8Attr("pin_bank"), DIUInt8Attr("pin_mask"),
//        DIListAttr("pin_configurations", PinConfig)}};
//   const ItemClassDecl RadarDebugV5{"RadarDebugV5", 0x80BB, {...}, {.decode = &decode_radar_v5}};
//   const ItemClassDecl ParticleUpdaterStats{"ParticleUpdaterStats", 0x807E, {...}, {},
//       {{"status_strings", List{"?", "saved", ...}}}};
//
//   // A network command class (bxp/internal_network_commands.h): name, 8-bit code, definition.
//   const CommandClassDecl ScheduleReception{"ScheduleReception", 6,
//       {DIUInt32Attr("start_time"), DIUInt32Attr("period"), DIUInt8Attr("interface_id"),
//        DIUInt32Attr("duration")}};
//
//   // Registration is explicit, once, by whoever loads the catalog (no static self-registration):
//   void register_internal_data_items() {
//     static std::once_flag once;
//     std::call_once(once, [] { for (const ItemClass* c : all_items()) BXPDataItem::register_class(*c); });
//   }
//
// The `...Decl` wrappers keep a descriptor alive for the whole process (never destroyed, so threads
// still decoding at exit are safe); a descriptor may name a class of another translation unit (a
// list's element class) because only its address is taken while statics are initialised.
//
// Values: a field holds a `Value` (None, bool, signed or unsigned 64-bit integer, double, text,
// bytes, serial number, list, or an object: an element record or a command item). Field values live
// in each object, apart from its class's constants: a payload field named `type` or `length` never
// changes the class's code.
//
// Threads: descriptors and the registry may be used from any thread. Objects (items, records,
// values) are plain values: one thread at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bxp/brixana_serial_number.h"
#include "common/errors.h"
#include "common/no_destructor.h"

namespace trel::bxp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A name that is neither a field nor a member of an object's class, or one that is not set.
class NoSuchField : public Error {
 public:
  using Error::Error;
};

// A value read as a kind it does not hold (a text read as an integer, a list as bytes).
class ValueTypeError : public Error {
 public:
  using Error::Error;
};

// Constructor arguments that a record class refuses (too many, unknown name, given twice).
class ArgumentError : public Error {
 public:
  using Error::Error;
};

class Object;
class ClassInfo;
class Value;
using List = std::vector<Value>;

// Owns one object (element record or command item) inside a Value; copying copies the object.
class ObjectBox {
 public:
  explicit ObjectBox(std::unique_ptr<Object> object);
  ObjectBox(const ObjectBox& other);
  ObjectBox(ObjectBox&&) noexcept = default;
  ObjectBox& operator=(const ObjectBox& other);
  ObjectBox& operator=(ObjectBox&&) noexcept = default;
  ~ObjectBox();

  Object& get() const { return *object_; }

 private:
  std::unique_ptr<Object> object_;
};

// The value of one field (or of one element of a list field).
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
                               BrixanaSerialNumber, List, ObjectBox>;

  Value() = default;        // None
  Value(bool v) : v_(v) {}  // NOLINT
  // Signed integers are held as int64, unsigned ones as uint64 (built in place).
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(std::in_place_type<std::int64_t>, v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(std::in_place_type<std::uint64_t>, v) {}  // NOLINT
  Value(double v) : v_(v) {}                                                                 // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                                               // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}                                          // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                                                 // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}                                                       // NOLINT
  Value(BrixanaSerialNumber v) : v_(v) {}                                                    // NOLINT
  Value(List v) : v_(std::move(v)) {}                                                        // NOLINT
  template <std::derived_from<Object> T>
  Value(T object)  // NOLINT: an element record or command item, moved into the value
      : v_(ObjectBox(std::make_unique<T>(std::move(object)))) {}
  explicit Value(std::unique_ptr<Object> object) : v_(ObjectBox(std::move(object))) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_str() const { return std::holds_alternative<std::string>(v_); }
  bool is_bytes() const { return std::holds_alternative<Bytes>(v_); }
  bool is_serial() const { return std::holds_alternative<BrixanaSerialNumber>(v_); }
  bool is_list() const { return std::holds_alternative<List>(v_); }
  bool is_object() const { return std::holds_alternative<ObjectBox>(v_); }

  // Integer readers; throw ValueTypeError for a non-integer or a value outside the result's range.
  std::int64_t as_i64() const;
  std::uint64_t as_u64() const;
  // True when the value is an integer within [lo, hi].
  bool int_within(std::int64_t lo, std::uint64_t hi) const;
  bool as_bool() const;      // a bool
  double as_double() const;  // a double or an integer
  const std::string& as_str() const;
  const Bytes& as_bytes() const;
  Bytes& as_bytes();
  BrixanaSerialNumber as_serial() const;
  const List& as_list() const;
  List& as_list();
  const Object& as_object() const;
  Object& as_object();
  // The object as its C++ type (Record, UWBNetworkCommandItem, ...); ValueTypeError otherwise.
  template <class T>
  const T& as() const {
    const T* p = dynamic_cast<const T*>(&as_object());
    if (!p) throw_kind("an object of another class");
    return *p;
  }
  template <class T>
  T& as() {
    T* p = dynamic_cast<T*>(&as_object());
    if (!p) throw_kind("an object of another class");
    return *p;
  }

  // The value's text form: None, True/False, integers in decimal, doubles in their shortest
  // round-trip form ("0.1", "2.0", "1e-05"), texts unchanged, bytes as lower-case hexadecimal, a
  // serial number in its text form, a list as its elements' texts joined by ", ", an object as its
  // own text form.
  std::string text() const;

  // Integers compare by value across signedness and with doubles; objects by class and fields.
  friend bool operator==(const Value& a, const Value& b);

  const Storage& storage() const { return v_; }

 private:
  [[noreturn]] void throw_kind(const char* wanted) const;
  Storage v_;
};

// Which kind a Value holds, for messages ("an integer", "a text", ...).
std::string_view kind_name(const Value& v);

// ---------------------------------------------------------------------------------------------
// Attribute kinds: the attribute objects of a `definition`.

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

// ---------------------------------------------------------------------------------------------
// Classes and objects.

// The slot store of an object: a fixed number of optional values, set at construction. Objects
// with few slots (most element records) keep them inline, so a record costs one allocation rather
// than two; larger ones keep them on the heap. Copying copies the values; a moved-from store is
// empty.
class SlotStore {
 public:
  using value_type = std::optional<Value>;
  static constexpr std::size_t INLINE_SLOTS = 8;

  explicit SlotStore(std::size_t n = 0);
  SlotStore(const SlotStore& other);
  SlotStore(SlotStore&& other) noexcept;
  SlotStore& operator=(const SlotStore& other);
  SlotStore& operator=(SlotStore&& other) noexcept;
  ~SlotStore();

  std::size_t size() const { return size_; }
  value_type& operator[](std::size_t i) { return data_[i]; }
  const value_type& operator[](std::size_t i) const { return data_[i]; }
  value_type* begin() { return data_; }
  value_type* end() { return data_ + size_; }
  const value_type* begin() const { return data_; }
  const value_type* end() const { return data_ + size_; }
  operator std::span<value_type>() { return {data_, size_}; }  // NOLINT: codecs fill a span

  friend bool operator==(const SlotStore& a, const SlotStore& b);

 private:
  bool is_inline() const { return data_ == inline_data(); }
  value_type* inline_data() const {
    return std::launder(reinterpret_cast<value_type*>(const_cast<unsigned char*>(inline_)));
  }
  void destroy();
  void take(SlotStore&& other) noexcept;

  std::size_t size_ = 0;
  value_type* data_;
  alignas(value_type) unsigned char inline_[INLINE_SLOTS * sizeof(value_type)];
};

// What every class descriptor has: a name, a definition and the names of further members that its
// objects hold beside their fields (such as `bitfield` and `commands` of a command queue). An
// object keeps one slot per field, in definition order, then one per member. Immutable.
class ClassInfo {
 public:
  ClassInfo(std::string_view name, Definition definition, std::vector<std::string> members);
  virtual ~ClassInfo();
  ClassInfo(const ClassInfo&) = delete;
  ClassInfo& operator=(const ClassInfo&) = delete;

  const std::string& name() const { return name_; }
  const Definition& definition() const { return definition_; }
  std::size_t slot_count() const { return slot_names_.size(); }
  // Slot of a field or member, or -1.
  int slot_of(std::string_view name) const;
  const std::string& slot_name(std::size_t slot) const { return slot_names_[slot]; }

  // What a list field builds for each element before it sets the element's fields: an object
  // of this class as made without arguments (a record class with a constructor of its own runs
  // it, so members outside the definition hold their defaults), else with no slot set.
  virtual std::unique_ptr<Object> new_element() const = 0;

 private:
  std::string name_;
  Definition definition_;
  std::vector<std::string> slot_names_;
};

// An instance of a class: its slots, apart from the class's constants. Field access is by name.
// Command items (bxp/internal_network_commands.h) complete their fields lazily on the first read
// of a slot that is not set; the slot store is therefore mutable even through a const reference.
class Object {
 public:
  explicit Object(const ClassInfo& cls);
  virtual ~Object();
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  Object(Object&&) noexcept = default;
  Object& operator=(Object&&) noexcept = default;

  const ClassInfo& cls() const { return *cls_; }
  const std::string& class_name() const { return cls_->name(); }
  const Definition& definition() const { return cls_->definition(); }

  // The value of a field or member. A slot that is not set is completed first (command items:
  // lazy decoding or defaults); NoSuchField when the name is none of the class's or stays unset.
  const Value& get(std::string_view name) const;
  // The same, for changing the value in place (a list to append to).
  Value& at(std::string_view name);
  // Stores a value in a field or member; NoSuchField for a name the class does not have.
  void set(std::string_view name, Value value);
  // True when the slot is set now (no completion runs).
  bool holds(std::string_view name) const;
  // Clears a slot (a later get fails, or completes it again for a command item).
  void unset(std::string_view name);

  // Slot access by index (definition fields come first, in order); nullptr when unset.
  const Value* peek(std::size_t slot) const { return slots_[slot] ? &*slots_[slot] : nullptr; }
  void set_slot(std::size_t slot, Value value) { slots_[slot] = std::move(value); }

  // Typed readers of get(); ValueTypeError when the value is of another kind.
  std::uint64_t get_u64(std::string_view name) const { return get(name).as_u64(); }
  std::int64_t get_i64(std::string_view name) const { return get(name).as_i64(); }
  double get_double(std::string_view name) const { return get(name).as_double(); }
  bool get_bool(std::string_view name) const { return get(name).as_bool(); }
  const std::string& get_str(std::string_view name) const { return get(name).as_str(); }
  const Bytes& get_bytes(std::string_view name) const { return get(name).as_bytes(); }
  BrixanaSerialNumber get_serial(std::string_view name) const { return get(name).as_serial(); }
  const List& get_list(std::string_view name) const { return get(name).as_list(); }
  // The list of a list field or member, to append to.
  List& list(std::string_view name) { return at(name).as_list(); }

  // The text form. Records: the fields' texts in definition order joined by ", ".
  virtual std::string text() const;
  // A copy of the same dynamic type.
  virtual std::unique_ptr<Object> clone() const = 0;
  // Same class and equal slots (records with an `equals` hook compare by it).
  virtual bool equals(const Value& other) const;

  // The slot store itself, for codecs (fields first, in definition order, then members). Decoders
  // that must leave an object unchanged on failure save a copy and put it back.
  SlotStore& raw_slots() const { return slots_; }
  // Puts saved slots back one by one; references to slots stay valid.
  void restore_slots(SlotStore saved) const;

 protected:
  // Runs when get() meets a slot that is not set. The base does nothing.
  virtual void complete() const {}
  int slot_or_complete(std::string_view name) const;

  const ClassInfo* cls_;
  mutable SlotStore slots_;
};

// The text of one field value inside an object's text form: a list as its elements' texts joined
// by ", ", bytes in hexadecimal, anything else as Value::text().
std::string field_text(const DataItemAttribute& attr, const Value& value);

// The generic walkers over a definition. decode_fields reads every field from the front of data
// into slots (indexed like the definition) and returns the bytes consumed; it throws on the first
// failing field and leaves `slots` partly filled (callers decode into scratch). encode_fields
// appends every field of `object` (read with get(), so command items complete first).
std::size_t decode_fields(const Definition& definition, ByteView data, std::span<std::optional<Value>> slots);
void encode_fields(const Object& object, Bytes& out);
// The value of definition field `index` of an object (completing it first when unset).
const Value& field_value(const Object& object, std::size_t index);

// ---------------------------------------------------------------------------------------------
// Element records.

class Record;

// Constructor arguments of a record: by position, in parameter order, and by name.
struct RecordArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
};

// Behaviour a record class may add to the generic record.
struct RecordHooks {
  // Its own constructor (default: one parameter per field, default 0, serial-number fields wrapped
  // as BrixanaSerialNumber).
  void (*construct)(Record& record, const RecordArgs& args) = nullptr;
  // Its own text form (default: the fields' texts joined by ", ").
  std::string (*text)(const Record& record) = nullptr;
  // Its own equality with any value (default: same class and equal fields).
  bool (*equals)(const Record& record, const Value& other) = nullptr;
};

// Binds constructor arguments to parameters: one entry per parameter, nullopt where not given.
// Throws ArgumentError for too many positional values, an unknown name or a value given twice.
std::vector<std::optional<Value>> bind_args(const RecordArgs& args, std::span<const std::string_view> params,
                                            std::string_view class_name);

// The class of an element record: a plain value class with a definition and no type code.
class RecordClass final : public ClassInfo {
 public:
  RecordClass(std::string_view name, Definition definition, RecordHooks hooks = {},
              std::vector<std::string> members = {});
  const RecordHooks& hooks() const { return hooks_; }
  // The record constructor: hooks().construct, or the default rule.
  Record construct(const RecordArgs& args = {}) const;
  std::unique_ptr<Object> new_element() const override;

 private:
  RecordHooks hooks_;
};

// An element record: one entry of a list field, or the value of a record-valued field.
class Record final : public Object {
 public:
  explicit Record(const RecordClass& cls);  // no field set
  const RecordClass& record_class() const { return static_cast<const RecordClass&>(*cls_); }
  std::string text() const override;
  std::unique_ptr<Object> clone() const override { return std::make_unique<Record>(*this); }
  bool equals(const Value& other) const override;
  // The generic text form (fields joined by ", "), for hooks that build on it.
  std::string base_text() const;

  // Every decode makes and drops records by the dozen: each thread keeps a bounded number of
  // freed records for reuse rather than going back to the allocator each time.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

class RecordClassDecl : public NoDestructor<RecordClass> {
 public:
  RecordClassDecl(std::string_view name, Definition definition, RecordHooks hooks = {},
                  std::vector<std::string> members = {})
      : NoDestructor<RecordClass>(name, std::move(definition), hooks, std::move(members)) {}
};

// The value records of the signal-strength and reception-statistics kinds.
//   UWBSignalStrength (4 bytes): first_path u16, total_path u16.
//   UWBCondensedSignalStrength (2 bytes): first_path u8, total_path u8.
//   InterfaceRxStatsV1 (13 bytes): interface_id u8, rx_dt64 u64, signal_strength UWBSignalStrength.
extern const RecordClassDecl UWBSignalStrength;
extern const RecordClassDecl UWBCondensedSignalStrength;
extern const RecordClassDecl InterfaceRxStatsV1;

// ---------------------------------------------------------------------------------------------
// Data items.

class BXPDataItem;

// Behaviour a data item class may put in place of the generic one.
struct ItemHooks {
  // Appends the framed item to `out` and sets di_size (the generic:
  // BXPDataItem::base_encode_into()).
  void (*encode)(BXPDataItem& item, Bytes& out) = nullptr;
  // Consumes di_data from the front into the fields and leaves it null (generic: base_decode()).
  void (*decode)(BXPDataItem& item) = nullptr;
  // The text form (generic: base_text()).
  std::string (*text)(const BXPDataItem& item) = nullptr;
  // True when `decode` sets every field itself and reads only fields it has set: a decoded item
  // then skips filling its fields with their defaults first.
  bool decode_sets_every_field = false;
};

// A further class attribute shared by all items of a class (a table of status names).
struct ClassExtra {
  std::string name;
  Value value;
};

// The class of a data item: name, 16-bit type code, definition, hooks and class extras.
class ItemClass final : public ClassInfo {
 public:
  ItemClass(std::string_view name, std::uint16_t type, Definition definition, ItemHooks hooks = {},
            std::vector<ClassExtra> extras = {}, std::vector<std::string> members = {});
  std::uint16_t type() const { return type_; }
  const ItemHooks& hooks() const { return hooks_; }
  // A class extra by name; NoSuchField when the class has none of that name.
  const Value& extra(std::string_view name) const;
  std::unique_ptr<Object> new_element() const override;

 private:
  std::uint16_t type_;
  ItemHooks hooks_;
  std::vector<ClassExtra> extras_;
};

class ItemClassDecl : public NoDestructor<ItemClass> {
 public:
  ItemClassDecl(std::string_view name, std::uint16_t type, Definition definition, ItemHooks hooks = {},
                std::vector<ClassExtra> extras = {}, std::vector<std::string> members = {})
      : NoDestructor<ItemClass>(name, type, std::move(definition), hooks, std::move(extras), std::move(members)) {}
};

// One data item. Framed on the wire as type (u16), payload size (u16), little-endian, then the
// payload. A new item holds every field at its attribute's default (list fields empty).
class BXPDataItem final : public Object {
 public:
  explicit BXPDataItem(const ItemClass& cls);

  const ItemClass& item_class() const { return static_cast<const ItemClass&>(*cls_); }
  std::uint16_t type() const { return item_class().type(); }

  // The payload bytes not yet decoded (set by the codec before _decode; null afterwards).
  std::optional<Bytes> di_data;
  // The payload size: set when decoded, and by every encode.
  std::size_t di_size = 0;
  // The serial number in the header of the packet that carried the item; set on decoded items and
  // on items added to a packet, absent on an item built alone.
  std::optional<BrixanaSerialNumber> bxp_header_serial;

  // The framed item (class hook or base_encode). EncodeError when a field does not fit or the
  // payload exceeds 65535 bytes.
  Bytes _encode();
  // The same, appended to `out` (a datagram being built); the generic frame is written in place.
  // On an EncodeError `out` may hold a partial frame, which callers discard.
  void encode_into(Bytes& out);
  // Decodes di_data into the fields (class hook or base_decode). On failure the item is left as it
  // was before the call, di_data included, so every later attempt fails the same way.
  void _decode();
  // The text form (class hook or base_text).
  std::string text() const override;

  // The generic operations, for hooks that build on them.
  Bytes base_encode();
  void base_encode_into(Bytes& out);
  void base_decode();
  // For decode hooks: moves di_data into `storage` (leaving di_data null) and views it. A hook
  // that fails puts the bytes it did not consume back into di_data.
  ByteView take_payload(Bytes& storage);
  // "0x{type:04X}" then ", " and each field's text; opened by the header serial and ", " when set.
  std::string base_text() const;

  std::unique_ptr<Object> clone() const override { return std::make_unique<BXPDataItem>(*this); }

  // An item decoded from one frame's payload: of the class registered for `type`, or of a
  // generated class "UnknownDataItem0x{:04X}" whose one field `data` holds the payload.
  static BXPDataItem decode(std::uint16_t type, ByteView payload,
                            std::optional<BrixanaSerialNumber> header_serial = std::nullopt);

  // The registry `data_item_classes`: type code to class. A later registration of a code replaces
  // the earlier one. Thread-safe.
  static void register_class(const ItemClass& cls);
  static const ItemClass* class_for(std::uint16_t type);
  static std::map<std::uint16_t, const ItemClass*> data_item_classes();

 private:
  // An item whose slots are all unset, for a decoder that sets them.
  struct Unset {};
  BXPDataItem(const ItemClass& cls, Unset);
  // Gives every definition slot that is still unset its attribute's default.
  void fill_defaults();
};

// ---------------------------------------------------------------------------------------------
// Packets.

// A BXP datagram: an 8-byte header of our own ("BXP", version 1, the sender's serial number u32
// little-endian), then framed data items back to back until the end of the datagram.
class BXP {
 public:
  static constexpr std::uint8_t VERSION = 1;
  static constexpr std::size_t HEADER_SIZE = 8;

  explicit BXP(BrixanaSerialNumber serial_number = BrixanaSerialNumber());

  // Decodes a datagram. DecodeError for a bad header, a frame that runs past the end, or an item
  // whose payload its class cannot decode.
  static BXP decode(ByteView datagram);

  const BrixanaSerialNumber& serial_number() const { return serial_number_; }
  // Appends an item; it takes the packet's serial number as its bxp_header_serial.
  void add_data_item(BXPDataItem item);
  const std::vector<BXPDataItem>& data_items() const { return items_; }
  std::vector<BXPDataItem>& data_items() { return items_; }
  // The items of one type code, in packet order (empty for a code the packet does not carry). The
  // pointers stay valid until the packet's item list changes.
  std::vector<const BXPDataItem*> data_items_by_type(std::uint16_t type) const;
  // The datagram bytes. EncodeError when an item cannot be encoded.
  Bytes encode();

 private:
  BrixanaSerialNumber serial_number_;
  std::vector<BXPDataItem> items_;
};

// Hexadecimal text of bytes, lower case, no separators ("0aff").
std::string hex(ByteView bytes);

}  // namespace trel::bxp
