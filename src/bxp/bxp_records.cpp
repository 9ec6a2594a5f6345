// bxp: element records (the list elements of data items) and their constructor arguments.
#include "bxp/bxp_records.h"

#include <memory>

#include <fmt/format.h>

namespace trel::bxp {

std::vector<std::optional<Value>> bind_args(const RecordArgs& args, std::span<const std::string_view> params,
                                            std::string_view class_name) {
  if (args.positional.size() > params.size()) {
    throw ArgumentError(fmt::format("{} takes at most {} arguments, {} given", class_name, params.size(),
                                    args.positional.size()));
  }
  std::vector<std::optional<Value>> out(params.size());
  for (std::size_t i = 0; i < args.positional.size(); ++i) out[i] = args.positional[i];
  for (const auto& [name, value] : args.named) {
    std::size_t i = 0;
    while (i < params.size() && params[i] != name) ++i;
    if (i == params.size()) {
      throw ArgumentError(fmt::format("{} has no parameter {}", class_name, name));
    }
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
    Value v = bound[i] ? std::move(*bound[i]) : Value(std::int64_t{0});
    if (dynamic_cast<const DISerialNumberAttr*>(&def[i]) && !v.is_serial()) {
      if (!v.is_int())
        throw ValueTypeError(fmt::format("{}: {} takes a serial number, got {}", name(), def[i].name(), kind_name(v)));
      v = v == Value(-1) ? Value(BrixanaSerialNumber(-1)) : Value(BrixanaSerialNumber(v.as_u64()));
    }
    r.set_slot(i, std::move(v));
  }
  return r;
}

Record::Record(const RecordClass& cls) : Object(cls) {}

namespace {

// Freed records of one thread, ready for reuse (at most LIMIT of them, given back to the allocator
// when the thread ends). AddressSanitizer builds go straight to the allocator, so that a record
// used after its end is still caught.
struct FreeRecord {
  FreeRecord* next;
};
struct RecordCache {
  static constexpr std::size_t LIMIT = 4096;
  FreeRecord* head = nullptr;
  std::size_t count = 0;
  ~RecordCache();
};
// Set once the thread's cache is gone (thread exit): later frees go to the allocator.
thread_local bool record_cache_gone = false;
thread_local RecordCache record_cache;

RecordCache::~RecordCache() {
  record_cache_gone = true;
  while (head) {
    FreeRecord* next = head->next;
    ::operator delete(head);
    head = next;
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuseRecords = false;
#else
constexpr bool kReuseRecords = true;
#endif

}  // namespace

void* Record::operator new(std::size_t size) {
  if (kReuseRecords && size == sizeof(Record) && !record_cache_gone && record_cache.head) {
    FreeRecord* block = record_cache.head;
    record_cache.head = block->next;
    --record_cache.count;
    return block;
  }
  return ::operator new(size);
}

void Record::operator delete(void* p, std::size_t size) noexcept {
  if (kReuseRecords && size == sizeof(Record) && !record_cache_gone && record_cache.count < RecordCache::LIMIT) {
    auto* block = static_cast<FreeRecord*>(p);
    block->next = record_cache.head;
    record_cache.head = block;
    ++record_cache.count;
    return;
  }
  ::operator delete(p);
}

std::string Record::base_text() const { return Object::text(); }

std::string Record::text() const {
  if (auto hook = record_class().hooks().text) return hook(*this);
  return base_text();
}

bool Record::equals(const Value& other) const {
  if (auto hook = record_class().hooks().equals) return hook(*this, other);
  return Object::equals(other);
}

}  // namespace trel::bxp
