// Mailing-list distribution through the engine's own final delivery:
// header preparation, rights, batches, pacing, the journal, digests,
// personalisation, member merging and removal files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "accounts/AccountUnitStore.h"
#include "accounts/UserGroupsUnit.h"
#include "mailflow/MailingListMembers.h"
#include "mailflow/tests/MailingListFixture.h"
#include "smtp/tests/SMTPTestServices.h"

namespace gs::test {
namespace {

// Drives list distribution and its helpers and compares the results with exact texts. Most
// TListTest cases set fields of List, write the member file, call Post and read Recorder.Batches,
// which keeps growing, so a second Post needs a clear() first. Two cases go round Post: one runs a
// TListThread on a job built by hand, the other stops a job in the middle of a pause. The
// MailingListMembers cases call the merging, source and personalising helpers directly, and
// TRemovalTest works on list files alone.
TEST_F(TListTest, SubjectTagIsAddedOnce) {
  struct {
    std::string SubjectLine, Expected;
  } cases[] = {
      {"Subject: [LIST] news\r\n", "[LIST] news"},
      {"Subject: news\r\n", "[list] news"},
      {"", "[list]"},
  };
  // The text before the bar is the subject tag, the lines after it are extra headers. The tag is
  // recognised in any case, so "[LIST] news" stays as it is, while a message without a Subject
  // gets one holding just "[list]".
  List.Set(ListFields::AddToSubject, "[list]|X-List: news\r\nX-Mailer: lists");
  Members("a@far.test\r\n");
  for (const auto& c : cases) {
    Recorder.Batches.clear();
    Post(Simple(c.SubjectLine));
    ASSERT_EQ(Recorder.Batches.size(), 1u) << c.SubjectLine;
    const std::string text = Recorder.Batches[0].Text;
    EXPECT_EQ(GetStringHeader(text, "Subject: "), c.Expected);
    // A count of 1 shows that the tagged subject replaced the old header instead of joining it as
    // a second one.
    EXPECT_EQ(GetHeaderValue(std::string(), "Subject: ", rhCount, std::string(), text), "1");
    EXPECT_EQ(GetStringHeader(text, "X-List: "), "news");
    EXPECT_EQ(GetStringHeader(text, "X-Mailer: "), "lists");
  }
}

TEST_F(TListTest, SenderAndReplyHeadersAreSet) {
  List.Set(ListFields::SetValue, mhsBoth);
  // With mhsBoth the part before the bar goes into From and the part after it into Reply-To.
  List.Set(ListFields::HeaderValue, "News <news@example.org>|Talk <talk@example.org>");
  Members("a@far.test\r\n");
  Post(Simple());
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  EXPECT_EQ(GetStringHeader(Recorder.Batches[0].Text, "From: "), "News <news@example.org>");
  EXPECT_EQ(GetStringHeader(Recorder.Batches[0].Text, "Reply-To: "), "Talk <talk@example.org>");
  // This is the envelope sender, which follows ListSender (lsOwner from SetUp) and not the From
  // header written above.
  EXPECT_EQ(Recorder.Batches[0].From, "<owner@far.test>");

  // The author's From into Reply-To, the list's value into From.
  Recorder.Batches.clear();
  List.Set(ListFields::SetValue, mhsOn);
  List.Set(ListFields::ValueMode, mhvFrom);
  List.Set(ListFields::SetSender, mhsOn);
  // lsEmpty sends with the null return path "<>", which gives bounces no address to go to.
  List.Set(ListFields::ListSender, lsEmpty);
  Post(Simple());
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  EXPECT_EQ(GetStringHeader(Recorder.Batches[0].Text, "From: "), "News <news@example.org>");
  EXPECT_EQ(GetStringHeader(Recorder.Batches[0].Text, "Reply-To: "), "Author <author@far.test>");
  EXPECT_EQ(Recorder.Batches[0].From, "<>");
}

TEST_F(TListTest, MaxMembersServesTheFirstAndTellsTheOwnerOnce) {
  // Of the five members m0 and m1 are served and m2 to m4 are left out. The owner's notice passes
  // through the same recorder, so it counts as a batch and comes before the members' one.
  List.Set(ListFields::MaxMembers, 2);
  Members(RemoteMembers(5));
  Post(Simple());
  std::vector<std::string> lists;
  for (const TBatch& b : Recorder.Batches) lists.push_back(b.Recipients);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], "<owner@far.test>;");
  EXPECT_NE(Recorder.Batches[0].Text.find("Mailing list news@example.org exceeds the max number of members (2)"),
            std::string::npos);
  EXPECT_EQ(lists[1], "<m0@far.test>;<m1@far.test>;");
}

TEST_F(TListTest, SendToSenderDecidesWhetherTheAuthorIsServed) {
  Members("author@far.test\r\nb@far.test\r\n");
  Post(Simple());
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  EXPECT_EQ(Recorder.Batches[0].Recipients, "<b@far.test>;");
  Recorder.Batches.clear();
  List.Set(ListFields::SendToSender, true);
  Post(Simple(), "<AUTHOR@far.test>");
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  // The recipients keep the spelling of the member file, not the upper case of the envelope
  // sender.
  EXPECT_EQ(Recorder.Batches[0].Recipients, "<author@far.test>;<b@far.test>;");
}

TEST_F(TListTest, OnlyReceiveRightsWithoutDigestGetImmediateCopies) {
  // The number after the semicolon is a set of bits: 1 receives, 4 asks for digests. So 3 (1+2) is
  // served, 5 (1+4) is not because of its digest bit, and 2 and 4 lack the receive bit. r0 gives
  // no rights and falls back to the list's default.
  Members("r1@far.test;1\r\nr2@far.test;2\r\nr3@far.test;3\r\nr4@far.test;4\r\nr5@far.test;5\r\nr0@far.test\r\n");
  Post(Simple());
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  EXPECT_EQ(Recorder.Batches[0].Recipients, "<r1@far.test>;<r3@far.test>;<r0@far.test>;");
}

TEST_F(TListTest, SeparateToNamesEveryMemberFirst) {
  List.Set(ListFields::SeparateTo, true);
  Members("Ann <ann@far.test>\r\nbob@far.test\r\n");
  Post(Simple());
  ASSERT_EQ(Recorder.Batches.size(), 2u);
  EXPECT_EQ(Recorder.Batches[0].Recipients, "<ann@far.test>;");
  // The member takes the place of the list's own address and Carl stays. The display name shows up
  // in To, while the recipient is the bare address.
  EXPECT_EQ(Recorder.Batches[0].To, "Ann <ann@far.test>, Carl <carl@far.test>");
  EXPECT_EQ(Recorder.Batches[1].Recipients, "<bob@far.test>;");
  EXPECT_EQ(Recorder.Batches[1].To, "bob@far.test, Carl <carl@far.test>");
  // The header block still ends where it did: no empty line inside it.
  EXPECT_NE(Recorder.Batches[1].Text.find("\r\n\r\nHello list"), std::string::npos);
}

TEST_F(TListTest, BatchesOfAHundredAreJournalled) {
  Members(RemoteMembers(250));
  Post(Simple());
  ASSERT_EQ(Recorder.Batches.size(), 3u);
  // 250 members are cut into batches of at most 100, which leaves 50 for the third.
  const size_t sizes[] = {100, 100, 50};
  for (size_t i = 0; i < 3; ++i) {
    const TBatch& b = Recorder.Batches[i];
    EXPECT_EQ(std::count(b.Recipients.begin(), b.Recipients.end(), ';'), static_cast<long>(sizes[i]));
    EXPECT_EQ(b.JournalMode, 0600u);
    // An ASSERT, because the substr below adds 11, the length of "&processed=", to this position;
    // from npos the sum would wrap round to 10 and cut at a meaningless place.
    ASSERT_NE(b.Journal.find("&processed="), std::string::npos);
  }
  // The journal grows by every batch sent before.
  EXPECT_EQ(Recorder.Batches[0].Journal.substr(Recorder.Batches[0].Journal.find("&processed=") + 11), "");
  EXPECT_NE(Recorder.Batches[1].Journal.find("%3Cm99%40far.test%3E%3B%3B"), std::string::npos);
  EXPECT_EQ(Recorder.Batches[1].Journal.find("m100%40"), std::string::npos);
  EXPECT_NE(Recorder.Batches[2].Journal.find("m199%40"), std::string::npos);
  // rfind with position 0 can match at the very start alone, so this checks how the journal
  // begins.
  EXPECT_EQ(Recorder.Batches[0].Journal.rfind("mailfile=", 0), 0u);
  EXPECT_NE(Recorder.Batches[0].Journal.find("&useremail=news%40example.org&isspam=0&msgid=incoming1&"),
            std::string::npos);
  // A finished job leaves nothing behind.
  EXPECT_TRUE(Entries(Recorder.JournalFolder).empty());
}

TEST_F(TListTest, ListBatchPacesRemoteMembersPerMinute) {
  // The limit also sets the batch size: 25 members go out as 10, 10 and 5, with a pause between
  // two batches and none after the last.
  List.Set(ListFields::ListBatch, 10u);
  Members(RemoteMembers(25));
  Post(Simple());
  ASSERT_EQ(Recorder.Batches.size(), 3u);
  EXPECT_EQ(std::count(Recorder.Batches[2].Recipients.begin(), Recorder.Batches[2].Recipients.end(), ';'), 5);
  EXPECT_EQ(CountLog("Waiting due limit on msg per second Begin"), 2);
  EXPECT_EQ(CountLog("Waiting due limit on msg per second End"), 2);
  // Each pause lasts until a minute since its window began has passed.
  EXPECT_EQ(Recorder.Sleeps, 120);
  // The test clock stands still while batches go out, so both pauses last a full minute: 2 x 60
  // sleeps that add up to 120000 ms.
  EXPECT_EQ(Recorder.NowMs, 120000);
}

TEST_F(TListTest, ASecondRunSkipsProcessedMembers) {
  Members("a@far.test\r\nB@far.test;1\r\nc@far.test\r\n");
  const std::string message = Dir / "job.tmp";
  WriteAll(message, Simple());
  TListJob job;
  job.FileName = message;
  job.From = "<author@far.test>";
  job.ListFile = ConfigFolder + "news.txt";
  job.Domain = kListDomain;
  job.List = List;
  job.Processed = "<a@far.test>;<b@far.test>;";
  TThreadPtr<TListThread> thread = MakeThread<TListThread>(std::move(job));
  thread->WaitFor();
  thread.reset();
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  EXPECT_EQ(Recorder.Batches[0].Recipients, "<c@far.test>;");
  EXPECT_EQ(CountLog("Mailinglist Re-Processing - Skipping a@far.test"), 1);
  EXPECT_EQ(CountLog("Mailinglist Re-Processing - Skipping B@far.test;1"), 1);
  // The skipped members are still counted as found.
  EXPECT_EQ(CountLog("3 mailinglist members found"), 1);
  // The job deletes its message file when it is done.
  EXPECT_FALSE(FileExistsUtf8(message, true));
}

// The unit's finalisation stops a running job: what it reached is in the
// journal, which stays with its message copy for an administrator.
TEST_F(TListTest, AStoppedRunKeepsItsJournal) {
  // This clock never leaves 0, so the first pause cannot end and the job is held after ten members
  // until it is stopped. The real sleep of 1 ms keeps it from spinning. TearDown puts back the
  // pacing that SetUp saved.
  SetListPacing(TListPacing{[] { return int64_t{0}; }, [](int32_t) {
                              ++gRecorder->Sleeps;
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }});
  List.Set(ListFields::ListBatch, 10u);
  Members(RemoteMembers(25));
  TSMTPConnection c;
  c.FileName = Dir / "post.eml";
  WriteAll(c.FileName, Simple());
  c.From = "<author@far.test>";
  c.State = stDataDone;
  ASSERT_TRUE(DistributeListMessage(c, List, kListDomain));
  // Waits up to 5000 rounds of 1 ms for the first pause, which proves that the first batch is out.
  for (int i = 0; i < 5000 && Recorder.Sleeps == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(Recorder.Sleeps, 0);
  FinalizeMailingListUnit();
  // Starts the unit again so that TearDown and later tests find it usable.
  InitializeMailingListUnit();
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  const std::string journal = FirstJournal(Recorder.JournalFolder);
  ASSERT_FALSE(journal.empty());
  const std::string text = ReadAll(journal);
  // m9 is the last of the ten members served, and m10, the first one not reached, must not be
  // recorded.
  EXPECT_NE(text.find("m9%40far.test%3E%3B%3B"), std::string::npos) << text;
  EXPECT_EQ(text.find("m10%40"), std::string::npos);
  // The message copy has the journal's path without the 8 characters of ".journal".
  EXPECT_EQ(ReadAll(journal.substr(0, journal.size() - 8)), ReadAll(c.FileName));
  DeleteFileUtf8(c.FileName, true);
}

// Members from the domain's accounts, and from a list file that names the
// domain: the line given directly (nesting level 0) keeps its rights, the
// domain's entry (level 1) its display name.
TEST_F(TListTest, MembersFromDomainAccountsAndNestedReferences) {
  // Declares example.org as served here, so its members arrive through RecordLocal and not through
  // the remote spool.
  TServedDomains domains{kListDomain};
  for (const auto& [alias, name] : {std::pair<std::string, std::string>{"ann", "Ann Lee"}, {"bob", ""}}) {
    TUserSetting account = MakeAccount(aaUser, alias + "@" + kListDomain);
    account.Set(TUserSetting::Name, name);
    ASSERT_GE(WriteAccountRecord(kListDomain, account, FindAccountRecordIndex(kListDomain, alias)), 0);
  }
  List.Set(ListFields::SendAllLists, alDomain);
  Post(Simple());
  std::vector<std::string> served;
  for (const TBatch& b : Recorder.Batches) served.push_back(b.Recipients);
  // Sorted so that the check does not depend on the order of the accounts.
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, (std::vector<std::string>{"local ann@example.org", "local bob@example.org"}));
  // Simple() writes no Date, and none is added while EditSentDate is off.
  for (const TBatch& b : Recorder.Batches) EXPECT_TRUE(GetStringHeader(b.Text, "Date: ").empty());

  // A full mailbox is skipped; every copy gets a Date of its own.
  Recorder.Batches.clear();
  List.Set(ListFields::CheckMailbox, true);
  List.Set(ListFields::EditSentDate, true);
  gAccounts.FullMailbox = "bob";
  Post(Simple());
  // Reset before the ASSERT below, which would leave the test early and pass the full mailbox on
  // to the next one.
  gAccounts.FullMailbox = nullptr;
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  EXPECT_EQ(Recorder.Batches[0].Recipients, "local ann@example.org");
  EXPECT_FALSE(GetStringHeader(Recorder.Batches[0].Text, "Date: ").empty());
  List.Set(ListFields::CheckMailbox, false);
  List.Set(ListFields::EditSentDate, false);

  // Digests by default: only the member whose own line gives rights 1.
  Recorder.Batches.clear();
  List.Set(ListFields::SendAllLists, alListFile);
  List.Set(ListFields::DefaultRights, 4);
  List.Set(ListFields::SeparateTo, true);
  // The bracketed line brings in ann and bob from the accounts with the default rights 4, so bob
  // gets digests. Ann is found twice: her own line supplies the rights 1 and the account the name
  // "Ann Lee".
  Members("[example.org]\r\nann@example.org;1\r\n");
  Post(Simple());
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  EXPECT_EQ(Recorder.Batches[0].Recipients, "local ann@example.org");
  EXPECT_EQ(GetStringHeader(Recorder.Batches[0].Text, "To: "), "\"Ann Lee\" <ann@example.org>, Carl <carl@far.test>");
}

TEST_F(TListTest, ExpandsEveryBatchWithoutExternalAccessFromTheSameText) {
  List.Set(ListFields::ListSubject, true);
  List.Set(ListFields::SeparateTo, true);
  Members("a@far.test\r\nb@far.test\r\n");
  Post("From: a@far.test\r\nTo: news@example.org\r\nSubject: s\r\n\r\nWelcome to %%list%%\r\n");
  ASSERT_EQ(Recorder.Batches.size(), 2u);
  for (const TBatch& b : Recorder.Batches) EXPECT_NE(b.Text.find("Welcome to news list"), std::string::npos);
  // SeparateTo makes one batch per member, hence two expansions. Both must ask for a backup at
  // FileName + ".tmp", dot-stuffed text and no external access.
  EXPECT_EQ(Recorder.Expansions, (std::vector<std::string>{"file backup stuffed noexternal",
                                                            "file backup stuffed noexternal"}));
}

TEST_F(TListTest, PersonalisesFromMemberFields) {
  List.Set(ListFields::Personalized, 1);
  // The third part of a line holds percent-encoded fields between ampersands. Field names match in
  // any case, so &NAME=Bob& fills {{name}}; Bob has no city, and that marker becomes empty text.
  Members("ann@far.test;1;&name=Ann%20Lee&city=Oslo&\r\nbob@far.test;1;&NAME=Bob&\r\n");
  // {{ name }} with blanks inside is left as it stands, and {{%%member%%}} is answered by
  // ExpandVariables of the recording security.
  Post("From: a@far.test\r\nSubject: s\r\n\r\nDear {{ name }} {{name}} of {{city}}, {{%%member%%}}\r\n");
  ASSERT_EQ(Recorder.Batches.size(), 2u);
  EXPECT_NE(Recorder.Batches[0].Text.find("Dear {{ name }} Ann Lee of Oslo, Expanded"), std::string::npos);
  EXPECT_NE(Recorder.Batches[1].Text.find("Dear {{ name }} Bob of , Expanded"), std::string::npos);
  for (const std::string& e : Recorder.Expansions) EXPECT_EQ(e, "text %%member%% noexternal");

  // Without markers the job does not personalise: one batch for both.
  Recorder.Batches.clear();
  Post(Simple());
  ASSERT_EQ(Recorder.Batches.size(), 1u);
  EXPECT_EQ(Recorder.Batches[0].Recipients, "<ann@far.test>;<bob@far.test>;");
}

TEST_F(TListTest, DigestFilesNumberTheMessages) {
  List.Set(ListFields::DigestConfirmed, 1);
  Members("a@far.test;4\r\n");
  Post(Simple("Subject: first\r\nReply-To: r@far.test\r\nDate: Thu, 28 Jan 2016 13:05:30 +0000\r\n"));
  Post(Simple("Subject: second\r\nDate: Thu, 28 Jan 2016 13:05:31 +0000\r\n"));
  // The file name comes from the Date header of the posts, 28 Jan 2016, not from the current day.
  const std::string stem = MailRoot + "example.org/news/20160128";
  EXPECT_EQ(ReadAll(stem + ".lst"), "first [Author <author@far.test>]\r\nsecond [Author <author@far.test>]\r\n");
  // Numbering continues across posts into the same file. The headers follow a fixed order, so
  // Reply-To comes after Date although the first post had it before, and it is left out where the
  // post has none.
  EXPECT_EQ(ReadAll(stem + ".tmp"),
            "#1\r\nSubject: first\r\nFrom: Author <author@far.test>\r\nDate: Thu, 28 Jan 2016 13:05:30 +0000\r\n"
            "Reply-To: r@far.test\r\n\r\nHello list\r\n"
            "#2\r\nSubject: second\r\nFrom: Author <author@far.test>\r\nDate: Thu, 28 Jan 2016 13:05:31 +0000\r\n"
            "\r\nHello list\r\n");
  // The digest member got no immediate copy.
  EXPECT_TRUE(Recorder.Batches.empty());
}

// ---- members ----

TEST(MailingListMembers, MergeKeepsTheShallowerRightsAndTheLongerAddress) {
  // Both orders of insertion are tried, because the result must depend on the nesting level and
  // not on which entry came first.
  for (const bool groupFirst : {true, false}) {
    TAnsiStringList members;
    if (groupFirst) members.AddObject("Ann Lee <ann@far.test>;3", TMemberInfo::CreateLevel(1));
    members.AddObject("ann@FAR.test;1", TMemberInfo::CreateLevel(0));
    if (!groupFirst) members.AddObject("Ann Lee <ann@far.test>;3", TMemberInfo::CreateLevel(1));
    members.Add("bob@far.test;2;&x=1&");
    // Neither of these entries carries a level. The first one's spelling, rights and fields win
    // over the bare duplicate.
    members.Add("BOB@far.test");
    MergeListMembers(members);
    ASSERT_EQ(members.GetCount(), 2) << groupFirst;
    EXPECT_EQ(members.Get(0), "Ann Lee <ann@far.test>;1") << groupFirst;
    EXPECT_EQ(members.Get(1), "bob@far.test;2;&x=1&");
  }
}

TEST(MailingListMembers, DatabaseSourceKeepsCommasAndTheJournalLosesThePassword) {
  TUserSetting list;
  list.Set(ListFields::SendAllLists, alODBC);
  // The first three commas separate dsn, user and password; later ones belong to the SQL text, up
  // to the semicolon. The part "ignored" is dropped, and "db,2,3" is appended to the connection as
  // "db;2;3".
  list.Set(ListFields::MailingListFile, "dsn,user,secret,select mail,rights from members;ignored;db,2,3");
  const std::string source = ListDatabaseSource(list);
  std::string connection, sql;
  ParseListSQLSource(source, connection, sql);
  EXPECT_EQ(connection, "dsn;user;secret;db;2;3");
  EXPECT_EQ(sql, "select mail,rights from members");
  // The password's place stays empty between its commas, so the parts after it keep their
  // positions.
  EXPECT_EQ(JournalSourceText(list, source), "dsn,user,,select mail,rights from members;db,2,3");
}

TEST(MailingListMembers, FieldScanAndValues) {
  TempDir dir;
  const std::string file = dir / "m.eml";
  // Names are trimmed and listed once, in order of appearance: a from the header, then b. {{}} has
  // no name, and {{c is cut off by the line end before its closing braces.
  WriteAll(file, "Subject: {{a}}\r\n\r\nx {{ b }} {{a}} {{}} {{c\r\nno marker }} here\r\n");
  std::vector<std::string> fields;
  ASSERT_TRUE(ScanMessageFields(file, fields));
  EXPECT_EQ(fields, (std::vector<std::string>{"a", "b"}));
  WriteAll(file, "Subject: s\r\n\r\nplain\r\n");
  EXPECT_FALSE(ScanMessageFields(file, fields));
  TSMTPConnection send;
  // %C3%B6 are the two UTF-8 bytes of one letter, a plus sign stands for a blank, and "name" finds
  // "Name".
  EXPECT_EQ(MemberFieldValue(send, "&Name=J%C3%B6rg+X&city=&", "name"), "J\xC3\xB6rg X");
  EXPECT_EQ(MemberFieldValue(send, "&name=&", "city"), "");
  // A value brings no markers of its own into the message.
  WriteAll(file, "{{a}}{{b}}\r\n");
  TPersonalizer p;
  ASSERT_TRUE(p.Load(file, {"a", "b"}));
  // The value of a decodes to {{b}}. A second pass over the result would turn it into 2, so the
  // braces left here show that values are not scanned again.
  EXPECT_EQ(p.Render(send, "&a=%7B%7Bb%7D%7D&b=2&"), "{{b}}2\r\n");
}

class TRemovalTest : public TMailFlowTest {};

TEST_F(TRemovalTest, RemovalsMatchWholeAddressesInAnyCase) {
  const std::string list = ConfigFolder + "list.txt";
  // A line of more than 400 characters has to come through the rewrite of the file unshortened.
  const std::string longLine = "long@far.test;1;&note=" + std::string(400, 'x') + "&";
  WriteAll(list, "Bob Smith <bob@far.test>;3\r\nbobby@far.test\r\n" + longLine + "\r\n*@far.test\r\n");
  TSMTPConnection c;
  c.RemoveAddressFile = list;
  // Angle brackets are taken off and the empty entry between the two semicolons is passed over.
  ASSERT_TRUE(AddToRemoveList(c, "<BOB@Far.Test>;;*@far.test"));
  EXPECT_EQ(ReadAll(list + ".rem"), "BOB@Far.Test\r\n*@far.test\r\n");
  ApplyPendingRemovals(list, false, std::string());
  EXPECT_EQ(ReadAll(list), "bobby@far.test\r\n" + longLine + "\r\n");
  EXPECT_FALSE(FileExistsUtf8(list + ".rem", true));

  // The record's own recipients when no address is given.
  c.Recipient = "<x@far.test>;<y@far.test>;";
  // An empty address falls back on c.Recipient, whose two entries become one line each.
  ASSERT_TRUE(AddToRemoveList(c, std::string()));
  EXPECT_EQ(ReadAll(list + ".rem"), "x@far.test\r\ny@far.test\r\n");
}

}  // namespace
}  // namespace gs::test
