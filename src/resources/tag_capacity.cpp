/*
 * Finds out how many tags a network can carry by running the external network program on a scratch
 * database and passing on its answer. One handler copies a stored network's database and uses one
 * of its roles; the other copies the template database and fills it from the request's numbers.
 * Both give the scratch path to run_max_tags_calculation, which deletes the file and returns one
 * text, and outcome_reply turns that text into the reply. A failed run travels as a text that
 * starts with EXCEPTION_PREFIX, not as an exception. Only the stored network's handler records
 * notifications.
 */
#include "resources/tag_capacity.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "bxp/brixana_serial_number.h"
#include "common/files.h"
#include "common/no_destructor.h"
#include "common/process.h"
#include "common/text_form.h"
#include "common/utf8.h"
#include "models/notifications.h"
#include "models/port_role.h"
#include "outside/models/device.h"
#include "outside/models/interface.h"
#include "outside/models/settings.h"
#include "platform/configs.h"
#include "platform/db.h"
#include "resources/rest/api_doc.h"

namespace trel::resources {
namespace {

using doc::typed;

using doc::object_response;

namespace fs = std::filesystem;
using models::DeviceModel;
using models::InterfaceModel;
using models::NotificationsModel;
using models::PortRoleModel;
using models::SettingsModel;

constexpr std::string_view SETTINGS_NOT_A_MAP_MESSAGE = "tag_capacity: settings must be a map of settings.";
constexpr std::string_view TOO_MANY_SEEDERS_MESSAGE = "tag_capacity: number_of_seeders must be at most {}.";

// A scratch database file for one calculation, alone in a folder of its own (mode 0700, made by
// mkdtemp) under the system's temporary directory, so no other user can guess, replace or read
// it. Its stem holds dots, so it never looks like a stored network's file to the running test.
// The destructor removes whatever is left (the file, then the folder) on every path.
class ScratchDatabase {
 public:
  // Makes the folder first and the file inside it. If it throws, the destructor does not run, so
  // each failing step has to clean up after the ones before it.
  ScratchDatabase() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // string, which afterwards holds the real path.
    std::string folder = (fs::temp_directory_path() / "trel-tag-capacity.XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw Error("cannot make a scratch folder: " + files::errno_text(errno));
    folder_ = folder;
    const std::string ext = configs::TREL_NETWORK_EXT();
    // The X characters must stand directly before the suffix, and mkstemps is told the suffix
    // length to find them: with an extension of three characters it skips the last three and
    // replaces the six before those.
    std::string file = folder_ + "/tag.capacity.XXXXXX" + ext;
    int fd = ::mkstemps(file.data(), static_cast<int>(ext.size()));
    if (fd < 0) {
      // Kept before rmdir, which may overwrite errno and so hide the real reason.
      const int error = errno;
      ::rmdir(folder_.c_str());
      throw Error("cannot make a scratch database file: " + files::errno_text(error));
    }
    ::close(fd);
    // Only the name is kept; the descriptor is closed because the database copy and the network
    // program open the file by its path.
    path_ = file;
  }
  // The file has to go before the folder, since rmdir removes only an empty folder. A file that is
  // already gone makes unlink fail, which is ignored.
  ~ScratchDatabase() {
    ::unlink(path_.c_str());  // usually gone already: the calculation run removes it
    ::rmdir(folder_.c_str());
  }
  // A copy would delete the same file and folder while the other object still uses them. Deleting
  // the copy operations also leaves the class without a move, which is why ScratchNetwork holds it
  // by pointer.
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

// The words of a command setting, split at blanks and tabs; nothing is quoted or expanded.
std::vector<std::string> words(const std::string& text) {
  // For "trel  -v" the first word spans 0 to 4, the search goes on at the blank, and the second
  // spans 6 to 8. Runs of blanks yield no empty words, and a blank text yields an empty list.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    // The last word has no blank after it, so find_first_of gives npos; the minimum turns that
    // into the end of the text.
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

// Removes the file; the system's reason when that fails.
std::optional<std::string> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  return files::errno_text(errno);
}

// The element before the last of the output divided at each line feed: the last line that ends
// with a line feed, or the whole output when it has none.
std::string_view answer_line(std::string_view output) {
  // For "a\nb\nc" the last line feed is at 3 and the one before it at 1, so the result is "b"; the
  // unfinished "c" is ignored. For "a\n" there is no earlier line feed and the result is "a".
  const std::size_t last = output.rfind('\n');
  if (last == std::string_view::npos) return output;
  // With the only line feed at 0, last - 1 would wrap round and the search would find that same
  // line feed again. The guard makes "\nabc" yield the empty line before the line feed.
  const std::size_t before = last == 0 ? std::string_view::npos : output.rfind('\n', last - 1);
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  return output.substr(start, last - start);
}

std::string error_text(std::string_view description) {
  return std::string(EXCEPTION_PREFIX) + std::string(description);
}

// The prefix is the only mark of a failure, so error texts must be built with error_text; a text
// without it is reported as a success with status 200.
bool is_error_text(const std::string& outcome) { return outcome.starts_with(EXCEPTION_PREFIX); }

// The reply to a run's outcome; a stored network's outcome is recorded as its notification first.
Reply outcome_reply(const std::string& outcome, const std::string& identifier, const std::string* network) {
  // `network` is null for a calculation that belongs to no stored network; then nothing is
  // recorded.
  if (is_error_text(outcome)) {
    if (network) NotificationsModel::append_notification(*network, kError, outcome);
    return {envelope(outcome, kError), 500};
  }
  if (network) NotificationsModel::append_notification(*network, kInformation, outcome);
  Json calculation = {{"status", CALCULATION_SUCCESS_STATUS}, {"calculation_identifier", identifier}};
  return {envelope("maximum_tags_calculation", std::move(calculation), outcome, kInformation), 200};
}

Reply refuse(const std::string& network, std::string_view message, int status) {
  return recorded_reply(network, kError, message, status);
}

// A role without a name is no seeder; otherwise the name must equal one of SEEDER_ROLE_NAMES
// exactly, case included.
bool is_seeder_name(const std::optional<std::string>& name) {
  return name && std::find(SEEDER_ROLE_NAMES.begin(), SEEDER_ROLE_NAMES.end(), *name) != SEEDER_ROLE_NAMES.end();
}

// True when some port of the bound database has a seeder role and an enabled device. A port
// without a device, without a role, or with a role id that names no role does not count.
bool has_enabled_seeder() {
  bool seeder_found = false;
  for (const InterfaceModel& port : InterfaceModel::all()) {
    bool enabled = false;
    if (port.device_id) {
      if (auto device = DeviceModel::find(*port.device_id)) enabled = device->is_enabled;
    }
    if (!port.role_id) continue;
    auto role = PortRoleModel::find(*port.role_id);
    if (role && is_seeder_name(role->name) && enabled) seeder_found = true;
  }
  return seeder_found;
}

// ---- The scratch network of a parameterised calculation ----

struct ScratchNetwork {
  // Owns the scratch file, so the struct must stay alive until the calculation has ended. The role
  // id stays 0 when save_error is set, so callers must test save_error first.
  std::unique_ptr<ScratchDatabase> database;
  std::int64_t tmp_tag_role_id = 0;
  std::optional<std::string> save_error;  // the text of a failed save; nothing was committed
};

// An optional argument that the request leaves out is null here and is stored as an explicit 0.
std::int64_t integer_or_zero(const Json& value) { return value.is_null() ? 0 : value.get<std::int64_t>(); }

// Reusing the stored row makes a save change the template's setting instead of adding a second row
// for the same key. A new row is only in memory until it is saved.
SettingsModel found_or_new(const std::string& key) {
  if (auto row = SettingsModel::find(key)) return std::move(*row);
  return SettingsModel(key);
}

// The settings map of the request: empty for none; a text that is no literal map is refused.
Json settings_map(const Json& settings) {
  // The settings come as text that holds a map literal. A text that is no literal makes
  // read_literal throw; a literal of another kind, such as a list, is refused here as a bad
  // argument.
  if (settings.is_null()) return Json::object();
  Json map = text::read_literal(settings.get<std::string>());
  if (!map.is_object()) throw RequestArgumentError("settings", std::string(SETTINGS_NOT_A_MAP_MESSAGE));
  return map;
}

// Copies the template into a scratch database and writes the request's network into it in one
// unit of work of the calling thread, bound to the scratch file for this build alone (the
// thread's earlier binding comes back afterwards).
ScratchNetwork build_scratch_network(const Json& max_tags_args) {
  // Read before the scratch file is made, so an unusable settings text is refused without touching
  // the disk or the database.
  const Json settings_dict = settings_map(max_tags_args["settings"]);
  ScratchNetwork built;
  built.database = std::make_unique<ScratchDatabase>();
  db::copy_database(db::base_network_path(), built.database->path());

  // Opened only after the template has been copied into the file. Declared after `built`, so when
  // an exception leaves this function the session ends before the scratch file is deleted.
  auto session = db::ScopedSession::for_file(built.database->path());
  SettingsModel run_mode_setting = found_or_new("run_mode");
  run_mode_setting.update(max_tags_args["run_mode"]);
  // The seeders share the template's own role, looked up by the first of SEEDER_ROLE_NAMES; only
  // its network period is replaced, and its other parameters stay as the template has them.
  std::optional<PortRoleModel> seeder_role = PortRoleModel::find(std::string(SEEDER_ROLE_NAMES.front()));
  if (!seeder_role) throw Error("the template network database has no role named SEEDER");
  seeder_role->network_period = max_tags_args["seeder_period"].get<std::int64_t>();
  SettingsModel setting = found_or_new("max_tag_period");
  setting.update(max_tags_args["maximum_tag_period"]);
  // The role whose capacity is asked for. It is added beside the template's roles, and its id is
  // what the network program is given later.
  PortRoleModel tmp_tag_role({
      .name = std::string(TMP_TAG_ROLE_NAME),
      .network_period = max_tags_args["tag_period"].get<std::int64_t>(),
      .accelerometer_period = integer_or_zero(max_tags_args["accelerometer_period"]),
      .quaternion_period = integer_or_zero(max_tags_args["quaternion_period"]),
      .gyroscope_period = integer_or_zero(max_tags_args["gyroscope_period"]),
      .magnetometer_period = integer_or_zero(max_tags_args["magnetometer_period"]),
      .pressure_period = integer_or_zero(max_tags_args["pressure_period"]),
      .temperature_period = integer_or_zero(max_tags_args["temperature_period"]),
      .payload_overhead_size = integer_or_zero(max_tags_args["payload_overhead_size"]),
      .user_data_period = integer_or_zero(max_tags_args["user_data_period"]),
      .user_data_size = integer_or_zero(max_tags_args["user_data_size"]),
  });

  try {
    // The roles are saved before the ports because each port below stores the seeder role's id.
    seeder_role->save();
    tmp_tag_role.save();
    setting.save();
    run_mode_setting.save();
    const std::int64_t seeders = max_tags_args["number_of_seeders"].get<std::int64_t>();
    // Builds one device and one port per seeder, with matching ids. For num = 0 that is serial
    // number 1, device 0 and port 0 with the values 1, 2 and 3; for num = 1 it is serial number 2,
    // device 1 and port 1 with 2, 3 and 4.
    for (std::int64_t num = 0; num < seeders; ++num) {
      DeviceModel device(bxp::BrixanaSerialNumber(num + 1).text());
      device.id = num;
      device.save();
      InterfaceModel port(device.id, seeder_role->id, static_cast<double>(num + 1), static_cast<double>(num + 2),
                          static_cast<double>(num + 3), 0);
      port.id = num;
      port.save();
    }
  } catch (const std::exception& e) {
    // Reported through the result instead of an exception, so that the handler can answer with its
    // own message for a failed save.
    built.save_error = e.what();
    return built;  // the session's end rolls back what was saved
  }

  // Written after the fixed settings, so a key the request repeats here, such as max_tag_period,
  // takes the value from the map. This loop is outside the try block: an error in it leaves as an
  // exception and not as save_error.
  for (const auto& [setting_key, value] : settings_dict.items()) {
    SettingsModel row = found_or_new(setting_key);
    row.update(value);
    row.save();
  }
  // The network program opens the file on its own, so it sees the roles, devices and settings only
  // once they are committed; the one commit covers them all.
  db::commit();
  built.tmp_tag_role_id = tmp_tag_role.id.value();
  return built;
}

// ---- API descriptions ----

using doc::trel_name_param;

Json role_id_body() {
  return doc::example_body_param("tag_capacity_body", {{"role_id", 5}}, {{"role_id", typed("integer")}});
}

Json parameterized_body_param() {
  Json example = {
      {"number_of_seeders", 10},   {"seeder_period", 97500},        {"tag_period", 9750},
      {"run_mode", "mt"},          {"maximum_tag_period", 9750},    {"accelerometer_period", 97500},
      {"gyroscope_period", 97500}, {"magnetometer_period", 121875}, {"quaternion_period", 97500},
      {"pressure_period", 78000},  {"temperature_period", 78000},   {"payload_overhead_size", 0},
      {"user_data_period", 0},     {"user_data_size", 0},           {"settings", {{"setting_1", "value_1"}}}};
  Json properties = Json::object();
  // The property types are derived from the example values, so a new integer argument needs only
  // an example entry. The example is moved away below and must not be read after that.
  for (const auto& [name, value] : example.items()) {
    if (name == "run_mode") continue;
    // `settings` is a map in the example but is described as a string, because the parser takes it
    // as text.
    properties[name] = typed(value.is_string() || value.is_object() ? "string" : "integer");
  }
  return doc::example_body_param("tag_capacity_parameterized_body", std::move(example), std::move(properties));
}

// Adds the four error replies to the success reply that the caller passes in, so both operations
// describe the same set of errors.
Json error_responses(Json responses) {
  responses["400"] = doc::envelope_response("Invalid request.");
  responses["404"] = doc::envelope_response("Not found.");
  responses["409"] = doc::envelope_response("Conflict.");
  responses["500"] = doc::envelope_response("Internal error.");
  return responses;
}

Json post_doc() {
  return doc::operation(TAG_CAPACITY_TAG, doc::joined({trel_name_param(), role_id_body()}),
                        error_responses({{"200", doc::envelope_response("Tag capacity", "maximum_tags_calculation")}}));
}

Json parameterized_post_doc() {
  return doc::operation(TAG_CAPACITY_TAG, parameterized_body_param(),
                        error_responses({{"200",
                                          object_response("Tag capacity", {{"maximum_tags_calculation", "string"}})}}));
}

RequestParser::Argument required_integer(const char* name) {
  return {.name = name,
          .type = RequestParser::Type::Integer,
          .required = true,
          .help = fmt::format("tag_capacity: {} is required.", name)};
}

}  // namespace

// Drops everything up to and including the second blank: "day time 42 tags" becomes "42 tags".
// Each blank counts, also two in a row, and a line with fewer than two gives an empty text.
std::string remove_date_and_time(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return "";
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return "";
  return std::string(line.substr(second + 1));
}

// The local time to the microsecond. Both handlers take it as their first step, so it marks when
// the request began and not when the calculation ended.
std::string calculation_identifier() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The remainder takes the sign of the count, so a clock set before the epoch gives a negative
  // value; adding one million brings it back into 0 to 999999.
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::string out(text, n);
  // Padded to six digits, so 1500 microseconds become ".001500". A whole second gets no fraction
  // at all, so the text has two possible lengths.
  if (micros != 0) out += fmt::format(".{:06d}", micros);
  return out;
}

// Consumes `trel_file`: the file is removed whether or not the program starts, so callers must
// pass a scratch copy and never a stored network's database. The result is the program's answer
// without its date and time, or an error text; only an empty command setting is thrown as an error
// here.
std::string run_max_tags_calculation(const std::string& trel_file, std::int64_t role_id) {
  std::vector<std::string> argv = words(configs::TREL_CMD());
  if (argv.empty()) {
    remove_file(trel_file);
    throw Error("TREL_CMD names no program");
  }
  // The configured command may bring switches of its own, which stay in front. The path is added
  // as one element after the splitting, so blanks in it do not break it apart.
  argv.insert(argv.end(), {"-c", trel_file, std::string(CALCULATE_SCHEDULE_ROLE_SWITCH), std::to_string(role_id)});
  const long long limit = configs::TAG_CAPACITY_TIME_LIMIT_SECONDS();
  const std::size_t max_output = configs::TAG_CAPACITY_MAX_OUTPUT_BYTES();
  process::Options options;
  options.merge_error = true;
  options.time_limit = std::chrono::seconds(limit);
  options.output_limit = max_output;
  std::optional<process::Result> result;
  // A failed start is kept as text rather than returned at once, so that the file is removed first
  // on this path too.
  std::string start_failure;
  try {
    result = process::run(argv, options);
  } catch (const ProcessError& e) {
    start_failure = e.what();
  }
  // Removed before the outcome is judged, so a run that hit a limit leaves no file behind either.
  const std::optional<std::string> removal_failure = remove_file(trel_file);

  // The first cause found is the one reported: a failed start, then the time limit, then the
  // output limit. A file that could not be removed is mentioned only when none of these applies,
  // and then replaces the program's answer.
  if (!result) return error_text("the network program could not be started: " + start_failure);
  if (result->timed_out) return error_text(fmt::format("the network program did not end within {} seconds.", limit));
  if (result->output_exceeded) {
    return error_text(fmt::format("the network program wrote more than {} bytes of output.", max_output));
  }
  if (removal_failure) return error_text("the scratch database file could not be removed: " + *removal_failure);
  // The answer goes into a JSON reply and possibly a notification, both of which need valid text.
  // The whole output is tested, so a bad byte outside the answer line also counts as a failure.
  if (!utf8::is_valid(result->out)) return error_text("the output of the network program is not valid UTF-8.");
  return remove_date_and_time(answer_line(result->out));
}

// ---- TagCapacity ----

const RequestParser& TagCapacity::max_tags_parser() {
  // Built by the first call and shared by later ones; the language makes that first construction
  // happen once even when several threads arrive together.
  static const NoDestructor<RequestParser> parser([] {
    RequestParser p;
    p.add_argument(required_integer("role_id"));
    return p;
  }());
  return *parser;
}

TagCapacity::TagCapacity() { handle(Verb::POST, &TagCapacity::post, post_doc(), "Run a maximum tags calculation."); }

// The tests run from cheap to costly: the role and its period, then a walk over all ports, and
// only then the copy and the external run.
Reply TagCapacity::post(const Call& call) const {
  const std::string now = calculation_identifier();
  const std::string network = call.text("trel_name");
  const Json args = max_tags_parser().parse_args(call);
  const std::int64_t role_id = args["role_id"].get<std::int64_t>();

  std::optional<PortRoleModel> role = PortRoleModel::find(role_id);
  if (!role) return refuse(network, TAG_CAPACITY_ROLE_NOT_FOUND_MESSAGE, 404);
  // Only a stored 0 is refused; a role that has no network period at all passes this test.
  if (role->network_period && *role->network_period == 0) return refuse(network, ZERO_TAG_PERIOD_MESSAGE, 409);
  if (!has_enabled_seeder()) return refuse(network, NO_ENABLED_SEEDER_MESSAGE, 409);

  // The program works on a copy, and the copy is what the calculation deletes, so the stored
  // database stays in place. The object must outlive the run because its destructor removes the
  // folder.
  ScratchDatabase scratch;
  db::copy_database(db::network_path(network), scratch.path());
  const std::string outcome = run_max_tags_calculation(scratch.path(), role_id);
  return outcome_reply(outcome, now, &network);
}

// ---- TagCapacityParameterized ----

const RequestParser& TagCapacityParameterized::max_tags_parser() {
  static const NoDestructor<RequestParser> parser([] {
    RequestParser p;
    for (const char* name : {"number_of_seeders", "seeder_period", "tag_period", "maximum_tag_period"}) {
      p.add_argument(required_integer(name));
    }
    p.add_argument({.name = "run_mode",
                    .type = RequestParser::Type::Text,
                    .required = true,
                    .help = "tag_capacity: run_mode is required."});
    for (const char* name :
         {"accelerometer_period", "gyroscope_period", "magnetometer_period", "quaternion_period", "pressure_period",
          "temperature_period", "payload_overhead_size", "user_data_period", "user_data_size"}) {
      // Neither required nor given a help text: when one is missing, build_scratch_network stores
      // 0 for it.
      p.add_argument({.name = name, .type = RequestParser::Type::Integer});
    }
    p.add_argument({.name = "settings", .type = RequestParser::Type::Text});
    return p;
  }());
  return *parser;
}

TagCapacityParameterized::TagCapacityParameterized() {
  handle(Verb::POST, &TagCapacityParameterized::post, parameterized_post_doc(),
         "Run a maximum tags calculation with parameters.");
}

// Works without a stored network, so its refusals are plain envelopes that are not recorded
// anywhere.
Reply TagCapacityParameterized::post(const Call& call) const {
  const std::string now = calculation_identifier();
  const Json max_tags_args = max_tags_parser().parse_args(call);
  const long long max_seeders = configs::TAG_CAPACITY_MAX_SEEDERS();
  // Bounds the work of one request, since each seeder costs two saves in the scratch database. The
  // limit itself is allowed: with a limit of 50, a request for 50 passes and one for 51 is
  // refused.
  if (max_tags_args["number_of_seeders"].get<long long>() > max_seeders) {
    throw RequestArgumentError("number_of_seeders", fmt::format(fmt::runtime(TOO_MANY_SEEDERS_MESSAGE), max_seeders));
  }
  if (max_tags_args["tag_period"].get<std::int64_t>() == 0) return {envelope(ZERO_TAG_PERIOD_MESSAGE, kError), 409};

  ScratchNetwork built = build_scratch_network(max_tags_args);
  // The calculation has not run at this point, so the scratch file is removed by the destructor of
  // `built` on return.
  if (built.save_error) return {envelope(std::string(SAVE_FAILED_MESSAGE) + *built.save_error, kError), 500};
  const std::string outcome = run_max_tags_calculation(built.database->path(), built.tmp_tag_role_id);
  return outcome_reply(outcome, now, nullptr);
}

}  // namespace trel::resources
