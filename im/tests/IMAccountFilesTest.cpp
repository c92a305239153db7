// The IM files of accounts, domains and the server: the roster (items, group
// references, filters, a failed save), pending.dat (its head, one line per
// stanza, appends from many threads), privacy lists, the server-to-server
// host table, last.dat, the message logs and histories, and the checks that
// keep JIDs from naming files outside their folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "config/ConfigServices.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "im/IMSettings.h"
#include "im/IMUnit.h"
#include "im/IMUnitFiles.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"
#include "testsupport/XmllintCheck.h"
#include "im/tests/IMAccountsFixture.h"

namespace gs {
namespace {

// Only CRLF ends a line here, so a bare line feed stays inside its line. Text after the last CRLF
// counts as a line only when it is not empty: "a\r\nb" and "a\r\nb\r\n" both give two lines. The
// size checks below rely on that.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// ---- folders and JIDs ----------------------------------------------------------------

TEST(IMPaths, WhichJIDsMayNameAFile) {
  // Local part, domain and resource are bounded separately: 1023 characters pass in each at once,
  // 1024 in any one of them fail. The case with a NUL gives its length, 18, because a string built
  // from the bare literal would end at the NUL and test plain "alice@exa" instead.
  const struct {
    std::string JID;
    bool Allowed;
  } cases[] = {
      {"alice@example.org", true},
      {"alice@example.org/phone/two", true},
      {"example.org", true},
      {"a:b@example.org", true},
      {"", false},
      {"@example.org", false},
      {"alice@", false},
      {"alice@..", false},
      {"..", false},
      {".", false},
      {"a\\b@example.org", false},
      {"alice@exa\\mple.org", false},
      {"a@b@example.org", false},
      {std::string("alice@exa\0mple.org", 18), false},
      {"alice\n@example.org", false},
      {"alice@example.org/ph\tone", false},
      {std::string(1023, 'l') + "@" + std::string(1023, 'd') + "/" + std::string(1023, 'r'), true},
      {std::string(1024, 'l') + "@example.org", false},
      {"alice@" + std::string(1024, 'd'), false},
      {"alice@example.org/" + std::string(1024, 'r'), false},
  };
  // The long cases run to thousands of letters, so a failure prints only the first 40.
  for (const auto& c : cases) EXPECT_EQ(JIDCanNameFile(c.JID), c.Allowed) << c.JID.substr(0, 40);
}

TEST(IMPaths, HistoryFolderNames) {
  // An empty Name means the peer gets no folder. Characters such as ":", "*" and the slash before
  // a resource become "_" one for one, while dot names, climbing paths and backslashes are refused
  // outright rather than rewritten.
  const struct {
    const char* Peer;
    const char* Name;
  } cases[] = {
      {"bob@example.org", "bob@example.org"},
      {"a:b@example.org", "a_b@example.org"},
      {"bob@example.org/phone", "bob@example.org_phone"},
      {"b*o?b|<x>\"@example.org", "b_o_b__x__@example.org"},
      {"..", ""},
      {".", ""},
      {"../../etc", ""},
      {"bob\\@example.org", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HistoryFolderName(c.Peer), c.Name) << c.Peer;
}

TEST_F(IMFiles, AccountAndDomainFolders) {
  // A relative account path is taken below the mail root, with or without its closing slash. An
  // absolute one is accepted only when it already lies below that root. The empty result is the
  // refusal, which callers have to check before adding a file name to it.
  EXPECT_EQ(GetIMAccountPath("example.org/bob"), MailRoot + "example.org/bob/~im/");
  EXPECT_EQ(GetIMAccountPath(MailRoot + "example.org/kept/"), MailRoot + "example.org/kept/~im/");
  EXPECT_EQ(GetIMAccountPath("/etc/"), "");
  EXPECT_EQ(GetIMAccountPath("../outside/"), "");
  EXPECT_EQ(GetIMAccountPath(""), "");
  // The property query reaches the same folder through its seam.
  EXPECT_EQ(ConfigMessaging().IMAccountPath("example.org/bob/"), MailRoot + "example.org/bob/~im/");

  // The user and resource are cut off and the domain is lowered before the lookup. The fixture
  // serves example.org alone, so other.net has no folder even though it is a well-formed domain.
  EXPECT_EQ(DomainConfigFolder("alice@Example.ORG/phone"), ConfigFolder + "example.org/");
  EXPECT_EQ(DomainConfigFolder("example.org"), ConfigFolder + "example.org/");
  EXPECT_EQ(DomainConfigFolder("bob@other.net"), "");
  EXPECT_EQ(DomainConfigFolder("bob@.."), "");
  EXPECT_EQ(DomainConfigFolder(""), "");
}

// ---- roster.dat ------------------------------------------------------------------------

TEST_F(IMFiles, RosterAskFollowsTheSubscription) {
  // The fields of a line are JID, name, groups, ask, subscription, type and tags. The ask in the
  // file does not decide the result: subscriptions 0 and 1 give "subscribe", 2 and above give "",
  // whatever was stored. A shared read turns the stored 0 into 3, and "7x" is read as its leading
  // number.
  const struct {
    const char* Line;
    bool Shared;
    const char* Ask;
    int32_t Subscription;
  } cases[] = {
      {"a@x.org;A;;;0;;", false, "subscribe", 0},
      {"a@x.org;A;;Subscribe;3;;", false, "", 3},
      {"a@x.org;A;;subscribe;1;;", false, "subscribe", 1},
      {"a@x.org;A;;;2;;", false, "", 2},
      {"a@x.org;A;;;0;;", true, "", 3},
      {"a@x.org;A;;SUBSCRIBE;7x;;", false, "", 7},
      {"a@x.org;A", false, "subscribe", 0},
  };
  for (const auto& c : cases) {
    test::Put(Alice + "roster.dat", std::string(c.Line) + "\r\n");
    TRoster roster;
    // Starts as true so that a load that forgets to clear it is caught.
    bool error = true;
    ASSERT_TRUE(LoadRoster(Alice, roster, "", "", c.Shared, false, &error)) << c.Line;
    EXPECT_FALSE(error);
    ASSERT_EQ(roster.size(), 1u);
    EXPECT_EQ(roster[0].Ask, c.Ask) << c.Line;
    EXPECT_EQ(roster[0].SubscriptionValue, c.Subscription) << c.Line;
  }
}

TEST_F(IMFiles, RosterItemsAreDecodedAndFiltered) {
  // Six lines give three items. The blank line and the one without a JID are passed over, and the
  // second bob is a duplicate, because the first one loses its "/phone" and becomes the same
  // address. Carol's line ends in a bare line feed, which must be accepted too.
  test::Put(Alice + "roster.dat",
            "bob%40example.org%2Fphone;Bob%20%3BJ;Friends;;3;;\r\n"
            "carol@example.org;Carol;Work;;3;conference;%3Cx%2F%3E\n"
            "\r\n"
            ";nobody;;;3\r\n"
            "bob@example.org;Bob again;;;3\r\n"
            "dave@example.org;Dave;Family;;1;;\r\n");
  TRoster roster;
  ASSERT_TRUE(LoadRoster(Alice, roster, "", "", false, false, nullptr));
  ASSERT_EQ(roster.size(), 3u);
  EXPECT_EQ(roster[0].JID, "bob@example.org");
  // Fields are split at ";" before they are decoded, so an escaped %3B comes back as part of the
  // name instead of starting a new field.
  EXPECT_EQ(roster[0].Name, "Bob ;J");
  EXPECT_EQ(roster[1].FType, "conference");
  EXPECT_EQ(roster[1].XTags, "<x/>");
  EXPECT_EQ(roster[1].Groups, "Work");

  // The JID filter ignores case and resource, and Invert keeps what it does not match. The group
  // filter is a list parted by ";" that also ignores case, and an item passes when one of the
  // names fits. The results stay in file order.
  const struct {
    const char* JIDFilter;
    const char* GroupFilter;
    bool Invert;
    std::vector<std::string> JIDs;
  } cases[] = {
      {"Bob@Example.org/laptop", "", false, {"bob@example.org"}},
      {"bob@example.org", "", true, {"carol@example.org", "dave@example.org"}},
      {"", "work", false, {"carol@example.org"}},
      {"", "family;friends", false, {"bob@example.org", "dave@example.org"}},
      {"nobody@example.org", "", false, {}},
  };
  for (const auto& c : cases) {
    // Begins with one blank item, which must be gone afterwards: a read that is not shared
    // replaces the caller's roster. The return value tells whether the roster has items, so the
    // filter that matches nobody gives false.
    TRoster found{TRosterItem{}};
    EXPECT_EQ(LoadRoster(Alice, found, c.JIDFilter, c.GroupFilter, false, c.Invert, nullptr), !c.JIDs.empty());
    std::vector<std::string> jids;
    for (const TRosterItem& item : found) jids.push_back(item.JID);
    EXPECT_EQ(jids, c.JIDs) << c.JIDFilter << " " << c.GroupFilter;
  }
  // A shared read adds to what the caller has.
  TRoster both = roster;
  // The same three addresses are already in the roster, so the shared read adds none and returns
  // false. The size of 3 shows that it neither cleared nor doubled them.
  EXPECT_FALSE(LoadRoster(Alice, both, "", "", true, false, nullptr));
  EXPECT_EQ(both.size(), 3u);
}

// Damaged lines: what is left of each after decoding, or nothing.
TEST_F(IMFiles, MalformedRosterLines) {
  // An escape that is not two hex digits stays as plain text, as in "%zz" or "a%4". "%2F%2F"
  // decodes to two slashes, which leaves nothing in front of the resource and so no JID. A
  // reference to an unknown group expands to no members.
  const struct {
    const char* Line;
    const char* JID;  // "" when the line gives no item
    const char* Name;
  } cases[] = {
      {"%zz@x.org;%;%%;;3", "%zz@x.org", "%"},
      {"a%4@x.org;B%2;;;3;;;;;extra;fields", "a%4@x.org", "B%2"},
      {"%2F%2F;n;;;3", "", ""},
      {"/res;n;;;3", "", ""},
      {";;;;;;", "", ""},
      {"[]", "", ""},
      {"[nosuchgroup@example.org];x;y;;3", "", ""},
      {"b@x.org;\x01;;;-5", "b@x.org", "\x01"},
  };
  for (const auto& c : cases) {
    test::Put(Alice + "roster.dat", std::string(c.Line) + "\r\n");
    TRoster roster;
    bool error = true;
    // A file whose lines give no item returns false with error false as well. Callers tell a
    // damaged or empty roster from an unreadable one by the error flag, not by the return value.
    EXPECT_EQ(LoadRoster(Alice, roster, "", "", false, false, &error), *c.JID != 0) << c.Line;
    EXPECT_FALSE(error) << c.Line;
    if (*c.JID == 0) continue;
    ASSERT_EQ(roster.size(), 1u) << c.Line;
    EXPECT_EQ(roster[0].JID, c.JID);
    EXPECT_EQ(roster[0].Name, c.Name);
  }
}

TEST_F(IMFiles, AGroupReferenceExpandsToItsIMMembersAndIsSavedAsOneLine) {
  // In a reference line the third field is the label for the members' group. The name field is not
  // used, and the stored subscription 0 does not count, since members are given kSubscriptionBoth.
  const std::string reference = "[team@example.org];ignored;Team%20mates;;0;;";
  test::Put(Alice + "roster.dat", reference + "\r\nzoe@x.org;Zoe;;;3;;\r\n");
  TRoster roster;
  ASSERT_TRUE(LoadRoster(Alice, roster, "", "", false, false, nullptr));
  // carol may not use IM and the outside address has no account.
  ASSERT_EQ(roster.size(), 3u);
  // Each member carries the raw reference line it came from. SaveRoster needs it to write the line
  // back instead of the people it stood for.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(roster[i].VirtualFromGroup, reference);
    EXPECT_EQ(roster[i].Groups, "Team mates");
    EXPECT_EQ(roster[i].SubscriptionValue, kSubscriptionBoth);
    EXPECT_TRUE(roster[i].Ask.empty());
  }
  // The group's own member list includes alice, so she appears in her own roster. Her account name
  // is "Alice Smith;first", of which the roster shows only the part before the semicolon.
  EXPECT_EQ(roster[0].JID, "alice@example.org");
  EXPECT_EQ(roster[0].Name, "Alice Smith");
  EXPECT_EQ(roster[1].JID, "bob@example.org");
  EXPECT_TRUE(roster[2].VirtualFromGroup.empty());

  // A reference without a label files the members under the group's name.
  test::Put(Alice + "roster.dat", "[team@example.org]\r\n");
  // The JID filter is applied to the expanded members, not to the reference line, so one person
  // can be picked out of a group.
  ASSERT_TRUE(LoadRoster(Alice, roster, "bob@example.org", "", false, false, nullptr));
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].Groups, "team@example.org");

  // Written back: the two members are their reference line once.
  TRoster again;
  test::Put(Alice + "roster.dat", reference + "\r\nzoe@x.org;Zoe;;;3;;\r\n");
  ASSERT_TRUE(LoadRoster(Alice, again, "", "", false, false, nullptr));
  ASSERT_TRUE(SaveRoster(Alice, again));
  // The reference returns byte for byte, while zoe's line is built anew from her fields, which is
  // why her "@" is now %40. Code that compares files before and after a save must expect this.
  EXPECT_EQ(test::Get(Alice + "roster.dat"), reference + "\r\nzoe%40x.org;Zoe;;;3;;\r\n");
}

TEST_F(IMFiles, ALargeRosterReadsBackEqual) {
  // Ask and subscription are paired as "subscribe" with 0 and "" with 3, because loading derives
  // the ask from the subscription. Another pairing, such as "" with 0, would not read back equal.
  TRoster roster;
  for (int i = 0; i < 2000; ++i) {
    TRosterItem item;
    item.JID = "user" + std::to_string(i) + "@example.net";
    item.Name = "Name; with % and + \xC3\xA9 " + std::to_string(i);
    item.Groups = i % 3 ? "A;;B c" : "";
    item.Ask = i % 2 ? "subscribe" : "";
    item.SubscriptionValue = i % 2 ? 0 : 3;
    item.FType = i % 7 ? "" : "conference";
    item.XTags = i % 5 ? "" : "<group>x\r\ny</group>";
    roster.push_back(item);
  }
  ASSERT_TRUE(SaveRoster(Alice, roster));
  // Every fifth item has a line break in its XTags and many have ";" in the name or groups. The
  // count stays at 2000 only if these are escaped on saving.
  EXPECT_EQ(Lines(test::Get(Alice + "roster.dat")).size(), 2000u);
  TRoster back;
  ASSERT_TRUE(LoadRoster(Alice, back, "", "", false, false, nullptr));
  ASSERT_EQ(back.size(), roster.size());
  for (size_t i = 0; i < roster.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].JID, roster[i].JID);
    EXPECT_EQ(back[i].Name, roster[i].Name);
    EXPECT_EQ(back[i].Groups, roster[i].Groups);
    EXPECT_EQ(back[i].Ask, roster[i].Ask);
    EXPECT_EQ(back[i].SubscriptionValue, roster[i].SubscriptionValue);
    EXPECT_EQ(back[i].FType, roster[i].FType);
    EXPECT_EQ(back[i].XTags, roster[i].XTags);
    // One broken item usually means many, so the loop ends at the first instead of printing up to
    // 2000 failures. The trace above names its index.
    if (HasFailure()) break;
  }
}

TEST_F(IMFiles, RosterReadAndWriteFailures) {
  // Holds one item at first, so the empty roster expected below proves that a load without a file
  // clears what the caller had.
  TRoster roster{TRosterItem{}};
  bool error = true;
  // No file: an empty roster, no error.
  EXPECT_FALSE(LoadRoster(Alice, roster, "", "", false, false, &error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(roster.empty());
  EXPECT_FALSE(LoadRoster("", roster, "", "", false, false, &error));
  EXPECT_FALSE(SaveRoster("", roster));

  // A file that is there but cannot be read, through the process's cache.
  test::Put(Alice + "roster.dat", "old@example.org;Old;;;3;;\r\n");
  TStubFilesCache cache;
  // The process now points at a local object, so the previous cache must be put back before this
  // test returns. Only EXPECT checks are used until then: a failing ASSERT would leave at once and
  // skip the restore.
  ISmallFilesCache* previous = SetSmallFilesCache(&cache);
  cache.Unreadable = Alice + "roster.dat";
  EXPECT_FALSE(LoadRoster(Alice, roster, "", "", false, false, &error));
  EXPECT_TRUE(error);
  cache.Unreadable.clear();
  EXPECT_TRUE(LoadRoster(Alice, roster, "", "", false, false, &error));
  EXPECT_FALSE(error);

  // A save that cannot finish leaves the old roster as it was; the cache
  // drops its copy either way.
  ForceDirectory(Alice + "roster.dat.tmpmvx/blocked", true);
  // The folder made above sits where the save wants its temporary file, and having a child it
  // cannot simply be replaced.
  TRoster replacement(1);
  replacement[0].JID = "new@example.org";
  EXPECT_FALSE(SaveRoster(Alice, replacement));
  EXPECT_EQ(test::Get(Alice + "roster.dat"), "old@example.org;Old;;;3;;\r\n");
  // Exactly one entry: the loads dropped nothing, and the failed save dropped the file once.
  // Without that drop the cache could go on serving a copy that no longer matches the disk.
  EXPECT_EQ(cache.Dropped, std::vector<std::string>{Alice + "roster.dat"});
  // The child goes first, then its parent, which clears the way for the save below.
  RemoveDirUtf8(Alice + "roster.dat.tmpmvx/blocked", true);
  RemoveDirUtf8(Alice + "roster.dat.tmpmvx", true);
  EXPECT_TRUE(SaveRoster(Alice, replacement));
  EXPECT_EQ(test::Get(Alice + "roster.dat"), "new%40example.org;;;;0;;\r\n");
  SetSmallFilesCache(previous);
}

// ---- pending.dat ---------------------------------------------------------------------

TEST_F(IMFiles, PendingFileGrowsByOneLinePerStanza) {
  // The two flags at the end choose the sendto value: true and true give "single", true and false
  // "all", false and false "jid". The stanza's own line break is written as character references,
  // which keeps a record on one line.
  AppendPendingData(Alice, "alice@example.org", "<message to=\"alice@example.org\">\r\n<body>a & b</body></message>",
                    true, true);
  EXPECT_EQ(test::Get(Alice + "pending.dat"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<pending>\r\n"
            "<data sendto=\"single\" jid=\"alice@example.org\">&lt;message to=&quot;alice@example.org&quot;&gt;"
            "&#13;&#10;&lt;body&gt;a &amp; b&lt;/body&gt;&lt;/message&gt;</data>\r\n");
  AppendPendingData(Alice, "alice@example.org/phone", "<presence/>", true, false);
  AppendPendingData(Alice, "alice@example.org/\"x\"", "<iq/>", false, false);
  const std::vector<std::string> lines = Lines(test::Get(Alice + "pending.dat"));
  // Two head lines and three records: the head is written only by the append that finds no file
  // yet.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "<data sendto=\"all\" jid=\"alice@example.org/phone\">&lt;presence/&gt;</data>");
  EXPECT_EQ(lines[4], "<data sendto=\"jid\" jid=\"alice@example.org/&quot;x&quot;\">&lt;iq/&gt;</data>");
  // The file is never closed; completed, it is a document.
  test::ExpectXmllintAccepts({test::Get(Alice + "pending.dat") + "</pending>\r\n"});
}

// A pending.dat of whole records only: one head, then Count records whose
// stanza is 3,000 letters of its writer ("a" for writer 0, and so on).
void ExpectWholePendingRecords(const std::string& file, size_t count) {
  // A lost record, a second head or a torn line would change this count. The ASSERTs here leave
  // only this helper, not the test that called it, so a caller that loops has to ask HasFailure
  // itself.
  const std::vector<std::string> lines = Lines(test::Get(file));
  ASSERT_EQ(lines.size(), 2u + count);
  EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_EQ(lines[1], "<pending>");
  // The back reference asks for the first letter 2,999 times more, so a record with another
  // writer's bytes mixed in does not match.
  const std::regex record("<data sendto=\"all\" jid=\"t([0-9])@example.org\">&lt;message&gt;([a-j])\\2{2999}&lt;/message&gt;</data>");
  for (size_t i = 2; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, record)) << i;
    // The letter must also belong to the writer named in the jid: "c" is 2 and goes with t2.
    EXPECT_EQ(m[2].str()[0] - 'a', m[1].str()[0] - '0');
  }
}

void AppendPendingRecords(const std::string& folder, int writer, int count) {
  // The writer number must be 0 to 9, because the pattern above reads one digit and the letters a
  // to j.
  const std::string stanza = "<message>" + std::string(3000, static_cast<char>('a' + writer)) + "</message>";
  for (int i = 0; i < count; ++i) AppendPendingData(folder, "t" + std::to_string(writer) + "@example.org", stanza, true, false);
}

TEST_F(IMFiles, PendingAppendsFromManyThreadsStayWhole) {
  // Eight writers with 40 records each make 320, plus the head. All threads are joined before the
  // file is read, so no append is still under way.
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([this, t] { AppendPendingRecords(Alice, t, kEach); });
  for (std::thread& t : threads) t.join();
  ExpectWholePendingRecords(Alice + "pending.dat", kThreads * kEach);
}

// Run only as a child of the test below: appends the records of its writer
// number to the folder it is given.
constexpr const char* kPendingChildFolder = "GS_PENDING_CHILD_FOLDER";
constexpr const char* kPendingChildWriter = "GS_PENDING_CHILD_WRITER";
// Used by the child for writing and by the parent for counting, so that both always agree: two
// children make 200 records.
constexpr int kPendingChildRecords = 100;

// The DISABLED_ prefix keeps this out of ordinary runs, and the parent passes the flag that allows
// it. The child's fixture makes folders of its own, so the shared one has to come through the
// environment. Without both variables it fails before writing.
TEST_F(IMFiles, DISABLED_PendingChildAppends) {
  const char* folder = std::getenv(kPendingChildFolder);
  const char* writer = std::getenv(kPendingChildWriter);
  ASSERT_TRUE(folder && writer);
  AppendPendingRecords(folder, std::atoi(writer), kPendingChildRecords);
}

// Service processes appending to one account's new pending.dat at once: one
// head, every record whole, however their writes fall.
TEST_F(IMFiles, PendingAppendsFromTwoProcessesStayWhole) {
  // Each round uses a new folder, because the contest over who writes the head exists only while
  // pending.dat is not there yet.
  for (int round = 0; round < 4; ++round) {
    const std::string folder = Dir / ("pending" + std::to_string(round) + "/");
    ForceDirectory(folder, true);
    test::TChildProcess children[2];
    for (int w = 0; w < 2; ++w) {
      TSpawnOptions options;
      options.OutputFile = folder + "child" + std::to_string(w) + ".log";
      options.Environment = {std::string(kPendingChildFolder) + "=" + folder,
                             std::string(kPendingChildWriter) + "=" + std::to_string(w)};
      // Both children are started before either is waited for. Waiting inside this loop would run
      // them one after the other, and their appends would never meet.
      ASSERT_TRUE(children[w].Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=IMFiles.DISABLED_PendingChildAppends"},
                                    options))
          << children[w].LastError();
    }
    for (int w = 0; w < 2; ++w) {
      ASSERT_TRUE(children[w].Wait(120000));
      EXPECT_EQ(children[w].ExitCode(), 0) << test::Get(folder + "child" + std::to_string(w) + ".log");
    }
    ExpectWholePendingRecords(folder + "pending.dat", 2 * kPendingChildRecords);
    // The check above may have failed inside its helper, which does not end this test.
    if (HasFailure()) break;
  }
}

// ---- privacy.dat ---------------------------------------------------------------------

TEST(IMPrivacy, ListItemsInDocumentOrder) {
  TPrivacy privacy;
  // Three blank items are there beforehand: the result must be five, not eight, as parsing
  // replaces the list.
  privacy.List.resize(3);
  ParsePrivacyList(privacy,
                   "<list name=\"work\">"
                   "<item type=\"jid\" value=\"boss@example.org\" action=\"allow\" order=\"1\"/>"
                   "<item type=\"group\" value=\"Spam\" action=\"deny\"><message/><presence-in/></item>"
                   "<item type=\"subscription\" value=\"none\" action=\"block\"><iq/><presence-out/></item>"
                   "<item action=\"allow\"/>"
                   "<item type=\"JID\" value=\"x\"/>"
                   "</list>");
  ASSERT_EQ(privacy.List.size(), 5u);
  const std::array<bool, 5> all{true, true, true, true, true};
  EXPECT_EQ(privacy.List[0].Type_, ptJID);
  EXPECT_EQ(privacy.List[0].Value, "boss@example.org");
  EXPECT_EQ(privacy.List[0].Action, paAllow);
  EXPECT_EQ(privacy.List[0].Source, all);
  EXPECT_EQ(privacy.List[1].Type_, ptGroup);
  EXPECT_EQ(privacy.List[1].Action, paDeny);
  // The children of an item switch on single flags, in the order message, iq, presence-in,
  // presence-out. The fifth flag is true in either case. An item with no such children, like the
  // first, applies to all five.
  EXPECT_EQ(privacy.List[1].Source, (std::array<bool, 5>{true, false, true, false, true}));
  EXPECT_EQ(privacy.List[2].Type_, ptSubscription);
  // The action "block" is read as a deny.
  EXPECT_EQ(privacy.List[2].Action, paDeny);
  EXPECT_EQ(privacy.List[2].Source, (std::array<bool, 5>{false, true, false, true, true}));
  // A missing type means the item fits everyone, but an unknown one gives ptNone. Types are
  // compared with case, so "JID" counts as unknown.
  EXPECT_EQ(privacy.List[3].Type_, ptAll);
  EXPECT_EQ(privacy.List[4].Type_, ptNone);

  // A value is cut to 255 characters, and the item is taken although its list is never closed.
  ParsePrivacyList(privacy, "<list><item value=\"" + std::string(300, 'v') + "\"/>");
  ASSERT_EQ(privacy.List.size(), 1u);
  EXPECT_EQ(privacy.List[0].Value.size(), 255u);

  // Damaged lists give the items that can be told, or none.
  const struct {
    std::string XML;
    size_t Items;
  } damaged[] = {
      {"", 0},
      {"not xml at all", 0},
      {"<list name=\"x\">", 0},
      {"<item", 0},
      {"<list><item type=\"jid\"><item action=\"allow\"/></item></list>", 2},
      {std::string(2000, '<') + "item/>", 0},
  };
  // The same object is used throughout, so a count of 0 also proves that the items of the case
  // before were cleared.
  for (const auto& d : damaged) {
    ParsePrivacyList(privacy, d.XML);
    EXPECT_EQ(privacy.List.size(), d.Items) << d.XML.substr(0, 40);
  }
}

TEST_F(IMFiles, PrivacyListsAreLoadedAndAnswered) {
  const std::string work = "<list name=\"work\"><item type=\"jid\" value=\"boss@example.org\" action=\"deny\"/></list>";
  const std::string home = "<list name=\"home\"><item action=\"allow\"/><item action=\"deny\"/></list>";
  // The first line names the default list, then each list has two lines, its name and its encoded
  // XML. The name line is what counts: the second list is found as "home away" though its XML says
  // "home". Encoding keeps the XML on a single line.
  test::Put(Alice + "privacy.dat", "work\r\nwork\r\n" + URLEncode(work) + "\r\nhome+away\r\n" + URLEncode(home) + "\r\n");

  // The default list becomes active; the reply lists the default and every list.
  TPrivacy privacy;
  TXMLObject reply;
  EXPECT_EQ(LoadPrivacyLists(Alice, privacy, &reply, "", true, true), 0u);
  EXPECT_EQ(privacy.Default, "work");
  EXPECT_EQ(privacy.Active, "work");
  ASSERT_EQ(privacy.List.size(), 1u);
  EXPECT_EQ(privacy.List[0].Value, "boss@example.org");
  EXPECT_EQ(reply.XML(false, false, 0),
            "<default name=\"work\"/><list name=\"work\"/><list name=\"home away\"/>");

  // One list asked for: the active one is named and the list's XML handed back as stored.
  TXMLObject asked;
  EXPECT_EQ(LoadPrivacyLists(Alice, privacy, &asked, "<query><list name=\"home away\"/></query>", false, false),
            kPrivacyActiveNotLoaded);
  EXPECT_EQ(asked.XML(false, false, 0), "<active name=\"work\"/>" + home);
  // The list asked for has two items, yet the one item of "work" remains: a query only returns a
  // list's XML and does not load it over the active one.
  EXPECT_EQ(privacy.List.size(), 1u);

  // Results are bits that can be combined, as in the first case. Asking for two lists at once is
  // refused with its own bit alone.
  const struct {
    const char* Query;
    uint32_t Result;
  } cases[] = {
      {"<query><list name=\"gone\"/></query>", kPrivacyListNotFound | kPrivacyActiveNotLoaded},
      {"<query><list name=\"work\"/><list name=\"home\"/></query>", kPrivacyManyLists},
  };
  for (const auto& c : cases) {
    TXMLObject answer;
    EXPECT_EQ(LoadPrivacyLists(Alice, privacy, &answer, c.Query, false, false), c.Result) << c.Query;
  }

  // Without a file there is nothing to load, and no active list.
  TPrivacy none;
  // A null reply is accepted when the caller wants only the lists.
  EXPECT_EQ(LoadPrivacyLists(Dir / "nowhere/", none, nullptr, "", true, true), kPrivacyActiveNotLoaded);
  EXPECT_TRUE(none.Default.empty());
}

// ---- imhosts.dat ---------------------------------------------------------------------

TEST_F(IMFiles, ServerHostTable) {
  test::Put(ConfigFolder + "imhosts.dat",
            "secure.example.com=;ssl\r\n"
            "\r\n"
            "jabber.org;jabber.net = xmpp.jabber.org:5269\r\n"
            "other.org=host.other.org;SSL\n"
            "plain.org=10.0.0.5;nossl\r\n"
            "no equals sign\r\n");
  // An empty target stands for the domain itself, several domains can share a line, and blanks
  // around "=" are dropped. The SSL word ignores case but must match whole, so "nossl" does not
  // switch it on. The line without "=" is skipped.
  const struct {
    const char* Domain;
    bool Found;
    const char* Target;
    bool SSL;
  } cases[] = {
      {"secure.example.com", true, "secure.example.com", true},
      {"JABBER.net", true, "xmpp.jabber.org:5269", false},
      {"other.org", true, "host.other.org", true},
      {"plain.org", true, "10.0.0.5", false},
      {"unknown.org", false, "unknown.org", false},
  };
  // Allowing any server changes only the return value: unknown.org then resolves to itself without
  // SSL, and listed domains keep their table entries.
  for (const bool anyServer : {false, true}) {
    SetIM(false, false, anyServer);
    for (const auto& c : cases) {
      std::string target;
      bool ssl = true;
      EXPECT_EQ(ResolveIMHost(c.Domain, target, ssl), c.Found || anyServer) << c.Domain;
      EXPECT_EQ(target, c.Target) << c.Domain;
      EXPECT_EQ(ssl, c.SSL) << c.Domain;
    }
  }
  std::string target;
  bool ssl = false;
  EXPECT_FALSE(LookupIMHost("unknown.org", target, ssl));
  DeleteFileUtf8(ConfigFolder + "imhosts.dat", true);
  // The entry was found before, so this shows that a deleted table is noticed at the next lookup.
  EXPECT_FALSE(LookupIMHost("secure.example.com", target, ssl));
}

// ---- last.dat ------------------------------------------------------------------------

TEST_F(IMFiles, LastDatGivesTheConnectionHandle) {
  const struct {
    const char* Text;
    int32_t Handle;
  } cases[] = {
      {"<data><handle>4711</handle><time>1</time></data>", 4711},
      {"<?xml version=\"1.0\"?>\r\n<data><handle>12</handle></data>", 12},
      {"<data><other>5</other></data>", 0},
      {"  99 ", 99},
      {"0", 0},
      {"junk", 0},
  };
  for (const auto& c : cases) {
    test::Put(Alice + "last.dat", c.Text);
    TUserSetting account;
    // Starts at -1, so a handle of 0 must have been written by the call and not left over.
    int32_t handle = -1;
    std::string text;
    ASSERT_TRUE(ReadLastDat("alice@example.org", account, handle, &text)) << c.Text;
    EXPECT_EQ(handle, c.Handle) << c.Text;
    EXPECT_EQ(text, c.Text);
    EXPECT_EQ(account.Get(TUserSetting::Name), "Alice Smith;first");
  }
  DeleteFileUtf8(Alice + "last.dat", true);
  TUserSetting account;
  int32_t handle = -1;
  // An account without the file still succeeds, with handle 0. False is kept for an address that
  // is no user: one unknown and one that is a group.
  EXPECT_TRUE(ReadLastDat("alice@example.org", account, handle, nullptr));
  EXPECT_EQ(handle, 0);
  EXPECT_FALSE(ReadLastDat("nobody@example.org", account, handle, nullptr));
  EXPECT_FALSE(ReadLastDat("team@example.org", account, handle, nullptr));
}

// ---- IM logs -------------------------------------------------------------------------

TEST(IMLogs, LineFormat) {
  TDateTime when = 0;
  ASSERT_TRUE(TryEncodeDate(2026, 3, 7, when));
  // The time is a fraction of a day: 9:05:02 is 32,702 seconds, divided by 86,400.
  when += (9 * 3600 + 5 * 60 + 2) / 86400.0;
  EXPECT_EQ(IMLogLine("a@x", "b@y", "hello", "", when), "[2026-03-07 09:05:02] <a@x> <b@y> hello\r\n");
  // The blank after the subject stays even when the body is empty.
  EXPECT_EQ(IMLogLine("a@x", "b@y", "", "News", when), "[2026-03-07 09:05:02] <a@x> <b@y> [News] \r\n");
  EXPECT_EQ(MessageBodyText("a &amp; b\nc"), "a & b\n c");
  EXPECT_EQ(MessageBodyText("Hi <b>there</b>"), "Hi there");
}

// A line feed in any field would start a line that reads as an entry of its
// own: every field's further lines are indented, as the body's are.
TEST(IMLogs, EveryFieldStaysInsideItsEntry) {
  TDateTime when = 0;
  ASSERT_TRUE(TryEncodeDate(2026, 3, 7, when));
  const std::string forged = "x\n[2026-03-07 00:00:00] <admin@x> <b@y> forged";
  const std::string forgedIndented = "x\n [2026-03-07 00:00:00] <admin@x> <b@y> forged";
  const struct {
    std::string From, To, Body, Subject, Want;
  } cases[] = {
      {forged, "b@y", "hi", "", "[2026-03-07 00:00:00] <" + forgedIndented + "> <b@y> hi\r\n"},
      {"a@x", forged, "hi", "", "[2026-03-07 00:00:00] <a@x> <" + forgedIndented + "> hi\r\n"},
      {"a@x", "b@y", "hi", forged, "[2026-03-07 00:00:00] <a@x> <b@y> [" + forgedIndented + "] hi\r\n"},
      {"a@x", "b@y", forged, "", "[2026-03-07 00:00:00] <a@x> <b@y> " + forgedIndented + "\r\n"},
      // A body that MessageBodyText indented already keeps its one blank.
      {"a@x", "b@y", MessageBodyText("one\ntwo"), "", "[2026-03-07 00:00:00] <a@x> <b@y> one\n two\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(IMLogLine(c.From, c.To, c.Body, c.Subject, when), c.Want);
}

TEST_F(IMFiles, MessagesGoToTheServerLogAndBothHistories) {
  SetIM(true, true, false);
  // Nothing to log: nothing written.
  EXPECT_FALSE(LogIMMessage("alice@example.org", "bob@example.org", "", ""));
  // Not even the folder is made when body and subject are both empty.
  EXPECT_FALSE(test::Exists(LogFolder + "im"));

  ASSERT_TRUE(LogIMMessage("alice@example.org", "bob@example.org", "hi bob", "greeting"));
  // Histories have one file a month, the server log one a day. The entry itself is the same text
  // in all three places.
  const std::string month = FormatDateTimeAnsi("yyyymm", NowLocal());
  const std::string logs = test::Get(LogFolder + "im/" + FormatDateTimeAnsi("yyyymmdd", NowLocal()) + ".log");
  EXPECT_NE(logs.find("] <alice@example.org> <bob@example.org> [greeting] hi bob\r\n"), std::string::npos) << logs;
  EXPECT_EQ(test::Get(Alice + "history/bob@example.org/" + month + ".log"), logs);
  EXPECT_EQ(test::Get(MailRoot + "example.org/bob/~im/history/alice@example.org/" + month + ".log"), logs);

  // A peer of another server, a peer that names no file.
  ASSERT_TRUE(LogIMMessage("alice@example.org", "x:y@remote.net", "yo", ""));
  // The peer has no account here, so only the sender's side gets a history, under the peer's
  // cleaned folder name.
  EXPECT_TRUE(test::Exists(Alice + "history/x_y@remote.net/" + month + ".log"));
  EXPECT_FALSE(WriteUserHistory("alice@example.org", "..", "line\r\n", NowLocal()));
  EXPECT_FALSE(WriteUserHistory("x@remote.net", "alice@example.org", "line\r\n", NowLocal()));
  std::vector<std::string> peers;
  // Listing the folder proves that the refused ".." left nothing behind. The names are sorted
  // because a directory is read in no fixed order.
  for (const auto& entry : std::filesystem::directory_iterator(Alice + "history")) peers.push_back(entry.path().filename());
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"bob@example.org", "x_y@remote.net"}));

  // Both switches off: nothing is written anywhere.
  SetIM(false, false, false);
  EXPECT_FALSE(LogIMMessage("alice@example.org", "bob@example.org", "quiet", ""));

  SetIM(true, false, false);
  // The resources are cut from both addresses but their case is kept, and subject and body are
  // taken out of the stanza as plain text.
  EXPECT_TRUE(LogMessageStanza("Alice@example.org/phone", "bob@example.org/desk",
                               "<message><subject>s</subject><body>1 &lt; 2\nok</body></message>"));
  // Searched rather than compared whole, because the day's log still holds the entries written
  // earlier in this test.
  EXPECT_NE(test::Get(LogFolder + "im/" + FormatDateTimeAnsi("yyyymmdd", NowLocal()) + ".log")
                .find("<Alice@example.org> <bob@example.org> [s] 1 < 2\n ok\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace gs
