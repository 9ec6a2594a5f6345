// Changes of roles, device pairs and BXP streams when the network folder cannot be written, against the
// application served inside this test binary: the folder is a small tmpfs in the binary's own mount
// namespace, made read-only or filled up for one request. Each request is answered with its
// handler's own failure reply (its fixed opening and the storage error's text, class ERROR, 500),
// or, for a batch whose every row failed to be written, the batch's own 417; never the bare 500.
// Where this binary may not make a mount namespace of its own, every test is skipped.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resources/in_process_service.h"
#include "support/network_db.h"

namespace trel::test {
namespace {

using Json = nlohmann::ordered_json;

Json pairs_body() {
  return {{"pairs",
           Json::array({{{"serial_number_1", "01:01:0101"}, {"serial_number_2", "01:01:0102"}, {"type", "twr"}}})}};
}

class StorageFailures : public InProcessSuite {
 protected:
  static void SetUpTestSuite() {
    // A mount namespace can only be entered while the process has one thread: before the service.
    if (::unshare(CLONE_NEWNS) != 0) {
      skip_reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip_reason = std::string("making the mounts private: ") + std::strerror(errno);
      return;
    }
    InProcessSuite::SetUpTestSuite();
    folder = dirs->network_dir();
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      skip_reason = std::string("mounting a tmpfs: ") + std::strerror(errno);
    }
  }

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    static int counter = 0;
    network = "storage-" + std::to_string(++counter);
    dirs->add_network(network);
    url = "/trelnets/" + network;
  }

 public:
  static void remount(unsigned long flags) {
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | flags, "size=1m,mode=0755"), 0)
        << std::strerror(errno);
  }

  // Fills the folder's file system to the last byte; the filler goes when `filled` is false.
  static void fill(bool filled) {
    const std::string filler = folder + "/filler";
    if (!filled) {
      std::filesystem::remove(filler);
      return;
    }
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<char> block(4096, 'x');
    for (std::size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) < 0) size /= 2;
    }
    ::close(fd);
  }

 protected:
  static inline std::string skip_reason;
  static inline std::string folder;
  std::string network;
  std::string url;
};

struct FaultCase {
  std::string title;
  std::function<void(bool)> fault;  // on before the request, off after it
  std::string error;                // the storage error's text, part of the reply
  bool first_write_fails;           // false: the file can be locked, but no row can be written
};

struct RequestCase {
  std::string title;
  std::function<void(const std::string& url)> prepare;  // before the fault
  std::string method, path;
  Json body;
  std::string opening;
  // The reply of a batch whose every record failed (417), when the handler answers failed rows so.
  std::string all_failed = {};
};

class AChangeOnAFolderThatCannotBeWritten : public StorageFailures,
                                            public ::testing::WithParamInterface<std::tuple<FaultCase, RequestCase>> {};

TEST_P(AChangeOnAFolderThatCannotBeWritten, IsAnsweredWithItsHandlersFailureReply) {
  const auto& [fault, request] = GetParam();
  if (request.prepare) request.prepare(url);
  fault.fault(true);
  Answer answer = send(request.method, url + request.path, request.body);
  fault.fault(false);
  ASSERT_TRUE(answer.body.is_object()) << answer.body.dump();
  const std::string message = answer.body.value("message", "");
  if (!fault.first_write_fails && !request.all_failed.empty()) {
    EXPECT_EQ(answer.status, 417) << answer.body.dump();
    EXPECT_EQ(message, request.all_failed);
  } else {
    EXPECT_EQ(answer.status, 500) << answer.body.dump();
    EXPECT_EQ(message.rfind(request.opening, 0), 0u) << message;
    EXPECT_NE(message.find(fault.error), std::string::npos) << message;
  }
  EXPECT_EQ(answer.body["classification"], 1);
  EXPECT_EQ(keys_of(answer.body), (Json{"message", "classification"}));
  // Once the folder can be written again the same change goes through.
  Answer again = send(request.method, url + request.path, request.body);
  EXPECT_LT(again.status, 300) << again.body.dump();
}

void PrintTo(const std::tuple<FaultCase, RequestCase>& c, std::ostream* os) {
  *os << std::get<0>(c).title << " " << std::get<1>(c).title;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AChangeOnAFolderThatCannotBeWritten,
    ::testing::Combine(
        ::testing::Values(FaultCase{"ReadOnly", [](bool on) { StorageFailures::remount(on ? MS_RDONLY : 0); },
                                    "attempt to write a readonly database", true},
                          FaultCase{"Full", [](bool on) { StorageFailures::fill(on); }, "database or disk is full",
                                    false}),
        ::testing::Values(
            RequestCase{"RoleCreate",
                        nullptr,
                        "POST",
                        "/roles",
                        {{"name", "made"}, {"network_period", 97500}},
                        "An error occurred while creating the role: "},
            RequestCase{"RolePatch",
                        nullptr,
                        "PATCH",
                        "/roles/2",
                        {{"network_period", 1234}},
                        "An error occurred while updating the role: "},
            RequestCase{"BxpStreamReset", nullptr, "DELETE", "/bxp-streams/2", nullptr,
                        "An error occurred while resetting the data stream: "},
            RequestCase{"PairCreate", nullptr, "POST", "/device_pairs", pairs_body(),
                        "An error occurred while creating the pairs: ", "Failed to create pairs."},
            RequestCase{"PairDelete",
                        [](const std::string&
                               url) { ASSERT_EQ(send("POST", url + "/device_pairs", pairs_body()).status, 201); },
                        "DELETE", "/device_pairs", pairs_body(),
                        "An error occurred while deleting the pair(s): ", "Failed to delete pair(s)."})),
    [](const auto& info) { return std::get<0>(info.param).title + std::get<1>(info.param).title; });

}  // namespace
}  // namespace trel::test
