// Field slots of the internal data item classes, resolved once by name so that the hand-written
// codecs, text forms and typed views read fields by index. Private to the internal_data_items
// module (its codec, record, text and view sources); nothing outside includes it.
//
// Threads: a resolved table is immutable; building one is a function-local static, so any thread
// may build or read it.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bxp/bxp.h"

namespace trel::bxp::data_items::fields {

// The slot of a field or member that the class must have. A miss is a mismatch between this code
// and the catalog, not an input error: std::logic_error.
inline std::size_t slot(const ClassInfo& cls, std::string_view name) {
  int s = cls.slot_of(name);
  if (s < 0) {
    throw std::logic_error(fmt::format("class {} has no field {}", cls.name(), name));
  }
  return static_cast<std::size_t>(s);
}

// The slots of several fields of one class, in the order asked.
template <std::size_t N>
std::array<std::size_t, N> slots(const ClassInfo& cls, const std::array<std::string_view, N>& names) {
  std::array<std::size_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = slot(cls, names[i]);
  return out;
}

// The value in a slot; NoSuchField when a holder cleared it.
inline const Value& get(const Object& object, std::size_t s) {
  if (const Value* v = object.peek(s)) return *v;
  throw NoSuchField(fmt::format("{} object has no attribute {}", object.class_name(), object.cls().slot_name(s)));
}

// The value in a slot, to change in place; NoSuchField when unset.
inline Value& at(Object& object, std::size_t s) {
  auto& slot_store = object.raw_slots();
  if (!slot_store[s]) {
    throw NoSuchField(fmt::format("{} object has no attribute {}", object.class_name(), object.cls().slot_name(s)));
  }
  return *slot_store[s];
}

// Throws ValueTypeError unless the object is of one of the classes.
inline void require_class(const Object& object, std::initializer_list<const ClassInfo*> classes,
                          std::string_view what) {
  for (const ClassInfo* c : classes) {
    if (&object.cls() == c) return;
  }
  throw ValueTypeError(fmt::format("{} is not {}", object.class_name(), what));
}

}  // namespace trel::bxp::data_items::fields
