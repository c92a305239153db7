// The plug-in as the host sees it: libgatesifter.so loaded with dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/RegEx.h"
#include "plugin/MilterProc.h"
#include "plugin/tests/PluginTestPaths.h"

namespace {

using TMilterProc = decltype(&MilterProc);

// Owns one dlopen handle for its lifetime. A failed load or symbol lookup leaves FProc null
// without throwing, so a test must assert Proc() before calling through it. The pointer is valid
// only until the destructor's dlclose.
class LoadedLibrary {
public:
  LoadedLibrary() {
    // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a later call; RTLD_LOCAL
    // keeps the library's symbols from resolving references in objects loaded afterwards.
    FHandle = dlopen(GS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (FHandle) FProc = reinterpret_cast<TMilterProc>(dlsym(FHandle, "MilterProc"));
  }
  ~LoadedLibrary() {
    if (FHandle) dlclose(FHandle);
  }
  TMilterProc Proc() const { return FProc; }

private:
  void* FHandle = nullptr;
  TMilterProc FProc = nullptr;
};

// A scripted host: answers the query with a fixed reply (or null) and records
// every command it receives.
struct ScriptedHost {
  const char* QueryReply = nullptr;
  const char* ActionReply = "<result>1</result>";
  std::vector<std::string> Commands;
  void* SeenContext = nullptr;
};

// The command is recorded before the count is tested, so the first call sees a size of 1 and gets
// QueryReply; later calls get ActionReply. The returned pointers belong to the test and must
// outlive the call into the library.
const char* ScriptedCallback(void* context, const char* command) {
  auto* host = static_cast<ScriptedHost*>(context);
  host->SeenContext = context;
  host->Commands.emplace_back(command);
  return host->Commands.size() == 1 ? host->QueryReply : host->ActionReply;
}

// Both commands are compared as plain text, doubled percent signs included.
constexpr const char* kQuery = "<command><name>getprop</name><arg1>%%temp%%</arg1></command>";
constexpr const char* kAction =
    "<command><name>setprop</name><arg1>responsestr</arg1><arg2>500 5.5.1 ylmf not welcome</arg2></command>";

class MilterProcTest : public ::testing::Test {
protected:
  // The library is loaded once per suite, not per test. GreetingTest inherits this pair and runs
  // as a suite of its own, so it loads the library again into the same static pointer.
  static void SetUpTestSuite() { Library = new LoadedLibrary(); }
  static void TearDownTestSuite() {
    delete Library;
    Library = nullptr;
  }
  static LoadedLibrary* Library;
};
LoadedLibrary* MilterProcTest::Library = nullptr;

TEST_F(MilterProcTest, LibraryLoadsAndExportsMilterProc) { ASSERT_NE(Library->Proc(), nullptr) << dlerror(); }

// The stage must be exactly "helo": another case, a stray space, a prefix or null gets 0.
TEST_F(MilterProcTest, OtherStagesNeverCallTheHost) {
  ASSERT_NE(Library->Proc(), nullptr);
  // "tick" runs the library's periodic work, and calls the host no more.
  for (const char* stage :
       {"HELO", "ehlo", "helo ", "", " helo", "hel", "mailfrom", "tick", "TICK", static_cast<const char*>(nullptr)}) {
    ScriptedHost host;
    // This reply would be screened if it were asked for, so a stage wrongly taken for "helo" shows
    // up both as a 3 and as a recorded command.
    host.QueryReply = "<result>helo ylmf-pc</result>";
    EXPECT_EQ(Library->Proc()(&host, ScriptedCallback, stage), 0) << (stage ? stage : "(null)");
    EXPECT_TRUE(host.Commands.empty()) << (stage ? stage : "(null)");
  }
}

struct ReplyCase {
  const char* Reply;
  int32_t Expected;
};

class GreetingTest : public MilterProcTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(GreetingTest, ScreensTheGreeting) {
  ASSERT_NE(Library->Proc(), nullptr);
  ScriptedHost host;
  host.QueryReply = GetParam().Reply;
  const int32_t rc = Library->Proc()(&host, ScriptedCallback, "helo");
  EXPECT_EQ(rc, GetParam().Expected);
  EXPECT_EQ(host.SeenContext, &host);
  ASSERT_GE(host.Commands.size(), 1u);
  EXPECT_EQ(host.Commands[0], kQuery);
  // A result of 3 goes with a second command that sets the response text; a result of 0 must leave
  // the query as the only command.
  if (GetParam().Expected == 3) {
    ASSERT_EQ(host.Commands.size(), 2u);
    EXPECT_EQ(host.Commands[1], kAction);
  } else {
    EXPECT_EQ(host.Commands.size(), 1u);
  }
}

// At least one real space must follow the greeting word, so a tab or nothing at all fails. A
// newline breaks the match while a carriage return does not. Text around the result tags is
// ignored, but both tags must be there.
INSTANTIATE_TEST_SUITE_P(
    Replies, GreetingTest,
    ::testing::Values(ReplyCase{nullptr, 0}, ReplyCase{"", 0}, ReplyCase{"<result>helo ylmf-pc</result>", 3},
                      ReplyCase{"<RESULT>EHLO   YLMF-PC.local</RESULT>", 3},
                      ReplyCase{"<result>heloylmf-pc</result>", 0}, ReplyCase{"<result>helo\tylmf-pc</result>", 0},
                      ReplyCase{"<result>helo \nylmf-pc</result>", 0}, ReplyCase{"<result>helo ylmf-pc\n</result>", 0},
                      ReplyCase{"<result>helo \rylmf-pc</result>", 3}, ReplyCase{"<result>helo ylmf-pc\r</result>", 3},
                      ReplyCase{"x<result>helo a ylmf-pc b</result>y", 3},
                      ReplyCase{"<result>helo ylmfpc</result>", 0}, ReplyCase{"<result>helo ylmf_pc</result>", 0},
                      ReplyCase{"<result>ehlo mail.example.org</result>", 0},
                      ReplyCase{"helo ylmf-pc", 0}, ReplyCase{"<result>helo ylmf-pc", 0}));

// Replies that lack "ylmf-pc" are answered without the pattern: near misses
// of that text in every place and case must get the pattern's own answer.
TEST_F(MilterProcTest, AnswersAsThePatternAlone) {
  ASSERT_NE(Library->Proc(), nullptr);
  const gs::TCompiledRegEx pattern("<result>(helo|ehlo)[ ]+.*ylmf\\-pc.*</result>", gs::REGEX_CASELESS);
  ASSERT_TRUE(pattern.Compiled());
  const std::string text = "ylmf-pc";
  std::vector<std::string> inner;
  // One bit for each of the seven characters: 1 gives "Ylmf-pc", 8 gives "ylmF-pc". The 64 values
  // with bit 4 clear keep the hyphen and still match.
  for (unsigned caseBits = 0; caseBits < 128; ++caseBits) {  // the hyphen's case bit makes it a CR
    std::string t = text;
    for (size_t k = 0; k < t.size(); ++k)
      if (caseBits & (1u << k)) t[k] = static_cast<char>(t[k] ^ 0x20);
    inner.push_back(t);
  }
  for (size_t k = 0; k < text.size(); ++k) {
    // Neighbouring characters, bytes with the high bit set and flipped case: "y" becomes "z", "x",
    // 0xB9, 0xF9 and "Y". Only the last, on a letter, still matches.
    for (const int change : {1, -1, 0x40, 0x80, -0x20}) {
      std::string t = text;
      t[k] = static_cast<char>(t[k] + change);
      inner.push_back(t);
    }
  }
  for (const char* t : {"ylmf-ylmf-pc", "-ylmf-pc-", "ylmf--pc", "y-lmf-pc", "ylmf-p-c", "ylm-f-pc", "YLMF-PC-PC", "ylmf-"})
    inner.emplace_back(t);
  std::vector<std::string> replies;
  // Each variant is tried right after the greeting and in the middle of a host name.
  for (const std::string& t : inner) {
    replies.push_back("<result>helo " + t + "</result>");
    replies.push_back("<result>EHLO x." + t + ".y</result>");
  }
  // Here the text is whole but outside the tags, cut short, or split by the closing tag.
  for (const char* r : {"ylmf-pc", "lmf-pc", "-", "ylmf-pc<result>helo </result>", "<result>helo </result>ylmf-pc",
                        "<result>helo ylmf-p</result>c", "<result>helo ylmf-pc</result>-", "<result>helo ylmf-pc</result>"})
    replies.emplace_back(r);
  size_t screened = 0;
  for (const std::string& reply : replies) {
    ScriptedHost host;
    // The library gets a C string and the pattern a length; they see the same text because no
    // variant contains a NUL.
    host.QueryReply = reply.c_str();
    const bool expected = pattern.Matches(reply.data(), reply.size());
    EXPECT_EQ(Library->Proc()(&host, ScriptedCallback, "helo"), expected ? 3 : 0) << reply;
    screened += expected;
  }
  // Keeps the comparison from passing on one-sided input: the case variants alone give 64 * 2 =
  // 128 matches, and some replies must also be refused.
  EXPECT_GT(screened, 64u);
  EXPECT_LT(screened, replies.size());
}

// The result is settled by the query's reply; whatever the host answers to the second command,
// even null, it stays 3.
TEST_F(MilterProcTest, ActionReplyDoesNotChangeTheResult) {
  ASSERT_NE(Library->Proc(), nullptr);
  for (const char* actionReply : {static_cast<const char*>(nullptr), "", "<result>0</result>", "garbage"}) {
    ScriptedHost host;
    host.QueryReply = "<result>helo ylmf-pc</result>";
    host.ActionReply = actionReply;
    EXPECT_EQ(Library->Proc()(&host, ScriptedCallback, "helo"), 3);
    EXPECT_EQ(host.Commands.size(), 2u);
  }
}

// The reply is copied when the callback returns: a host that reuses its buffer
// for the next answer must not change what was matched.
TEST_F(MilterProcTest, ReplyIsCopiedBeforeTheNextCall) {
  ASSERT_NE(Library->Proc(), nullptr);
  struct ReusingHost {
    char Buffer[64];
    int Calls = 0;
  } host;
  auto callback = [](void* context, const char*) -> const char* {
    auto* h = static_cast<ReusingHost*>(context);
    // The second call empties the buffer that the first reply's pointer still refers to.
    std::snprintf(h->Buffer, sizeof(h->Buffer), "%s", h->Calls++ == 0 ? "<result>helo ylmf-pc</result>" : "");
    return h->Buffer;
  };
  EXPECT_EQ(Library->Proc()(&host, callback, "helo"), 3);
  EXPECT_EQ(host.Calls, 2);
}

// Many hosts call at once, each on its own thread with its own context and
// replies: every call must see only its own host's reply and answer for it.
TEST_F(MilterProcTest, CallsFromManyThreadsAtOnceKeepTheirOwnAnswers) {
  ASSERT_NE(Library->Proc(), nullptr);
  constexpr int kThreads = 8;
  constexpr int kCalls = 400;
  const TMilterProc proc = Library->Proc();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while threads start; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        ScriptedHost host;
        // Threads with neighbouring numbers expect opposite answers at the same i, so a reply
        // leaking between calls would give a wrong result.
        const bool screened = (i + t) % 2 == 0;
        host.QueryReply = screened ? "<result>EHLO ylmf-pc</result>" : "<result>EHLO mail.example.org</result>";
        const int32_t rc = proc(&host, ScriptedCallback, "helo");
        const size_t expectedCommands = screened ? 2 : 1;
        // A call wrong in several ways counts once.
        if (rc != (screened ? 3 : 0) || host.Commands.size() != expectedCommands || host.SeenContext != &host) ++wrong;
      }
    });
  }
  // Joining comes before the tally is read, so it covers all 8 * 400 = 3200 calls.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
