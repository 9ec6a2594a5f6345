// bxp: data items (BXPDataItem), their classes and the registry of item classes by type code.
#include "bxp/bxp_data_items.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "bxp/bxp_byte_order.h"

namespace trel::bxp {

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
  std::unordered_map<std::uint16_t, std::unique_ptr<ItemClass>> unknown;
};

ItemRegistry& item_registry() {
  static NoDestructor<ItemRegistry> registry;
  return *registry;
}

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

ItemClass::ItemClass(std::string_view name, std::uint16_t type, Definition definition, ItemHooks hooks,
                     std::vector<ClassExtra> extras, std::vector<std::string> members)
    : ClassInfo(name, std::move(definition), std::move(members)),
      type_(type),
      hooks_(hooks),
      extras_(std::move(extras)) {}

const Value& ItemClass::extra(std::string_view name) const {
  for (const auto& e : extras_) {
    if (e.name == name) return e.value;
  }
  throw NoSuchField(fmt::format("class {} has no attribute {}", this->name(), name));
}

std::unique_ptr<Object> ItemClass::new_element() const { return std::make_unique<BXPDataItem>(*this); }

BXPDataItem::BXPDataItem(const ItemClass& cls) : Object(cls) { fill_defaults(); }

BXPDataItem::BXPDataItem(const ItemClass& cls, Unset) : Object(cls) {}

void BXPDataItem::fill_defaults() {
  const Definition& def = definition();
  for (std::size_t i = 0; i < def.size(); ++i) {
    if (!slots_[i]) slots_[i] = def[i].default_value();
  }
}

Bytes BXPDataItem::_encode() {
  Bytes out;
  out.reserve(64);
  encode_into(out);
  return out;
}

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
  std::size_t start = out.size();
  store_le<std::uint16_t>(out, type());
  store_le<std::uint16_t>(out, 0);
  encode_fields(*this, out);
  di_size = out.size() - start - 4;
  if (di_size > 0xFFFF) {
    throw EncodeError(fmt::format("{}: payload of {} bytes exceeds 65535", class_name(), di_size));
  }
  put_le(out.data() + start + 2, static_cast<std::uint16_t>(di_size));
}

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
  const ItemClass* cls = class_for(type);
  BXPDataItem item(cls ? *cls : unknown_item_class(type), Unset{});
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

void BXPDataItem::register_class(const ItemClass& cls) {
  ItemRegistry& r = item_registry();
  std::lock_guard lock(r.mu);
  auto& page = r.pages[cls.type() >> 8];
  if (!page.load(std::memory_order_relaxed)) page.store(new ItemRegistry::Page, std::memory_order_release);
  page.load(std::memory_order_relaxed)->classes[cls.type() & 0xFF].store(&cls, std::memory_order_release);
}

const ItemClass* BXPDataItem::class_for(std::uint16_t type) {
  const ItemRegistry::Page* page = item_registry().pages[type >> 8].load(std::memory_order_acquire);
  return page ? page->classes[type & 0xFF].load(std::memory_order_acquire) : nullptr;
}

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

}  // namespace trel::bxp
