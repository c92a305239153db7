// The holder of the server-wide rule set: reloads from the configuration
// folder, superseded sets that live until their last holder lets go, a file
// that exists but gives no rule set, and readers racing reloads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnit.h"
#include "security/ContentFilterUnit.h"
#include "security/tests/ContentFilterTestSupport.h"
#include "testsupport/AccountsDBFixture.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

class ContentFilterHolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedRecord = MailServer();
    MailServer().Set(TMailServer::LogPath, dir / "log/");
    PublishMailServerSettings();
    settings->ConfigPath = dir.Path() + "/";
  }
  void TearDown() override {
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
  }

  void Write(const std::string& name, const std::vector<std::string>& titles) {
    ASSERT_TRUE(SaveContentFiltersFile(dir / name, test::TitledRuleSet(titles)));
  }
  static std::vector<std::string> Titles(const TContentFilterSingletonItem* item) {
    std::vector<std::string> titles;
    for (const TContentFilterItem& f : item->ContentFilter) titles.push_back(f.Title);
    return titles;
  }
  std::vector<std::string> Current() {
    TContentFilterSingletonItem* item = holder.GetInstance();
    if (!item) return {"<none>"};
    std::vector<std::string> titles = Titles(item);
    holder.ReleaseInstance(item);
    return titles;
  }
  std::string ErrorLog() {
    FlushLogBuffers();
    return test::ReadErrorLog(dir / "log");
  }

  test::TempDir dir;
  test::TScopedSettings settings;
  TContentFilterSingelton holder;

private:
  TMailServer FSavedRecord;
};

TEST_F(ContentFilterHolderTest, PublishesTheSystemAndUserFilesOfTheConfigurationFolder) {
  EXPECT_EQ(holder.GetInstance(), nullptr) << "nothing before the first reload";
  Write("content-system.xml", {"s"});
  Write("content.xml", {"u1", "u2"});
  EXPECT_TRUE(holder.ReLoad("ignored.xml"));
  EXPECT_EQ(Current(), (std::vector<std::string>{"s", "u1", "u2"}));

  // Missing files: an empty set is published, never none.
  std::filesystem::remove(dir / "content.xml");
  std::filesystem::remove(dir / "content-system.xml");
  EXPECT_FALSE(holder.ReLoad());
  EXPECT_EQ(Current(), std::vector<std::string>{});
  EXPECT_TRUE(ErrorLog().empty()) << ErrorLog();
}

// The check the library makes at load and at every tick: a first load, then
// a reload only when either rule file changed; no configuration folder, no
// files read.
TEST_F(ContentFilterHolderTest, ReloadsWhenEitherRuleFileChanges) {
  Write("content.xml", {"u"});
  settings->ConfigPath.clear();
  EXPECT_FALSE(holder.ReLoadWhenChanged());
  EXPECT_EQ(holder.GetInstance(), nullptr);
  settings->ConfigPath = dir.Path() + "/";
  const struct {
    const char* Step;
    std::function<void()> Change;
    bool Reloads;
    std::vector<std::string> Titles;
  } steps[] = {
      {"first", [] {}, true, {"u"}},
      {"unchanged", [] {}, false, {"u"}},
      {"system file made", [&] { Write("content-system.xml", {"s"}); }, true, {"s", "u"}},
      {"user file rewritten", [&] { Write("content.xml", {"u2", "u3"}); }, true, {"s", "u2", "u3"}},
      {"system file removed", [&] { std::filesystem::remove(dir / "content-system.xml"); }, true, {"u2", "u3"}},
      {"unchanged again", [] {}, false, {"u2", "u3"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Step);
    step.Change();
    EXPECT_EQ(holder.ReLoadWhenChanged(), step.Reloads);
    EXPECT_EQ(Current(), step.Titles);
  }
}

TEST_F(ContentFilterHolderTest, ASupersededSetLivesUntilItsLastHolderLetsGo) {
  Write("content.xml", {"old"});
  ASSERT_TRUE(holder.ReLoad());
  TContentFilterSingletonItem* held = holder.GetInstance();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->RefCount, 2);

  Write("content.xml", {"new"});
  ASSERT_TRUE(holder.ReLoad());
  EXPECT_EQ(held->RefCount, 1) << "the holder gave its reference up";
  EXPECT_EQ(Titles(held), std::vector<std::string>{"old"});
  EXPECT_EQ(Current(), std::vector<std::string>{"new"});
  holder.ReleaseInstance(held);  // frees it (the sanitizers hold us to it)
  EXPECT_EQ(held, nullptr);
}

// A file that is there but gives no rule set (half written, not a rule file,
// refused by the reader) keeps the set in force, and says so in the log.
TEST_F(ContentFilterHolderTest, AnUnusableFileKeepsTheSetInForce) {
  std::string deep = "<CONTENTFILTER>";
  for (int i = 0; i <= TXMLObject::MaxParseDepth; ++i) deep += "<FILTER>";
  const struct {
    const char* File;
    std::string Content;
  } cases[] = {
      {"content.xml", ""},
      {"content.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<CONTENTFI"},
      {"content.xml", "<settings><item/></settings>"},
      {"content.xml", deep},
      {"content-system.xml", ""},
  };
  std::map<std::string, size_t> logged;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.File) + ": " + c.Content.substr(0, 40));
    std::filesystem::remove(dir / "content-system.xml");
    Write("content.xml", {"kept"});
    ASSERT_TRUE(holder.ReLoad());
    std::ofstream(dir / c.File, std::ios::binary) << c.Content;
    holder.ReLoad();
    EXPECT_EQ(Current(), std::vector<std::string>{"kept"});
    const std::string line = kContentFiltersUnusableText + (dir / c.File) + kContentFiltersKeptText;
    const std::string log = ErrorLog();
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, ++logged[c.File]) << log;
  }
  // With no set in force yet, what could be read is published.
  TContentFilterSingelton fresh;
  Write("content-system.xml", {"system"});
  std::ofstream(dir / "content.xml", std::ios::binary) << "";
  EXPECT_TRUE(fresh.ReLoad());
  TContentFilterSingletonItem* item = fresh.GetInstance();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(Titles(item), std::vector<std::string>{"system"});
  fresh.ReleaseInstance(item);
}

// Readers take and walk the newest set while reloads swap it: every set a
// reader holds is whole (one generation's filters), and stays so while held.
TEST_F(ContentFilterHolderTest, ReadersAndReloadsInManyThreads) {
  constexpr int kReaders = 8;
  constexpr int kReloads = 400;
  // Two rule sets whose titles each share one letter; each reload renames a
  // copy of one of them over "content.xml".
  Write("a.xml", {"a1", "a2", "a3"});
  Write("b.xml", {"b1", "b2", "b3"});
  const auto install = [&](int g) {
    std::filesystem::copy_file(dir / (g % 2 ? "b.xml" : "a.xml"), dir / "next.xml",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(dir / "next.xml", dir / "content.xml");
  };
  // The process-wide holder is the one the guard reads.
  TContentFilterSingelton& global = *ContentFilterHolder();
  install(0);
  ASSERT_TRUE(global.ReLoad());

  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        TContentFilterInstance instance;
        const TContentFilters& filters = instance.Filters();
        if (filters.size() != 3) ++broken;
        for (const TContentFilterItem& f : filters)
          if (f.Title[0] != filters[0].Title[0]) ++broken;
        ++reads;
      }
    });
  }
  for (int g = 1; g <= kReloads; ++g) {
    install(g);
    EXPECT_TRUE(global.ReLoad());
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(reads.load(), kReaders);
  TContentFilterInstance last;
  EXPECT_EQ(last.Filters().front().Title, kReloads % 2 ? "b1" : "a1");
  EXPECT_EQ(last.Item()->RefCount, 2);
}

}  // namespace
}  // namespace gs
