// bxp: the values of decoded fields (Value, ObjectBox), their kinds, text forms and equality.
#include "bxp/bxp_values.h"

#include <limits>
#include <memory>

#include <fmt/format.h>

#include "bxp/bxp_classes.h"
#include "common/text_form.h"

namespace trel::bxp {

// Implements the variant that holds one field value, and the box that lets it own a polymorphic
// object yet copy like a plain value. Accessors test which alternative is held and throw
// ValueTypeError on a mismatch, naming the wanted and the actual kind. An integer may sit in
// signed or unsigned storage, and the range check, integer accessors and equality bridge the two.
// Text and equality recurse through lists and hand boxed objects to their own methods.
ObjectBox::ObjectBox(std::unique_ptr<Object> object) : object_(std::move(object)) {}
// Copying clones, so the two boxes own separate objects. The source must hold one, because its
// pointer is dereferenced.
ObjectBox::ObjectBox(const ObjectBox& other) : object_(other.object_->clone()) {}
ObjectBox& ObjectBox::operator=(const ObjectBox& other) {
  // The clone is finished before the old object is released, so a clone that throws leaves this
  // box unchanged.
  if (this != &other) object_ = other.object_->clone();
  return *this;
}
// Defined here, where Object is a complete type, which the unique_ptr needs to delete it.
ObjectBox::~ObjectBox() = default;

Value::Value(std::unique_ptr<Object> object) : v_(ObjectBox(std::move(object))) {}

std::string_view kind_name(const Value& v) {
  // The numbers are positions in the variant, so reordering its alternatives means changing this
  // switch and the one in operator==.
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

// Must not return: the accessors end on this call with no value to give back.
void Value::throw_kind(const char* wanted) const {
  throw ValueTypeError(fmt::format("expected {}, got {}", wanted, kind_name(*this)));
}

bool Value::int_within(std::int64_t lo, std::uint64_t hi) const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    // A negative value is under any unsigned `hi`, so it skips the cast, which would turn -1 into
    // 18446744073709551615 and fail the test.
    return *i >= lo && (*i < 0 || static_cast<std::uint64_t>(*i) <= hi);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // A `lo` of zero or less excludes no unsigned value; casting a negative one would make it huge
    // and reject nearly everything.
    return (lo <= 0 || *u >= static_cast<std::uint64_t>(lo)) && *u <= hi;
  }
  return false;
}

std::int64_t Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // 9223372036854775807 still fits; one more throws.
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
    // Tested before the cast, which would wrap. RecordClass::construct() therefore handles -1
    // before it calls this.
    if (*i < 0) throw ValueTypeError(fmt::format("{} is negative", *i));
    return static_cast<std::uint64_t>(*i);
  }
  throw_kind("an integer");
}

bool Value::as_bool() const {
  // Integers are not converted: 0 and 1 throw here.
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  throw_kind("a bool");
}

double Value::as_double() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 in magnitude may be rounded.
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

std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0x1F gives "1f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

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
        // No brackets mark nesting: a list of 1 and the list 2, 3 reads "1, 2, 3", and an empty
        // list gives an empty text.
        if (i) out += ", ";
        out += l[i].text();
      }
      return out;
    }
    std::string operator()(const ObjectBox& o) const { return o.get().text(); }
  };
  return std::visit(Visitor{}, v_);
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    // Signs are settled first because as_u64() throws on negatives and as_i64() on large unsigned
    // values. Signed 5 equals unsigned 5, while -1 and 18446744073709551615 differ here.
    bool an = std::holds_alternative<std::int64_t>(a.v_) && std::get<std::int64_t>(a.v_) < 0;
    bool bn = std::holds_alternative<std::int64_t>(b.v_) && std::get<std::int64_t>(b.v_) < 0;
    if (an != bn) return false;
    return an ? a.as_i64() == b.as_i64() : a.as_u64() == b.as_u64();
  }
  if ((a.is_int() && b.is_double()) || (a.is_double() && b.is_int())) {
    // Where long double has a 64-bit mantissa, integers convert exactly, so 2^53 + 1 stays
    // different from the double 2^53.
    auto num = [](const Value& v) -> long double {
      if (v.is_double()) return v.as_double();
      if (const auto* i = std::get_if<std::int64_t>(&v.v_)) return static_cast<long double>(*i);
      return static_cast<long double>(std::get<std::uint64_t>(v.v_));
    };
    return num(a) == num(b);
  }
  // Comes before the kind check so that an object's own equality can accept a value of another
  // kind. With two objects, the left one decides.
  if (a.is_object()) return a.as_object().equals(b);
  if (b.is_object()) return b.as_object().equals(a);
  // A bool and an integer stop here, so true does not equal 1.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.v_.index()) {
    case 0: return true;
    case 1: return std::get<bool>(a.v_) == std::get<bool>(b.v_);
    case 4: return std::get<double>(a.v_) == std::get<double>(b.v_);
    case 5: return std::get<std::string>(a.v_) == std::get<std::string>(b.v_);
    case 6: return std::get<Bytes>(a.v_) == std::get<Bytes>(b.v_);
    case 7: return std::get<BrixanaSerialNumber>(a.v_) == std::get<BrixanaSerialNumber>(b.v_);
    // Elements are compared by this same operator, so a list of 1 equals a list of 1.0.
    case 8: return std::get<List>(a.v_) == std::get<List>(b.v_);
    default: return false;
  }
}

}  // namespace trel::bxp
