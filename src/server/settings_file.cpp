// trel-settings-file PATH: writes the installed settings file (every setting commented out at its
// installation default, after its description) to PATH, from the one list of settings. The build
// runs it; the environment's values of the settings are cleared first, so the file shows the
// installation's defaults whatever the building shell has set.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/configs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  for (const auto& entry : trel::configs::all_settings()) ::unsetenv(std::string(entry.name).c_str());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << trel::configs::settings_file();
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
