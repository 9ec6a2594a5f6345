// Package records, version order, index parsing and the two package sources, against a
// hand-written dpkg database and an HTTPS archive on loopback.
#include "feed_status.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "feed_fixture.h"
#include "support/eventually.h"
#include "support/scratch.h"

namespace trel::feed_status {
namespace {

using test::TestArchive;

// compare_versions is checked by its sign alone, so a result of 7 and one of 1 count as the same
// verdict.
int sign(int v) { return (v > 0) - (v < 0); }

// dpkg's own verdict on a and b: -1, 0 or 1.
int dpkg_order(const std::string& a, const std::string& b) {
  // dpkg answers through its exit status, where 0 means the relation holds. Two questions are
  // enough: a pair that is neither "lt" nor "eq" is reported as 1.
  if (process::run({"dpkg", "--compare-versions", a, "lt", b}).exit_code == 0) return -1;
  if (process::run({"dpkg", "--compare-versions", a, "eq", b}).exit_code == 0) return 0;
  return 1;
}

TEST(VersionOrder, AgreesWithDpkg) {
  // The expected order is not written down here, so a new pair needs no answer beside it. The list
  // covers what plain string or integer comparison gets wrong: "~" sorts before the end of the
  // string, a missing epoch equals 0, "007" equals "7", and digit runs such as
  // 99999999999999999999999 do not fit into 64 bits.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"1.0", "1.0"},
      {"1.0", "1.0.0"},
      {"0.9.9", "1.0"},
      {"2.0", "10"},
      {"1.0~rc1", "1.0"},
      {"1.0~rc1", "1.0~rc2"},
      {"1.0~", "1.0"},
      {"1.0~~", "1.0~"},
      {"1.0~~a", "1.0~"},
      {"1:1.0", "2.0"},
      {"0:1.0", "1.0"},
      {"10:1", "9:2"},
      {"1.0-1", "1.0-2"},
      {"1.0-10", "1.0-9"},
      {"1.0", "1.0-0"},
      {"1.0-1~bpo1", "1.0-1"},
      {"1.0a", "1.0"},
      {"1.0a", "1.0b"},
      {"1.0a", "1.0A"},
      {"1.0+b1", "1.0"},
      {"1.0.a", "1.0.1"},
      {"1.0-a", "1.0-1"},
      {"1.0+", "1.0."},
      {"007", "7"},
      {"1.01", "1.1"},
      {"1.2.3-4", "1.2.3-5"},
      {"3.10.0rc2", "3.10.1"},
      {"1.1000000000000", "2.0"},
      {"12345678901234567890", "12345678901234567891"},
      {"99999999999999999999999", "1"},
      {"2.0.3+build7", "2.0.3+build10"},
      {"1.2-3-4", "1.2-3-5"},
      {"1:2.3-1", "1:2.3"},
      {"0001:1", "1:1"},
      {"1.0-0.1", "1.0-0.1~1"},
      {"a1", "1"},
  };
  for (const auto& [a, b] : pairs) {
    // The verdict comes from the dpkg on this machine, so the test needs that program on the PATH.
    int expected = dpkg_order(a, b);
    EXPECT_EQ(sign(compare_versions(a, b)), expected) << a << " vs " << b;
    // The swapped call must give the opposite sign, so each pair needs listing in one order only.
    // An equal pair stays 0 both ways.
    EXPECT_EQ(sign(compare_versions(b, a)), -expected) << b << " vs " << a;
  }
}

TEST(VersionOrder, ValidVersions) {
  // In "1.2-3-4" the last hyphen starts the revision, which leaves "1.2-3" as the upstream part.
  // Hyphens are therefore fine inside a version as long as something follows the last one.
  for (const char* good : {"1.0", "1:2.3-1", "1.0~rc1", "2.0.3+build7", "1.2-3-4", "7", "1.0-a.b~c+d"}) {
    EXPECT_TRUE(is_valid_version(good)) << good;
  }
  // Each part that is announced must be there and well formed: ":1.0" has an empty epoch, "a:1.0"
  // one that is not a number, "1:" no upstream part and "1.0-" no revision. Surrounding whitespace
  // is not trimmed, so even a trailing carriage return makes a version invalid.
  for (const char* bad : {"", "1.0 x", "1.0: x", "a:1.0", ":1.0", "1:", "1.0-", "1.0_1", "1.0-a_b", "1.0\r", " 1.0"}) {
    EXPECT_FALSE(is_valid_version(bad)) << bad;
  }
}

TEST(PackageRecord, ReadsNameAndVersion) {
  // version() ends before the "+", while full_version() keeps the whole field. Code that compares
  // or shows versions has to pick the right one of the two.
  Package p("Package: tool\nArchitecture: all\nVersion: 1.2.3-4+xyz\n");
  EXPECT_EQ(p.name(), "tool");
  EXPECT_EQ(p.version(), "1.2.3-4");
  EXPECT_EQ(p.full_version(), "1.2.3-4+xyz");

  // A repeated field overrides the earlier one, so "b" and "2" win. The last line starts with a
  // space and so is not a field, or the version would be 9.
  Package later("Package: a\nVersion: 1\nPackage: b\nVersion: 2\n Version: 9\n");
  EXPECT_EQ(later.name(), "b");
  EXPECT_EQ(later.version(), "2");

  // A field needs its exact name at the start of the line, a space after the colon and a value
  // that is not empty. "Config-Version" therefore does not stand in for "Version", and a value
  // that is not a valid version is refused as well.
  for (const char* bad :
       {"Package:tool\nVersion: 1.0\n", "Package: tool\nConfig-Version: 1.0\n", "Package: tool\nVersion: \n",
        "Package: tool\nVersion: 1.0: x\n", "Package: \nVersion: 1\n"}) {
    EXPECT_THROW(Package{bad}, DecodeError) << bad;
  }
  // This check passes although neither marker opens a line, so it says nothing about whether a
  // Package can be built from the text. It does need both markers: one alone is refused.
  EXPECT_TRUE(Package::is_valid_setup_string("xPackage:yVersion:"));
  EXPECT_FALSE(Package::is_valid_setup_string("Package: tool\n"));
  EXPECT_FALSE(Package::is_valid_setup_string(""));
}

TEST(PackageIndex, GroupsByNameAndPicksHeadsByDebianOrder) {
  PackageIndex index;
  // The beta-docs stanza has no version and drops out, and the last stanza counts although no
  // blank line ends it. As strings "1.9.4" would beat "1.10.0"; in Debian order 10 is greater than
  // 9, so the head is 1.10.0-1.
  index.parse_packages(
      "Package: alpha-daemon\nVersion: 1.10.0-1\nArchitecture: amd64\n\n"
      "Package: beta-docs\nArchitecture: all\n\n"
      "Package: alpha-daemon\nVersion: 1.9.4+deb2\nDepends: beta-docs\n");
  ASSERT_EQ(index.names(), std::vector<std::string>{"alpha-daemon"});
  EXPECT_EQ(index.packages()[0].second.size(), 2u);
  EXPECT_EQ(index.packages()[0].second[0].version(), "1.10.0-1");  // text order kept
  EXPECT_EQ(index.head_versions(), (std::map<std::string, std::string>{{"alpha-daemon", "1.10.0-1"}}));

  struct Case {
    std::vector<std::string> versions;
    std::string head;
  };
  // "1.00" and "1.0" compare equal, and the two cases with them show that the later stanza wins a
  // tie. Heads are given without the "+" part, so build10 and build7 both come out as "2.0.3".
  const std::vector<Case> cases = {
      {{"0.9.9", "1.0"}, "1.0"},           {{"10", "2.0"}, "10"},
      {{"1.0", "1.0~rc1"}, "1.0"},         {{"1:0.1", "9.9"}, "1:0.1"},
      {{"1.0-9", "1.0-10"}, "1.0-10"},     {{"1.00", "1.0"}, "1.0"},
      {{"1.0", "1.00"}, "1.00"},           {{"2.0.3+build10", "2.0.3+build7"}, "2.0.3"},
      {{"3.10.0rc2", "3.10.1"}, "3.10.1"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& v : c.versions) text += "Package: p\nVersion: " + v + "\n\n";
    // The same index is used for all cases, so parsing has to replace the old content. If it added
    // to it, the "10" of the second case would still be the head in the third, where 1.0 is
    // expected.
    index.parse_packages(text);
    EXPECT_EQ(index.head_versions().at("p"), c.head) << text;
  }
}

TEST(PackageIndex, SkipsStanzasThatDoNotParse) {
  PackageIndex index;
  // A stanza that fails to parse is left out without an exception and without harm to its
  // neighbours, and extra blank lines do not produce stanzas. The two good-a stanzas are grouped
  // although others stand between them.
  index.parse_packages(
      "Package: good-a\nVersion: 1.0\n\n"
      "Package: bad-version\nVersion: 1.0 beta\n\n"
      "Package:no-name\nVersion: 1.0\n\n"
      "Package: no-version\nConfig-Version: 1.0\n\n\n"
      "Package: good-b\nVersion: 2:1.0~rc1-1\n\n\n\n"
      "Package: good-a\nVersion: 1.1\n\n");
  EXPECT_EQ(index.names(), (std::vector<std::string>{"good-a", "good-b"}));
  EXPECT_EQ(index.head_versions(), (std::map<std::string, std::string>{{"good-a", "1.1"}, {"good-b", "2:1.0~rc1-1"}}));

  index.parse_packages("");
  EXPECT_TRUE(index.packages().empty());
  // CRLF line ends are not normalised. A version that ends in a carriage return is invalid, as
  // ValidVersions shows, so nothing is left of this text.
  index.parse_packages("Package: crlf\r\nVersion: 1.0\r\n\r\n");
  EXPECT_TRUE(index.packages().empty());
}

TEST(ReleaseData, ParsesTheReleaseFileRows) {
  // Rows are read like CSV with "=" as the separator, not like shell. "A=b=c" keeps only the
  // second field, double quotes protect a separator or a line break, a doubled quote stands for
  // one, and single quotes are ordinary characters. The last ID wins, and rows without "=" add no
  // key.
  auto data = parse_release_text(
      "ID=debian\n\nNAME=\"Debian GNU/Linux\"\nA=b=c\nQ=\"x=y\"\nS='single'\nE=\nID=twice\n# comment\n"
      "D=\"say \"\"hi\"\"\"\nM=\"two\nlines\"\n");
  EXPECT_EQ(data, (std::map<std::string, std::string>{{"ID", "twice"},
                                                      {"NAME", "Debian GNU/Linux"},
                                                      {"A", "b"},
                                                      {"Q", "x=y"},
                                                      {"S", "'single'"},
                                                      {"E", ""},
                                                      {"D", "say \"hi\""},
                                                      {"M", "two\nlines"}}));
  EXPECT_THROW(read_release_file("/nonexistent/os-release"), NotFound);
}

TEST(PpaChannel, IsCutFromTheSourceList) {
  const std::string host = "archive.example.invalid";
  struct Case {
    std::string list, channel;
  };
  // The results match a cut that starts after the last mention of the host and its slash and ends
  // at the next slash or whitespace. That is why the second of two lines wins and "//x" gives an
  // empty channel. A list that does not mention the host gives no error but its first word, "deb".
  const std::vector<Case> cases = {
      {"deb https://archive.example.invalid/stable/ bookworm main\n", "stable"},
      {"deb https://archive.example.invalid/old/ x\ndeb https://archive.example.invalid/new/ y\n", "new"},
      {"deb https://other.invalid/stable/ bookworm main\n", "deb"},
      {"deb https://archive.example.invalid/stable bookworm main\n", "stable"},
      {"deb https://archive.example.invalid/stable", "stable"},
      {"deb https://archive.example.invalid/stable\tx", "stable"},
      {"deb https://archive.example.invalid//x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_of(c.list, host), c.channel) << c.list;
}

TEST(DpkgNames, SelectMakerLinesAndCommaLines) {
  // In the first text a line needs a comma and the maker's name, in either part and in any case;
  // the result is what stands before the comma, with duplicates and ":amd64" kept. In the second
  // text a comma alone is enough, so "stray" gets in while the warning line does not.
  EXPECT_EQ(maker_package_names("alpha, Brixana Team <t@x>\nbeta, Other <o@x>\nbrixana-tool, Other <o@x>\n"
                                "gamma:amd64, team BRIXANA\nbrixana-nocomma\nalpha, brixana\n",
                                "dpkg-query: warning: something odd\nstray, line\n"),
            (std::vector<std::string>{"alpha", "brixana-tool", "gamma:amd64", "alpha", "stray"}));
  EXPECT_TRUE(maker_package_names("", "").empty());
}

// The certificates are made once for the whole suite, while each test gets its own archive and
// environment. Tests may therefore stop the archive or change settings without affecting the next
// one.
class FeedSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test::ScratchDir();
    certificate_ = test::make_certificate(*certs_, "archive");
    other_ = test::make_certificate(*certs_, "other");
    // This one is valid for a name that the loopback archive does not have, so trusting it as a CA
    // still leaves the host name check to fail.
    wrong_name_ = test::make_certificate(*certs_, "wrong-name", "DNS:archive.example.invalid");
  }
  static void TearDownTestSuite() { delete certs_; }

  void SetUp() override {
    // The archive comes first because the environment is built from its host, which includes the
    // port.
    archive_ = std::make_unique<TestArchive>(certificate_);
    env_ = std::make_unique<test::FeedEnv>(archive_->host(), certificate_.cert_path);
  }

  static inline test::ScratchDir* certs_ = nullptr;
  static inline test::Certificate certificate_, other_, wrong_name_;
  std::unique_ptr<TestArchive> archive_;
  std::unique_ptr<test::FeedEnv> env_;
};

TEST_F(FeedSources, DpkgReadsTheMakersInstalledPackages) {
  // An entry without a maintainer counts as the maker's own. brixana-tools is found through its
  // name and gamma through its maintainer, while beta-docs has neither and is left out.
  env_->install({{"alpha-daemon", "1.9.4+deb2"},
                 {"beta-docs", "2.0.1", "Other <o@example.invalid>"},
                 {"brixana-tools", "2.0~rc1-1", "Other <o@example.invalid>"},
                 {"gamma", "1:3.0", "brixana maintainers <m@example.invalid>"}});
  Dpkg dpkg;
  EXPECT_EQ(dpkg.names(), (std::vector<std::string>{"alpha-daemon", "brixana-tools", "gamma"}));
  EXPECT_EQ(dpkg.head_versions(), (std::map<std::string, std::string>{{"alpha-daemon", "1.9.4"},
                                                                      {"brixana-tools", "2.0~rc1-1"},
                                                                      {"gamma", "1:3.0"}}));

  env_->install({{"beta-docs", "2.0.1", "Other <o@example.invalid>"}});
  EXPECT_TRUE(Dpkg().packages().empty());
}

TEST_F(FeedSources, PpaFetchesTheIndexOverVerifiedHttps) {
  archive_->serve_index(
      test::index_text({{"alpha-daemon", "1.10.0-1"}, {"alpha-daemon", "1.9.4"}, {"beta-docs", "2.1.0+b1"}}));
  // The cached copy holds a package that the archive lacks, so it would show up in the result if
  // it were read while the archive answers.
  env_->write_cache(test::index_text({{"cached-only", "1.0"}}));
  Ppa ppa;
  EXPECT_EQ(ppa.head_versions(),
            (std::map<std::string, std::string>{{"alpha-daemon", "1.10.0-1"}, {"beta-docs", "2.1.0"}}));

  // An empty body with status 200 is a real answer: it gives no packages, no error and no
  // fallback, although the cached copy still exists.
  archive_->serve_index("");
  EXPECT_TRUE(Ppa().packages().empty());
}

TEST_F(FeedSources, PpaFailures) {
  const std::string cache = test::index_text({{"cached", "4.0"}});
  // Only PpaUnavailable is turned into text. Any other exception leaves the lambda and fails the
  // test.
  auto failure = [](auto&& make) -> std::string {
    try {
      make();
    } catch (const PpaUnavailable& e) {
      return e.what();
    }
    return "no error";
  };

  // Another status than 200: no cached copy is read.
  env_->write_cache(cache);
  archive_->set(TestArchive::index_path(), {.status = 404, .body = "", .location = {}, .hang = false});
  EXPECT_EQ(failure([] { Ppa(); }), UNABLE_TO_FETCH_MESSAGE);

  // Missing source list: nothing is sent.
  env_->remove_source_list();
  // The cached copy is still in place here, so the expected message also shows that it is not used
  // without a source list.
  int before = archive_->requests();
  EXPECT_EQ(failure([] { Ppa(); }), NO_PPA_SETUP_MESSAGE);
  EXPECT_EQ(archive_->requests(), before);
}

TEST_F(FeedSources, PpaFallsBackToTheCachedIndexWithoutAnAnswer) {
  const std::string cache = test::index_text({{"cached", "4.0"}});
  env_->write_cache(cache);
  archive_->serve_index(test::index_text({{"fetched", "1.0"}}));

  // A certificate that the CA file does not vouch for is no answer.
  env_->env().set("PPA_CA_FILE", other_.cert_path);
  EXPECT_EQ(Ppa().names(), std::vector<std::string>{"cached"});
  // The right CA file has to be back before the redirect cases, or they would end at "cached" for
  // the wrong reason.
  env_->env().set("PPA_CA_FILE", certificate_.cert_path);

  // Nor is a trusted certificate that names another host.
  {
    TestArchive wrong(wrong_name_);
    wrong.serve_index(test::index_text({{"fetched", "1.0"}}));
    // While this environment lives, Ppa talks to the second archive. The cases after the block
    // rely on the outer settings being in force again.
    test::FeedEnv wrong_env(wrong.host(), wrong_name_.cert_path);
    wrong_env.write_cache(cache);
    EXPECT_EQ(Ppa().names(), std::vector<std::string>{"cached"});
    // Zero requests means that the connection was given up in the handshake, before any HTTP was
    // sent.
    EXPECT_EQ(wrong.requests(), 0);
  }

  // A redirect that leaves the archive host is not followed; one on the host is.
  archive_->set(TestArchive::index_path(),
                {.status = 302,
                 .body = "",
                 .location = "https://localhost:" + std::to_string(archive_->port()) + "/moved",
                 .hang = false});
  // This path would answer with a usable index, so getting "cached" next means the redirect to
  // "localhost" was refused for its name, although the port is the same.
  archive_->set("/moved", {.status = 200, .body = test::index_text({{"moved", "1.0"}}), .location = {}, .hang = false});
  EXPECT_EQ(Ppa().names(), std::vector<std::string>{"cached"});
  archive_->set(TestArchive::index_path(), {.status = 301, .body = "", .location = "/moved", .hang = false});
  EXPECT_EQ(Ppa().names(), std::vector<std::string>{"moved"});

  // The archive is down: the cached copy, then without it the fetch error.
  archive_.reset();
  EXPECT_EQ(Ppa().names(), std::vector<std::string>{"cached"});
  std::filesystem::remove_all(env_->dir().sub("lists"));
  EXPECT_THROW(Ppa(), PpaUnavailable);
}

TEST_F(FeedSources, ASlowArchiveIsLeftOnceTheWholeRequestTakesLongerThanTheTimeLimit) {
  env_->write_cache(test::index_text({{"cached", "4.0"}}));
  env_->env().set("PPA_REQUEST_TIMEOUT_SECONDS", "1");
  // One byte every 200 ms of a 1 MiB body: each read comes well within the limit, the whole body
  // would take more than two days.
  archive_->set(TestArchive::index_path(), {.status = 200, .body = "", .location = {}, .hang = false, .drip = true});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Ppa().names(), std::vector<std::string>{"cached"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));  // a generous deadline
  // Through a redirect, the limit holds for the whole request too.
  archive_->set("/slow", {.status = 200, .body = "", .location = {}, .hang = false, .drip = true});
  archive_->set(TestArchive::index_path(), {.status = 302, .body = "", .location = "/slow", .hang = false});
  EXPECT_EQ(Ppa().names(), std::vector<std::string>{"cached"});
  // The clock was not restarted, so 120 seconds cover both requests.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
}

TEST_F(FeedSources, AnArchiveThatTricklesItsHeadIsLeftOnceTheWholeRequestTakesLongerThanTheTimeLimit) {
  // The status line, then one byte of the head every 500 ms: each read comes well within the
  // limit, the whole head would take minutes.
  test::TricklingArchive trickling(certificate_);
  test::FeedEnv env(trickling.host(), certificate_.cert_path);
  env.write_cache(test::index_text({{"cached", "4.0"}}));
  env.env().set("PPA_REQUEST_TIMEOUT_SECONDS", "2");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Ppa().names(), std::vector<std::string>{"cached"});
  // A generous deadline: the whole head takes 150 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The client must close the connection, not just stop waiting for it. The server notices this on
  // its own time, so the count is polled; exactly 1 also rules out a second attempt.
  EXPECT_TRUE(test::eventually([&] { return trickling.left_early() == 1; }));
}

TEST_F(FeedSources, PpaRefusesOversizedAndUndecodableIndexes) {
  env_->write_cache(test::index_text({{"cached", "4.0"}}));
  // The padding is only blank lines, so the index would parse, and size is the sole reason to
  // refuse it. The small cached copy is not used instead: an answer that is too large is an error,
  // not a missing answer.
  archive_->serve_index(test::index_text({{"big", "1.0"}}) + std::string(4096, '\n'));
  env_->env().set("MAX_PPA_INDEX_BYTES", "1024");
  EXPECT_THROW(Ppa(), PpaUnavailable);
  archive_.reset();  // the cached copy is over the cap too
  env_->write_cache(test::index_text({{"cached", "4.0"}}) + std::string(4096, '\n'));
  EXPECT_THROW(Ppa(), PpaUnavailable);
  env_->env().set("MAX_PPA_INDEX_BYTES", std::nullopt);

  archive_ = std::make_unique<TestArchive>(certificate_);
  // The new archive has another port. Both the setting and the source list must follow it, because
  // the channel is looked up by host.
  env_->env().set("PPA_HOST", archive_->host());
  env_->write_source_list("deb https://" + archive_->host() + "/stable/ bookworm main\n");
  // The byte 0xff cannot occur in UTF-8. It spoils the whole index, although it stands in a field
  // that Package does not need, and the error is DecodeError, not PpaUnavailable.
  archive_->serve_index("Package: x\nVersion: 1.0\nDescription: \xff\xfe\n\n");
  EXPECT_THROW(Ppa(), DecodeError);
}

}  // namespace
}  // namespace trel::feed_status
