// bxp.bxp: the value model of the BXP codec and its errors. A field of an object holds a `Value`:
// None, bool, signed or unsigned 64-bit integer, double, text, bytes, serial number, list, or an
// object (an element record or a command item, owned through an ObjectBox). Integers are held as
// int64 or uint64 and compare by value across signedness and with doubles.
//
// Threads: values are plain values: one thread at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bxp/brixana_serial_number.h"
#include "common/errors.h"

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
  explicit Value(std::unique_ptr<Object> object);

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

// Hexadecimal text of bytes, lower case, no separators ("0aff").
std::string hex(ByteView bytes);

}  // namespace trel::bxp
