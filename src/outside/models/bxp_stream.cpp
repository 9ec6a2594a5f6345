/*
 * Turns request arguments into stream records and back, and keeps ports and times to live within
 * range. Creation and update share one table of argument names and one range check, and both leave
 * saving to the caller. Reset takes its values from the built-in defaults, which are looked up by
 * stream name. Saving and removing also commit, so other pending work in the same unit of work is
 * committed with them.
 */
#include "outside/models/bxp_stream.h"

namespace trel::models {
namespace {

// An absent value fits, because these columns may be null. Both bounds are inclusive: with a high
// of 65535, 0 and 65535 pass while -1 and 65536 do not.
bool fits(const std::optional<std::int64_t>& value, std::int64_t high) {
  return !value || (*value >= 0 && *value <= high);
}

// Runs on a filled record, after set_field has converted the arguments, so it sees the values that
// would be stored.
void check_ranges(const BXPStreamModel& stream) {
  if (!fits(stream.port, 65535)) throw BadRequest("a destination port lies in 0..65535");
  if (!fits(stream.interface_port, 65535)) throw BadRequest("an interface port lies in 0..65535");
  if (!fits(stream.ttl, 255)) throw BadRequest("a time to live lies in 0..255");
}

// The argument names of requests and JSON forms, with the columns they set.
constexpr std::pair<const char*, const char*> kArguments[] = {{"destination_ip", "ip_address"},
                                                              {"destination_port", "port"},
                                                              {"interface", "interface"},
                                                              {"interface_port", "interface_port"},
                                                              {"time_to_live", "ttl"}};

}  // namespace

const nlohmann::ordered_json& BXPStreamModel::DEFAULT_STREAM_SETTINGS() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const nlohmann::ordered_json defaults = {
      {"command", {{"id", 1}, {"ip", "239.255.76.67"}, {"port", 7672}, {"ifc", "0.0.0.0/0"}}},
      {"data", {{"id", 2}, {"ip", "239.255.76.67"}, {"port", 7673}, {"ifc", "0.0.0.0/0"}}},
  };
  return defaults;
}

BXPStreamModel::BXPStreamModel(std::string name_, std::optional<std::string> ip_address_,
                               std::optional<std::int64_t> port_, std::optional<std::string> interface_,
                               std::optional<std::int64_t> interface_port_, std::optional<std::int64_t> ttl_)
    : name(std::move(name_)),
      ip_address(std::move(ip_address_)),
      port(port_),
      interface(std::move(interface_)),
      interface_port(interface_port_),
      ttl(ttl_) {}

Columns BXPStreamModel::columns() {
  Columns c;
  c.add("name", &name).add("ip_address", &ip_address).add("port", &port).add("interface", &interface);
  c.add("interface_port", &interface_port).add("ttl", &ttl);
  return c;
}

nlohmann::ordered_json BXPStreamModel::fetch_all() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const BXPStreamModel& stream : rows()) out.push_back(stream.json());
  return out;
}

std::optional<BXPStreamModel> BXPStreamModel::find(std::int64_t id) { return find_by_id(id); }

std::optional<BXPStreamModel> BXPStreamModel::find(const std::string& name) { return first({{"name", name}}); }

std::optional<std::int64_t> BXPStreamModel::get_command_port() {
  auto command = find(std::string(COMMAND_STREAM_NAME));
  return command ? command->port : std::nullopt;
}

// A stream without a name counts as non-command, one without a port is skipped, and a port used by
// two streams appears twice.
std::vector<std::int64_t> BXPStreamModel::get_all_non_command_ports() {
  std::vector<std::int64_t> ports;
  for (const BXPStreamModel& stream : rows()) {
    if (stream.name != COMMAND_STREAM_NAME && stream.port) ports.push_back(*stream.port);
  }
  return ports;
}

BXPStreamModel BXPStreamModel::create_new_bxp_stream(const nlohmann::ordered_json& args) {
  BXPStreamModel stream;
  stream.set_field("name", args.value("name", db::Value(nullptr)));
  // An argument present as null is still passed to set_field here, whereas update skips it.
  for (const auto& [argument, column] : kArguments) {
    if (auto it = args.find(argument); it != args.end()) stream.set_field(column, *it);
  }
  check_ranges(stream);
  return stream;
}

std::string BXPStreamModel::alias() const { return name.value_or(""); }

nlohmann::ordered_json BXPStreamModel::json() const {
  auto opt = [](const auto& field) { return field ? db::Value(*field) : db::Value(nullptr); };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = opt(id);
  out["name"] = opt(name);
  out["destination_ip"] = opt(ip_address);
  out["destination_port"] = opt(port);
  out["interface"] = opt(interface);
  out["interface_port"] = opt(interface_port);
  out["time_to_live"] = opt(ttl);
  return out;
}

// Works on a copy and replaces this record only after every argument and the range check have
// passed. With a destination_port of 70000, the copy takes the value, check_ranges throws, and
// this record keeps its old port. The name is not among the arguments, so an update cannot turn a
// stream into or out of a built-in one. Exceptions other than BadRequest reach the caller, also
// with this record unchanged.
bool BXPStreamModel::update(const nlohmann::ordered_json& args) {
  BXPStreamModel changed = *this;
  try {
    for (const auto& [argument, column] : kArguments) {
      auto it = args.find(argument);
      if (it != args.end() && !it->is_null()) changed.set_field(column, *it);
    }
    check_ranges(changed);
  } catch (const BadRequest&) {
    return false;
  }
  *this = std::move(changed);
  return true;
}

bool BXPStreamModel::is_default() const { return name && DEFAULT_STREAM_SETTINGS().contains(*name); }

void BXPStreamModel::reset() {
  // Also guards the lookup below: past this point the name is set and is a key of the defaults.
  if (!is_default()) return;
  const auto& entry = DEFAULT_STREAM_SETTINGS().at(*name);
  ip_address = entry.at("ip").get<std::string>();
  port = entry.at("port").get<std::int64_t>();
  interface = entry.at("ifc").get<std::string>();
  interface_port.reset();
  ttl = 0;
}

// If the write throws, the commit is not reached.
void BXPStreamModel::save() {
  Record<BXPStreamModel>::save();
  db::commit();
}

void BXPStreamModel::remove() {
  Record<BXPStreamModel>::remove();
  db::commit();
}

}  // namespace trel::models
