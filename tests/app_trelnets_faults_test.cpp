// The network life cycle over REST while the store or the supervisor fails, against the real server
// binary, a redis-server of the test's own (paused, killed and started again, or replaced by a
// listener that accepts and never answers), a real supervisord running the lumend stand-in (killed
// and started again), and a program folder that cannot be written (chattr +i). Each case checks
// the replies, what happened (processes, workers, program file, store keys) and that the service
// recovers without a restart once the fault is gone.
//
// The running test looks at every process of the host, so every network name here holds this test
// process's id.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "models/network/network_fixtures.h"
#include "support/answers.h"
#include "support/at_once.h"
#include "support/eventually.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/servers.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The store host of the service under test: a server of this test's own, apart from the shared one.
constexpr const char* kStoreHost = "127.0.0.5";

const Answer kStartFailed{500, Json{{"message", "Trelnet start failed"}}};
const Answer kStopFailed{500, Json{{"message", "Trelnet stop failed"}}};
const Answer kAlreadyRunning{409, Json{{"message", "Can not start a TRELNet that is already running."}}};
const Answer kSuccess{200, Json{{"status", "success"}}};

std::string token() { return std::to_string(::getpid()); }

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A redis-server on kStoreHost:6379 that the test pauses, kills and starts again.
class OwnStore {
 public:
  OwnStore() { start(); }
  ~OwnStore() {
    resume();
    stop();
  }
  void start() {
    process::Options options;
    options.die_with_parent = true;
    child_ = process::spawn({"redis-server", "--port", "6379", "--bind", kStoreHost, "--save", "", "--appendonly", "no",
                             "--dir", dir_.path(), "--daemonize", "no"},
                            options);
    if (!eventually([&] { return cli({"PING"}).find("PONG") != std::string::npos; })) {
      throw std::runtime_error("redis-server did not start");
    }
  }
  void stop() {
    if (child_.pid() > 0 && !child_.poll()) {
      child_.kill_group(SIGKILL);
      child_.wait();
    }
  }
  void pause() const { ::kill(child_.pid(), SIGSTOP); }
  void resume() const {
    if (child_.pid() > 0) ::kill(child_.pid(), SIGCONT);
  }
  std::string cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"redis-cli", "-h", kStoreHost, "-p", "6379"};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run(argv).out;
  }
  // How many listeners a message on each worker channel of the network reaches now, plus its
  // notification channel; -1 when this store does not answer.
  int subscribed_threads(const std::string& name) const {
    return test::subscribed_threads(name, [this](const std::vector<std::string>& args) { return cli(args); });
  }

 private:
  ScratchDir dir_;
  process::Child child_;
};

// Something on kStoreHost:6379 that accepts connections and never answers. It keeps what the
// connections send, so that a test can wait until the service has asked it for something.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(6379);
    ::inet_pton(AF_INET, kStoreHost, &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1024) != 0) {
      throw std::runtime_error("cannot listen on the store's port");
    }
    reader_ = std::thread([this] { read_all(); });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  // Whether some connection has sent `text` so far.
  bool received(const std::string& text) {
    std::lock_guard lock(mutex_);
    return received_.find(text) != std::string::npos;
  }

 private:
  // Accepts every connection and reads what each sends, until the listening socket is shut down.
  void read_all() {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    while (true) {
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          std::lock_guard lock(mutex_);
          received_.append(buffer, static_cast<std::size_t>(n));
        } else {
          fds[i].events = 0;  // closed by the service; kept open here until the end
        }
      }
      if (fds[0].revents & POLLIN) {
        const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        accepted_.push_back(accepted);
        fds.push_back({accepted, POLLIN, 0});
      }
    }
  }

  int fd_ = -1;
  std::thread reader_;
  std::vector<int> accepted_;  // the reader's, until it has ended
  std::mutex mutex_;
  std::string received_;  // guarded by mutex_
};

// The faults of the store, each with what brings the store back.
enum class StoreFault { PAUSED, KILLED, SILENT };

std::string fault_name(StoreFault fault) {
  switch (fault) {
    case StoreFault::PAUSED: return "paused";
    case StoreFault::KILLED: return "killed";
    case StoreFault::SILENT: return "silent listener";
  }
  return "";
}

// A chattr +i on a folder while the object lives: nothing in it can be created, renamed or removed.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::string path) : path_(std::move(path)) { set(true); }
  ~ImmutableFolder() { release(); }
  void release() {
    if (held_) set(false);
  }

 private:
  void set(bool on) {
    held_ = on;
    if (process::run({"chattr", on ? "+i" : "-i", path_}).exit_code != 0) {
      throw std::runtime_error("chattr failed on " + path_);
    }
  }
  std::string path_;
  bool held_ = false;
};

class FaultsOverRest : public SupervisedNetworksTest {
 protected:
  FaultsOverRest() : SupervisedNetworksTest(60s) {}
  ~FaultsOverRest() override {
    for (const auto& name : created_) {
      for (int pid : network_processes(name)) ::kill(pid, SIGKILL);
    }
  }

  std::unique_ptr<ServiceProcess> service() {
    return std::make_unique<ServiceProcess>(std::map<std::string, std::string>{{"REDIS_HOST", kStoreHost},
                                                                               {"TESTING", "0"},
                                                                               {"REDIS_COMMAND_TIMEOUT_MS", "1000"}});
  }
  std::string create(int port, const std::string& stem) {
    const std::string name = stem + token();
    EXPECT_EQ(send(port, "POST", "/trelnets", Json{{"name", name}}).status, 200);
    created_.push_back(name);
    return name;
  }
  void start_fault(StoreFault fault) {
    switch (fault) {
      case StoreFault::PAUSED: store.pause(); break;
      case StoreFault::KILLED: store.stop(); break;
      case StoreFault::SILENT:
        store.stop();
        silent = std::make_unique<SilentListener>();
        break;
    }
  }
  void end_fault(StoreFault fault) {
    switch (fault) {
      case StoreFault::PAUSED: store.resume(); break;
      case StoreFault::KILLED: store.start(); break;
      case StoreFault::SILENT:
        silent.reset();
        store.start();
        break;
    }
  }
  std::string program_text(const std::string& name) const { return read_text(program.conf_path(name)); }

  OwnStore store;
  std::unique_ptr<SilentListener> silent;
  std::vector<std::string> created_;
};

// With the store paused, killed or replaced by a listener that never answers: seven starts of one
// network at once all answer the start's failure reply and start nothing, the reads of that network
// and of another one are answered meanwhile, and once the store is back the network starts and
// stops as ever, without a restart of the service.
TEST_F(FaultsOverRest, StartsWhileTheStoreFailsAnswerTheFailureReplyAndReadsGoOn) {
  auto svc = service();
  const int port = svc->port();
  for (StoreFault fault : {StoreFault::PAUSED, StoreFault::KILLED, StoreFault::SILENT}) {
    SCOPED_TRACE(fault_name(fault));
    const std::string name = create(port, "sf" + std::to_string(static_cast<int>(fault)) + "_");
    const std::string other = create(port, "so" + std::to_string(static_cast<int>(fault)) + "_");
    start_fault(fault);
    std::vector<Answer> starts(7);
    std::vector<Answer> reads(3);
    at_once(8, [&](int i) {
      if (i < 7) {
        starts[i] = action(port, name, "start");
        return;
      }
      // While the starts wait for the store (or are refused), other requests are served.
      reads[0] = send(port, "GET", "/trelnets/" + other + "/roles");
      reads[1] = send(port, "GET", "/trelnets");
      reads[2] = send(port, "GET", "/trelnets/" + name);
    });
    for (const auto& r : starts) EXPECT_EQ(r, kStartFailed);
    for (const auto& r : reads) EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(reads[2].body["trelnet"]["running"], false);
    EXPECT_TRUE(network_processes(name).empty());
    EXPECT_EQ(program_text(name).find("autostart=true"), std::string::npos) << program_text(name);
    end_fault(fault);

    ASSERT_EQ(action(port, name, "start"), kSuccess);
    EXPECT_TRUE(eventually([&] { return store.subscribed_threads(name) == 12; })) << store.subscribed_threads(name);
    ASSERT_EQ(action(port, name, "stop").status, 200);
    EXPECT_TRUE(wait_state(port, name, false));
  }
}

// With the store paused, a stop of a running network answers the stop's failure reply and the
// network runs on, its workers built again once the store is back; with the store killed or
// replaced by a listener that never answers, the stop succeeds (the workers have already lost the
// store, and the ones built again meanwhile never listened). Either way the network then starts
// and stops as ever.
TEST_F(FaultsOverRest, StopsWhileTheStoreFailsAnswerTheFailureReplyAndTheNetworkRunsOn) {
  auto svc = service();
  const int port = svc->port();
  for (StoreFault fault : {StoreFault::PAUSED, StoreFault::KILLED, StoreFault::SILENT}) {
    SCOPED_TRACE(fault_name(fault));
    const std::string name = create(port, "tf" + std::to_string(static_cast<int>(fault)) + "_");
    ASSERT_EQ(action(port, name, "start"), kSuccess);
    ASSERT_TRUE(wait_state(port, name, true));
    ASSERT_TRUE(eventually([&] { return store.subscribed_threads(name) == 12; }));
    start_fault(fault);
    // With the listener in its place, the running test builds the lost workers again and they wait
    // for a subscription that is never confirmed: the stop comes while such a build is under way.
    if (fault == StoreFault::SILENT) {
      EXPECT_TRUE(eventually([&] { return silent->received(name + ":device_connectivity_channel"); }));
    }
    Answer stopped = action(port, name, "stop");
    // A store that was killed has ended the workers' subscriptions (they left the registry), and
    // workers built again while the store does not answer have never listened, so the stop needs
    // nothing of it; a paused one still holds the subscriptions, and their stop texts cannot be
    // sent.
    const bool paused = fault == StoreFault::PAUSED;
    if (!paused) {
      EXPECT_EQ(stopped, kSuccess);
    } else {
      EXPECT_EQ(stopped, kStopFailed);
      EXPECT_EQ(network_processes(name).size(), 1u);
      Answer described = send(port, "GET", "/trelnets/" + name);
      EXPECT_EQ(described.status, 200);
      EXPECT_EQ(described.body["trelnet"]["running"], true);
    }
    end_fault(fault);
    if (paused) {
      EXPECT_TRUE(eventually([&] { return store.subscribed_threads(name) == 12; })) << store.subscribed_threads(name);
      EXPECT_EQ(action(port, name, "stop"), kSuccess);
    }
    EXPECT_TRUE(wait_state(port, name, false));
    EXPECT_TRUE(network_processes(name).empty());
    EXPECT_EQ(action(port, name, "start"), kSuccess);
    EXPECT_EQ(action(port, name, "stop"), kSuccess);
    EXPECT_TRUE(wait_state(port, name, false));
  }
}

// A supervisor killed under a running network: the stop, which the supervisor cannot make, fails
// and the network runs on. The supervisor started again (the program marked autostart) does not
// run the network a second time beside the process that its predecessor left; that process is
// not the supervisor's, so a stop still fails and a start is refused. Once it has ended, the
// network starts and stops as ever.
TEST_F(FaultsOverRest, ASupervisorThatIsGoneFailsTheStopAndNeverRunsTheNetworkTwice) {
  auto svc = service();
  const int port = svc->port();
  const std::string name = create(port, "sv");
  ASSERT_EQ(action(port, name, "start"), kSuccess);
  ASSERT_TRUE(wait_state(port, name, true));
  const std::vector<int> first = network_processes(name);
  ASSERT_EQ(first.size(), 1u);
  supervisor.kill();
  EXPECT_EQ(action(port, name, "stop"), kStopFailed);
  EXPECT_EQ(network_processes(name), first);
  EXPECT_EQ(send(port, "GET", "/trelnets/" + name).body["trelnet"]["running"], true);
  EXPECT_EQ(action(port, name, "start"), kAlreadyRunning);

  supervisor.start_again();
  // The supervisor's own try to run the program ends at once: the file is held.
  EXPECT_TRUE(eventually([&] {
    return supervisor.ctl({"status", "lumend-" + name}).out.find("FATAL") != std::string::npos;
  })) << supervisor.ctl({"status", "lumend-" + name}).out;
  EXPECT_EQ(network_processes(name), first);
  EXPECT_EQ(action(port, name, "stop"), kStopFailed);
  EXPECT_EQ(action(port, name, "start"), kAlreadyRunning);

  for (int pid : first) ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_state(port, name, false));
  EXPECT_EQ(action(port, name, "start"), kSuccess);
  EXPECT_EQ(network_processes(name).size(), 1u);
  EXPECT_EQ(action(port, name, "stop"), kSuccess);
  EXPECT_TRUE(wait_state(port, name, false));
}

// A start whose program file cannot be written fails with the start's failure reply and leaves no
// worker of the network running; a delete then ends the rest (the notification thread). Once the
// folder can be written again, the network starts at once.
TEST_F(FaultsOverRest, AStartThatFailsOnTheProgramFileEndsWhatItStarted) {
  auto svc = service();
  const int port = svc->port();
  const std::string name = create(port, "pf");
  ASSERT_EQ(action(port, name, "start"), kSuccess);
  ASSERT_EQ(action(port, name, "stop"), kSuccess);
  ASSERT_TRUE(wait_state(port, name, false));
  {
    ImmutableFolder folder(supervisor.include_dir());
    EXPECT_EQ(action(port, name, "start"), kStartFailed);
    // Only the notification thread, which lives as long as the name, listens.
    EXPECT_TRUE(eventually([&] { return store.subscribed_threads(name) == 1; })) << store.subscribed_threads(name);
    EXPECT_TRUE(network_processes(name).empty());
  }
  EXPECT_EQ(action(port, name, "start"), kSuccess);
  EXPECT_TRUE(eventually([&] { return store.subscribed_threads(name) == 12; }));
  EXPECT_EQ(action(port, name, "stop"), kSuccess);
  ASSERT_TRUE(wait_state(port, name, false));

  // A start that failed, then a delete: nothing of the name listens any more.
  const std::string gone = create(port, "pg");
  ASSERT_EQ(action(port, gone, "start"), kSuccess);
  ASSERT_EQ(action(port, gone, "stop"), kSuccess);
  ASSERT_TRUE(wait_state(port, gone, false));
  {
    ImmutableFolder folder(supervisor.include_dir());
    EXPECT_EQ(action(port, gone, "start"), kStartFailed);
  }
  EXPECT_EQ(send(port, "DELETE", "/trelnets/" + gone).status, 200);
  EXPECT_TRUE(eventually([&] { return store.subscribed_threads(gone) == 0; })) << store.subscribed_threads(gone);
}

// A process that ends on its own while the program file cannot be written: the monitor cannot turn
// autostart off; the first start after the folder can be written again makes that good and
// succeeds.
TEST_F(FaultsOverRest, AnEndStepThatFailedIsMadeGoodByTheNextStart) {
  auto svc = service();
  const int port = svc->port();
  const std::string name = create(port, "es");
  ASSERT_EQ(action(port, name, "start"), kSuccess);
  ASSERT_TRUE(wait_state(port, name, true));
  {
    ImmutableFolder folder(supervisor.include_dir());
    std::ofstream(exit_file()) << "";
    EXPECT_TRUE(wait_state(port, name, false));
    fs::remove(exit_file());
    // The monitor's end steps have run (the stop is recorded) while the folder is still held.
    EXPECT_TRUE(eventually([&] {
      return send(port, "GET", "/trelnets/" + name + "/notifications").body.dump().find(name + " stopped.") !=
             std::string::npos;
    }));
  }
  EXPECT_EQ(action(port, name, "start"), kSuccess);
  EXPECT_TRUE(wait_state(port, name, true));
  EXPECT_EQ(action(port, name, "stop"), kSuccess);
  EXPECT_TRUE(wait_state(port, name, false));
}

// A stop that fails (its program file cannot be written) leaves the run as one that no user
// stopped: when the process later ends on its own, the monitor turns autostart off.
TEST_F(FaultsOverRest, AFailedStopLeavesTheRunUnstopped) {
  auto svc = service();
  const int port = svc->port();
  const std::string name = create(port, "fs");
  ASSERT_EQ(action(port, name, "start"), kSuccess);
  ASSERT_TRUE(wait_state(port, name, true));
  {
    ImmutableFolder folder(supervisor.include_dir());
    EXPECT_EQ(action(port, name, "stop"), kStopFailed);
    EXPECT_EQ(network_processes(name).size(), 1u);
  }
  EXPECT_TRUE(wait_state(port, name, true));
  EXPECT_TRUE(eventually([&] { return store.subscribed_threads(name) == 12; })) << store.subscribed_threads(name);
  std::ofstream(exit_file()) << "";
  EXPECT_TRUE(wait_state(port, name, false));
  EXPECT_TRUE(eventually([&] { return program_text(name).find("autostart=false") != std::string::npos; }))
      << program_text(name);
  EXPECT_EQ(program_text(name).find("autostart=true"), std::string::npos) << program_text(name);
}

// The keys of a network's store lock go with the network.
TEST_F(FaultsOverRest, ADeleteRemovesTheStoreLockKeys) {
  auto svc = service();
  const int port = svc->port();
  const std::string name = create(port, "mk");
  ASSERT_EQ(action(port, name, "start"), kSuccess);
  ASSERT_EQ(action(port, name, "stop"), kSuccess);
  ASSERT_TRUE(wait_state(port, name, false));
  const std::vector<std::string> exists = {"EXISTS", name + ":redis_mutex", name + ":redis_mutex_start"};
  EXPECT_EQ(store.cli(exists), "2\n");
  ASSERT_EQ(send(port, "DELETE", "/trelnets/" + name).status, 200);
  EXPECT_EQ(store.cli(exists), "0\n");
}

}  // namespace
}  // namespace trel::test
