// Page folder files served from memory, every reply of a file from one shared copy: the content and
// type as on disk, a file changed, replaced or removed is seen at the next request (even with its
// times put back), and names that leave the folder (by "..", an absolute name or a symbolic link)
// are not found.
#include "server/static_files.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/loop_mark.h"
#include "support/scratch.h"

namespace trel::web {
namespace {

namespace fs = std::filesystem;

std::optional<Response> fetch(const StaticFolder& folder, std::string_view name, int status = 200) {
  Response response;
  if (!folder.send(name, response, status)) return std::nullopt;
  return response;
}

TEST(StaticFolder, ServesFilesAndSeesEveryChange) {
  test::ScratchDir root;
  root.write("pages/index.html", "<html>one</html>");
  root.write("pages/js/app.js", "let a;");
  root.write("secret.txt", "secret");
  const fs::path pages = fs::path(root.path()) / "pages";
  fs::create_symlink(fs::path(root.path()) / "secret.txt", pages / "out.txt");
  fs::create_symlink(pages / "js" / "app.js", pages / "alias.js");
  StaticFolder folder(pages);

  auto page = fetch(folder, "index.html", 404);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(page->content(), "<html>one</html>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (std::string_view name : {"js/app.js", "js//./app.js", "./js/app.js", "alias.js"}) {
    SCOPED_TRACE(name);
    auto script = fetch(folder, name);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->content(), "let a;");
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  }
  // Every reply of one file, by any of its names, is written from the one copy in memory.
  ASSERT_TRUE(fetch(folder, "alias.js")->shared_body);
  EXPECT_EQ(fetch(folder, "alias.js")->shared_body, fetch(folder, "js/app.js")->shared_body);
  using namespace std::string_view_literals;
  for (std::string_view name : {""sv, "."sv, "js"sv, "/etc/passwd"sv, "../secret.txt"sv, "js/../index.html"sv,
                                "out.txt"sv, "missing.html"sv, "index.html\0x"sv}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fetch(folder, name));
  }
  // A deep name is not found however its segments look; one within the bound is served.
  std::string deep;
  for (int i = 0; i < 3900; ++i) deep += "./";
  EXPECT_FALSE(fetch(folder, deep + "js/app.js"));
  std::string within;
  for (int i = 0; i < 62; ++i) within += "./";
  EXPECT_TRUE(fetch(folder, within + "js/app.js"));
  EXPECT_FALSE(fetch(folder, "./" + within + "js/app.js"));

  // Changed with its size and times kept, replaced by another file, removed, made again.
  const fs::path index = pages / "index.html";
  const auto modified = fs::last_write_time(index);
  std::ofstream(index, std::ios::binary | std::ios::trunc) << "<html>two</html>";
  fs::last_write_time(index, modified);
  EXPECT_EQ(fetch(folder, "index.html")->content(), "<html>two</html>");
  root.write("pages/new.html", "<html>replaced</html>");
  fs::rename(pages / "new.html", index);
  EXPECT_EQ(fetch(folder, "index.html")->content(), "<html>replaced</html>");
  fs::remove(index);
  EXPECT_FALSE(fetch(folder, "index.html"));
  root.write("pages/index.html", "<html>back</html>");
  EXPECT_EQ(fetch(folder, "index.html")->content(), "<html>back</html>");
}

// On an event loop a file is sent from memory alone: send_kept() answers with a file that send()
// has read, and declines (response untouched) a file not read yet or changed since, which send()
// then reads; a name with no file is absent on both.
TEST(StaticFolder, FromMemoryAloneOnTheLoopWhatIsNotKeptIsLeftToARead) {
  test::ScratchDir root;
  root.write("pages/index.html", "<html>one</html>");
  StaticFolder folder(fs::path(root.path()) / "pages");
  const auto kept = [&](std::string_view name, Response& response) {
    const loop_mark::OnLoop mark;  // a read here aborts the debug build
    return folder.send_kept(name, response, 201);
  };
  Response response;
  EXPECT_EQ(kept("index.html", response), StaticFolder::Kept::NOT_KEPT);
  EXPECT_EQ(response.status, Response().status);
  EXPECT_FALSE(response.shared_body);
  EXPECT_EQ(kept("missing.html", response), StaticFolder::Kept::ABSENT);
  EXPECT_EQ(kept("../pages/index.html", response), StaticFolder::Kept::ABSENT);
  ASSERT_TRUE(fetch(folder, "index.html"));
  ASSERT_EQ(kept("index.html", response), StaticFolder::Kept::SENT);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.content(), "<html>one</html>");
  EXPECT_EQ(response.shared_body, fetch(folder, "index.html")->shared_body);
  root.write("pages/index.html", "<html>two, longer</html>");
  Response after;
  EXPECT_EQ(kept("index.html", after), StaticFolder::Kept::NOT_KEPT);
  EXPECT_EQ(fetch(folder, "index.html")->content(), "<html>two, longer</html>");
  EXPECT_EQ(kept("index.html", after), StaticFolder::Kept::SENT);
  EXPECT_EQ(after.content(), "<html>two, longer</html>");
}

#if defined(TREL_LOOP_CHECK) && TREL_LOOP_CHECK
// Reading a file on an event loop aborts the debug build, naming the read.
TEST(StaticFolderDeathTest, AReadOnAnEventLoopAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::ScratchDir root;
  root.write("pages/index.html", "<html>one</html>");
  StaticFolder folder(fs::path(root.path()) / "pages");
  EXPECT_DEATH(
      {
        const loop_mark::OnLoop mark;
        fetch(folder, "index.html");
      },
      "StaticFolder::read called on an event loop thread");
}
#endif

TEST(StaticFolder, AFolderMissingAtTheStartHasNoFiles) {
  test::ScratchDir root;
  StaticFolder folder(fs::path(root.path()) / "later");
  root.write("later/index.html", "x");
  EXPECT_FALSE(fetch(folder, "index.html"));
}

}  // namespace
}  // namespace trel::web
