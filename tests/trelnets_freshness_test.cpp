// Freshness of the network list and descriptions over REST against the real server binary: a
// network started or stopped behind the service's back (supervisorctl by hand) and a database
// changed on disk by another process (same size and modification time included) show in the very
// next request, also while many clients list at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/network/network_fixtures.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/servers.h"

namespace trel::test {
namespace {

using Json = nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;

Json get(const ServiceProcess& service, const std::string& path) {
  HttpReply reply = http_send(service.port(), "GET", path);
  EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
  return reply.json;
}

// The entry of `name` in a list reply, or null.
Json listed(const Json& list, const std::string& name) {
  for (const auto& entry : list["trelnets"]) {
    if (entry["name"] == name) return entry;
  }
  return nullptr;
}

void set_run_mode(const std::string& file, const std::string& value) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE, 10000);
  SQLite::Statement st(db, "UPDATE settings SET value = ? WHERE key = 'run_mode'");
  st.bind(1, value);
  ASSERT_EQ(st.exec(), 1);
}

void add_run_mode(const std::string& file, const std::string& value) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  SQLite::Statement st(
      db, "INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('system', 0, 'run_mode', ?)");
  st.bind(1, value);
  st.exec();
}

// A supervisord of the test's own with the service's program template, where programs are
// added by hand (their files written as the service would write them) and started by hand.
struct HandStartedPrograms {
  explicit HandStartedPrograms(const NetworkDirs& dirs)
      : program(supervisor.include_dir(), "", "Linux version 6.1 (Ubuntu 22.04)"),
        program_template(project_template(built_program("lumend"), dirs.network_dir(), program.log_prefix())) {
    program.set_template(program_template);
  }

  // Writes network `name`'s program file and lets the supervisor read it.
  void add(const std::string& name) {
    std::string text = program_template;
    for (size_t at; (at = text.find("CONFIG_NAME")) != std::string::npos;) text.replace(at, 11, name);
    std::ofstream(program.conf_path(name)) << text;
    ASSERT_EQ(supervisor.ctl({"update"}).exit_code, 0);
  }

  Supervisord supervisor;
  ProgramDirs program;
  const std::string program_template;
  FakeCommands fake{{"systemctl"}};
};

TEST(Freshness, ANetworkStartedOrStoppedByHandShowsInTheVeryNextRequest) {
  shared_redis().flush_all();
  NetworkDirs dirs;
  HandStartedPrograms programs(dirs);
  Supervisord& supervisor = programs.supervisor;
  // Names of this binary's own: processes of other test binaries on the host never match them.
  const std::string name = "byhand" + std::to_string(::getpid());
  const std::string idle = "idle" + std::to_string(::getpid());
  dirs.add_network(name);
  dirs.add_network(idle);
  // Without a window every reading of the process table is as fresh as the request.
  ServiceProcess service(Env{{"REDIS_HOST", "127.0.0.1"}, {"TESTING", "0"}, {"PROCESS_TABLE_WINDOW_MS", "0"}});

  ASSERT_NO_FATAL_FAILURE(programs.add(name));

  EXPECT_EQ(listed(get(service, "/trelnets"), name)["running"], false);
  const std::vector<std::pair<std::string, bool>> steps = {{"start", true},
                                                           {"stop", false},
                                                           {"start", true},
                                                           {"stop", false}};
  for (const auto& [action, running] : steps) {
    const process::Result done = supervisor.ctl({action, "lumend-" + name});
    ASSERT_EQ(done.exit_code, 0) << action << ": " << done.out << done.err;
    const Json list = get(service, "/trelnets");
    EXPECT_EQ(listed(list, name)["running"], running) << action;
    EXPECT_EQ(listed(list, idle)["running"], false) << action;
    EXPECT_EQ(get(service, "/trelnets/" + name)["trelnet"]["running"], running) << action;
  }
}

// With the default window, while clients keep listing (so that a recent reading of the process
// table is always at hand): a list right after a start, a stop or a rename made by the service
// shows the new state, and a process started or ended by hand shows once the window has passed.
TEST(Freshness, ListsShowTheServicesOwnChangesAtOnceAndChangesByHandWithinTheWindow) {
  shared_redis().flush_all();
  NetworkDirs dirs;
  HandStartedPrograms programs(dirs);
  Supervisord& supervisor = programs.supervisor;
  const std::string pid = std::to_string(::getpid());
  const std::string name = "own" + pid;
  const std::string renamed = "moved" + pid;
  const std::string by_hand = "hand" + pid;
  dirs.add_network(name);
  dirs.add_network(by_hand);
  ServiceProcess service(Env{{"REDIS_HOST", "127.0.0.1"}, {"TESTING", "0"}});
  ASSERT_NO_FATAL_FAILURE(programs.add(by_hand));

  std::atomic<bool> done{false};
  std::vector<std::thread> listers;
  for (int i = 0; i < 4; ++i) {
    listers.emplace_back([&] {
      while (!done.load()) http_send(service.port(), "GET", "/trelnets");
    });
  }
  const auto action = [&](const std::string& network, const Json& body) {
    HttpReply reply = http_send(service.port(), "POST", "/trelnets/" + network, body);
    EXPECT_EQ(reply.status, 200) << network << " " << body.dump() << ": " << reply.body;
  };
  const auto running_in_list = [&](const std::string& network) { return listed(get(service, "/trelnets"), network); };
  // The window's default length, and a margin.
  const auto past_the_window = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };

  struct Step {
    std::string what;
    std::function<void()> change;
    std::string network;
    Json expected;  // the network's "running" in the next list, or null: not listed
  };
  const std::vector<Step> steps = {
      {"start",
       [&] {
         action(name, Json{{"action", "start"}});
       },
       name, true},
      {"stop",
       [&] {
         action(name, Json{{"action", "stop"}});
       },
       name, nullptr},
      {"rename",
       [&] {
         ASSERT_TRUE(eventually([&] { return running_in_list(name)["running"] == false; }));
         HttpReply reply = http_send(service.port(), "PATCH", "/trelnets/" + name, Json{{"name", renamed}});
         EXPECT_EQ(reply.status, 200) << reply.body;
       },
       name, nullptr},
      {"start after the rename",
       [&] {
         action(renamed, Json{{"action", "start"}});
       },
       renamed, true},
      {"started by hand",
       [&] {
         ASSERT_EQ(supervisor.ctl({"start", "lumend-" + by_hand}).exit_code, 0);
         past_the_window();
       },
       by_hand, true},
      {"stopped by hand",
       [&] {
         ASSERT_EQ(supervisor.ctl({"stop", "lumend-" + by_hand}).exit_code, 0);
         past_the_window();
       },
       by_hand, false},
  };
  for (const auto& step : steps) {
    step.change();
    const Json entry = running_in_list(step.network);
    if (step.what == "stop") {
      // Right after this service's stop the process may still be ending: it shows as shutting down.
      EXPECT_TRUE(entry["running"] == false || entry["shutting_down"] == true) << step.what << ": " << entry.dump();
    } else if (step.expected.is_null()) {
      EXPECT_TRUE(entry.is_null()) << step.what << ": " << entry.dump();
    } else {
      EXPECT_EQ(entry["running"], step.expected) << step.what << ": " << entry.dump();
      EXPECT_EQ(get(service, "/trelnets/" + step.network)["trelnet"]["running"], step.expected) << step.what;
    }
  }
  action(renamed, Json{{"action", "stop"}});
  done.store(true);
  for (auto& lister : listers) lister.join();
}

void description_changed_on_disk_shows_at_once(const Env& env) {
  NetworkDirs dirs;
  const std::string file = dirs.add_network("ondisk");
  add_run_mode(file, "aa");
  store_instance_id(file, "4261412865");
  ServiceProcess service(env);
  EXPECT_EQ(get(service, "/trelnets/ondisk")["trelnet"]["run_mode"], "aa");
  EXPECT_EQ(listed(get(service, "/trelnets"), "ondisk")["run_mode"], "aa");

  // Same size, and the modification time put back to the very nanosecond.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  keeping_file_times(file, [&] { set_run_mode(file, "bb"); });
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(get(service, "/trelnets/ondisk")["trelnet"]["run_mode"], "bb");
  EXPECT_EQ(listed(get(service, "/trelnets"), "ondisk")["run_mode"], "bb");

  // The file replaced by another one (a new inode) with another instance id.
  const std::string other = dirs.add_network("replacement");
  add_run_mode(other, "cc");
  store_instance_id(other, "4261412866");
  const Json old_instance = get(service, "/trelnets/ondisk")["trelnet"]["instance"];
  std::filesystem::rename(other, file);
  const Json now = get(service, "/trelnets/ondisk")["trelnet"];
  EXPECT_EQ(now["run_mode"], "cc");
  EXPECT_NE(now["instance"], old_instance);

  // The file removed by hand, right after a description that the loop answered from memory.
  EXPECT_EQ(get(service, "/trelnets/ondisk")["trelnet"]["run_mode"], "cc");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(http_send(service.port(), "GET", "/trelnets/ondisk").status, 404);
  EXPECT_TRUE(listed(get(service, "/trelnets"), "ondisk").is_null());
}

// With the folder watch vouching for kept readings (the event loops answer from them) and with it
// off (every request reads the file).
TEST(Freshness, ADescriptionChangedOnDiskByAnotherProcessShowsAtOnce) {
  for (const char* watch : {"1", "0"}) {
    SCOPED_TRACE(std::string("FOLDER_WATCH=") + watch);
    description_changed_on_disk_shows_at_once(Env{{"TESTING", "1"}, {"FOLDER_WATCH", watch}});
  }
}

// Through REST alone but for the queue filled meanwhile (as thousands of copies and deletes fill
// it): a network deleted and another renamed to its name while the folder watch's queue overflowed
// show with the renamed network's state, and so does every later change of it.
TEST(Freshness, ANameReplacedWhileTheWatchLostEventsShowsItsNewFileAndItsLaterChanges) {
  NetworkDirs dirs;
  ServiceProcess service(Env{{"TESTING", "1"}});
  const auto send = [&](const std::string& method, const std::string& path, const Json& body = nullptr) {
    HttpReply reply = http_send(service.port(), method, path, body);
    EXPECT_TRUE(reply.status == 200 || reply.status == 201) << method << " " << path << ": " << reply.body;
    return reply.json;
  };
  const auto role_names = [&] {
    std::vector<std::string> names;
    const Json roles = get(service, "/trelnets/v/roles");
    for (const auto& role : roles["roles"]) names.push_back(role["name"]);
    return names;
  };
  const auto shows = [&](const std::string& mode, const std::string& role, const char* when) {
    EXPECT_EQ(get(service, "/trelnets/v")["trelnet"]["run_mode"], mode) << when;
    EXPECT_EQ(listed(get(service, "/trelnets"), "v")["run_mode"], mode) << when;
    const auto roles = role_names();
    EXPECT_NE(std::find(roles.begin(), roles.end(), role), roles.end()) << when;
  };
  send("POST", "/trelnets", Json{{"name", "v"}});
  send("POST", "/trelnets", Json{{"name", "x"}});
  send("PATCH", "/trelnets/x/run_mode", Json{{"run_mode", "camr"}});
  send("POST", "/trelnets/x/roles", Json{{"name", "XROLE"}, {"network_period", 1}});
  for (int i = 0; i < 2; ++i) {  // kept, then answered from what is kept
    EXPECT_EQ(get(service, "/trelnets/v")["trelnet"]["run_mode"], "mt");
    EXPECT_EQ(listed(get(service, "/trelnets"), "v")["run_mode"], "mt");
    role_names();
  }
  // More events in the folder than the kernel queues before the service drains them.
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long queued = 16384;
  limit >> queued;
  for (long i = 0; i < queued / 2 + 16; ++i) {
    const std::string junk = dirs.network_dir() + "/junk" + std::to_string(i);
    ::close(::open(junk.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ::unlink(junk.c_str());
  }
  send("DELETE", "/trelnets/v");
  send("PATCH", "/trelnets/x", Json{{"name", "v"}});
  shows("camr", "XROLE", "after the rename");
  send("PATCH", "/trelnets/v/run_mode", Json{{"run_mode", "mt"}});
  send("POST", "/trelnets/v/roles", Json{{"name", "NEWROLE"}, {"network_period", 2}});
  shows("mt", "NEWROLE", "after changes of the renamed network");
  shows("mt", "NEWROLE", "asked again");
}

TEST(Freshness, ManyClientsListWhileAnotherProcessWritesAndAllSeeTheLastWrite) {
  NetworkDirs dirs;
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(dirs.add_network("busy" + std::to_string(i)));
    add_run_mode(files.back(), "v0");
  }
  ServiceProcess service(Env{{"TESTING", "1"}});
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      while (!done.load()) {
        HttpReply reply = http_send(service.port(), "GET", "/trelnets");
        if (reply.status != 200 || reply.json["trelnets"].size() != 5) ++failures;
      }
    });
  }
  for (int round = 1; round <= 20; ++round) {
    for (const auto& file : files) set_run_mode(file, "v" + std::to_string(round));
  }
  done.store(true);
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::thread> checkers;
  for (int c = 0; c < 16; ++c) {
    checkers.emplace_back([&] {
      HttpReply reply = http_send(service.port(), "GET", "/trelnets");
      for (const auto& entry : reply.json["trelnets"]) {
        if (entry["run_mode"] != "v20") ++failures;
      }
    });
  }
  for (auto& checker : checkers) checker.join();
  EXPECT_EQ(failures.load(), 0);
}

// A network's zone bounds, answered from a reply kept for its file: the service's own change
// shows in the next request, and a write by another process (with the file's times put back) in
// every request that begins after it, while many clients keep asking.
TEST(Freshness, KeptNetworkRepliesShowEveryChangeOfTheirFileAtOnce) {
  NetworkDirs dirs;
  const std::string own = "ownbox";
  const std::string other_file = dirs.add_network("handbox");
  dirs.add_network(own);
  ServiceProcess service(Env{{"TESTING", "1"}});
  const auto max_x = [&](const std::string& network) {
    HttpReply reply = http_send(service.port(), "GET", "/trelnets/" + network + "/zone_bounds");
    return reply.status == 200 ? reply.json["zone_bounds"][0]["max_x"] : Json(reply.status);
  };
  for (const std::string& network : {own, std::string("handbox")}) {
    EXPECT_EQ(max_x(network), 1000000) << network;
    EXPECT_EQ(max_x(network), 1000000) << network;  // from the kept reply
  }

  HttpReply patched = http_send(service.port(), "PATCH", "/trelnets/" + own + "/zone_bounds/1", Json{{"max_x", 7}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(max_x(own), 7);

  std::atomic<bool> written{false};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::atomic<int> after_the_write{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      while (!done.load()) {
        const bool after = written.load();
        const Json value = max_x("handbox");
        if (value != 5 && (after || value != 1000000)) ++stale;
        if (after) ++after_the_write;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keeping_file_times(other_file, [&] {
    SQLite::Database db(other_file, SQLite::OPEN_READWRITE, 10000);
    db.exec("UPDATE zone_bounds SET max_x = 5 WHERE id = 1");
  });
  written.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Requests that began after the write have been answered, however slow the machine.
  EXPECT_TRUE(eventually([&] { return after_the_write.load() > 0; }));
  done.store(true);
  for (auto& client : clients) client.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(after_the_write.load(), 0);
}

}  // namespace
}  // namespace trel::test
