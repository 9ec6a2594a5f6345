// bxp: definitions, class descriptors, slot stores and objects, and the generic walk over fields.
#include "bxp/bxp_classes.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

namespace trel::bxp {

// A slot store moves its values without a way to fail.
static_assert(std::is_nothrow_move_constructible_v<std::optional<Value>>);

Definition::Definition(std::initializer_list<AttrRef> attrs) {
  attrs_.reserve(attrs.size());
  // Copies only the shared pointer, so every copy of the definition refers to the same attribute
  // objects.
  for (const AttrRef& a : attrs) attrs_.push_back(a.get());
}

int Definition::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < attrs_.size(); ++i) {
    if (attrs_[i]->name() == name) return static_cast<int>(i);
  }
  return -1;
}

// Slots are numbered fields first, then members: with 3 fields and 2 members, the fields take
// slots 0 to 2 and the members 3 and 4. The walkers index slots by definition position, so this
// order must hold.
ClassInfo::ClassInfo(std::string_view name, Definition definition, std::vector<std::string> members)
    : name_(name), definition_(std::move(definition)) {
  slot_names_.reserve(definition_.size() + members.size());
  for (const auto& attr : definition_) slot_names_.push_back(attr->name());
  for (auto& m : members) slot_names_.push_back(std::move(m));
  // Fields and members are checked together because slot_of returns the first match; the second
  // slot of a repeated name could never be reached by name.
  for (std::size_t i = 0; i < slot_names_.size(); ++i) {
    for (std::size_t j = i + 1; j < slot_names_.size(); ++j) {
      if (slot_names_[i] == slot_names_[j]) {
        throw std::invalid_argument(fmt::format("class {} names {} twice", name_, slot_names_[i]));
      }
    }
  }
}

ClassInfo::~ClassInfo() = default;

int ClassInfo::slot_of(std::string_view name) const {
  for (std::size_t i = 0; i < slot_names_.size(); ++i) {
    if (slot_names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Up to 8 slots stay in the inline buffer; a ninth moves the whole store to the heap. Every slot
// starts as an empty optional.
SlotStore::SlotStore(std::size_t n) : size_(n), data_(inline_data()) {
  if (n > INLINE_SLOTS) {
    data_ = static_cast<value_type*>(::operator new(n * sizeof(value_type)));
  }
  std::uninitialized_value_construct_n(data_, n);
}

// size_ stays 0 until all the values are copied, so it never counts slots that were not
// constructed.
SlotStore::SlotStore(const SlotStore& other) : size_(0), data_(inline_data()) {
  if (other.size_ > INLINE_SLOTS) {
    data_ = static_cast<value_type*>(::operator new(other.size_ * sizeof(value_type)));
  }
  try {
    std::uninitialized_copy_n(other.data_, other.size_, data_);
  } catch (...) {
    // A throwing constructor gets no destructor call, so the heap block is released here.
    // uninitialized_copy_n has already destroyed the values it had copied.
    if (!is_inline()) ::operator delete(data_);
    data_ = inline_data();
    throw;
  }
  size_ = other.size_;
}

SlotStore::SlotStore(SlotStore&& other) noexcept : size_(0), data_(inline_data()) { take(std::move(other)); }

SlotStore& SlotStore::operator=(const SlotStore& other) {
  // The copy is built in a temporary and then moved in, so a copy that throws leaves this store as
  // it was.
  if (this != &other) *this = SlotStore(other);
  return *this;
}

SlotStore& SlotStore::operator=(SlotStore&& other) noexcept {
  if (this != &other) {
    // take() overwrites data_ and size_ and constructs into raw storage, so the old values and any
    // heap block must go first.
    destroy();
    take(std::move(other));
  }
  return *this;
}

SlotStore::~SlotStore() { destroy(); }

void SlotStore::destroy() {
  std::destroy_n(data_, size_);
  // is_inline() compares data_ with the inline buffer, so this test has to come before data_ is
  // reset.
  if (!is_inline()) ::operator delete(data_);
  data_ = inline_data();
  size_ = 0;
}

void SlotStore::take(SlotStore&& other) noexcept {
  // Values move without throwing (every alternative of Value has a noexcept move).
  if (other.is_inline()) {
    // Inline values live inside the other store and must be moved one by one, which changes their
    // addresses. A moved-from optional still holds a value, hence the destroy() of the source
    // afterwards.
    std::uninitialized_move_n(other.data_, other.size_, data_);
    size_ = other.size_;
    other.destroy();
  } else {
    data_ = other.data_;
    size_ = other.size_;
    // The heap block changes owner whole; pointing the source back at its inline buffer keeps its
    // destructor from freeing the block.
    other.data_ = other.inline_data();
    other.size_ = 0;
  }
}

bool operator==(const SlotStore& a, const SlotStore& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

Object::Object(const ClassInfo& cls) : cls_(&cls), slots_(cls.slot_count()) {}
Object::~Object() = default;

int Object::slot_or_complete(std::string_view name) const {
  int s = cls_->slot_of(name);
  if (s >= 0 && slots_[static_cast<std::size_t>(s)]) return s;
  // Completion may fill the slot or leave it unset, so the slot is tested again. It also runs for
  // an unknown name, where s stays -1 and the throw follows.
  complete();
  if (s >= 0 && slots_[static_cast<std::size_t>(s)]) return s;
  throw NoSuchField(fmt::format("{} object has no field {}", cls_->name(), name));
}

const Value& Object::get(std::string_view name) const {
  return *slots_[static_cast<std::size_t>(slot_or_complete(name))];
}

Value& Object::at(std::string_view name) { return *slots_[static_cast<std::size_t>(slot_or_complete(name))]; }

void Object::set(std::string_view name, Value value) {
  int s = cls_->slot_of(name);
  if (s < 0) throw NoSuchField(fmt::format("{} object has no field {}", cls_->name(), name));
  slots_[static_cast<std::size_t>(s)] = std::move(value);
}

bool Object::holds(std::string_view name) const {
  int s = cls_->slot_of(name);
  return s >= 0 && slots_[static_cast<std::size_t>(s)].has_value();
}

void Object::unset(std::string_view name) {
  int s = cls_->slot_of(name);
  // Unlike set(), an unknown name is ignored here.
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

bool Object::equals(const Value& other) const {
  if (!other.is_object()) return false;
  const Object& o = other.as_object();
  // Classes match by descriptor address, not by name. No completion runs, so an unset slot differs
  // from one that holds the default.
  return cls_ == o.cls_ && slots_ == o.slots_;
}

std::string field_text(const DataItemAttribute& /*attr*/, const Value& value) {
  // Lists show their elements joined by ", " and byte strings (format "s" or fixed "Ns") show as
  // hexadecimal; both are the value's own text form.
  return value.text();
}

// `slots` needs at least as many entries as the definition. With 10 bytes and fields consuming 4
// and then 2, pos goes 0, 4, 6 and a third field sees the last 4. Leftover bytes are no error
// here; the caller can tell from the returned count.
std::size_t decode_fields(const Definition& definition, ByteView data, std::span<std::optional<Value>> slots) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < definition.size(); ++i) {
    std::size_t n = definition[i].decode_into(data.subspan(pos), slots[i]);
    // pos never exceeds data.size(), so the subtraction cannot wrap, and this check keeps the next
    // subspan within range.
    if (n > data.size() - pos) {
      throw DecodeError(fmt::format("field {} consumed more bytes than it was given", definition[i].name()));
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

void encode_fields(const Object& object, Bytes& out) {
  const Definition& def = object.definition();
  for (std::size_t i = 0; i < def.size(); ++i) {
    // Set slots (the usual case) are read in place; only an unset one goes through completion.
    const Value* value = object.peek(i);
    // When a field throws, the bytes of earlier fields remain in `out`.
    def[i].encode_into(value ? *value : field_value(object, i), out);
  }
}

}  // namespace trel::bxp
