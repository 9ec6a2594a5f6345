#include "models/network/network_fixtures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/paths.h"

namespace trel::test {
namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

}  // namespace

FakeCommands::FakeCommands(const std::vector<std::string>& names) {
  bin_ = dir_.sub("bin");
  log_ = dir_.write("calls.log", "");
  for (const auto& name : names) {
    std::string var = "FAKE_" + name;
    std::transform(var.begin(), var.end(), var.begin(),
                   [](unsigned char c) { return c == '-' ? '_' : std::toupper(c); });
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
  env_.set("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
}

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

void ProgramDirs::set_template(const std::string& text) const {
  std::ofstream(template_path_, std::ios::trunc) << text;
}
void ProgramDirs::set_kernel(const std::string& text) const { std::ofstream(kernel_path_, std::ios::trunc) << text; }

}  // namespace trel::test
