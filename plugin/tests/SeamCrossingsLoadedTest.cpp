// Calls that cross subsystems through a seam, in the library as its load
// hook starts it (the whole unit table) from a configuration folder of the
// test's own: a TNEF meeting request read by the mail formats becomes a
// calendar part of the calendar model; the SMTP engine's quota and sending
// counters are the account's stored ones, and it converts a mailbox whose
// account changes type; the domain code splits names and reads calendar
// definitions with the groupware's; a mail to an IM address reaches
// the IM service; a password saved for an account of a directory domain
// reaches the directory (a real slapd).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitQuotas.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitFiles.h"
#include "db/AccountRecords.h"
#include "mime/MailParser.h"
#include "mime/TNEFCalendarModel.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "smtp/SMTPUnitExecutable.h"
#include "smtp/SMTPUnitServices.h"
#include "testsupport/DirectoryServers.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/IMTestHost.h"
#include "testsupport/TNEFWriter.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"

namespace gs {
namespace {

using M = TMailServer;

class SeamCrossingsLoadedTest : public test::LibraryTest {
protected:
  // example.org, its mail under the test's folder, the library restarted
  // on it.
  void Start() {
    WriteSettings(Settings([&](M& m) { m.Set(M::MailPath, FMail.Path() + "/"); }));
    WriteDomains({"example.org"});
    Restart();
  }
  // A user account of example.org, saved as the account save stores it.
  template <typename Change>
  static TUserSetting SaveUser(const std::string& alias, Change change) {
    TUserSetting account;
    account.Set(TUserSetting::Attribute, aaUser);
    account.Set(TUserSetting::Alias, alias);
    account.Set(UserFields::Password, "First-pass-1");
    change(account);
    int32_t number = -1;
    EXPECT_TRUE(SaveAccount("example.org", account, number, "test")) << alias;
    TUserSetting stored;
    EXPECT_TRUE(GetAccountSetting(alias + "@example.org", stored)) << alias;
    return stored;
  }
  std::string Mail(const std::string& name) const { return FMail / name; }

private:
  test::TempDir FMail;
};

// ---- TNEF meeting requests -------------------------------------------------------------

// A mail whose TNEF attachment is a meeting request for "Planning" in
// "Room 4", from Bob to Ann.
std::string MeetingRequestMail() {
  test::TMapiBlock props;
  props.String8(0x001A, {"IPM.Schedule.Meeting.Request"});
  props.String8(0x1000, {"Agenda"});
  const std::string appointment = test::AppointmentSetGuid();
  std::string flags;
  test::PutU32(flags, 0x1);
  props.Named(3, appointment, 0x8217, flags);
  props.Named(30, appointment, 0x8208, test::TMapiBlock::String8Value({"Room 4"}));
  test::TTNEFWriter tnef;
  tnef.MessageString(0x8004, "Planning").MessageProps(props);
  return "From: Bob <bob@example.org>\r\nTo: Ann <ann@example.org>\r\nSubject: Planning\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: application/ms-tnef\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Base64EncodeLines(tnef.Bytes()) + "\r\n--b--\r\n";
}

// The first part of the TNEF message inside the mail file, with its text.
struct TFirstPart {
  std::string Type, Method, Text;
};
TFirstPart ReadFirstTNEFPart(const std::string& file) {
  TRetained<TMailParser> mail(
      TMailParser::Parse(new TStreamReader(new TStringStream(test::Get(file)), true), true, false));
  TFirstPart first;
  TMailStructure* tnef = mail->PartCount() ? mail->Part(0) : nullptr;
  if (!tnef || tnef->PartCount() == 0) return first;
  TMailStructure* part = tnef->Part(0)->PartCount() ? tnef->Part(0)->Part(0) : nullptr;
  if (!part) return first;
  first.Type = part->ContentType(false)->MimeType();
  first.Method = part->ContentType(false)->AttributeValue("method");
  part->MimeStream()->SaveToString(first.Text);
  return first;
}

TEST_F(SeamCrossingsLoadedTest, TNEFMeetingRequestBecomesAnICalendarPart) {
  Start();
  const std::string file = Mail("meeting.eml");
  test::Put(file, MeetingRequestMail());

  const TFirstPart part = ReadFirstTNEFPart(file);
  EXPECT_EQ(part.Type, "text/calendar");
  EXPECT_EQ(part.Method, "REQUEST");
  // The calendar model's own writer: a whole iCalendar document.
  EXPECT_EQ(part.Text.rfind("BEGIN:VCALENDAR\r\n", 0), 0u) << part.Text;
  for (const char* line : {"METHOD:REQUEST\r\n", "VERSION:2.0\r\n", "BEGIN:VEVENT\r\n", "SUMMARY:Planning\r\n",
                           "DESCRIPTION:Agenda\r\n", "LOCATION:Room 4\r\n", "END:VEVENT\r\n", "END:VCALENDAR\r\n"})
    EXPECT_NE(part.Text.find(line), std::string::npos) << line << part.Text;

  StopLibrary();
  EXPECT_EQ(GetTNEFCalendarFactory(), nullptr);
  StartLibrary();
}

// ---- the SMTP engine's account calls -------------------------------------------------------

// The engine's quota question against the account's stored limit (10 KB),
// read back from the account file as the engine reads its accounts.
TEST_F(SeamCrossingsLoadedTest, SMTPQuotaCheckReadsTheStoredLimit) {
  Start();
  const TUserSetting anna = SaveUser("anna", [](TUserSetting& a) {
    a.Set(UserFields::MaxBox, true);
    a.Set(UserFields::MaxBoxSize, 10);
  });
  ASSERT_FALSE(FullMailboxPath(anna.Get(UserFields::MailBoxPath)).empty());

  struct TCase {
    int32_t Size;
    bool Fits;
  };
  for (const TCase& c : {TCase{1024, true}, TCase{10 * 1024, true}, TCase{11 * 1024, false}, TCase{64 * 1024, false}}) {
    EXPECT_EQ(SMTPAccountServices().CheckMailboxQuota(anna, c.Size, "anna@example.org", "example.org", true, false),
              c.Fits)
        << c.Size;
  }
  // Without a limit of its own any size fits.
  const TUserSetting bert = SaveUser("bert", [](TUserSetting&) {});
  EXPECT_TRUE(SMTPAccountServices().CheckMailboxQuota(bert, 64 * 1024, "bert@example.org", "example.org", true, false));
}

// Sent mail adds to the day's counters stored in the account's folder.
TEST_F(SeamCrossingsLoadedTest, SMTPSendingCountersAddToTheStoredOnes) {
  Start();
  const TUserSetting anna = SaveUser("anna", [](TUserSetting& a) { a.Set(TUserSetting::NumberLimitLo, 100); });
  const std::string folder = FullMailboxPath(anna.Get(UserFields::MailBoxPath));
  ASSERT_FALSE(folder.empty());
  std::filesystem::create_directories(folder);
  const TDateTime today = std::floor(LoginNow());
  TDailyCounters stored;
  AddDailyCounters(stored, today, 5, 2048);
  ASSERT_TRUE(WriteDailyCounters(folder, stored));

  SMTPAccountServices().UpdateAccountSendCounters(anna, "example.org", 2, 4096);
  TDailyCounters counters;
  ASSERT_TRUE(counters.Assign(test::Get(folder + kLimitsFile)));
  EXPECT_EQ(counters.Get(TDailyCounters::Day), today);
  EXPECT_EQ(counters.Get(TDailyCounters::Messages), 7u);
  EXPECT_EQ(counters.Get(TDailyCounters::Kilobytes), 5u * 2 + 2u * 4);
}

// An account that changes between POP3 and IMAP has its messages moved by
// the SMTP engine's mailbox conversion.
TEST_F(SeamCrossingsLoadedTest, AccountTypeChangeConvertsTheMailbox) {
  Start();
  TUserSetting anna = SaveUser("anna", [](TUserSetting& a) { a.Set(UserFields::AccountType, atPOP3); });
  const std::string folder = FullMailboxPath(anna.Get(UserFields::MailBoxPath));
  ASSERT_FALSE(folder.empty());
  std::filesystem::create_directories(folder);
  test::Put(folder + "m1.tmp", "Subject: one\r\n\r\nbody\r\n");

  anna.Set(UserFields::AccountType, atIMAP);
  ASSERT_TRUE(SaveAccountByAddress("anna@example.org", anna, "test"));
  EXPECT_FALSE(std::filesystem::exists(folder + "m1.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder + "inbox/m1.imap"));

  anna.Set(UserFields::AccountType, atPOP3);
  ASSERT_TRUE(SaveAccountByAddress("anna@example.org", anna, "test"));
  EXPECT_FALSE(std::filesystem::exists(folder + "inbox/m1.imap"));
  EXPECT_TRUE(std::filesystem::exists(folder + "m1.tmp"));
}

// ---- the domain code's groupware calls -------------------------------------------------------

// Account names split by the address books' splitter, and calendar
// definitions read from the groupware's; none of either once stopped.
TEST_F(SeamCrossingsLoadedTest, DomainCodeUsesTheGroupwareSplitterAndDefinitions) {
  Start();
  struct TCase {
    std::string Name, First, Last;
  };
  const TCase cases[] = {{"Smith, John", "John", "Smith"}, {"Ann Maria Lee", "Ann", "Lee"},
                         {"Smith, Dr. John", "John", "Smith"}};
  for (const TCase& c : cases) {
    TUserSetting account;
    account.Set(TUserSetting::Name, c.Name);
    std::string last, first;
    SplitAccountName(account, last, first);
    EXPECT_EQ(first, c.First) << c.Name;
    EXPECT_EQ(last, c.Last) << c.Name;
  }
  EXPECT_EQ(DomainCalls().CalendarDefinition(kPublicFoldersDefinition), "Public Folders");

  StopLibrary();
  TUserSetting account;
  account.Set(TUserSetting::Name, cases[0].Name);
  std::string last, first;
  SplitAccountName(account, last, first);
  EXPECT_EQ(first + last, "");
  EXPECT_EQ(DomainCalls().CalendarDefinition(kPublicFoldersDefinition), "");
  StartLibrary();
}

// ---- IM ------------------------------------------------------------------------------

// A mail's text handed on to an IM address goes over the IM service's
// command pipe as one chat message to the account.
TEST_F(SeamCrossingsLoadedTest, MailToAnIMAddressReachesTheIMService) {
  Start();
  SaveUser("bob", [](TUserSetting&) {});
  test::TIMTestHost im;
  ASSERT_TRUE(im.Start()) << im.Error();

  TSMTPConnection c;
  c.FileName = Mail("im.eml");
  test::Put(c.FileName, "From: Ann <ann@remote.test>\r\nTo: bob@example.org\r\nSubject: Lunch\r\n\r\nAt noon?\r\n");
  c.From = "<ann@remote.test>";
  c.Recipient = "<bob@example.org>;";
  c.Recipients = 1;
  EXPECT_TRUE(ForwardMessageToIM(c, "xmpp:bob@example.org", std::string(), false));

  const std::vector<test::TIMHostCommand> commands = im.Commands();
  im.Stop();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Args[0], test::kIMSendMessageCommand);
  EXPECT_EQ(commands[0].Args[1], "bob@example.org");
  const std::string& xml = commands[0].Args[3];
  EXPECT_NE(xml.find("to=\"bob@example.org\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("Subject: Lunch"), std::string::npos) << xml;
  EXPECT_NE(xml.find("At noon?"), std::string::npos) << xml;
}

// ---- directory domains --------------------------------------------------------------------

class DirectoryDomainLoadedTest : public SeamCrossingsLoadedTest {
protected:
  static void SetUpTestSuite() { FPeer = new test::TSlapdPeer({"dc=example,dc=org"}); }
  static void TearDownTestSuite() {
    delete FPeer;
    FPeer = nullptr;
  }
  void SetUp() override {
    SeamCrossingsLoadedTest::SetUp();
    GS_REQUIRE_SLAPD(*FPeer);
    std::string out;
    ASSERT_TRUE(FPeer->Empty(0, &out)) << out;
    const std::string ldif = Config("add.ldif");
    test::Put(ldif,
              "dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\no: example\ndc: example\n\n"
              "dn: ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\nou: people\n\n"
              "dn: cn=Anna,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\nsn: Anna\n"
              "mail: anna@example.org\n\n");
    ASSERT_EQ(test::RunLDAPTool(FPeer->Server(), FPeer->Setup(), "ldapadd", {"-f", ldif}, &out), 0) << out;
  }

  // The directory domain table: example.org in the slapd, a generic
  // directory whose people are under ou=people, over loopback without TLS.
  void WriteDirectoryDomains() {
    test::Put(Config("syncad.dat"),
              "<DOMAINS><ITEM><DOMAIN>example.org</DOMAIN><HOST>ldap://127.0.0.1:" +
                  std::to_string(FPeer->Server().Port()) + "</HOST><USER>" + FPeer->Setup().AdminDN() + "</USER><PASS>" +
                  FPeer->Setup().Password +
                  "</PASS><DN>ou=people,dc=example,dc=org</DN><LDAPSERVERTYPE>1</LDAPSERVERTYPE>"
                  "<REQUIRETLS>0</REQUIRETLS></ITEM></DOMAINS>");
  }
  std::string DirectoryPassword() {
    std::string out;
    test::RunLDAPTool(FPeer->Server(), FPeer->Setup(), "ldapsearch",
                      {"-LLL", "-o", "ldif-wrap=no", "-b", "cn=Anna,ou=people,dc=example,dc=org", "-s", "base",
                       "(objectClass=*)", "userPassword"},
                      &out);
    const size_t at = out.find("userPassword:: ");
    if (at == std::string::npos) return "(none)";
    const size_t end = out.find('\n', at);
    return Base64DecodeStr(out.substr(at + 15, end - at - 15));
  }

  static inline test::TSlapdPeer* FPeer = nullptr;
};

// The account save asks synchronisation whether the domain is a directory
// domain and has it write a changed password into the directory.
TEST_F(DirectoryDomainLoadedTest, PasswordSavedInADirectoryDomainReachesTheDirectory) {
  WriteDirectoryDomains();
  Start();
  EXPECT_TRUE(AccountSaveCalls().IsDirectoryDomain("example.org"));
  EXPECT_FALSE(AccountSaveCalls().IsDirectoryDomain("other.test"));

  TUserSetting anna = SaveUser("anna", [](TUserSetting& a) { a.Set(UserFields::AuthMode, amAD); });
  anna.Set(UserFields::Password, "Second-pass-2");
  ASSERT_TRUE(SaveAccountByAddress("anna@example.org", anna, "test"));
  EXPECT_EQ(DirectoryPassword(), "Second-pass-2");
}

}  // namespace
}  // namespace gs
