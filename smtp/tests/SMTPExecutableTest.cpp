// Messages that leave the mail system: executable accounts (pass phrase,
// argument vector, log lines, forward copy, time limit), instant messages
// and SMS texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "Components/Lib/HeaderText.h"
#include "smtp/SMTPUnitExecutable.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using test::MakeAccount;

// Stands in for the messaging service: a message is kept as "from -> to", a line break and the
// text, and sending succeeds each time. An empty Gateway means that no mail gateway is available,
// which changes the sender the engine chooses.
class TIMRecorder final : public ISMTPMessaging {
public:
  bool IMSendMessage(const std::string& From, const std::string& To, const std::string& Text) override {
    Sent.push_back(From + " -> " + To + "\n" + Text);
    return true;
  }
  std::string IMEmailGatewayService() override { return Gateway; }
  std::string Gateway;
  std::vector<std::string> Sent;
};

class ExecutableTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    // The base goes first because it creates the folders and serves the accounts used below.
    TDeliveryTest::SetUp();
    // Two local users, so that the instant message cases can tell the receiving account's address
    // from that of another account on the same server.
    Accounts.Add(MakeAccount(aaUser, "bob@example.org"));
    Accounts.Add(MakeAccount(aaUser, "carl@example.org"));
    // Writes each argument on a line of its own to the file named first.
    Script = WriteFile("record.sh", "#!/bin/sh\nout=\"$1\"; shift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                                    "\"$out\"\nexit ${CODE:-0}\n");
    // A file written through a stream has no execute permission, and the program could not be
    // started without it.
    chmod(Script.c_str(), 0700);
    Record = Dir / "argv.txt";
  }
  // Builds the account with the recording script as its program unless another is named. For that
  // script the parameters must begin with the path of Record, since it takes its first argument as
  // the output file and writes only the rest.
  TUserSetting Executable(const std::string& parameters, const std::string& pass = "",
                          const std::string& forward = "", TExecutableType kind = etExecutable,
                          const std::string& application = "") {
    TUserSetting a = MakeAccount(aaExecutable, "run@example.org");
    a.Set(ExecFields::Application, application.empty() ? Script : application);
    a.Set(ExecFields::Parameters, parameters);
    a.Set(ExecFields::ExecType, kind);
    a.Set(ExecFields::ExecPass, pass);
    a.Set(ExecFields::ExecForwardCopy, forward);
    return a;
  }
  TSMTPConnection WithSubject(const std::string& from, const std::string& subject) {
    TSMTPConnection c = Message(from, {"<run@example.org>"});
    // Message has already written msg.eml with a fixed subject; the same file is written again
    // with the wanted one.
    c.FileName = WriteFile("msg.eml", "From: " + from + "\r\nTo: Run <run@example.org>\r\nSubject: " + subject +
                                          "\r\n\r\nbody\r\n");
    return c;
  }
  std::string Recorded() { return test::TTestContentSecurity::LoadFileText(Record); }

  std::string Script, Record;
};

// The phrase has to open the subject in exactly the same case, and it is removed together with the
// blanks after it: "SECRET   run it" reaches the program as "run it". A null sender still runs the
// program but gets no forward copy.
TEST_F(ExecutableTest, PassPhraseAndForwardCopy) {
  struct TCase {
    const char* Name;
    const char* From;
    const char* Subject;
    bool Runs;
    const char* ForwardedSubject;  // empty: no forward copy
  } cases[] = {
      {"phrase at the start", "<ann@remote.net>", "SECRET   run it", true, "run it"},
      {"phrase later", "<ann@remote.net>", "Re: SECRET run it", false, ""},
      {"case differs", "<ann@remote.net>", "secret run it", false, ""},
      {"null sender", "<>", "SECRET run it", true, ""},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    // An output file left by the case before would look like a run of this one.
    DeleteFileUtf8(Record, true);
    Entries.Calls.clear();
    std::string forwardedSubject;
    // The subject is read during the forward call, because the stripped copy that the record
    // points to then no longer exists once the handler has returned.
    Entries.OnForward = [&](TSMTPConnection& f) {
      forwardedSubject = GetHeaderValue(f.FileName, "Subject: ", rhFirst, std::string(), std::string());
    };
    TSMTPConnection c = WithSubject(t.From, t.Subject);
    const std::string file = c.FileName;
    // The answer is true for a wrong phrase as well: the message counts as handled although
    // nothing ran.
    EXPECT_TRUE(HandleExecutableMail(c, Executable(Record + " %%subject%%", "SECRET", "copy@remote.net"),
                                     "<run@example.org>"));
    EXPECT_EQ(Exists(Record), t.Runs);
    // The program saw the stripped subject.
    if (t.Runs) {
      EXPECT_EQ(Recorded(), "run it\n");
    }
    EXPECT_EQ(Entries.Only("forward").size(), std::string(t.ForwardedSubject).empty() ? 0u : 1u);
    EXPECT_EQ(forwardedSubject, t.ForwardedSubject);
    // The stripped copy is gone and the record points at the message again.
    EXPECT_EQ(c.FileName, file);
    // With the output file gone, the folder should hold just the message and the script. A
    // stripped copy left behind would appear in the list; subfolders such as the log's are not
    // listed.
    DeleteFileUtf8(Record, true);
    EXPECT_EQ(Files(Dir / ""), (std::vector<std::string>{"msg.eml", "record.sh"}));
  }
}

// The log line quotes only the program and joins the arguments with blanks, so it cannot show
// where an argument ends. The output file can, with one line for each argument, which is why both
// are checked.
TEST_F(ExecutableTest, ArgumentsAndLogLines) {
  struct TCase {
    const char* Name;
    std::string Subject;
    std::string Parameters;
    std::vector<std::string> Arguments;  // empty: the program did not run
    std::string Line;
  } cases[] = {
      // An expanded value stays one argument: no shell sees it.
      {"one argument per value", "a b; touch x $(id) `id` > y", "%%subject%% \"two words\" %%domain%%",
       {"a b; touch x $(id) `id` > y", "two words", "example.org"},
       "\"" + Script + "\" " + Record + " a b; touch x $(id) `id` > y two words example.org Success [0]"},
      // A line break inside a value could forge an argument or a log line:
      // nothing runs and the line shows it as "?".
      {"control character refused", "=?utf-8?Q?one=0Atwo?=", "%%subject%%", {},
       "\"" + Script + "\" " + Record + " one?two Failure"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    DeleteFileUtf8(Record, true);
    TSMTPConnection c = WithSubject("<ann@remote.net>", t.Subject);
    // A refused run is answered with true just like a successful one, so the difference shows only
    // in the output file and the log.
    EXPECT_TRUE(HandleExecutableMail(c, Executable(Record + " " + t.Parameters), "<run@example.org>"));
    if (t.Arguments.empty()) {
      EXPECT_FALSE(Exists(Record));
    } else {
      std::string expected;
      // The script shifts its first argument away, so the path of the output file is not among the
      // expected lines.
      for (const std::string& a : t.Arguments) expected += a + "\n";
      EXPECT_EQ(Recorded(), expected);
    }
    EXPECT_TRUE(Logged("Executable " + t.Line)) << t.Line;
  }
  // The first subject holds "touch x" and "> y"; neither name may have become a file in the test
  // folder.
  EXPECT_FALSE(Exists(Dir / "x"));
  EXPECT_FALSE(Exists(Dir / "y"));
}

TEST_F(ExecutableTest, ExitCodesMissingProgramAndLibraries) {
  TSMTPConnection c = WithSubject("<ann@remote.net>", "hi");
  const std::string failing = WriteFile("fail.sh", "#!/bin/sh\nexit 3\n");
  chmod(failing.c_str(), 0700);
  HandleExecutableMail(c, Executable("", "", "", etExecutable, failing), "<run@example.org>");
  // "Success" means that the program was started and ended by itself; its exit code stands in the
  // brackets and may be nonzero. A program that cannot be started gives "Failure" without a code,
  // as in the next case.
  EXPECT_TRUE(Logged("Executable \"" + failing + "\" Success [3]"));
  const std::string missing = Dir / "nothing-here";
  HandleExecutableMail(c, Executable("-x", "", "", etExecutable, missing), "<run@example.org>");
  EXPECT_TRUE(Logged("Executable \"" + missing + "\" -x Failure"));
  // A bare name is taken from the configuration folder.
  const std::string local = WriteFile("config/local.sh", "#!/bin/sh\nexit 4\n");
  chmod(local.c_str(), 0700);
  HandleExecutableMail(c, Executable("", "", "", etExecutable, "local.sh"), "<run@example.org>");
  EXPECT_TRUE(Logged("Executable \"" + local + "\" Success [4]"));
  // A library that does not load.
  HandleExecutableMail(c, Executable("", "", "", etCdecl, missing), "<run@example.org>");
  // A library's path is logged without the quotes that a program's path gets.
  EXPECT_TRUE(Logged("Executable " + missing + " Failure"));
}

TEST_F(ExecutableTest, TimeLimitStopsTheProgram) {
  // exec replaces the shell by sleep, so the process that has to be stopped is the sleeping one
  // itself and not a parent that would leave it running.
  const std::string slow = WriteFile("slow.sh", "#!/bin/sh\nexec sleep 30\n");
  chmod(slow.c_str(), 0700);
  // The limit is in seconds, as the log line below shows, and takes effect only with Apply.
  Settings.ExecutableTimeout = 1;
  Apply();
  TSMTPConnection c = WithSubject("<ann@remote.net>", "hi");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(HandleExecutableMail(c, Executable("", "", "", etExecutable, slow), "<run@example.org>"));
  // Ten seconds lie well between the limit of 1 and the 30 the program would need, which leaves
  // room for a slow machine and still proves that the program was stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Logged("Executable \"" + slow + "\" Failure [timed out after 1 s]"));
  // The log folder belongs to this test alone, so no earlier run can add a line here.
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("Success"), std::string::npos) << line;
}

TEST_F(ExecutableTest, InstantMessages) {
  TIMRecorder im;
  test::TServed<ISMTPMessaging> served(SetSMTPMessaging, &im);
  im.Gateway = "mail.im";
  struct TCase {
    const char* Name;
    std::string Target;
    std::string Sent;
  } cases[] = {
      {"through the gateway", "xmpp:bob@im.example.org;x",
       "<ann%remote.net@mail.im> -> xmpp:bob@im.example.org\nSubject: hi\r\nFrom: <ann@remote.net>\r\n\r\nbody"},
      {"from the receiving account", "xmpp:bob@im.example.org?from=bob@example.org",
       "<bob@example.org> -> xmpp:bob@im.example.org?from=bob@example.org\nSubject: hi\r\n\r\nbody"},
      // Another account's address is not the receiving account's to use.
      {"from another account", "xmpp:bob@im.example.org?from=carl@example.org",
       "<ann%remote.net@mail.im> -> xmpp:bob@im.example.org?from=carl@example.org\nSubject: hi\r\nFrom: "
       "<ann@remote.net>\r\n\r\nbody"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    im.Sent.clear();
    // bob is the receiver here, so his is the one address a "from=" in the target may use.
    TSMTPConnection c = Message("<ann@remote.net>", {"<bob@example.org>"});
    c.FileName = WriteFile("msg.eml", "From: <ann@remote.net>\r\nTo: bob@example.org\r\nSubject: hi\r\n\r\nbody\r\n");
    // The last argument asks for the message file to be deleted after sending, which the check
    // below confirms.
    EXPECT_TRUE(ForwardMessageToIM(c, t.Target, std::string(), true));
    EXPECT_EQ(im.Sent, std::vector<std::string>{t.Sent});
    EXPECT_FALSE(Exists(c.FileName));
  }
  EXPECT_EQ(IMGatewaySender("ann@remote.net", "gw"), "ann%remote.net@gw");
  // Without a gateway a mail claiming a local IM user's address is sent as
  // the server's primary domain; the claimed From stays in the text.
  im.Gateway.clear();
  im.Sent.clear();
  {
    TSMTPConnection c = Message("<bob@example.org>", {"<carl@example.org>"});
    c.FileName = WriteFile("forged.eml", "From: Bob <bob@example.org>\r\nSubject: hi\r\n\r\nbody\r\n");
    EXPECT_TRUE(ForwardMessageToIM(c, "xmpp:carl@example.org", std::string(), false));
    EXPECT_EQ(im.Sent, std::vector<std::string>{"Bob <example.org> -> xmpp:carl@example.org\nSubject: hi\r\nFrom: "
                                                "Bob <bob@example.org>\r\n\r\nbody"});
  }
  // Without a gateway the given address does not matter; the primary domain is the whole sender.
  EXPECT_EQ(IMGatewaySender("a@b", ""), "example.org");
  // IM disabled: nothing sent, the file stays even when asked to go.
  Settings.IMEnabled = false;
  Apply();
  im.Sent.clear();
  TSMTPConnection c = Message("<ann@remote.net>", {"<bob@example.org>"});
  // Nothing was sent, so the request to delete is not carried out and the caller still has the
  // message to deliver in another way.
  EXPECT_FALSE(ForwardMessageToIM(c, "xmpp:bob@im.example.org", std::string(), true));
  EXPECT_TRUE(im.Sent.empty());
  EXPECT_TRUE(Exists(c.FileName));
}

TEST_F(ExecutableTest, SMSTexts) {
  // Longer than the limit, so the text has to be cut.
  const std::string longBody(3000, 'b');
  TSMTPConnection c = Message("<ann@remote.net>", {"<bob@example.org>"});
  c.FileName = WriteFile("sms.eml", "From: <ann@remote.net>\r\nTo: Bob Smith <bob@example.org>\r\nSubject: hi\r\n"
                                    "Message-Id: <m1@example.org>\r\n\r\n" + longBody + "\r\n");
  // Off: nothing is handed on.
  EXPECT_FALSE(ForwardMessageToSMS(c, "<sms:+4912345@example.org>"));
  // The refusal must come before a command is issued, not from the gateway's answer.
  EXPECT_TRUE(Services.Commands.empty());
  Settings.SMSForwarding = true;
  Apply();
  // The gateway's answer becomes the result of the call, so it is set to succeed.
  Services.CommandResult = true;
  EXPECT_TRUE(ForwardMessageToSMS(c, "<sms:+4912345@example.org>"));
  ASSERT_EQ(Services.Commands.size(), 1u);
  // The recorded command is a name, a blank and the parameters; what follows the first blank is
  // the parameter text.
  const std::string params = Services.Commands[0].substr(Services.Commands[0].find(' ') + 1);
  // Subject, line break and body, cut to 2,048 bytes (the gateway joins the
  // lines with a blank).
  EXPECT_EQ(URLDecode(URLParamValue("data", params, '&', false, std::string(), false)),
            "hi " + longBody.substr(0, kSMSTextLimit - 4));
  // The number is what remains of the address without "sms:" and the domain. It is compared
  // without URLDecode, which would turn the plus into a blank.
  EXPECT_EQ(URLParamValue("number", params, '&', false, std::string(), false), "+4912345");
  // The name comes from the To header and not from the recipient the record carries.
  EXPECT_EQ(URLDecode(URLParamValue("name", params, '&', false, std::string(), false)), "Bob Smith");
  EXPECT_EQ(URLDecode(URLParamValue("msgid", params, '&', false, std::string(), false)), "<m1@example.org>");
}

// Non-ASCII text reaches the gateway as UTF-8 and is cut before the
// character that would cross the limit, never inside it.
TEST_F(ExecutableTest, SMSCutOnCharacterBoundary) {
  Settings.SMSForwarding = true;
  Apply();
  Services.CommandResult = true;
  // The same text in two encodings: each character takes two bytes in UTF-8 and one in ISO-8859-1.
  std::string utf8, latin1;
  // 1500 characters are 3000 bytes in UTF-8 but only 1500 in ISO-8859-1, below the limit. The
  // second case therefore matches only if the text is converted first and cut afterwards.
  for (int i = 0; i < 1500; ++i) {
    utf8 += "\xC3\xA9";
    latin1 += '\xE9';
  }
  // "hi", CR LF and "a" put the limit on the first byte of a character.
  std::string expected = "hi a";
  // 2048 - 5 leaves 2043 bytes, room for 1021 characters of two bytes. One byte stays unused,
  // since filling it would send half a character.
  for (size_t i = 0; i < (kSMSTextLimit - 5) / 2; ++i) expected += "\xC3\xA9";
  struct TCase {
    const char* Charset;
    std::string Body;
  } cases[] = {{"utf-8", utf8}, {"iso-8859-1", latin1}};
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Charset);
    // Each case expects exactly one command and reads the first, so the one from the case before
    // has to go.
    Services.Commands.clear();
    TSMTPConnection c = Message("<ann@remote.net>", {"<bob@example.org>"});
    c.FileName = WriteFile("sms.eml", std::string("From: <ann@remote.net>\r\nTo: bob@example.org\r\nSubject: hi\r\n"
                                                  "Content-Type: text/plain; charset=") +
                                          t.Charset + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\na" + t.Body +
                                          "\r\n");
    EXPECT_TRUE(ForwardMessageToSMS(c, "<sms:+4912345@example.org>"));
    ASSERT_EQ(Services.Commands.size(), 1u);
    const std::string params = Services.Commands[0].substr(Services.Commands[0].find(' ') + 1);
    const std::string data = URLDecode(URLParamValue("data", params, '&', false, std::string(), false));
    // The sizes are compared first, so a cut in the wrong place shows as two numbers before the
    // long texts are printed.
    EXPECT_EQ(data.size(), expected.size());
    EXPECT_EQ(data, expected);
  }
}

}  // namespace
}  // namespace gs
