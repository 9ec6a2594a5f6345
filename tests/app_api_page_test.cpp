// The API page "/api" in a real browser: headless Chromium opens it from the service (with the
// vendored Swagger UI files) and renders the operations of the registered resources.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/scratch.h"
#include "support/servers.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;

// The page lays out only what its window can show, so the DOM dump uses a window tall enough for
// every operation of the API.
std::vector<std::string> chromium(const ScratchDir& profile, int window_height = 2400) {
  std::vector<std::string> argv = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path(),
                                   "--virtual-time-budget=20000",
                                   "--window-size=1280," + std::to_string(window_height)};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  return argv;
}

TEST(ApiPage, RendersTheOperationsOfTheRegisteredResources) {
  const std::string swagger = source_dir() + "/build/vendor/swagger-ui";
  ASSERT_TRUE(fs::exists(swagger + "/swagger-ui-bundle.js")) << "run scripts/install-deps.sh first";
  ASSERT_TRUE(fs::exists(swagger + "/swagger-ui.html")) << "run scripts/install-deps.sh first";
  NetworkDirs networks;
  ScratchDir front;
  front.write("index.html", "<html>index</html>");
  ServiceProcess service({{"FRONT_END_PATH", front.path()}, {"SWAGGER_PATH", swagger}});
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/api";

  ScratchDir profile;
  process::Options options;
  options.time_limit = std::chrono::seconds(120);
  auto dom_argv = chromium(profile, 40000);
  dom_argv.insert(dom_argv.end(), {"--dump-dom", url});
  auto dom = process::run(dom_argv, options);
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  // The page's text: the document's description, tags and the paths of registered resources.
  for (const std::string text : {"The TREL Manager API", "TREL Configurations", "/trelnets/{trel_name}", "/packages",
                                 "Radio Settings", "opblock"}) {
    EXPECT_NE(dom.out.find(text), std::string::npos) << text;
  }

  ScratchDir shots;
  ScratchDir profile2;
  const std::string png = shots.path() + "/api.png";
  auto shot_argv = chromium(profile2);
  shot_argv.insert(shot_argv.end(), {"--screenshot=" + png, url});
  auto shot = process::run(shot_argv, options);
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  ASSERT_TRUE(fs::exists(png));
  EXPECT_GT(fs::file_size(png), 10000u);
  EXPECT_EQ(read_file(png).substr(1, 3), "PNG");
}

}  // namespace
}  // namespace trel::test
