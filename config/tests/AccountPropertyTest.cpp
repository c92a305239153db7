/*
 * Checks how single properties are read out of an account record by name, and in which form they
 * reach the caller's buffer. Record builders fill one account of a given kind, Query turns a
 * property name into its id, calls GetAccountProperty and renders the answer as text, and the
 * tests compare that text. In the AccountProperty tests a test::TPropertyServices object comes
 * first and answers for accounts, service calls, messaging and the phone system; its members are
 * changed between queries to steer a result. Settings take part only after Publish, and a
 * TAPIObject carries the caller's rights and groupware session.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "config/APIProperties.h"
#include "config/AccountProperty.h"
#include "config/ProvisioningQuery.h"
#include "config/tests/PropertyStandIns.h"
#include "db/AccountRecords.h"
#include "runtime/CommandUnitNames.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace U = UserFields;
namespace L = ListFields;

int32_t IdOf(const std::string& name) {
  const TAPIPropertyRow* row = FindAPIPropertyRow(name);
  // EXPECT and not ASSERT, because ASSERT macros can only return from a void function; the
  // fallback to 0 below keeps an unknown name from dereferencing null.
  EXPECT_NE(row, nullptr) << name;
  return row ? row->Command : 0;
}

// The property's value as a test reads it: a text as it is, a byte ("b" and
// its value) or a number (its decimal) by the width written, an empty value
// as ""; the result code when negative.
std::string Query(const TUserSetting& account, const std::string& name, const char* domain = nullptr,
                  TAPIObject* api = nullptr) {
  char buffer[4096];
  // The fill makes unwritten bytes visible: a number that claimed eight bytes but wrote four would
  // read back with 0xAA in its upper half and fail the comparison.
  std::memset(buffer, 0xAA, sizeof buffer);
  int32_t length = sizeof buffer;
  // The length goes in as the room available and may be changed by the call, so it is a local
  // variable set anew for each query. The return value, not the length, tells how many bytes were
  // written.
  const int32_t code = GetAccountProperty(account, TUserSetting::kSize, IdOf(name), buffer, length, domain, api);
  if (code < 0) return "result " + std::to_string(code);
  // The text is cut by the returned count, since no terminating zero is written. A text may also
  // hold a zero byte itself: g_groupwaredefaultrights is expected as one character of value 0,
  // which a C string would lose.
  if (FindAPIPropertyRow(name)->PropType == ctString || code == 0) return std::string(buffer, static_cast<size_t>(code));
  // The cast to unsigned keeps bytes from 128 up from printing as negative numbers.
  if (code == 1) return "b" + std::to_string(static_cast<uint8_t>(buffer[0]));
  // With 4096 bytes of room an integer is written at its widest, eight bytes, so any other count
  // left at this point is an error.
  EXPECT_EQ(code, 8) << name;
  int64_t value = 0;
  std::memcpy(&value, buffer, 8);
  return std::to_string(value);
}

std::string ExpectedSIP(const std::string& domain, const std::string& alias, const std::string& password,
                        uint16_t port) {
  // The expected text comes from the same builder the property relies on, so these tests check
  // which domain, alias, password and port are chosen and not the layout of the text. The alias
  // and the domain each fill two arguments.
  return SIPProvisioningQuery(domain, alias, alias, password, domain, port, 1);
}

// A user with nearly every field set. Several values pack two properties into one field or carry a
// separator, so that a wrong mask, shift or split shows in the table of
// FieldsOfEveryKindOfAccount. Tests that need another state copy the record and change single
// fields.
TUserSetting UserRecord() {
  TUserSetting a;
  a.Set(TUserSetting::Attribute, aaUser);
  a.Set(TUserSetting::ABQstatus, 'B');
  a.Set(TUserSetting::BW, 3);
  // Split at the semicolon and trimmed: u_name gives "Alice Smith" and u_comment gives "Sales
  // team", without the blanks around it.
  a.Set(TUserSetting::Name, "Alice Smith; Sales team ");
  // The index counts from one: 1 leads to example.org, whose configuration the tests keep under
  // key 0, and 2 leads to alias.example.
  a.Set(TUserSetting::TrueDomainIndex, 1);
  a.Set(TUserSetting::OtherAccess, 0x03);
  a.Set(TUserSetting::Alias, "alice;a.smith;5551234");
  // High and low half of one limit: 1 * 65536 + 5 gives the 65541 expected for u_numbersendlimit.
  a.Set(TUserSetting::NumberLimitHi, 1);
  a.Set(TUserSetting::NumberLimitLo, 5);
  a.Set(U::MailBox, "alice");
  a.Set(U::AccountDisabled, usDisabledReceive);
  a.Set(U::AccountValid, true);
  // Day 42397 is 2016/01/28 and .75 is 18:00. Both the number and the date property drop the time
  // of day.
  a.Set(U::AccountValidTill, 42397.75);
  a.Set(U::ValidityReport, true);
  // Two 16-bit values in one field: the low half 0x0007 is u_validityreportdays, 7, and the high
  // half 0xFFFE is u_inactivefor. The latter must come out as 65534; a signed shift would give -2.
  a.Set(U::ValidityReportDays_InactiveFor, static_cast<int32_t>(0xFFFE0007u));
  a.Set(U::AuthMode, amStandard);
  a.Set(U::AccountType, atIMAP);
  a.Set(U::IMAPMailbox, "INBOX");
  a.Set(U::UserFlags, 0x0005);
  // Only the top bit is set, so the value is read as a signed 32-bit number and widened with its
  // sign: the property gives -2147483648, not 2147483648.
  a.Set(U::MaxMessageSize, 0x80000000u);
  a.Set(U::SpamAdmin, true);
  a.Set(U::ExcludeFlags, 0x06);
  a.Set(U::SpamFolder, sfmFolder);
  a.Set(U::ReportMode, rmNew);
  a.Set(U::ETRN, true);
  a.Set(U::NULL_, true);
  a.Set(U::Password, "s3cret");
  a.Set(U::AuthModeValue, "dll;alice");
  a.Set(U::DomainAdminType, 2);
  a.Set(U::CopiesFlags, 0x05);
  a.Set(U::MBLimit, 50);
  a.Set(U::MailBoxPath, "alice/");
  a.Set(U::AlternateEmail, "alice@home.example");
  a.Set(U::MaxBox, true);
  a.Set(U::MaxBoxSize, 2048);
  a.Set(U::RespondOnlyIfToMe, true);
  // The low two bits hold the mode and the bits above them the period: 3 | 28 is 31, which reads
  // back as u_respond 3 and u_respondperiod 7.
  a.Set(U::Respond, static_cast<uint8_t>(rPeriod | 7 << 2));
  a.Set(U::ServicesAccess, 0x21);
  a.Set(U::UseRemoteAddress, true);
  a.Set(U::ForwardTo, "bob@example.org");
  // Three properties in one text: the file name before the semicolon, then the first and the last
  // day on either side of the hyphen.
  a.Set(U::RespondWithValidity, "vacation.txt;2016/01/01-2016/01/31");
  a.Set(U::ReplyFrom, "noreply@example.org");
  a.Set(U::MailIn, "in@example.org");
  a.Set(U::MailOut, "out@example.org");
  a.Set(U::ValidReport, "admin@example.org");
  a.Set(U::DeleteOlder, true);
  a.Set(U::DeleteOlderDays, 30);
  // The days are set while the switch for forwarding stays off; u_forwardolderdays still reports
  // 60 beside a u_forwardolder of b0.
  a.Set(U::ForwardOlderDays, 60);
  a.Set(U::ForwardOlderTo, "archive@example.org");
  a.Set(U::RemoteAddress, "remote@example.net");
  a.Set(U::InboxCountLimit, 500);
  a.Set(U::XEnvelopeTo, true);
  return a;
}

TUserSetting ListRecord() {
  TUserSetting a;
  a.Set(TUserSetting::Attribute, aaMailingList);
  a.Set(TUserSetting::Name, "Sales list");
  a.Set(TUserSetting::Alias, "sales");
  a.Set(L::OwnerAddress, "owner@example.org");
  a.Set(L::CopyToOwner, true);
  a.Set(L::DigestConfirmed, 3);
  // Semicolons part the field into the list source, the subscribers' source and a further one.
  // m_odbc joins the first three comma fields of the first and third parts, trimmed, into
  // "dsn1;usr;pwd;dsn2;u2;p2". m_sql gives the first part's statement and turns its "|" into ";",
  // since a real semicolon would end the part.
  a.Set(L::MailingListFile, "dsn1, usr,pwd,select email from t where a=1|b=2;subscribers;dsn2,u2,p2,select x");
  // One field for two files: m_sublistfile is the part before the semicolon and m_leavefile the
  // part after it.
  a.Set(L::SubListFile, "sub.txt;leave.txt");
  a.Set(L::Moderated, true);
  a.Set(L::ListNotify, 2);
  a.Set(L::ModeratedPassword, "modpw");
  a.Set(L::MaxList, true);
  // The bar separates the subject prefix, read by m_addtosubject, from the header line, read by
  // m_addtoheader.
  a.Set(L::AddToSubject, "[list]|X-List: yes");
  a.Set(L::Personalized, 0x13);
  a.Set(L::GroupwareFlags, 0x21);
  a.Set(L::ServicesAccess, 0x80);
  a.Set(L::ListsR, true);
  a.Set(L::ListBatch, 100);
  a.Set(L::SendAllLists, static_cast<TAllList>(2));
  return a;
}

// The kinds that need only a few fields. Attribute must match the fields set below it, because it
// tells the reader which kind of account the record is; a kind without a case gets the common
// fields alone.
TUserSetting OtherRecord(TAliasAttribute kind) {
  TUserSetting a;
  a.Set(TUserSetting::Attribute, kind);
  a.Set(TUserSetting::Name, "Other;note");
  a.Set(TUserSetting::Alias, "other");
  switch (kind) {
    case aaExecutable:
      a.Set(ExecFields::Application, "/usr/bin/handler");
      a.Set(ExecFields::ExecType, static_cast<TExecutableType>(1));
      a.Set(ExecFields::ExecPass, "execpw");
      break;
    case aaCatalog:
      a.Set(CatalogFields::CatalogFile, "catalog.txt");
      a.Set(CatalogFields::CatalogGet, true);
      a.Set(CatalogFields::CatalogPassword, "catpw");
      break;
    case aaResource:
      a.Set(ResourceFields::ResourceType, static_cast<TResourceType>(1));
      a.Set(ResourceFields::ResourceManagers, "boss@example.org");
      break;
    case aaNotification:
      a.Set(NotifyFields::MailAddress, "notify@example.org");
      a.Set(NotifyFields::Size, 1000);
      a.Set(NotifyFields::SMSCount, 3);
      break;
    case aaStaticRoute:
      a.Set(RouteFields::SaveTo, "routed/");
      a.Set(RouteFields::ExternalDomain, true);
      break;
    default:
      break;
  }
  return a;
}

// PutIntegerValue writes the low byte first into exactly as many bytes as it is offered, up to
// eight, and returns that count. -2 in three bytes is FE FF FF, and 0x12345678 in six bytes is
// followed by two zero bytes.
TEST(PropertyValueWriters, IntegersTakeEveryWidthTheyClaim) {
  struct TCase {
    int32_t Value;
    int32_t Length;
    int32_t Result;
    const char* Bytes;
  } const cases[] = {
      {-2, 1, 1, "\xFE"},
      {-2, 2, 2, "\xFE\xFF"},
      {-2, 3, 3, "\xFE\xFF\xFF"},
      {0x12345678, 4, 4, "\x78\x56\x34\x12"},
      // Widths 5 to 7 write every byte, sign-extended, as 8 does.
      {-2, 5, 5, "\xFE\xFF\xFF\xFF\xFF"},
      {0x12345678, 6, 6, "\x78\x56\x34\x12\x00\x00"},
      {-2, 7, 7, "\xFE\xFF\xFF\xFF\xFF\xFF\xFF"},
      {-2, 8, 8, "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF"},
      {0x7FFFFFFF, 12, 8, "\xFF\xFF\xFF\x7F\x00\x00\x00\x00"},
  };
  for (const TCase& c : cases) {
    uint8_t buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    // A copy, because the call takes the width by reference and lowers it: 12 comes back as 8.
    int32_t length = c.Length;
    EXPECT_EQ(PutIntegerValue(c.Value, buffer, length), c.Result) << c.Length;
    EXPECT_EQ(length, c.Result) << "a width above 8 is lowered to 8";
    // Both strings are built with an explicit length, as some expected values contain zero bytes
    // at which a plain C string comparison would stop.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(c.Result)),
              std::string(c.Bytes, static_cast<size_t>(c.Result)))
        << c.Length;
    // The byte right behind the value must still hold the fill, which catches a write wider than
    // the count returned.
    EXPECT_EQ(buffer[c.Result], 0xAA) << c.Length;
  }
  uint8_t byte = 0xAA;
  // Zero and negative widths are refused alike: nothing is written and the length is set to 1, the
  // smallest that would do.
  for (int32_t tooShort : {0, -5}) {
    int32_t length = tooShort;
    EXPECT_EQ(PutIntegerValue(5, &byte, length), kAPIBufferTooSmall);
    EXPECT_EQ(length, 1);
    // The refused call has just raised the length to 1, which would be enough for a byte, so it is
    // put back before the second writer is tried.
    length = tooShort;
    EXPECT_EQ(PutByteValue(1, &byte, length), kAPIBufferTooSmall);
    EXPECT_EQ(length, 1);
  }
  EXPECT_EQ(byte, 0xAA);
}

TEST(PropertyValueWriters, TextsTellTheLengthNeeded) {
  TUserSetting a = UserRecord();
  a.Set(TUserSetting::Alias, "twenty-characters-ok");
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  // Ten bytes are too few for the alias of twenty. The refusal stores 20 in the length and leaves
  // the buffer alone, so the second call can pass the same variable on and succeed.
  int32_t length = 10;
  EXPECT_EQ(GetAccountProperty(a, TUserSetting::kSize, IdOf("u_alias"), buffer, length, nullptr, nullptr),
            kAPIBufferTooSmall);
  EXPECT_EQ(length, 20);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(GetAccountProperty(a, TUserSetting::kSize, IdOf("u_alias"), buffer, length, nullptr, nullptr), 20);
  EXPECT_EQ(std::string(buffer, 20), "twenty-characters-ok");
  EXPECT_EQ(buffer[20], '#') << "no terminating zero";
  EXPECT_EQ(length, 20);
  // u_maxboxsize in two bytes: its low 16 bits.
  a.Set(U::MaxBoxSize, 0x00012345);
  // 0x00012345 cut to 16 bits is 0x2345, stored low byte first as 45 23; the loss of the upper
  // half is not reported as an error.
  length = 2;
  EXPECT_EQ(GetAccountProperty(a, TUserSetting::kSize, IdOf("u_maxboxsize"), buffer, length, nullptr, nullptr), 2);
  EXPECT_EQ(std::string(buffer, 2), "\x45\x23");
  // A record shorter than 2848 bytes: -3 for any id, the length untouched.
  for (const char* name : {"u_alias", "u_type", "d_type"}) {
    length = 7;
    // One byte below the smallest record size accepted. The same code as for a short buffer comes
    // back, but here the length stays 7, so a caller cannot take it as the room needed.
    EXPECT_EQ(GetAccountProperty(a, 2847, IdOf(name), buffer, length, nullptr, nullptr), kAPIBufferTooSmall);
    EXPECT_EQ(length, 7);
  }
  // The flag chooses whether a text ends at its first zero byte: with it "ab" is written, without
  // it all five bytes. The length is still 7 from the loop above, enough for both.
  EXPECT_EQ(PutStringValue(std::string("ab\0cd", 5), buffer, length, true), 2);
  EXPECT_EQ(PutStringValue(std::string("ab\0cd", 5), buffer, length, false), 5);
  // An empty text needs no room, so a null buffer with length 0 is a success with count 0 and not
  // a refusal.
  length = 0;
  EXPECT_EQ(PutStringValue("", nullptr, length), 0);
}

TEST(AccountProperty, FieldsOfEveryKindOfAccount) {
  test::TPropertyServices services;
  // Each group appears in u_groupslist twice, under its domain and under that domain with "alias."
  // before it, and each address ends in a semicolon; two groups therefore give four entries.
  services.Accounts.Groups = {{"staff", "example.org"}, {"all", "alias.example"}};
  const TUserSetting user = UserRecord(), list = ListRecord();
  const TUserSetting exec = OtherRecord(aaExecutable), catalog = OtherRecord(aaCatalog),
                     resource = OtherRecord(aaResource), notify = OtherRecord(aaNotification),
                     route = OtherRecord(aaStaticRoute);
  // The table refers to the records above instead of copying them, so they have to outlive it.
  // Some rows ask a list for a user's property: texts then come back empty, and
  // u_accountvalidtill_date gives 1899/12/30, the date of day 0.
  struct TCase {
    const TUserSetting& Record;
    const char* Name;
    std::string Expected;
  } const cases[] = {
      {user, "u_type", "0"},
      {user, "u_blackwhitefilter", "3"},
      {list, "m_blackwhitefilter", "0"},
      {user, "u_name", "Alice Smith"},
      {user, "u_comment", "Sales team"},
      {list, "m_name", "Sales list"},
      {list, "g_description", ""},
      {exec, "e_name", "Other"},
      {user, "u_alias", "alice;a.smith;5551234"},
      {user, "u_aliaslist", "all of alice;a.smith;5551234"},
      {user, "u_abqstatus", "B"},
      {list, "u_abqstatus", ""},
      {user, "u_avscan", "b1"},
      {user, "u_sip", "b0"},
      {user, "u_syncml", "b1"},
      {user, "u_archive", "b1"},
      {user, "u_mailbox", "alice"},
      {list, "u_mailbox", ""},
      {user, "u_login", "alice"},
      {user, "u_emailalias", "alice;a.smith"},
      {user, "u_phonealias", "5551234"},
      {user, "u_accountdisabled", "2"},
      {user, "u_accountvalid", "b1"},
      {user, "u_accountvalidtill", "42397"},
      {user, "u_accountvalidtill_date", "2016/01/28"},
      {list, "u_accountvalidtill_date", "1899/12/30"},
      {user, "u_validityreport", "b1"},
      {user, "u_validityreportdays", "7"},
      {user, "u_inactivefor", "65534"},
      {user, "u_authmode", "0"},
      {user, "u_accounttype", "2"},
      {user, "u_imapmailbox", "INBOX"},
      {user, "u_maxmessagesize", "-2147483648"},
      {user, "u_etrn", "b1"},
      {user, "u_deleteexpire", "b0"},
      {user, "u_null", "b1"},
      {user, "u_authmodevalue", "dll;alice"},
      {user, "u_domainadmin", "b0"},
      {user, "u_gatewayadmin", "b1"},
      {user, "u_mailboxpath", "alice/"},
      {user, "u_admin", "b0"},
      {user, "u_maxbox", "b1"},
      {user, "u_maxboxsize", "2048"},
      {user, "u_respond", "3"},
      {user, "u_respondperiod", "7"},
      {user, "u_respondonlyiftome", "b1"},
      {user, "u_useremoteaddress", "b1"},
      {user, "u_localdomain", "b1"},
      {user, "u_smtp", "b1"},
      {user, "u_as", "b0"},
      {user, "u_cr", "b1"},
      {user, "u_quarantine", "b1"},
      {user, "u_client_connector", "b0"},
      {user, "u_client_desktop", "b1"},
      {user, "u_meeting", "b0"},
      {user, "u_cisco", "b1"},
      {user, "u_nomaillist", "b0"},
      {user, "u_excludefromgal", "b1"},
      {user, "u_excludefromsharedroster", "b1"},
      {user, "u_excludefromdirectoryservicesync", "b0"},
      {user, "u_mailinusecf", "b1"},
      {user, "u_mailoutusecf", "b0"},
      {user, "u_donotforwardspam", "b1"},
      {user, "u_forwardto", "bob@example.org"},
      {user, "u_respondwith", "vacation.txt"},
      {user, "u_respondbetweenfrom", "2016/01/01"},
      {user, "u_respondbetweento", "2016/01/31"},
      {user, "u_alternateemail", "alice@home.example"},
      {user, "u_mailin", "in@example.org"},
      {user, "u_mailout", "out@example.org"},
      {user, "u_validreport", "admin@example.org"},
      {user, "u_deleteolder", "b1"},
      {user, "u_deleteolderdays", "30"},
      {user, "u_forwardolder", "b0"},
      {user, "u_forwardolderdays", "60"},
      {user, "u_forwardolderto", "archive@example.org"},
      {user, "u_remoteaddress", "remote@example.net"},
      {user, "u_megabytesendlimit", "50"},
      {user, "u_numbersendlimit", "65541"},
      {user, "u_inboxcountlimit", "500"},
      {user, "u_xenvelopeto", "b1"},
      {user, "u_replyfrom", "noreply@example.org"},
      {user, "u_spamadmin", "b1"},
      {user, "u_spamfolder", "2"},
      {user, "u_quarantinereports", "2"},
      {user, "u_groups", "groups of alice@example.org"},
      {user, "u_groupslist", "staff@example.org;staff@alias.example.org;all@alias.example;all@alias.alias.example;"},
      {user, "u_pass_policy_temporary_disable", "b0"},
      {user, "u_xmpp_support_data", "history_supported=1&filetransfer_supported=1"},
      {list, "m_owneraddress", "owner@example.org"},
      {list, "l_owneraddress", "owner@example.org"},
      {list, "m_copytoowner", "b1"},
      {list, "m_digestconfirmed", "3"},
      {list, "g_listfile", "dsn1, usr,pwd,select email from t where a=1|b=2"},
      {list, "m_allowsubscribers", "subscribers"},
      {list, "m_odbc", "dsn1;usr;pwd;dsn2;u2;p2"},
      {list, "m_sql", "select email from t where a=1;b=2"},
      {list, "m_sublistfile", "sub.txt"},
      {list, "m_leavefile", "leave.txt"},
      {list, "l_sendalllists", "2"},
      {list, "m_moderated", "1"},
      {list, "m_notifyjoin", "b0"},
      {list, "m_notifyleave", "b1"},
      {list, "m_maxlist", "b1"},
      {list, "m_addtosubject", "[list]"},
      {list, "m_addtoheader", "X-List: yes"},
      {list, "m_listsr", "b1"},
      {list, "g_deliverexternally", "b1"},
      {list, "m_listbatch", "100"},
      {list, "g_listbatch", "100"},
      {list, "m_personalized", "b1"},
      {list, "m_blr", "b0"},
      {list, "m_wlr", "b1"},
      {list, "m_ldapsync", "b1"},
      {list, "g_groupwaredefaultrights", std::string(1, '\0')},
      {list, "g_groupwareshared", "b1"},
      {list, "g_groupwaremembers", "b0"},
      {list, "g_groupwarehab", "b1"},
      {list, "g_as", "b1"},
      {list, "m_cr", "b0"},
      {exec, "e_application", "/usr/bin/handler"},
      {exec, "e_exectype", "1"},
      {catalog, "t_catalogfile", "catalog.txt"},
      {catalog, "t_catalogget", "b1"},
      {resource, "s_type", "1"},
      {resource, "s_manager", "boss@example.org"},
      {notify, "n_notifyto", "notify@example.org"},
      {notify, "n_size", "1000"},
      {notify, "n_count", "3"},
      {route, "r_saveto", "routed/"},
      {route, "r_externaldomain", "b1"},
      // Not served here, whatever the kind of account.
      {user, "d_type", "result -1"},
      {user, "c_version", "result -1"},
      {user, "s_forcedial", "result -1"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Query(c.Record, c.Name), c.Expected) << c.Name;

  // A Name without ";": the whole name and no comment.
  TUserSetting plain = user;
  // The explicit count of 11 brings the zero byte and the four letters after it into the field; a
  // plain literal would already end at the zero.
  plain.Set(U::MailBoxPath, std::string("alice/\0junk", 11));
  EXPECT_EQ(Query(plain, "u_mailboxpath"), "alice/") << "cut at the zero byte";
  plain.Set(TUserSetting::Name, "Alice");
  EXPECT_EQ(Query(plain, "u_name"), "Alice");
  EXPECT_EQ(Query(plain, "u_comment"), "");
  // Without ";" in RespondWithValidity both dates are empty.
  plain.Set(U::RespondWithValidity, "vacation.txt");
  EXPECT_EQ(Query(plain, "u_respondwith"), "vacation.txt");
  EXPECT_EQ(Query(plain, "u_respondbetweenfrom"), "");
  EXPECT_EQ(Query(plain, "u_respondbetweento"), "");
  // The login name is the primary address when logins use full addresses.
  TPropertyQuerySettings settings;
  settings.LoginWithFullAddress = true;
  // Changing the settings object has no effect until it is published; u_login in the table above
  // was still the bare alias.
  services.Publish(settings);
  plain.Set(TUserSetting::TrueDomainIndex, 2);
  EXPECT_EQ(Query(plain, "u_login"), "alice@example.org");
}

TEST(AccountProperty, DomainDependentValues) {
  test::TPropertyServices services;
  TUserSetting user = UserRecord();
  // The account's own state is cleared, so that a value other than 0 can only come from the
  // domain.
  user.Set(U::AccountDisabled, usNone);
  EXPECT_EQ(Query(user, "u_accountdisabled"), "0") << "the domain record does not load";
  TDomainConfig domain;
  domain.Set(TDomainConfig::DisableAllUsers, true);
  domain.Set(TDomainConfig::UserMailbox, 777);
  // From here the domain record loads. Its switch for all users turns the state 0 into 4 although
  // the account itself is enabled.
  services.Accounts.DomainConfigs[0] = domain;
  EXPECT_EQ(Query(user, "u_accountdisabled"), "4");

  // Quota: the account's own unless defaults of the domain apply.
  EXPECT_EQ(Query(user, "u_mailboxquota", "example.org"), "2048");
  // With the account's own limit off the answer depends on the domain: 2048, the stored size, when
  // none is named; 0 when one is named without defaults in use; and 777 from the domain record
  // once defaults are published.
  user.Set(U::MaxBox, false);
  EXPECT_EQ(Query(user, "u_mailboxquota"), "2048") << "no domain named";
  EXPECT_EQ(Query(user, "u_mailboxquota", "example.org"), "0");
  TPropertyQuerySettings settings;
  settings.DomainAccountDefaults = true;
  services.Publish(settings);
  EXPECT_EQ(Query(user, "u_mailboxquota", "example.org"), "777");
  EXPECT_EQ(Query(user, "u_mailboxquota", "unknown.example"), "777") << "an unknown name gives the first domain";
  // A fresh API object has no domain index, which gives an empty value even though the domain is
  // named as text; the flag set below lifts that for the quota.
  TAPIObject api;
  EXPECT_EQ(Query(user, "u_mailboxquota", "example.org", &api), "") << "index -1, flag off";
  api.Flag = true;
  EXPECT_EQ(Query(user, "u_mailboxquota", "example.org", &api), "777");

  // Size in KiB from the directory cache of the mailbox folder.
  EXPECT_EQ(Query(user, "u_mailboxsize", nullptr, &api), "") << "index -1";
  services.Accounts.MailRoot = "/srv/mail/";
  // 6143 bytes, one short of 6 KiB, so the expected 5 shows that the size is rounded down. A size
  // of -1 further on is reported as 0.
  services.Accounts.FolderSize = 5 * 1024 + 1023;
  EXPECT_EQ(Query(user, "u_mailboxsize"), "5");
  EXPECT_EQ(services.Accounts.StatsFolder, "/srv/mail/alice/");
  services.Accounts.FolderSize = -1;
  EXPECT_EQ(Query(user, "u_mailboxsize"), "0");

  EXPECT_EQ(Query(user, "u_fullmailboxpath"), "/srv/mail/alice/");
  user.Set(U::MailBoxPath, "../elsewhere");
  // A path that climbs out of the mail root is answered with the value -1. It is not a failed
  // call, which Query would show as "result -1".
  EXPECT_EQ(Query(user, "u_fullmailboxpath"), "-1");

  services.Accounts.Blocked = true;
  services.Accounts.Expired = true;
  EXPECT_EQ(Query(user, "u_blocked"), "b1");
  EXPECT_EQ(Query(user, "u_passwordexpired"), "b1");
}

TEST(AccountProperty, FilesBesideTheMailbox) {
  test::TPropertyServices services;
  test::TempDir root;
  services.Accounts.MailRoot = root.Path() + "/";
  // An ASSERT, since the files below cannot be created without the folder. Each stream is a
  // temporary that closes at the end of its statement, so the contents are on disk before the
  // first query.
  ASSERT_EQ(::mkdir((root / "alice").c_str(), 0700), 0);
  std::ofstream(root / "alice/responder.dat") << "Away until Monday";
  std::ofstream(root / "alice/ftp.dat") << "quota=5";
  std::ofstream(root / "alice/filter.dat") << "rule1";
  std::ofstream(root / "members.txt") << "a@example.org\r\nb@example.org";
  TUserSetting user = UserRecord();
  EXPECT_EQ(Query(user, "u_respondercontent"), "Away until Monday");
  // No file for this property was written, and a missing file reads as an empty text, not as an
  // error.
  EXPECT_EQ(Query(user, "u_norespondfor"), "");
  EXPECT_EQ(Query(user, "u_ftp_usersettings"), "quota=5");
  EXPECT_EQ(Query(user, "u_rulescontentxml"), "result -1") << "needs the domain";
  EXPECT_EQ(Query(user, "u_rulescontentxml", "example.org"), "<rules>rule1</rules>");
  services.Messaging.IMFolder = root / "alice/";
  std::ofstream(root / "alice/roster.dat") << "bob@example.org";
  EXPECT_EQ(Query(user, "u_im_roster_contents"), "bob@example.org");
  services.Accounts.GroupFile = root / "members.txt";
  // The contents come back byte for byte, with the line break kept as CR LF.
  EXPECT_EQ(Query(ListRecord(), "m_listfile_contents"), "a@example.org\r\nb@example.org");

  // A refused mailbox path names no folder: nothing is read, not even a file
  // of that name in the current folder. (Which paths are refused is the
  // accounts subsystem's check, shown through this query in its own suite.)
  std::ofstream("ftp.dat") << "from the current folder";
  std::ofstream("responder.dat") << "from the current folder";
  user.Set(U::MailBoxPath, "../alice/");
  EXPECT_EQ(Query(user, "u_ftp_usersettings"), "");
  EXPECT_EQ(Query(user, "u_respondercontent"), "");
  ::unlink("ftp.dat");
  ::unlink("responder.dat");
}

// Three callers are compared: one without an API object, one whose object lacks the right, and one
// whose object has it. Only the last may read a password; having an object is not enough.
TEST(AccountProperty, PasswordsOnlyWithTheRight) {
  test::TPropertyServices services;
  const TUserSetting user = UserRecord(), list = ListRecord();
  const TUserSetting exec = OtherRecord(aaExecutable), catalog = OtherRecord(aaCatalog);
  TAPIObject plain, entitled;
  entitled.PasswordRight = true;
  struct TCase {
    const TUserSetting& Record;
    const char* Name;
    const char* Value;
  } const cases[] = {
      {user, "u_password", "s3cret"},       {list, "m_moderatedpassword", "modpw"},
      {list, "l_moderatedpassword", "modpw"}, {list, "g_moderatedpassword", "modpw"},
      {exec, "e_execpass", "execpw"},       {catalog, "t_catalogpass", "catpw"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Query(c.Record, c.Name), "result -1") << c.Name;
    EXPECT_EQ(Query(c.Record, c.Name, nullptr, &plain), "result -1") << c.Name;
    EXPECT_EQ(Query(c.Record, c.Name, nullptr, &entitled), c.Value) << c.Name;
  }
  // The provisioning texts contain the account's password and are therefore refused under the same
  // rule.
  EXPECT_EQ(Query(user, "u_sip_data", nullptr, &plain), "result -1");
  EXPECT_EQ(Query(user, "u_xmpp_data"), "result -1");

  // The backup packs the whole record; without the right its password field
  // is blanked and nothing else changes.
  for (const TUserSetting* record : {&user, &list, &exec, &catalog}) {
    // The same record is backed up with and without the right. The packed text is unpacked into a
    // whole record each time, so the two can be compared byte by byte with the source.
    TUserSetting full, blanked;
    ASSERT_TRUE(UnpackTextToBuffer(Query(*record, "u_backup", nullptr, &entitled), full.Data(), TUserSetting::kSize));
    ASSERT_TRUE(UnpackTextToBuffer(Query(*record, "u_backup"), blanked.Data(), TUserSetting::kSize));
    EXPECT_TRUE(full == *record);
    EXPECT_FALSE(blanked == *record);
    // The raw bytes are searched instead of the password field, which also finds remains of a
    // secret behind an emptied field or anywhere else in the record.
    const std::string bytes(blanked.Bytes());
    for (const char* secret : {"s3cret", "modpw", "execpw", "catpw"}) EXPECT_EQ(bytes.find(secret), std::string::npos);
  }
  TUserSetting blanked;
  ASSERT_TRUE(UnpackTextToBuffer(Query(user, "u_backup"), blanked.Data(), TUserSetting::kSize));
  EXPECT_EQ(blanked.Get(U::Password), "");
  // Putting the one password back must give the original record again; that proves the blanking
  // touched no other field.
  blanked.Set(U::Password, "s3cret");
  EXPECT_TRUE(blanked == user);
}

TEST(AccountProperty, ServiceSupportAndEditableRows) {
  test::TPropertyServices services;
  const TUserSetting user = UserRecord();
  TPropertyQuerySettings on;
  on.AntispamEnabled = on.QuarantineEnabled = on.AntivirusEnabled = on.SIPEnabled = on.SyncMLEnabled = true;
  on.FTPEnabled = on.SMSEnabled = on.ActiveSyncEnabled = on.WebDAVEnabled = on.ArchiveEnabled = true;
  on.MeetingEnabled = true;
  services.Publish(on);
  // All the services the rows below depend on are running at first, so that taking away one at a
  // time shows which row needs it.
  services.Calls.Running = {stSMTP, stPOP3, stControl, stIM, stCalendar, stIMAP};
  struct TSupport {
    const char* Name;
    TCheckAccountType Access;
    TServiceType Needed;
  } const supports[] = {
      {"u_avsupport", catAV, stNone},          {"u_sipsupport", catSIP, stIM},
      {"u_imsupport", catIM, stIM},            {"u_gwsupport", catGW, stCalendar},
      {"u_sharingavailable", catGW, stCalendar}, {"u_syncmlsupport", catSyncML, stControl},
      {"u_archivesupport", catArchive, stNone}, {"u_meetingsupport", catMeeting, stIM},
      {"u_ciscosupport", catCISCO, stIMAP},    {"u_ftpsupport", catFTP, stControl},
      {"u_smssupport", catSMS, stControl},     {"u_activesyncsupport", catActiveSync, stControl},
      {"u_webdavsupport", catWebDAV, stControl},
  };
  for (const TSupport& s : supports) {
    // The list of access checks grows with every query, so it is emptied per row; otherwise the
    // count of exactly one check would hold for the first row only.
    services.Accounts.AccessAsked.clear();
    services.Accounts.ServiceAccess = false;
    EXPECT_EQ(Query(user, s.Name), "b1") << s.Name << ": without a domain the first test decides";
    EXPECT_TRUE(services.Accounts.AccessAsked.empty()) << s.Name;
    EXPECT_EQ(Query(user, s.Name, "example.org"), "b0") << s.Name;
    ASSERT_EQ(services.Accounts.AccessAsked.size(), 1u) << s.Name;
    EXPECT_EQ(services.Accounts.AccessAsked[0], s.Access) << s.Name;
    services.Accounts.ServiceAccess = true;
    EXPECT_EQ(Query(user, s.Name, "example.org"), "b1") << s.Name;
    // Rows marked stNone have no single service whose absence would switch them off; antivirus,
    // for one, is carried by any of several, as tested after the loop.
    if (s.Needed != stNone) {
      services.Calls.Running.erase(s.Needed);
      EXPECT_EQ(Query(user, s.Name, "example.org"), "b0") << s.Name << " without its service";
      // The service goes back in because later rows need it too.
      services.Calls.Running.insert(s.Needed);
    }
  }
  // Any of SMTP, POP3 and groupware carries antivirus.
  services.Calls.Running = {stCalendar};
  // Groupware alone is running here and is enough for antivirus.
  EXPECT_EQ(Query(user, "u_avsupport"), "b1");
  services.Calls.Running = {stSMTP};
  // Antispam rows ask the content filter about the address, not the access check.
  services.Security.AntispamRecipients = {"alice@example.org"};
  // Access is denied on purpose: the antispam rows still answer b1, so they cannot have relied on
  // that check. The address under alias.example is not among the recipients and gives b0.
  services.Accounts.ServiceAccess = false;
  EXPECT_EQ(Query(user, "u_assupport", "example.org"), "b1");
  EXPECT_EQ(Query(user, "u_quarantinesupport", "example.org"), "b1");
  EXPECT_EQ(Query(user, "u_assupport", "alias.example"), "b0");
  EXPECT_EQ(Query(user, "u_spamfoldersupport"), "b1");
  TUserSetting noFolder = user;
  noFolder.Set(U::SpamFolder, sfmNoFolder);
  EXPECT_EQ(Query(noFolder, "u_spamfoldersupport"), "b0");
  // A copy with one switch off: the address is still a recipient, but the server's switch decides
  // first.
  TPropertyQuerySettings off = on;
  off.QuarantineEnabled = false;
  services.Publish(off);
  EXPECT_EQ(Query(user, "u_quarantinesupport", "example.org"), "b0");

  // Editable: the server's switch and the domain's permission.
  EXPECT_EQ(Query(user, "u_aseditable", "example.org"), "b0") << "the domain record does not load";
  TDomainConfig domain;
  domain.Set(TDomainConfig::AS_, true);
  domain.Set(TDomainConfig::OtherAccess, 0x22);
  domain.Set(TDomainConfig::Flags, 0x0004);
  services.Accounts.DomainConfigs[0] = domain;
  struct TEditable {
    const char* Name;
    const char* Expected;
  } const editables[] = {
      {"u_aseditable", "b1"},     {"u_quarantineeditable", "b0"}, {"u_sipeditable", "b1"},
      {"u_aveditable", "b0"},     {"u_ftpeditable", "b1"},        {"u_smseditable", "b0"},
      {"u_imeditable", "b0"},     {"u_meetingeditable", "b0"},    {"u_gweditable", "b0"},
  };
  // The unknown name falls back to the first domain, the one configured above, as it does for the
  // mailbox quota.
  for (const TEditable& e : editables) EXPECT_EQ(Query(user, e.Name, "unknown.example"), e.Expected) << e.Name;
  // The domain still permits antispam; the server's switch alone is enough to make the row
  // read-only.
  off.AntispamEnabled = false;
  services.Publish(off);
  EXPECT_EQ(Query(user, "u_aseditable", "example.org"), "b0");
  services.PhoneSystem.IntegrationDomains = {"example.org"};
  // This row follows the phone system's own list of domains and not the domain record, so without
  // a named domain there is nothing to look up and the answer is b0.
  EXPECT_EQ(Query(user, "u_ciscoeditable", "example.org"), "b1");
  EXPECT_EQ(Query(user, "u_ciscoeditable"), "b0");
}

TEST(AccountProperty, GroupwareValuesLogInAskAndLogOut) {
  test::TPropertyServices services;
  TPropertyQuerySettings settings;
  settings.GroupwareAdminUser = "gwadmin";
  settings.GroupwareAdminPassword = "gwpass";
  services.Publish(settings);
  const TUserSetting user = UserRecord();
  EXPECT_EQ(Query(user, "u_gw_dailyagenda", "example.org"), "result -1") << "no API object";
  // The query fails before any command goes out, so no groupware session can be left open.
  EXPECT_TRUE(services.Calls.Sent.empty());

  TAPIObject api;
  // A leftover text from an earlier use; it must be empty after the query, as checked below.
  api.GroupwareText = "other";
  EXPECT_EQ(Query(user, "u_gw_dailyagenda", "example.org", &api), "result -1") << "no session";
  // Each command is answered by its name. The settings replies have two lines, names joined by "&"
  // and then the values in the same order, so both GrpDailyEvents and GrpRemindersDisabled are 1
  // here.
  services.Calls.Replies = {{"LoginUser", "S1"},
                            {"SubstituteUser", ""},
                            {"LogoutUser", "1"},
                            {"GetGroupList", "GrpDailyEvents&GrpRemindersDisabled\n1&1"},
                            {"getownerinfo", "OwnAutoRevisionMode\n1"}};
  services.Calls.Sent.clear();
  EXPECT_EQ(Query(user, "u_gw_dailyagenda", "example.org", &api), "b1");
  // The order matters: log in as administrator, act for the user, ask, and log out with the same
  // session id. The id is then cleared, so the next query logs in anew.
  const std::vector<std::string> expected = {"LoginUser|gwadmin|gwpass", "SubstituteUser|S1|alice@example.org",
                                             "GetGroupList|S1", "LogoutUser|S1"};
  EXPECT_EQ(services.Calls.Sent, expected);
  EXPECT_EQ(api.GroupwareSessionId, "");
  EXPECT_EQ(api.GroupwareText, "");
  // The stored setting is the negative one: GrpRemindersDisabled is 1, so reminders are off and
  // the property is b0.
  EXPECT_EQ(Query(user, "u_gw_reminders", "example.org", &api), "b0");
  services.Calls.Sent.clear();
  EXPECT_EQ(Query(user, "u_gw_autorevisionmode", "example.org", &api), "b1");
  const std::vector<std::string> owner = {"LoginUser|gwadmin|gwpass", "getownerinfo|S1", "LogoutUser|S1"};
  EXPECT_EQ(services.Calls.Sent, owner) << "no substitution for the owner's own settings";

  // An object that has a session keeps its login; a refused logout keeps the
  // session unless forced.
  api.GroupwareSessionId = "S9";
  // From now on the service refuses to end a session. An unforced logout keeps the id for another
  // try; a forced one drops it but still returns false.
  services.Calls.Replies["LogoutUser"] = "0";
  services.Calls.Sent.clear();
  EXPECT_TRUE(GroupwareSessionLogin("alice@example.org", api, true));
  // An object that already has a session counts as logged in, and no command is sent for it.
  EXPECT_TRUE(services.Calls.Sent.empty());
  EXPECT_FALSE(GroupwareSessionLogout(api, false));
  EXPECT_EQ(api.GroupwareSessionId, "S9");
  EXPECT_FALSE(GroupwareSessionLogout(api, true));
  EXPECT_EQ(api.GroupwareSessionId, "");
  EXPECT_TRUE(GroupwareSessionLogout(api, false)) << "no session to end";
}

TEST(AccountProperty, OtherServicesValues) {
  test::TPropertyServices services;
  const TUserSetting user = UserRecord();
  // IM state: the reply's number, 0 when the call does not go through.
  EXPECT_EQ(Query(user, "u_im_online"), "b0");
  services.Calls.Replies = {{"SIPUserLogged", "257"}, {"SIMUserLogged", "1"}};
  // 257 is 0x101. The property is one byte wide and keeps only the low byte, 1, so the result is
  // b1.
  EXPECT_EQ(Query(user, "u_sip_online"), "b1") << "the low byte";
  EXPECT_EQ(Query(user, "u_im_online"), "b1");
  EXPECT_EQ(services.Calls.Sent.back(), "SIMUserLogged|alice@example.org");

  // Call transfer: the rule of the address asked for.
  services.VoIP.Rules["alice@example.org"] = TSIPRule{true, 25, "voicemail@example.org"};
  EXPECT_EQ(Query(user, "u_sip_calltransferactive", "example.org"), "b1");
  EXPECT_EQ(Query(user, "u_sip_calltransfertime", "example.org"), "25");
  EXPECT_EQ(Query(user, "u_sip_calltransfertarget", "example.org"), "voicemail@example.org");
  EXPECT_EQ(Query(user, "u_sip_calltransfer", "example.org"), "<rule active=\"1\">voicemail@example.org</rule>");
  // The rule is found by alias and named domain together; without a domain the address does not
  // match and the inactive default is reported.
  EXPECT_EQ(Query(user, "u_sip_calltransferactive"), "b0") << "no domain, no rule";

  // SMS values.
  services.Messaging.Own.Sent = 4;
  services.Messaging.Own.PrevSent = 9;
  services.Messaging.Own.Expire = 42397;
  services.Messaging.Own.ID = "gw1";
  EXPECT_EQ(Query(user, "u_sms_sentthismonth"), "4");
  EXPECT_EQ(Query(user, "u_sms_sentlastmonth"), "9");
  EXPECT_EQ(Query(user, "u_sms_expiredate"), "2016/01/28");
  EXPECT_EQ(Query(user, "u_sms_gatewayid"), "gw1");
  // Without a domain the request is an error, while with one a missing settings file is just an
  // empty text.
  EXPECT_EQ(Query(user, "u_smscontent"), "result -1");
  EXPECT_EQ(Query(user, "u_smscontent", "example.org"), "") << "no settings file";
  // u_sms_usersettings is filled from these file settings and not from the own values above, hence
  // "gw 2" instead of "gw1". The blank and the colon are percent-encoded, an expiry of 0 is left
  // empty, and 42397.5625 is 2016-01-28 13:30, as .5625 * 24 is 13.5 hours.
  services.Messaging.AnyFile = {"", "gw 2", 100, 0, 4, 9, 42397.5625, true, ""};
  EXPECT_EQ(Query(user, "u_sms_usersettings"),
            "inherited=T&gwid=gw%202&expire=&maxsend=100&sent=4&prevsent=9&lastsentdate=2016-01-28%2013%3A30");
}

TEST(AccountProperty, ProvisioningData) {
  test::TPropertyServices services;
  TAPIObject api;
  api.PasswordRight = true;
  TPropertyQuerySettings settings;
  settings.SIPPort = 5070;
  settings.DontCacheExternalPasswords = true;
  services.Publish(settings);
  TUserSetting user = UserRecord();
  user.Set(TUserSetting::TrueDomainIndex, 2);  // alias.example, an alias of example.org
  // The account belongs to the alias domain, but the text names example.org, the domain the alias
  // stands for.
  EXPECT_EQ(Query(user, "u_sip_data", nullptr, &api),
            ExpectedSIP("example.org", "alice", "s3cret", 5070));
  // A directory account signs on with its single sign-on password.
  user.Set(U::AuthMode, amAD);
  EXPECT_EQ(Query(user, "u_sip_data", nullptr, &api),
            ExpectedSIP("example.org", "alice", "sign-on for alias.example", 5070));
  // With the phone system: the control service's reply, else the integration's own.
  services.PhoneSystem.SIPDomains = {"alias.example"};
  services.PhoneSystem.JabberDomains = {"alias.example"};
  EXPECT_EQ(Query(user, "u_sip_data", nullptr, &api), "phone sip of alice@alias.example");
  EXPECT_EQ(Query(user, "u_xmpp_data", nullptr, &api), "phone xmpp of alice@alias.example");
  services.Calls.Replies = {{"getusipdata", "from control"}};
  EXPECT_EQ(Query(user, "u_sip_data", nullptr, &api), "from control");
  // The same property gives 1 for both features for an account outside the phone system; here its
  // Jabber domain turns both off.
  EXPECT_EQ(Query(user, "u_xmpp_support_data"), "history_supported=0&filetransfer_supported=0");
  // Without the Jabber domain the XMPP data is built from the account again, with the primary
  // domain, while the SIP side stays with the phone system.
  services.PhoneSystem.JabberDomains.clear();
  EXPECT_EQ(Query(user, "u_xmpp_data", nullptr, &api),
            "encryptedpassword=&username=alice&domain=example.org&host=");
}

}  // namespace
}  // namespace gs
