// bxp.bxp: data items of the BXP codec. An `ItemClass` is a name, a 16-bit type code, a
// definition, optional hooks in place of the generic encoder, decoder and text form, and class
// extras; the registry maps type codes to classes. A `BXPDataItem` is framed on the wire as type
// (u16), payload size (u16), little-endian, then the payload.
//
// Threads: item classes and the registry may be used from any thread; items are plain values: one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bxp/brixana_serial_number.h"
#include "bxp/bxp_classes.h"
#include "common/no_destructor.h"

namespace trel::bxp {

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

}  // namespace trel::bxp
