/*
 * Surrounds network code with replaceable commands, files and settings, and watches what it does
 * with them. Fake shell commands, put first on PATH, log their arguments to a file that is parsed
 * back into calls. Environment variables point the code at a configuration template and a kernel
 * version file in a scratch folder, which tests can rewrite in place. For tests with real lumend
 * processes, the project's own template is filled in and installed when the fixture is
 * constructed; requests then start or stop networks, and their state is polled over HTTP or looked
 * up in /proc.
 */
#include "models/network/network_fixtures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/eventually.h"
#include "support/paths.h"

namespace trel::test {
namespace {

// Goes on after the inserted text, so a replacement that contains the searched text is not
// replaced again: "a" to "aa" turns "aba" into "aabaa" and ends. The searched text must not be
// empty, as it would match forever.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

}  // namespace

FakeCommands::FakeCommands(const std::vector<std::string>& names) {
  bin_ = dir_.sub("bin");
  // Created empty at once, so that calls() has a file to read before any command has run.
  log_ = dir_.write("calls.log", "");
  for (const auto& name : names) {
    // A shell variable name cannot hold a hyphen, so a command "a-b" is steered by
    // FAKE_A_B_STDOUT, FAKE_A_B_STDERR and FAKE_A_B_EXIT. The script reads them when it runs, so a
    // test can change them between calls; unset, they mean no output and exit code 0.
    std::string var = "FAKE_" + name;
    std::transform(var.begin(), var.end(), var.begin(),
                   [](unsigned char c) { return c == '-' ? '_' : std::toupper(c); });
    // The braces send the name, the arguments and the closing "--" through one append, one item a
    // line. Quoting "$@" keeps an argument with spaces whole.
    std::string script = "#!/bin/sh\n{ printf '%s\\n' '" + name +
                         "'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                         "printf -- '--\\n'; } >> '" +
                         log_ +
                         "'\n"
                         "if [ -n \"${" +
                         var + "_STDOUT:-}\" ]; then printf '%s\\n' \"$" + var +
                         "_STDOUT\"; fi\n"
                         "if [ -n \"${" +
                         var + "_STDERR:-}\" ]; then printf '%s\\n' \"$" + var +
                         "_STDERR\" >&2; fi\n"
                         "exit ${" +
                         var + "_EXIT:-0}\n";
    std::string path = dir_.write("bin/" + name, script);
    ::chmod(path.c_str(), 0755);
  }
  const char* path = std::getenv("PATH");
  // The fakes come first to win over real programs of the same name, while other commands are
  // still found behind them.
  env_.set("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
}

// Log lines "a", "x", "--" give the one call {a, x}. Lines with no closing "--" yet are left out.
std::vector<std::vector<std::string>> FakeCommands::calls() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(read_file(log_));
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

// The name is dropped: {a, x} gives {x}. A call without arguments gives an empty list, so the size
// still counts the calls.
std::vector<std::vector<std::string>> FakeCommands::calls_of(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  for (auto& call : calls()) {
    if (!call.empty() && call[0] == name) out.emplace_back(call.begin() + 1, call.end());
  }
  return out;
}

void FakeCommands::clear() const { std::ofstream(log_, std::ios::trunc); }

std::string project_template(const std::string& lumend, const std::string& network_dir, const std::string& log_prefix) {
  std::string text = read_file(source_dir() + "/config/lumend.conf.template");
  replace_all(text, "@LUMEND@", lumend);
  replace_all(text, "@NETWORK_DIR@", network_dir);
  replace_all(text, "@LOG_PATH@", log_prefix);
  return text;
}

// The conf folder is the caller's, while logs, template and kernel file lie in this object's own
// scratch folder.
ProgramDirs::ProgramDirs(const std::string& conf_dir, const std::string& template_text, const std::string& kernel_text)
    : conf_dir_(conf_dir) {
  log_prefix_ = dir_.sub("log") + "/lumend-";
  template_path_ = dir_.write("lumend.conf.template", template_text);
  kernel_path_ = dir_.write("version", kernel_text);
  env_.set("SUPERVISOR_PREFIX", conf_dir_ + "/lumend-");
  env_.set("CONF_FILE_EXT", ".conf");
  env_.set("BASE_SUPERVISOR_CONF_PATH", template_path_);
  env_.set("TREL_LOG_PATH", log_prefix_);
  env_.set("KERNEL_VERSION_PATH", kernel_path_);
}

// Rewrites the same path, so the environment variable set by the constructor stays right.
void ProgramDirs::set_template(const std::string& text) const {
  std::ofstream(template_path_, std::ios::trunc) << text;
}
void ProgramDirs::set_kernel(const std::string& text) const { std::ofstream(kernel_path_, std::ios::trunc) << text; }

std::vector<int> network_processes(const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    // A process that ended since the listing leaves this empty and is passed over too.
    if (command != "lumend") continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // The slash and the extension bound the name, so "net1" matches neither "mynet1.trel" nor
    // "net10.trel". The arguments are separated by NUL bytes, which find() searches across.
    if (args.find("/" + name + ".trel") != std::string::npos) pids.push_back(std::stoi(pid));
  }
  return pids;
}

SupervisedNetworksTest::SupervisedNetworksTest(std::chrono::seconds deadline_) : deadline(deadline_) {
  // Done in the body because it needs both the network folder and the log prefix of members
  // already constructed.
  program.set_template(project_template(built_program("lumend"), dirs.network_dir(), program.log_prefix()));
}

Answer SupervisedNetworksTest::send(int port, const std::string& method, const std::string& path,
                                    const nlohmann::ordered_json& body) const {
  return send_to(port, method, path, body, deadline);
}

Answer SupervisedNetworksTest::action(int port, const std::string& name, const std::string& verb) const {
  return send(port, "POST", "/trelnets/" + name, nlohmann::ordered_json{{"action", verb}});
}

bool SupervisedNetworksTest::wait_state(int port, const std::string& name, bool running, bool shutting_down) const {
  return eventually([&] {
    Answer r = send(port, "GET", "/trelnets/" + name);
    // The status is tested first, so an error answer counts as not there yet and its body is not
    // looked into. Both flags must match in the same answer.
    return r.status == 200 && r.body["trelnet"]["running"] == running &&
           r.body["trelnet"]["shutting_down"] == shutting_down;
  });
}

}  // namespace trel::test
