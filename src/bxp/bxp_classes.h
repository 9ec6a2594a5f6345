// bxp.bxp: class descriptors and objects of the BXP codec. A `ClassInfo` names a class, holds its
// `Definition` and the further members its objects keep; an `Object` holds one slot per field, in
// definition order, then one per member, apart from the class's constants. The generic walkers
// decode and encode an object's fields by its definition.
//
// Threads: descriptors are immutable and may be used from any thread. Objects are plain values:
// one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bxp/bxp_attribute_kinds.h"
#include "bxp/bxp_values.h"

namespace trel::bxp {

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

}  // namespace trel::bxp
