// The feed status worker on its own thread: a failing pass is logged and the schedule goes on; and
// the service does not start without the host's release file. The worker of this binary is never
// stopped (it has no stop operation), so its environment and archive live until the process ends.
#include "feed_status_thread.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/no_destructor.h"
#include "feed_fixture.h"
#include "platform/configs.h"
#include "support/eventually.h"
#include "support/servers.h"

namespace trel {
namespace {

using trel::test::eventually;

TEST(FeedStatusWorker, KeepsItsScheduleAfterAFailedPass) {
  static NoDestructor<test::ScratchDir> certs;
  static auto certificate = test::make_certificate(*certs, "archive");
  static NoDestructor<test::TestArchive> archive(certificate);
  static NoDestructor<test::FeedEnv> env(archive->host(), certificate.cert_path);
  env->env().set("INITIAL_DELAY", "0");
  env->env().set("INTERVAL_DELAY", "1");
  env->env().set("PPA_REQUEST_TIMEOUT_SECONDS", "3600");
  env->install({{"alpha-daemon", "1.0"}});
  // An index that is not UTF-8 fails every pass.
  archive->serve_index("Package: alpha-daemon\nVersion: 1.1\nDescription: \xff\n\n");

  auto worker = std::make_shared<FeedStatusThread>();
  EXPECT_EQ(worker->feed_status(), nlohmann::ordered_json::object());
  configs::set_thread(configs::ThreadSlot::FEED_STATUS_THREAD, worker);
  worker->set_daemon(true);
  worker->start();

  ASSERT_TRUE(eventually([] { return archive->requests() >= 2; }));
  EXPECT_EQ(worker->feed_status(), nlohmann::ordered_json::object());
  EXPECT_TRUE(worker->is_alive());

  archive->serve_index(test::index_text({{"alpha-daemon", "1.1"}}));
  ASSERT_TRUE(eventually([] {
    auto record = configs::thread_as<FeedStatusThread>(configs::ThreadSlot::FEED_STATUS_THREAD)->feed_status();
    return record.contains("updated_at");
  }));
  EXPECT_EQ(worker->feed_status()["packages"][0]["alpha-daemon"]["available"], "1.1");
  EXPECT_TRUE(worker->is_alive());

  // From here on the archive never answers, so the worker waits in its request until the end.
  archive->set(test::TestArchive::index_path(), {.status = 200, .body = "", .location = {}, .hang = true});
}

TEST(FeedStatusWorker, ServiceDoesNotStartWithoutTheReleaseFile) {
  std::map<std::string, std::string> env{{"OS_RELEASE_PATH", "/nonexistent/os-release"}};
  EXPECT_THROW(test::ServiceProcess service(env), std::runtime_error);
}

}  // namespace
}  // namespace trel
