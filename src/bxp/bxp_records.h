// bxp.bxp: element records of the BXP codec: plain value classes with a definition and no type
// code, the entries of list fields and the values of record-valued fields. A record class may add
// its own constructor, text form and equality through hooks.
//
// Threads: record classes may be used from any thread; records are plain values: one thread at a
// time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bxp/bxp_classes.h"
#include "common/no_destructor.h"

namespace trel::bxp {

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

}  // namespace trel::bxp
