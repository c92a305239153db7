// A content-filter run: the fixed order of a matched filter's actions
// (watched through a recorder of the engine calls), the result code and
// response across filters, header edits, flags, appends, attachment
// extraction with hostile archive entries, the SQL action and the rule set
// held for the whole run.
#include "security/ContentFilterRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnitCore.h"
#include "db/DBInterface.h"
#include "mailflow/TarpitUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "security/ContentFilterActions.h"
#include "security/ContentFilterUnit.h"
#include "security/tests/ContentFilterTestSupport.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitServices.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Writes each engine call it sees; verdicts and attributes go on to the
// real calls so the record's state can be read too.
class TEngineRecorder final : public TContentFilterEngine {
public:
  // Grows over all runs made with the same recorder and is not cleared between them, so a test
  // that compares the whole list either uses one recorder for one run or expects the calls of
  // several.
  std::vector<std::string> Calls;
  // The answers of CopyToFolder and Archive. Setting one to False plays a failed copy or archive,
  // which is how the move test shows that the message file is then kept.
  bool CopyResult = true;
  bool ArchiveResult = true;

  void Verdict(TSMTPConnection& c, TSpamActionValue v) override {
    // Indexed by the numeric value of TSpamActionValue, so the order and number of names must
    // follow that enum; a value beyond the list would read past the array.
    static const char* const names[] = {"accept", "delete", "spam", "quarantine", "reject"};
    Calls.push_back(std::string("verdict ") + names[v]);
    TContentFilterEngine::Verdict(c, v);
  }
  // Starts no program and answers False, unlike the actions that go through Note and answer True.
  bool ExternalFilter(TSMTPConnection&, TExternalFilterType, const std::string& t) override {
    Calls.push_back("execute " + t);
    return false;
  }
  bool RepairMessage(TSMTPConnection&) override { return Note("repair"); }
  bool SendCopy(TSMTPConnection& copy, const std::string& r) override {
    // The number after "file" is the length of the copy's FileName, not the size of a file. The
    // tests compare it with the length of the original's name.
    return Note("copy " + r + " from " + copy.From + " file " + std::to_string(copy.FileName.size()));
  }
  bool AppendText(TSMTPConnection&, const std::string& f, const std::string&, bool) override {
    return Note("append " + f);
  }
  // The body text and the send type are left out of the note, so a change in either goes unseen
  // here; only trimCROnly leaves a trace, as " cr" or " trim".
  void SendComposed(TSMTPConnection&, const std::string& from, const std::string& to, const std::string& subject,
                    const std::string&, bool, TSendSendType, bool trimCROnly) override {
    Note("compose " + from + " to " + to + " [" + subject + "]" + (trimCROnly ? " cr" : " trim"));
  }
  void EditHeaders(TSMTPConnection&, const std::string& e) override { Note("edit " + e); }
  void HeaderFooter(TSMTPConnection&, const std::string& h, const std::string&, const std::string&) override {
    Note("headerfooter " + h);
  }
  bool ExtractAttachments(TSMTPConnection&, const std::string& f, bool u, bool o) override {
    return Note("extract " + f + (u ? " unpack" : "") + (o ? " overwrite" : ""));
  }
  bool StripAttachments(TSMTPConnection&) override { return Note("strip"); }
  bool ParcelLink(TSMTPConnection&, const TContentFilterParcelLink& s) override { return Note("parcel " + s.Account); }
  bool Tarpit(const std::string& ip) override { return Note("tarpit " + ip); }
  void SetRecipientsFlags(TSMTPConnection& c, int32_t f) override {
    Note("flags " + std::to_string(f));
    TContentFilterEngine::SetRecipientsFlags(c, f);
  }
  void SetRecipientsFolder(TSMTPConnection& c, const std::string& f) override {
    Note("folder " + f);
    TContentFilterEngine::SetRecipientsFolder(c, f);
  }
  // Copies and moves to a folder both arrive here. They differ in the note by target and flags:
  // the full rule set gives "copyto Copies 65" for its copy and "copyto Moved 0" for its move.
  bool CopyToFolder(TSMTPConnection&, const std::string& s, int32_t f) override {
    Note("copyto " + s + " " + std::to_string(f));
    return CopyResult;
  }
  void SpamThresholds(TSMTPConnection&, bool acceptOthers) override {
    Note(std::string("thresholds") + (acceptOthers ? " accept" : ""));
  }
  bool ActionSQL(TSMTPConnection&, const std::string& conn, const std::string&) override { return Note("sql " + conn); }
  bool Archive(TSMTPConnection&, TDateTime t) override {
    // The cast drops the time of day, so the note holds a whole day number that a test can work
    // out with TryEncodeDate.
    Note("archive " + std::to_string(static_cast<int64_t>(t)));
    return ArchiveResult;
  }
  // Claims success without touching the disk, so a test can still look at the message file after a
  // move.
  bool DeleteMessageFile(TSMTPConnection&) override { return Note("delete file"); }

private:
  // Answers True so that an override can record and report success in one return statement.
  bool Note(const std::string& s) {
    Calls.push_back(s);
    return true;
  }
};

// The smallest filter that runs: active, matching every message through sreAll, with no action
// set. Callers switch on just the actions they want to watch. With next False the run ends after
// this filter instead of going on to the following one.
TContentFilterItem Filter(const std::string& title, bool next = true) {
  TContentFilterItem f;
  f.Active = true;
  f.Title = title;
  TContentFilterCondition all;
  all.Expression = sreAll;
  f.Conditions.push_back(all);
  f.Action.NextFilter = next;
  return f;
}

// Gives each test its own config, archive, mail and temp paths below one temporary folder. Message
// writes a message file and fills a connection for it, Run sends that connection through the
// filters with a recorder in place of the real engine, and the outcome is read from the return
// value, Response, UseResponse, the recorder and the connection itself.
class ContentFilterRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    ForceDirectory(Dir / "config/", true);
    ForceDirectory(Dir / "archive/", true);
    ForceDirectory(Dir / "mail/", true);
    settings->ConfigPath = Dir / "config/";
    settings->ArchivePath = Dir / "archive/";
    settings->MailPath = Dir / "mail/";
    settings->TempPath = Dir / "temp/";
  }

  // A message file of text with CR LF line ends.
  std::string WriteMessage(const std::string& name, const std::string& text) {
    // Callers write bare LF. Text that already has CR LF would come out as CR CR LF, since the CR
    // is added before each LF without looking at what precedes it.
    std::string crlf;
    for (char ch : text) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    const std::string path = Dir / name;
    std::ofstream(path, std::ios::binary) << crlf;
    return path;
  }
  static std::string Read(const std::string& path) {
    // A file that cannot be opened gives an empty string, not an error, so a comparison with
    // expected text is what reveals it.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TSMTPConnection Message(const std::string& text) {
    TSMTPConnection c;
    // The counter gives every message of a test its own file (msg1.eml, msg2.eml), so a later
    // message does not overwrite one that an earlier connection still names.
    c.FileName = WriteMessage("msg" + std::to_string(++FCount) + ".eml", text);
    c.From = "<sender@example.org>";
    c.RemoteAddress = "192.0.2.7";
    c.Recipient = "<a@x.org>;<b@y.org>;";
    c.Recipients = 2;
    return c;
  }
  int32_t Run(TSMTPConnection& c, const TContentFilters& filters, TEngineRecorder& engine) {
    // Response and UseResponse are members of the fixture, so after several runs they hold what
    // the last one left.
    return RunContentFilters(c, Response, UseResponse, filters, nullptr, nullptr, nullptr, 0, &engine);
  }

  test::TempDir Dir;
  test::TScopedSettings settings;
  std::string Response;
  bool UseResponse = false;

private:
  int FCount = 0;
};

// Several tests lean on these values: the reply subject becomes "Re: Hello World", the Date header
// gives the archive day 2030-01-01, and the body word alpha is what the rule set test searches
// for.
const char* const kPlainMessage =
    "From: Ann <ann@example.org>\nTo: b@y.org\nSubject: Hello World\nDate: Tue, 01 Jan 2030 10:00:00 +0000\n"
    "Content-Type: text/plain\n\nbody alpha\n";

TEST_F(ContentFilterRunTest, EveryActionOfOneFilterRunsInTheFixedOrder) {
  // The first filter of FullRuleSet brings the actions; its conditions are replaced by match-all
  // so that they run for any message. The emptied RespondSubject makes the reply take its subject
  // from the message, and the blanks round the title show that MatchingFilter is trimmed.
  TContentFilterItem f = test::FullRuleSet().front();
  f.Conditions = Filter("").Conditions;
  f.Title = "  Full  ";
  f.Action.RespondSubject.clear();
  f.Action.ExternalFilterType = eftExecutable;
  TSMTPConnection c = Message(kPlainMessage);
  TEngineRecorder engine;
  EXPECT_EQ(Run(c, {f}, engine), kContentFilterNone) << "the accept after the reject wins";

  // Encrypt gives 1, priority 5 gives 2 | 5 * 4, and message flags 0x41 give 0x20 | (0x41 << 6).
  // Together 1 | 2 | 20 | 32 | 4160 is 4215, the number expected in the "flags" entry and in the
  // recipient attribute.
  const int32_t flags = 1 | 2 | 5 * 4 | 0x20 | (0x41 << 6);
  TDateTime day = 0;
  ASSERT_TRUE(TryEncodeDate(2030, 1, 1, day));
  const std::string date = std::to_string(static_cast<int64_t>(day));
  // The whole list is compared, so a missing, added or swapped call fails the test. Deletion of
  // the file has to stay last: the copies, the extraction and both archive calls come before it,
  // while the message is still there.
  const std::vector<std::string> expected = {
      "verdict delete",
      "verdict quarantine",
      "execute /opt/filters/check",
      "verdict reject",
      "verdict accept",
      "repair",
      "copy copy@example.org; from <sender@example.org> file " + std::to_string(c.FileName.size()),
      "append append.txt",
      "compose filter@example.org to admin@example.org [Matched] cr",
      "compose postmaster@example.org to <sender@example.org> [Re: Hello World] trim",
      "edit X-Filter: \"hit\"",
      "headerfooter header.txt",
      "extract /var/extract/ unpack overwrite",
      "strip",
      "parcel links@example.org",
      "tarpit 192.0.2.7",
      "flags " + std::to_string(flags),
      "folder Junk",
      "copyto Copies " + std::to_string(0x41),
      "copyto Moved 0",
      "thresholds accept",
      "copy archive@example.org; from <sender@example.org> file " + std::to_string(c.FileName.size()),
      "sql sqlite:rules.db",
      "archive " + date,
      "archive " + date,
      "delete file",
  };
  EXPECT_EQ(engine.Calls, expected);
  EXPECT_EQ(c.MatchingFilter, "Full");
  EXPECT_TRUE(c.SkipArchive);
  // Both counters start at 0 and take the filter's score of -250. A negative score is also what
  // makes the entry above read "thresholds accept".
  EXPECT_EQ(c.SpamHits, -250);
  EXPECT_EQ(c.OtherScore, -250);
  EXPECT_NE(GetSpamReason(c) & kContentFilterSpamReason, 0);
  int32_t attr = 0;
  // The second recipient is read, which shows that flags and folder are set for more than the
  // first.
  ASSERT_TRUE(GetRecipientAttribute(c, 1, aiFlags, attr));
  EXPECT_EQ(attr, flags);
  std::string folder;
  ASSERT_TRUE(GetRecipientAttribute(c, 1, aiFolder, folder));
  EXPECT_EQ(folder, "Junk");
  // The response text stays in place although the accept has changed the result to none.
  EXPECT_EQ(Response, "550 5.7.1 refused");
  EXPECT_TRUE(UseResponse);
}

TEST_F(ContentFilterRunTest, ResultCodesAcrossFilters) {
  enum TAct { Rej, Del, Acc };
  struct TCase {
    std::vector<std::pair<TAct, bool>> Filters;  // action, go on
    int32_t Result;
  } cases[] = {
      {{{Rej, true}, {Del, true}}, kContentFilterReject},
      {{{Rej, true}, {Acc, true}}, kContentFilterNone},
      {{{Del, true}}, kContentFilterDelete},
      {{{Del, false}, {Rej, true}}, kContentFilterDelete},
      {{{Acc, true}, {Del, true}}, kContentFilterDelete},
  };
  for (const TCase& k : cases) {
    TContentFilters filters;
    for (const auto& [act, next] : k.Filters) {
      // The chained conditional below yields one of three bool members as an lvalue, so the
      // assignment after it switches on exactly that action.
      TContentFilterItem f = Filter("f" + std::to_string(filters.size()), next);
      (act == Rej ? f.Action.Reject : act == Del ? f.Action.Delete : f.Action.Accept) = true;
      filters.push_back(f);
    }
    TSMTPConnection c = Message(kPlainMessage);
    TEngineRecorder engine;
    // k refers into the array, so the pointer difference is the row number; a loop that copied the
    // row would make it meaningless.
    EXPECT_EQ(Run(c, filters, engine), k.Result) << "case " << &k - cases;
  }
}

TEST_F(ContentFilterRunTest, TheLastMatchedFilterGivesTheResponse) {
  TContentFilterItem first = Filter("First");
  first.Action.SMTPResponse = true;
  // Blanks at both ends are expected to be trimmed from the response, the line break inside is
  // not.
  first.Action.SMTPMessage = " 550 5.7.1 no\r\nthanks ";
  first.Action.Reject = true;
  // An inactive filter is passed over. If its delete or its title counted, the expected result or
  // response could change.
  TContentFilterItem inactive = Filter("Off");
  inactive.Active = false;
  inactive.Action.Delete = true;
  // This filter has no SMTP response of its own, so its trimmed title becomes the Response and
  // UseResponse falls back to False, while the reject of the first filter stays the result.
  TContentFilterItem second = Filter(" Second ");
  TSMTPConnection c = Message(kPlainMessage);
  TEngineRecorder engine;
  EXPECT_EQ(Run(c, {first, inactive, second}, engine), kContentFilterReject);
  EXPECT_EQ(Response, "Second");
  EXPECT_FALSE(UseResponse);
  EXPECT_EQ(c.MatchingFilter, "First") << "only verdicts and scores name the filter";

  // The response keeps its inner line break.
  TSMTPConnection d = Message(kPlainMessage);
  Run(d, {first}, engine);
  EXPECT_EQ(Response, "550 5.7.1 no\r\nthanks");
  EXPECT_TRUE(UseResponse);
}

TEST_F(ContentFilterRunTest, ReplySubjectIsWorkedOutForEachMessage) {
  TContentFilterItem f = Filter("reply");
  f.Action.RespondWith = true;
  f.Action.RespondFrom = "robot@example.org";
  // One constant rule set serves all four messages. The check at the end that RespondSubject is
  // still empty matters for this: a derived subject written back into the filter would be used for
  // the next message too.
  const TContentFilters filters{f};
  TEngineRecorder engine;
  TSMTPConnection one = Message("Subject: First\n\nx\n");
  Run(one, filters, engine);
  // A subject that already starts with a reply prefix, in capitals here, is kept as it is and gets
  // no second one.
  TSMTPConnection two = Message("Subject: RE: second\n\nx\n");
  Run(two, filters, engine);
  // A null sender is answered at Reply-To, else at From.
  TSMTPConnection three = Message("From: a@z.org\nReply-To: r@z.org\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\n\nx\n");
  three.From = "<>";
  Run(three, filters, engine);
  TSMTPConnection four = Message("From: a@z.org\nSubject: x\n\nx\n");
  four.From = "<>";
  Run(four, filters, engine);
  // The literal is split before the last "e" because a hex escape takes in every hex digit that
  // follows: "\x9Fe" would be read as one escape too large for a char.
  EXPECT_EQ(engine.Calls, (std::vector<std::string>{
                              "compose robot@example.org to <sender@example.org> [Re: First] trim",
                              "compose robot@example.org to <sender@example.org> [RE: second] trim",
                              "compose robot@example.org to r@z.org [Re: Gr\xC3\xBC\xC3\x9F" "e] trim",
                              "compose robot@example.org to a@z.org [Re: x] trim",
                          }));
  EXPECT_TRUE(filters[0].Action.RespondSubject.empty());
}

TEST_F(ContentFilterRunTest, MovesDeleteTheFileOnlyAfterEveryActionAndWhenEveryMoveWorked) {
  // Two filters each ask for a move, one to a folder and one to the archive, and the second also
  // appends to a file. The deletion is due once, after the append of the second filter, and not at
  // the end of the first.
  TContentFilterItem move = Filter("move");
  move.Action.MoveToFolder = true;
  move.Action.MoveToFolderText = "Moved";
  move.Action.CopyToArchive = true;
  TContentFilterItem later = Filter("later");
  later.Action.MoveToArchive = true;
  later.Action.Append = true;
  later.Action.AppendFile = "log.txt";

  TEngineRecorder ok;
  TSMTPConnection c = Message(kPlainMessage);
  Run(c, {move, later}, ok);
  ASSERT_FALSE(ok.Calls.empty());
  EXPECT_EQ(ok.Calls.back(), "delete file");
  EXPECT_EQ(std::count(ok.Calls.begin(), ok.Calls.end(), "delete file"), 1);
  EXPECT_TRUE(FileExistsUtf8(c.FileName, true)) << "the recorder deletes nothing";

  TEngineRecorder failedArchive;
  // The folder move still succeeds here. One failed move among several is enough to keep the file,
  // otherwise a message could be lost from the place it failed to reach.
  failedArchive.ArchiveResult = false;
  TSMTPConnection d = Message(kPlainMessage);
  Run(d, {move, later}, failedArchive);
  EXPECT_EQ(std::count(failedArchive.Calls.begin(), failedArchive.Calls.end(), "delete file"), 0);

  TEngineRecorder failedCopy;
  failedCopy.CopyResult = false;
  TSMTPConnection e = Message(kPlainMessage);
  Run(e, {move}, failedCopy);
  EXPECT_EQ(std::count(failedCopy.Calls.begin(), failedCopy.Calls.end(), "delete file"), 0);

  // The real deletion.
  TSMTPConnection f = Message(kPlainMessage);
  // ContentFilterEngine() is the real engine, so this call removes the file that the recorder only
  // pretended to delete.
  EXPECT_TRUE(ContentFilterEngine().DeleteMessageFile(f));
  EXPECT_FALSE(FileExistsUtf8(f.FileName, true));
}

TEST_F(ContentFilterRunTest, ScoreAddsUpAndDecidesTheRecipientsAgain) {
  TContentFilterItem plus = Filter("plus");
  plus.Action.Score = 300;
  TContentFilterItem minus = Filter("minus");
  minus.Action.Score = -100;
  TEngineRecorder engine;
  TSMTPConnection c = Message(kPlainMessage);
  // SpamHits starts at 50 and goes to 350, then 250. OtherScore starts at 0 and holds the filters'
  // share alone, 300 - 100 = 200. Each scoring filter decides the thresholds anew, and only the
  // negative score passes acceptOthers. The last filter that scored gives MatchingFilter.
  c.SpamHits = 50;
  Run(c, {plus, minus}, engine);
  EXPECT_EQ(c.SpamHits, 250);
  EXPECT_EQ(c.OtherScore, 200);
  EXPECT_EQ(c.MatchingFilter, "minus");
  EXPECT_EQ(engine.Calls, (std::vector<std::string>{"thresholds", "thresholds accept"}));
}

TEST_F(ContentFilterRunTest, TarpitsTheClientWithTheFilterReason) {
  ASSERT_NE(TarpitClass(), nullptr);
  TContentFilterItem f = Filter("tarpit");
  f.Action.TarpitIP = true;
  TSMTPConnection c = Message(kPlainMessage);
  c.RemoteAddress = "198.51.100.67";
  std::string response;
  bool use = false;
  // Without an engine argument the run uses the real engine, so the address really lands in the
  // process-wide tarpit list. It differs from the address Message gives, which keeps other tests
  // out of this entry.
  RunContentFilters(c, response, use, {f}, nullptr, nullptr, nullptr, 0);
  uint8_t reason = 0;
  ASSERT_TRUE(TarpitClass()->IsTarpit("198.51.100.67", &reason));
  EXPECT_EQ(reason, 67);
}

// The execute action starts the program from an argument vector: a
// subject built for a shell stays one argument, and the exit code does not
// change the run's result.
TEST_F(ContentFilterRunTest, ExecuteKeepsAVariableOneArgument) {
  const std::string script = Dir / "record.sh";
  const std::string out = Dir / "argv.txt";
  // printf repeats its format for each argument, so the file holds the argument count and then
  // every argument closed by "|". The exit code 7 is there to show that a failing program leaves
  // the result at none.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << out << "'\nexit 7\n";
  // The script is started directly, not handed to an interpreter, so it needs the execute
  // permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  TContentFilterItem f = Filter("exec");
  f.Action.Execute = true;
  f.Action.ExternalFilterType = eftExecutable;
  f.Action.ExternalFilterFile = script + " first %%subject%%";
  // Read by a shell, the ";" would end the command and touch would create the file pwned, and
  // $(id) would be replaced. The expected output has 2 arguments with the subject unchanged as the
  // second, and no such file.
  TSMTPConnection c = Message("Subject: a b; touch '" + Dir / "pwned" + "' $(id)\n\nx\n");
  std::string response;
  bool use = false;
  EXPECT_EQ(RunContentFilters(c, response, use, {f}, nullptr, nullptr, nullptr, 0), kContentFilterNone);
  EXPECT_EQ(Read(out), "2|first|a b; touch '" + Dir / "pwned" + "' $(id)|");
  EXPECT_FALSE(FileExistsUtf8(Dir / "pwned", true));
}

TEST_F(ContentFilterRunTest, RecipientFlagsAndTheSignedMessageCheck) {
  struct {
    bool Encrypt;
    int32_t Priority, MessageFlags, Flags;
  } flagCases[] = {
      {false, 0, 0, 0}, {true, 0, 0, 1}, {false, 1, 0, 6}, {true, 1, 0, 7}, {false, 0, 3, 0x20 | (3 << 6)},
  };
  for (const auto& k : flagCases)
    EXPECT_EQ(ContentFilterRecipientFlags(k.Encrypt, k.Priority, k.MessageFlags), k.Flags);

  struct {
    const char* Type;
    bool Signed;
  } typeCases[] = {
      {"multipart/signed; protocol=\"application/pkcs7-signature\"", true},
      {"application/pkcs7-mime; smime-type=enveloped-data", true},
      {"application/x-pkcs7-mime", true},
      {"text/plain", false},
      {"multipart/mixed; boundary=signed", false},
  };
  for (const auto& k : typeCases)
    EXPECT_EQ(IsSignedOrSMIMEMessage(WriteMessage("t.eml", std::string("Content-Type: ") + k.Type + "\n\nx\n")),
              k.Signed)
        << k.Type;

  // Encrypt on a signed message with priority 1: only the priority bits.
  TContentFilterItem f = Filter("prio");
  f.Action.Encrypt = true;
  f.Action.Priority = 1;
  TEngineRecorder engine;
  TSMTPConnection c = Message("Content-Type: multipart/signed; protocol=x\n\nx\n");
  Run(c, {f}, engine);
  int32_t flags = 0;
  ASSERT_TRUE(GetRecipientAttribute(c, 0, aiFlags, flags));
  // Without the check for a signed message the encrypt bit would be there as well and the value
  // would be 7.
  EXPECT_EQ(flags, 6);
}

TEST_F(ContentFilterRunTest, HeaderEditLines) {
  const std::string original =
      "Subject: Hello World\nX-Old: 1\nX-A: a\nX-B: b\nKeep: k\n\nbody\n";
  // In an edit line a leading 1 deletes and another character sets. A "^" after it makes the edit
  // conditional: a pattern follows the name, and "||" parts it from the new value. "Hello World"
  // against ^Hello (\w+)$ puts World into $1, giving "Hi World". Patterns respect case, and a
  // conditional edit of an absent header adds nothing. A line with a lone CR is dropped whole, so
  // it cannot bring in a second header.
  struct TCase {
    std::string Edits;
    std::vector<std::pair<std::string, std::string>> Expect;  // header, value ("" absent)
  } cases[] = {
      {"0X-Test:a:b", {{"X-Test", "a:b"}}},
      {"0 X-Test : spaced \n\n", {{"X-Test", "spaced"}}},
      {"xSubject: replaced", {{"Subject", "replaced"}}},
      {"1X-Old:", {{"X-Old", ""}, {"Keep", "k"}}},
      {"1X-*:", {{"X-A", ""}, {"X-B", ""}, {"X-Old", ""}, {"Keep", "k"}}},
      {"0^Subject: ^Hello (\\w+)$||Hi $1", {{"Subject", "Hi World"}}},
      {"0^Subject: ^hello||no", {{"Subject", "Hello World"}}},
      {"0^X-Missing: .*||new", {{"X-Missing", ""}}},
      {"1^X-A: ^a$", {{"X-A", ""}, {"X-B", "b"}}},
      {"0X-Bad: a\rInjected: x", {{"X-Bad", ""}, {"Injected", ""}}},
      {"0X-Eight: \xC3\xA4rger", {{"X-Eight", "=?utf-8?Q?=C3=A4rger?="}}},
      {"0X-One: 1\n0X-Two: 2\n1Keep:", {{"X-One", "1"}, {"X-Two", "2"}, {"Keep", ""}}},
  };
  for (const TCase& k : cases) {
    TSMTPConnection c = Message(original);
    // The name is kept before the edit, because the edited message may lie in another file and the
    // connection then points to that one.
    const std::string first = c.FileName;
    ApplyEditHeaders(c, k.Edits, false);
    for (const auto& [name, value] : k.Expect) {
      bool found = false;
      const std::string got = ReadHeaderValue(c.FileName, name + ": ", found, rhFirst, std::string(), std::string());
      EXPECT_EQ(found ? got : std::string(), value) << k.Edits << " / " << name;
    }
    EXPECT_TRUE(FileExistsUtf8(first, true)) << "DeleteOld False keeps the file the connection came with";
    EXPECT_NE(Read(c.FileName).find("\r\n\r\nbody\r\n"), std::string::npos) << k.Edits;
  }

  // The reader: operation, trimmed name and value, the conditional split.
  const std::vector<THeaderEdit> edits = ReadHeaderEdits("1 ^X-C : ^a||b\r\n\n0:novalue\n0Plain");
  // Fatal on purpose of the indexing below, which would otherwise read past a shorter vector.
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_TRUE(edits[0].Delete && edits[0].Conditional);
  EXPECT_EQ(edits[0].Name, "X-C: ");
  EXPECT_EQ(edits[0].Expression, "^a");
  EXPECT_EQ(edits[0].Value, "b");
  EXPECT_EQ(edits[1].Name, "Plain: ");
  EXPECT_EQ(edits[1].Value, "");
}

TEST_F(ContentFilterRunTest, AppendWritesOneLineBelowTheAllowedFolders) {
  TSMTPConnection c = Message(kPlainMessage);
  // The quoted part of the file name is a date format, and a relative name lands below the config
  // folder, here in config/logs/. The missing logs folder is created on the way.
  ASSERT_TRUE(AppendToTextFile(c, "logs/\"yyyy\".txt", "line one\r\nsecond %%subject%%", false));
  ASSERT_TRUE(AppendToTextFile(c, "logs/\"yyyy\".txt", "again", false));
  const std::string year = FormatDateTimeAnsi("yyyy", NowLocal());
  const std::string file = Dir / ("config/logs/" + year + ".txt");
  // Each call ends its text with one CR LF and leaves breaks inside the text alone. The second
  // call adds to the file because its last argument is False; with True the archive file below
  // holds only the latest text.
  EXPECT_EQ(Read(file), "line one\r\nsecond Hello World\r\nagain\r\n");
  ASSERT_TRUE(AppendToTextFile(c, Dir / "archive/a.txt", "fresh", true));
  ASSERT_TRUE(AppendToTextFile(c, Dir / "archive/a.txt", "rewritten", true));
  EXPECT_EQ(Read(Dir / "archive/a.txt"), "rewritten\r\n");

  // Refused: outside every allowed folder, climbing out, a variable whose
  // value is a path, control characters.
  TSMTPConnection hostile = Message("Subject: ../../etc/x\n\nx\n");
  for (const std::string& name : {std::string("/tmp/gs-not-here.txt"), std::string("../outside.txt"),
                                 std::string("logs/%%subject%%.txt"), std::string("bad\x01name.txt")})
    EXPECT_FALSE(AppendToTextFile(hostile, name, "x", false)) << name;
  EXPECT_FALSE(AppendToTextFile(c, "", "x", false));
  // Taken from the config folder, "../outside.txt" would be this path, so its absence shows that
  // the refusal came before any write.
  EXPECT_FALSE(FileExistsUtf8(Dir / "outside.txt", true));
}

// A ZIP made by python3's zipfile with the entry names given.
std::string MakeZip(const std::string& path, const std::vector<std::string>& names) {
  std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
  // The names are Python literals with their own quotes, pasted into the script as code. A
  // backslash is therefore escaped twice, once for C++ and once for Python: the entry arrives as
  // a\..\b. Each entry's content names the entry, so a test can tell where an extracted file came
  // from.
  for (const std::string& n : names) script += "z.writestr(zipfile.ZipInfo(" + n + "), 'data of ' + " + n + ")\n";
  script += "z.close()\n";
  const std::string py = path + ".py";
  std::ofstream(py) << script;
  const int rc = std::system(("python3 '" + py + "' '" + path + "'").c_str());
  std::filesystem::remove(py);
  // An empty string tells the caller that python3 was missing or failed.
  return rc == 0 ? path : std::string();
}

TEST_F(ContentFilterRunTest, ExtractionKeepsEveryNameInsideTheFolder) {
  const std::string evil = MakeZip(Dir / "evil.zip", {"'../x'", "'/abs'", "'a\\\\..\\\\b'", "'ok.txt'"});
  const std::string good = MakeZip(Dir / "good.zip", {"'sub/deep.txt'", "'top.txt'"});
  if (evil.empty() || good.empty()) {
    // On a build server a missing python3 must fail, since a skip there would go unnoticed;
    // elsewhere the test is skipped.
    if (test::UnderCI()) FAIL() << "python3 could not make the ZIP fixtures";
    GTEST_SKIP() << "python3 could not make the ZIP fixtures";
  }
  auto part = [](const std::string& name, const std::string& zip) {
    return "--B\nContent-Type: application/zip; name=\"" + name + "\"\nContent-Transfer-Encoding: base64\n"
           "Content-Disposition: attachment; filename=\"" + name + "\"\n\n" + Base64EncodeStr(Read(zip)) + "\n";
  };
  const std::string message = "Subject: files\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
                              "--B\nContent-Type: text/plain\n\nhello\n" +
                              part("../../evil.zip", evil) + part("good.zip", good) +
                              "--B\nContent-Type: text/plain; name=\"note.txt\"\n"
                              "Content-Disposition: attachment; filename=\"note.txt\"\n\nnote\n--B--\n";
  TSMTPConnection c = Message(message);
  // The folder name comes from the subject, "files", and is relative, so the files belong in
  // config/out/files/.
  ASSERT_TRUE(ExtractMessageAttachments(c, "out/%%subject%%/", true, false));
  const std::string out = Dir / "config/out/files/";
  std::vector<std::string> outside;
  // Walks the whole temporary folder and collects every regular file outside the target. Messages
  // and archives are left out by extension because the test itself writes them there.
  for (const auto& e : std::filesystem::recursive_directory_iterator(Dir.Path()))
    if (e.is_regular_file() && e.path().string().rfind(out, 0) != 0 && e.path().extension() != ".eml" &&
        e.path().extension() != ".zip")
      outside.push_back(e.path().string());
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(outside.empty()) << "written outside the folder: " << outside.front();
  std::vector<std::string> inside;
  // Folders would be listed here as well, so the expected names also show that sub/ was not
  // created. "../../evil.zip" loses its slashes and keeps its dots, which gives "....evil.zip".
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) inside.push_back(e.path().filename().string());
  std::sort(inside.begin(), inside.end());
  // The hostile archive stays packed under a name without its path; the
  // good one is unpacked flat and goes.
  EXPECT_EQ(inside, (std::vector<std::string>{"....evil.zip", "deep.txt", "note.txt", "top.txt"}));
  EXPECT_EQ(Read(out + "deep.txt"), "data of sub/deep.txt");

  // A second extraction numbers the names instead of overwriting.
  ASSERT_TRUE(ExtractMessageAttachments(c, "out/files/", false, false));
  int notes = 0;
  for (const auto& e : std::filesystem::directory_iterator(out))
    if (e.path().filename().string().rfind("note", 0) == 0) ++notes;
  EXPECT_EQ(notes, 2);

  // A folder outside every allowed one is refused.
  EXPECT_FALSE(ExtractMessageAttachments(c, "/tmp/gs-nowhere/", false, false));
}

class ContentFilterActionSQLTest : public DBKindTest {};

// The statement gets the message's values as data: a subject built to end
// the statement is stored as it stands.
TEST_P(ContentFilterActionSQLTest, ActionBindsTheMessageValues) {
  test::RunSQL(*query, "CREATE TABLE cfhits (subject VARCHAR(200))");
  const std::string conn = GetParam().ConnectionText(tmp, "kind");
  TContentFilterItem f = Filter("sql");
  f.Action.DB = true;
  f.Action.DBConn = conn;
  // The quotes round the variable belong to the template. With plain text replacement the quote in
  // the subject would end the string and the rest would run as SQL.
  f.Action.DBSQL = "INSERT INTO cfhits (subject) VALUES ('%%subject%%')";
  TSMTPConnection c;
  c.FileName = tmp.Path() + "/sql.eml";
  std::ofstream(c.FileName, std::ios::binary) << "Subject: it's'); DROP TABLE cfhits; --\r\n\r\nx\r\n";
  std::string response;
  bool use = false;
  RunContentFilters(c, response, use, {f}, nullptr, nullptr, nullptr, 0);
  // True stands for a row found. The lookup binds the same subject, so it also shows that the
  // table survived and holds the text unchanged; the next message has another subject and finds
  // none.
  EXPECT_TRUE(RunContentFilterSQL(c, conn, "SELECT subject FROM cfhits WHERE subject = '%%subject%%'", true));
  c.FileName = tmp.Path() + "/other.eml";
  std::ofstream(c.FileName, std::ios::binary) << "Subject: other\r\n\r\nx\r\n";
  EXPECT_FALSE(RunContentFilterSQL(c, conn, "SELECT subject FROM cfhits WHERE subject = '%%subject%%'", true));
  // A table left in a database that outlasts the test would make the next CREATE TABLE fail.
  test::RunSQL(*query, "DROP TABLE cfhits");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContentFilterActionSQLTest, ::testing::Values(kSQLite, kMariaDB, kPostgreSQL),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ContentFilterRunTest, TheRunIndexesTheRuleSetItHolds) {
  // Builds a filter that rejects a message whose body contains the word. kPlainMessage contains
  // alpha and not beta, so the result tells which of the two rule sets was used.
  auto bodyFilter = [](const std::string& word) {
    TContentFilterItem f = Filter(word);
    f.Conditions.front().Expression = sreHeader;
    f.Conditions.front().HeaderType = htBody;
    f.Conditions.front().ContainType = ctContain;
    f.Conditions.front().Contain = word;
    f.Action.Reject = true;
    return f;
  };
  ASSERT_TRUE(SaveContentFiltersFile(Dir / "config/content.xml", {bodyFilter("alpha")}));
  ASSERT_NE(ContentFilterHolder(), nullptr);
  ContentFilterHolder()->ReLoad();
  TSMTPConnection c = Message(kPlainMessage);
  {
    // The instance keeps the alpha set for this block. The result stays a reject although the file
    // and the holder have moved on to beta by then.
    TContentFilterInstance held;
    // A reload in the middle of the run: the held set is the one indexed.
    ASSERT_TRUE(SaveContentFiltersFile(Dir / "config/content.xml", {bodyFilter("beta")}));
    ContentFilterHolder()->ReLoad();
    TEngineRecorder engine;
    EXPECT_EQ(Run(c, held.Filters(), engine), kContentFilterReject);
  }
  // Through the engine's call the new set is in force.
  EXPECT_EQ(SMTPContentSecurity().RunContentFilters(c), kContentFilterNone);
  ASSERT_TRUE(SaveContentFiltersFile(Dir / "config/content.xml", {bodyFilter("alpha")}));
  ContentFilterHolder()->ReLoad();
  EXPECT_EQ(SMTPContentSecurity().RunContentFilters(c), kContentFilterReject);
  // The holder outlives this test, so the rules are removed and reloaded to keep them from acting
  // on messages of later tests.
  std::filesystem::remove(Dir / "config/content.xml");
  ContentFilterHolder()->ReLoad();
}

TEST_F(ContentFilterRunTest, RuleFileRunsWithAFreshRecord) {
  TContentFilterItem f = Filter("file");
  f.Action.Delete = true;
  ASSERT_TRUE(SaveContentFiltersFile(Dir / "rules.xml", {f}));
  TSMTPConnection c = Message(kPlainMessage);
  bool loaded = false, matched = false;
  TEngineRecorder engine;
  EXPECT_EQ(RunContentFilterFile(c, Dir / "rules.xml", &loaded, nullptr, &matched, &engine), kContentFilterDelete);
  EXPECT_TRUE(loaded && matched);
  // Both flags are still True from the first call, so finding them False shows that a file that
  // cannot be loaded writes them too. The result is then none, as for a run without a match.
  EXPECT_EQ(RunContentFilterFile(c, Dir / "none.xml", &loaded, nullptr, &matched, &engine), kContentFilterNone);
  EXPECT_FALSE(loaded || matched);
}

}  // namespace
}  // namespace gs
