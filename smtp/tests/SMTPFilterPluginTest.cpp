// Administrators' delivery hooks: filter libraries of both versions (the
// request items, the reply reader and the score it applies) and URLs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "db/AccountRecords.h"
#include "net/HTTPUnit.h"
#include "smtp/SMTPUnitExecutable.h"
#include "smtp/SMTPUnitFilterPlugin.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

// The test libraries lie beside the test executable.
std::string PluginPath(const std::string& variant) {
  // Resolves the running executable itself, so the lookup does not depend on the working
  // directory: variant "v1" becomes libgs_test_filter_v1.so in the executable's folder.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / ("libgs_test_filter_" + variant + ".so")).string();
}

// The test's own handle on a test library, with its controls.
class TPlugin {
public:
  // Path is declared before FHandle, so it is already built when dlopen reads it. If the load
  // fails, the constructor leaves the four entry pointers null.
  explicit TPlugin(const std::string& variant) : Path(PluginPath(variant)), FHandle(dlopen(Path.c_str(), RTLD_NOW)) {
    if (!FHandle) return;
    Setup = reinterpret_cast<decltype(Setup)>(dlsym(FHandle, "TestPluginSetup"));
    Block = reinterpret_cast<decltype(Block)>(dlsym(FHandle, "TestPluginBlock"));
    Request = reinterpret_cast<decltype(Request)>(dlsym(FHandle, "TestPluginRequest"));
    Calls = reinterpret_cast<decltype(Calls)>(dlsym(FHandle, "TestPluginCalls"));
  }
  ~TPlugin() {
    // Loading one file twice yields one shared copy of its static data while a handle stays open.
    // The object must therefore outlive both the call under test and the reads through Block,
    // Request and Calls.
    if (FHandle) dlclose(FHandle);
  }
  // A missing symbol leaves its pointer null, so tests assert this before calling through any of
  // them.
  bool Ok() const { return FHandle && Setup && Block && Request && Calls; }
  std::string Path;
  void (*Setup)(const uint8_t*, int32_t, int32_t) = nullptr;
  const uint8_t* (*Block)() = nullptr;
  const uint8_t* (*Request)() = nullptr;
  int32_t (*Calls)(int32_t) = nullptr;

private:
  void* FHandle;
};

// Builds one reply item: tag and length as 16-bit little-endian numbers, then the data without a
// closing zero. Item(500, "550") gives F4 01 03 00 35 35 30. Only the low 16 bits of the size are
// written, so the data must stay below 65536 bytes.
std::string Item(uint16_t tag, const std::string& data) {
  std::string out;
  out += static_cast<char>(tag & 0xFF);
  out += static_cast<char>(tag >> 8);
  out += static_cast<char>(data.size() & 0xFF);
  out += static_cast<char>(data.size() >> 8);
  return out + data;
}
std::string Score(int32_t v) {
  // Going through the unsigned type makes the byte split independent of the sign: -7 becomes
  // FFFFFFF9 and is stored as F9 FF FF FF.
  const auto u = static_cast<uint32_t>(v);
  return Item(kFilterTagScore, std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                                           static_cast<char>((u >> 16) & 0xFF), static_cast<char>(u >> 24)});
}

// The request items as "tag=value" (the value without its zero).
std::vector<std::string> Items(const uint8_t* p, size_t limit) {
  std::vector<std::string> items;
  // The limit may be larger than the request, so the walk normally ends at the end marker. The
  // limit only keeps a damaged request from being read too far.
  for (size_t pos = 0; pos + 4 <= limit;) {
    const uint16_t tag = static_cast<uint16_t>(p[pos] | (p[pos + 1] << 8));
    const size_t length = static_cast<size_t>(p[pos + 2] | (p[pos + 3] << 8));
    // The order of these tests matters. Zero is refused first because length - 1 would wrap, and
    // the end is checked against the limit before the closing zero is read.
    if (length == 0 || pos + 4 + length > limit || p[pos + 4 + length - 1] != 0) {
      items.push_back("bad item");
      break;
    }
    items.push_back(std::to_string(tag) + "=" + std::string(reinterpret_cast<const char*>(p + pos + 4), length - 1));
    pos += 4 + length;
    // The end marker has already been added as "0=", so a complete request always ends with that
    // entry and a truncated one does not.
    if (tag == 0) break;
  }
  return items;
}

class FilterPluginTest : public test::TDeliveryTest {
protected:
  // Each call gives a separate message, so a test may change its sender, recipient or scores
  // without affecting another.
  TSMTPConnection Connection() {
    TSMTPConnection c = Message("<ann@remote.net>", {"<bob@example.org>", "<carl@example.org>"});
    c.DynamicHost = "relay.example.org";
    c.Auth = true;
    c.SSL = true;
    return c;
  }
};

TEST_F(FilterPluginTest, RequestItemsInOrder) {
  TSMTPConnection c = Connection();
  const std::string request = BuildFilterPluginRequest(&c, c.FileName);
  // The vectors are compared position by position, so this fixes the order of the items as well as
  // their values. Both recipients share one item, with a semicolon after the last one too.
  const std::vector<std::string> expected = {
      "7=" + c.FileName, "1=" + GetRemoteIP(c), "2=<ann@remote.net>", "6=relay.example.org", "9=relay.example.org",
      "8=1", "10=0", "11=1", "3=<bob@example.org>;<carl@example.org>;", "12=" + GetLocalIP(c), "0="};
  EXPECT_EQ(Items(reinterpret_cast<const uint8_t*>(request.data()), request.size()), expected);
  // Without a connection: the file and the end marker; a long value is cut
  // so its length (with the zero) still fits 16 bits.
  const std::string big(70000, 'p');
  // With its zero this name needs 70001 bytes. Kept to 16 bits, that length would read as 4465,
  // and the next item would be looked for in the middle of the name.
  const std::string bare = BuildFilterPluginRequest(nullptr, big);
  EXPECT_EQ(Items(reinterpret_cast<const uint8_t*>(bare.data()), bare.size()),
            (std::vector<std::string>{"7=" + big.substr(0, kFilterItemMaxValue), "0="}));
}

TEST_F(FilterPluginTest, ReplyReader) {
  struct TCase {
    const char* Name;
    std::string Reply;
    bool HasScore;
    int32_t Score;
  } cases[] = {
      {"score first", Score(12), true, 12},
      {"negative", Score(-7), true, -7},
      {"after other items", Item(500, "550") + Item(502, "go away") + Score(3), true, 3},
      {"end marker first", Item(0, "") + Score(3), false, 0},
      {"score of 3 bytes", Item(kFilterTagScore, "abc"), false, 0},
      // Its header starts inside the buffer, its data would end past it.
      {"data past the buffer", std::string(1016, '\0').replace(0, 4, std::string("\x01\x00\xF8\x03", 4)) +
                                   Score(9), false, 0},
      {"empty", std::string(), false, 0},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    std::string buffer = t.Reply;
    // The reader is given a whole reply buffer, padded with zeros. Four zero bytes are the same as
    // Item(0, ""), so the padding acts as an end marker and the "empty" case is a buffer that
    // starts with one.
    buffer.resize(kFilterReplySize, '\0');
    const TFilterPluginReply r = ReadFilterPluginReply(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
    EXPECT_EQ(r.HasScore, t.HasScore);
    // Score is compared even when none was found, so the reader has to leave it at 0 then.
    EXPECT_EQ(r.Score, t.Score);
  }
}

TEST_F(FilterPluginTest, VersionOneGetsCutTexts) {
  TPlugin plugin("v1");
  ASSERT_TRUE(plugin.Ok()) << plugin.Path;
  TSMTPConnection c = Connection();
  // The sender comes to 313 characters and the recipient to 400, both longer than the 255
  // characters that fit with a zero into a 256-byte field.
  c.From = "<" + std::string(300, 'f') + "@remote.net>";
  c.Recipient = std::string(400, 'r');
  // Both calling conventions run against the same library and have to give the same block and
  // verdict.
  for (const bool cdecl : {false, true}) {
    for (const int32_t answer : {0, 1}) {
      plugin.Setup(nullptr, 0, answer);
      // Starts as the opposite of the expected verdict, so a call that leaves it untouched fails
      // the next check.
      bool verdict = !answer;
      EXPECT_TRUE(CallFilterPlugin(c, plugin.Path, cdecl, verdict));
      EXPECT_EQ(verdict, answer != 0);
      const uint8_t* block = plugin.Block();
      // The string is built up to the first zero. Without a zero at offset 255 it would run on
      // into the recipient field at 256 and the comparison would fail.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(block)), c.From.substr(0, 255));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 256)), c.Recipient.substr(0, 255));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 512)), c.FileName);
    }
  }
}

TEST_F(FilterPluginTest, VersionTwoScoreAppliesWhateverTheAnswer) {
  struct TCase {
    const char* Variant;
    int32_t Answer;
    int32_t Score;
    const char* Recheck;
  } cases[] = {
      {"v2", 0, 25, "recheck positive"},
      {"v2", 1, -10, "recheck negative"},
      // Both entries exported: only the second version is called.
      {"both", 1, 4, "recheck positive"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(std::string(t.Variant) + " " + std::to_string(t.Score));
    TPlugin plugin(t.Variant);
    ASSERT_TRUE(plugin.Ok()) << plugin.Path;
    // Setup receives a pointer into this string, so it is a named variable that lives until the
    // plugin has been called.
    const std::string reply = Score(t.Score) + Item(0, "");
    plugin.Setup(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<int32_t>(reply.size()), t.Answer);
    TSMTPConnection c = Connection();
    c.SpamHits = 5;
    c.OtherScore = 1;
    // Security is shared by all cases, so its record is emptied to leave just the recheck caused
    // by this call.
    Security.Calls.clear();
    bool verdict = false;
    EXPECT_TRUE(CallFilterPlugin(c, plugin.Path, false, verdict));
    EXPECT_EQ(verdict, t.Answer != 0);
    EXPECT_EQ(plugin.Calls(2), 1);
    EXPECT_EQ(plugin.Calls(1), 0);
    // The score is added to both counts and may take them below zero: for -10, SpamHits goes from
    // 5 to -5 and OtherScore from 1 to -9.
    EXPECT_EQ(c.SpamHits, 5 + t.Score);
    EXPECT_EQ(c.OtherScore, 1 + t.Score);
    EXPECT_NE(GetSpamReason(c) & kFilterScoreReason, 0);
    // The sign of the score picks the kind of recheck, and it happens once per call.
    EXPECT_EQ(Security.Calls, std::vector<std::string>{t.Recheck});
    EXPECT_EQ(Items(plugin.Request(), 4096).front(), "7=" + c.FileName);
  }
  // A reply without a score leaves the counts alone.
  TPlugin plugin("v2");
  ASSERT_TRUE(plugin.Ok());
  // The score of 50 stands behind the end marker, so the reader must not reach it. The library
  // still answers 1, which shows that the answer alone adds nothing to the counts.
  const std::string reply = Item(0, "") + Score(50);
  plugin.Setup(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<int32_t>(reply.size()), 1);
  TSMTPConnection c = Connection();
  bool verdict = false;
  EXPECT_TRUE(CallFilterPlugin(c, plugin.Path, false, verdict));
  EXPECT_EQ(c.SpamHits, 0);
  EXPECT_EQ(GetSpamReason(c) & kFilterScoreReason, 0);
}

TEST_F(FilterPluginTest, LibraryFailures) {
  TSMTPConnection c = Connection();
  // Set to true before each attempt, because a failed call must clear the verdict as well as
  // return false.
  bool verdict = true;
  EXPECT_FALSE(CallFilterPlugin(c, "", false, verdict));
  EXPECT_FALSE(verdict);
  // A library without either entry point.
  verdict = true;
  // This library loads, so the failure comes from the search for an entry point and not from the
  // load.
  EXPECT_FALSE(CallFilterPlugin(c, "libm.so.6", false, verdict));
  EXPECT_FALSE(verdict);
  // A library that does not load is logged as a failed system call.
  const bool savedAPI = LogAPIErrors.exchange(true);
  verdict = true;
  EXPECT_FALSE(CallFilterPlugin(c, Dir / "missing.so", true, verdict));
  // The switch is global. It is put back before the checks that follow, so later tests see the
  // earlier value whatever those checks find.
  LogAPIErrors = savedAPI;
  EXPECT_FALSE(verdict);
  // Log lines are buffered, so they have to be written out before the file is read.
  FlushLogBuffers();
  std::string stem;
  LogFileStem(ltError, stem, 1, false, false);
  const std::string errors = test::TTestContentSecurity::LoadFileText(DailyLogFileName(stem, std::floor(NowLocal())));
  EXPECT_NE(errors.find("function LoadLibrary(" + (Dir / "missing.so") + ")"), std::string::npos) << errors;
}

// A loopback HTTP responder for one request: answers with Reply, or holds
// the connection without answering when Reply is empty.
class THTTPResponder {
public:
  // The address is zeroed, so bind asks for port 0, the system picks a free one and getsockname
  // reads it back. Port stays 0 if any of these steps fails, which the tests can check before
  // using it.
  explicit THTTPResponder(std::string reply) : FReply(std::move(reply)) {
    FListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t len = sizeof at;
    if (bind(FListener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(FListener, 4) == 0 &&
        getsockname(FListener, reinterpret_cast<sockaddr*>(&at), &len) == 0)
      Port = ntohs(at.sin_port);
    // Started last, when the listener and the port are set, because Serve uses the listener at
    // once.
    FThread = std::thread([this] { Serve(); });
  }
  ~THTTPResponder() {
    // The flag ends the waiting loops in Serve, the join waits for the thread, and the listener is
    // closed only after that since the thread may still be polling it.
    FStop = true;
    if (FThread.joinable()) FThread.join();
    close(FListener);
  }
  // The request line it got, once it has answered: joins the responder, so
  // the line is read after the thread that wrote it has ended.
  std::string RequestLine() {
    if (FThread.joinable()) FThread.join();
    return FRequestLine;
  }
  int Port = 0;

private:
  void Serve() {
    pollfd p{FListener, POLLIN, 0};
    // Waits at most 100 times 50 ms, about five seconds, for a connection. Looking at FStop every
    // round lets the destructor finish quickly when no client comes.
    for (int i = 0; i < 100 && !FStop; ++i)
      if (poll(&p, 1, 50) > 0) break;
    if (FStop || !(p.revents & POLLIN)) return;
    const int fd = accept(FListener, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buf[1024];
    pollfd q{fd, POLLIN, 0};
    // The request may arrive in pieces, so reading goes on to the blank line that ends the
    // headers. A silence of two seconds, a closed connection or a read error ends it early.
    while (request.find("\r\n\r\n") == std::string::npos && poll(&q, 1, 2000) > 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    FRequestLine = request.substr(0, request.find("\r\n"));
    if (!FReply.empty()) {
      (void)!write(fd, FReply.data(), FReply.size());
    } else {
      // Holds the connection for up to two seconds (100 times 20 ms), which has to outlast the
      // read timeout set by the test. The destructor cuts this short through FStop.
      for (int i = 0; i < 100 && !FStop; ++i) usleep(20000);
    }
    close(fd);
  }
  std::string FReply;
  std::string FRequestLine;
  int FListener = -1;
  // Written by the test's thread while Serve reads it, hence atomic. FRequestLine needs no such
  // protection because it is read after the join.
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST_F(FilterPluginTest, ExpandURLValuesEncodesEachValue) {
  TSMTPConnection c = Connection();
  struct TCase {
    const char* Name;
    std::string From;
    std::string URL;
    std::string Expanded;
  } cases[] = {
      // One value stays one parameter, whatever it holds.
      {"value with delimiters", "<a b&c=d@remote.net>", "http://h/hook?from=%%from%%&x=1",
       "http://h/hook?from=%3Ca%20b%26c%3Dd%40remote.net%3E&x=1"},
      {"path, query and fragment marks", "a/../b?c#d", "http://h/%%from%%", "http://h/a%2F..%2Fb%3Fc%23d"},
      {"two variables, text between kept", "x y", "http://h/?a=%%from%%&d=%%domain%%&q=a+b",
       "http://h/?a=x%20y&d=example.org&q=a+b"},
      // Not a variable: left as the administrator wrote it.
      {"unknown token", "x", "http://h/?a=%%nothing%%&b=%%from%%", "http://h/?a=%%nothing%%&b=x"},
      {"unpaired marks", "x", "http://h/?a=%%from%%&b=%%", "http://h/?a=x&b=%%"},
      {"empty value", "", "http://h/?a=%%from%%", "http://h/?a="},
      {"8-bit value", "\xC3\xA9", "http://h/?a=%%from%%", "http://h/?a=%C3%A9"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Security.Calls.clear();
    c.From = t.From;
    EXPECT_EQ(ExpandURLValues(c, t.URL, 1), t.Expanded);
    // A search from the back limited to position 0 is a "starts with" test. The cases without a
    // known variable may record no call, so the number of calls is not checked here.
    for (const std::string& call : Security.Calls) EXPECT_EQ(call.rfind("url 1 %%", 0), 0u) << call;
  }
}

TEST_F(FilterPluginTest, ExecuteURLFetchesEncodedValues) {
  TSMTPConnection c = Connection();
  c.From = "<a b&c=d@remote.net>";
  {
    THTTPResponder http("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ASSERT_NE(http.Port, 0);
    EXPECT_TRUE(ExecuteURL(c, "http://127.0.0.1:" + std::to_string(http.Port) + "/hook?from=%%from%%", 0, 1));
    const std::string line = http.RequestLine();
    // Cutting at the last space drops the HTTP version. The check depends on the encoding, since a
    // raw space in the value would split the request line.
    EXPECT_EQ(line.substr(0, line.rfind(' ')), "GET /hook?from=%3Ca%20b%26c%3Dd%40remote.net%3E");
  }
  EXPECT_EQ(Security.Calls, std::vector<std::string>{"url 1 %%from%%"});
  // Other schemes are not fetched.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "/etc/passwd"})
    EXPECT_FALSE(ExecuteURL(c, url, 0, 0)) << url;
}

// An executable account of the URL kind fetches its application text
// followed by its parameters, expanded for the message.
TEST_F(FilterPluginTest, ExecutableAccountURLAction) {
  TSMTPConnection c = Connection();
  c.From = "<a&b@remote.net>";
  auto account = [](const std::string& application) {
    TUserSetting a = test::MakeAccount(aaExecutable, "run@example.org");
    a.Set(ExecFields::ExecType, etURL);
    a.Set(ExecFields::Application, application);
    // The address and the parameters are kept in separate fields, so the URL fetched is the two
    // joined: ".../run" and "?from=%%from%%".
    a.Set(ExecFields::Parameters, "?from=%%from%%");
    return a;
  };
  std::string url;
  {
    THTTPResponder http("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    url = "http://127.0.0.1:" + std::to_string(http.Port) + "/run";
    EXPECT_TRUE(HandleExecutableMail(c, account(url), "<run@example.org>"));
    const std::string line = http.RequestLine();
    // The & in the sender arrives as %26, so it cannot start a second parameter.
    EXPECT_EQ(line.substr(0, line.rfind(' ')), "GET /run?from=%3Ca%26b%40remote.net%3E");
  }
  EXPECT_EQ(Security.Calls, std::vector<std::string>{"url 1 %%from%%"});
  // The log line shows the URL with its variable unexpanded, so the sender's address is not part
  // of it.
  EXPECT_TRUE(Logged("Executable " + url + "?from=%%from%% Success [1]"));
  // Nothing answers: a failure.
  EXPECT_TRUE(HandleExecutableMail(c, account("http://127.0.0.1:1/run"), "<run@example.org>"));
  // The call above still returns true: a failed fetch shows in the log, not in the result.
  EXPECT_TRUE(Logged("Executable http://127.0.0.1:1/run?from=%%from%% Failure"));
}

TEST_F(FilterPluginTest, ExecuteURLTimeoutIsLogged) {
  TSMTPConnection c = Connection();
  const int32_t saved = DefaultReadTimeOut;
  // A global setting, shortened so that the responder's hold exceeds it, and restored before the
  // checks below.
  DefaultReadTimeOut = 300;
  bool result = true;
  std::string url;
  {
    THTTPResponder http("");
    url = "http://127.0.0.1:" + std::to_string(http.Port) + "/slow";
    // Kept in a variable so that the responder is gone and the timeout restored before the result
    // is checked.
    result = ExecuteURL(c, url, 0, 0);
  }
  DefaultReadTimeOut = saved;
  EXPECT_FALSE(result);
  EXPECT_TRUE(Logged("Timeout during execution of url " + url));
  // A refused connection fails without a line.
  EXPECT_FALSE(ExecuteURL(c, "http://127.0.0.1:1/none", 0, 0));
  EXPECT_FALSE(Logged("url http://127.0.0.1:1/none"));
}

}  // namespace
}  // namespace gs
