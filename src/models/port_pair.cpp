#include "models/port_pair.h"

namespace trel::models {

PortPairModel::PortPairModel(std::optional<std::string> serial_number1_, std::optional<std::int64_t> interface_identifier1_,
                             std::optional<std::string> serial_number2_, std::optional<std::int64_t> interface_identifier2_,
                             std::optional<std::string> _type, std::optional<std::int64_t> supplied_id)
    : Record<PortPairModel>(supplied_id),
      serial_number1(std::move(serial_number1_)),
      interface_identifier1(interface_identifier1_),
      serial_number2(std::move(serial_number2_)),
      interface_identifier2(interface_identifier2_),
      type(std::move(_type)) {}

Columns PortPairModel::columns() {
  Columns c;
  c.add("serial_number1", &serial_number1).add("interface_identifier1", &interface_identifier1);
  c.add("serial_number2", &serial_number2).add("interface_identifier2", &interface_identifier2);
  c.add("type", &type);
  return c;
}

std::optional<PortPairModel> PortPairModel::find(std::int64_t _id) { return find_by_id(_id); }

PortPairModel PortPairModel::create_new_linked_port(const std::string& serial_number1, const std::string& serial_number2,
                                                    const std::string& _type, std::optional<std::int64_t> pair_id) {
  return PortPairModel(serial_number1, INTERFACE_IDENTIFIER, serial_number2, INTERFACE_IDENTIFIER, _type, pair_id);
}

nlohmann::ordered_json PortPairModel::json() const {
  auto opt = [](const auto& field) { return field ? db::Value(*field) : db::Value(nullptr); };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["serial_number_1"] = opt(serial_number1);
  out["serial_number_2"] = opt(serial_number2);
  out["type"] = opt(type);
  return out;
}

nlohmann::ordered_json PortPairModel::get_linked_ports(const std::string& serial_number, const std::string& _type) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const PortPairModel& pair : get_pairs_for_interface(serial_number, _type)) out.push_back(pair.json());
  return out;
}

nlohmann::ordered_json PortPairModel::fetch_all() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const PortPairModel& pair : rows()) out.push_back(pair.json());
  return out;
}

std::vector<PortPairModel> PortPairModel::get_pairs_for_interface(const std::string& serial_number, const std::string& _type) {
  std::vector<PortPairModel> out = rows({{"serial_number1", serial_number}, {"type", _type}});
  for (PortPairModel& pair : rows({{"serial_number2", serial_number}, {"type", _type}})) out.push_back(std::move(pair));
  return out;
}

std::vector<PortPairModel> PortPairModel::get_pairs_for_interfaces(const std::string& serial_number1,
                                                                   const std::string& serial_number2,
                                                                   const std::string& _type) {
  std::vector<PortPairModel> out =
      rows({{"serial_number1", serial_number1}, {"serial_number2", serial_number2}, {"type", _type}});
  for (PortPairModel& pair : rows({{"serial_number1", serial_number2}, {"serial_number2", serial_number1}, {"type", _type}})) {
    out.push_back(std::move(pair));
  }
  return out;
}

}  // namespace trel::models
