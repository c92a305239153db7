// The users.cfg road of the account records: the record's layout, single
// records read and written, enumeration, the alias and mailbox searches and
// the account list cache's place in them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/tests/DomainTestSupport.h"
#include "platform/ProcessMutex.h"
#include "platform/RuntimeFolder.h"
#include "runtime/tests/RuntimeTestSupport.h"

namespace gs {
namespace {

using test::Get;
using test::Put;

// ---- the record ----------------------------------------------------------------------

// Each field where the record's table puts it (offset, bytes).
struct TTabled {
  const char* Name;
  // Offset and Size come from the field's own constants, TabledOffset and TabledSize from the
  // numbers written in the row; the test compares the two pairs.
  size_t Offset, Size, TabledOffset, TabledSize;
};
// The field's place is part of its type, hence decltype; the stringized name tells a failing row
// from the others.
#define GS_TABLED(field, offset, size) {#field, decltype(field)::kOffset, decltype(field)::kSize, offset, size}

TEST(AccountRecordTest, FieldsLieWhereTheLayoutTableSays) {
  // The kinds share the bytes from 516 on: a user's MailBox, a list's OwnerAddress and an
  // executable's Application all start there, so a field means something only in a record of its
  // kind. String sizes include the length byte, so 256 holds 255 characters. Some bytes are in no
  // row, such as 659 between ValidityReport and ValidityReportDays_InactiveFor.
  const TTabled kFields[] = {
      // Common part.
      GS_TABLED(TUserSetting::Attribute, 0, 1), GS_TABLED(TUserSetting::ABQstatus, 1, 1),
      GS_TABLED(TUserSetting::BW, 2, 2), GS_TABLED(TUserSetting::Name, 4, 251),
      GS_TABLED(TUserSetting::TrueDomainIndex, 255, 4), GS_TABLED(TUserSetting::OtherAccess, 259, 1),
      GS_TABLED(TUserSetting::Alias, 260, 256),
      // aaUser.
      GS_TABLED(UserFields::MailBox, 516, 128), GS_TABLED(UserFields::AccountDisabled, 644, 1),
      GS_TABLED(UserFields::AccountValid, 645, 1), GS_TABLED(UserFields::InboxCountLimit, 646, 2),
      GS_TABLED(UserFields::AccountValidTill, 648, 8), GS_TABLED(UserFields::XEnvelopeTo, 656, 1),
      GS_TABLED(TUserSetting::U_ID_1, 657, 1), GS_TABLED(UserFields::ValidityReport, 658, 1),
      GS_TABLED(UserFields::ValidityReportDays_InactiveFor, 660, 4), GS_TABLED(UserFields::AuthMode, 664, 1),
      GS_TABLED(UserFields::AccountType, 665, 1), GS_TABLED(UserFields::IMAPMailbox, 666, 92),
      GS_TABLED(UserFields::UserFlags, 758, 2), GS_TABLED(UserFields::MaxMessageSize, 760, 4),
      GS_TABLED(UserFields::SpamAdmin, 764, 1), GS_TABLED(UserFields::ExcludeFlags, 765, 1),
      GS_TABLED(UserFields::SpamFolder, 766, 1), GS_TABLED(UserFields::ReportMode, 767, 1),
      GS_TABLED(UserFields::DummyA, 768, 1), GS_TABLED(UserFields::ETRN, 769, 1),
      GS_TABLED(UserFields::DeleteExpire, 770, 1), GS_TABLED(UserFields::NULL_, 771, 1),
      GS_TABLED(UserFields::Password, 772, 128), GS_TABLED(UserFields::AuthModeValue, 900, 117),
      GS_TABLED(TUserSetting::NumberLimitHi, 1018, 2), GS_TABLED(UserFields::DomainAdminType, 1022, 1),
      GS_TABLED(UserFields::CopiesFlags, 1023, 1), GS_TABLED(TUserSetting::NumberLimitLo, 1024, 2),
      GS_TABLED(UserFields::MBLimit, 1026, 2), GS_TABLED(UserFields::MailBoxPath, 1028, 128),
      GS_TABLED(UserFields::AlternateEmail, 1156, 128), GS_TABLED(UserFields::Admin, 1284, 1),
      GS_TABLED(UserFields::MaxBox, 1285, 1), GS_TABLED(UserFields::MaxBoxSize, 1288, 4),
      GS_TABLED(UserFields::RespondOnlyIfToMe, 1292, 1), GS_TABLED(UserFields::Respond, 1293, 1),
      GS_TABLED(UserFields::ServicesAccess, 1294, 1), GS_TABLED(UserFields::UseRemoteAddress, 1295, 1),
      GS_TABLED(UserFields::ForwardTo, 1296, 256), GS_TABLED(UserFields::RespondWithValidity, 1552, 128),
      GS_TABLED(UserFields::ReplyFrom, 1680, 64), GS_TABLED(UserFields::MailIn, 1808, 128),
      GS_TABLED(UserFields::MailOut, 1936, 128), GS_TABLED(UserFields::ValidReport, 2064, 256),
      GS_TABLED(UserFields::DeleteOlder, 2320, 1), GS_TABLED(TUserSetting::U_ID_2, 2321, 1),
      GS_TABLED(TUserSetting::U_ID_3, 2322, 1), GS_TABLED(TUserSetting::U_ID_4, 2323, 1),
      GS_TABLED(UserFields::DeleteOlderDays, 2324, 4), GS_TABLED(UserFields::ForwardOlder, 2328, 1),
      GS_TABLED(UserFields::ForwardOlderDays, 2332, 4), GS_TABLED(UserFields::ForwardOlderTo, 2336, 256),
      GS_TABLED(UserFields::RemoteAddress, 2592, 128),
      // aaMailingList and aaGroup.
      GS_TABLED(ListFields::OwnerAddress, 516, 256), GS_TABLED(ListFields::CopyToOwner, 772, 1),
      GS_TABLED(ListFields::DigestConfirmed, 773, 1), GS_TABLED(ListFields::MailingListFile, 774, 256),
      GS_TABLED(ListFields::ListServer, 1030, 1), GS_TABLED(ListFields::SendToSender, 1031, 1),
      GS_TABLED(ListFields::SubListFile, 1032, 256), GS_TABLED(ListFields::SendAllLists, 1288, 1),
      GS_TABLED(ListFields::HeaderFile, 1289, 256), GS_TABLED(ListFields::FooterFile, 1545, 256),
      GS_TABLED(ListFields::Moderated, 1801, 1), GS_TABLED(ListFields::ModeratedPassword, 1802, 128),
      GS_TABLED(ListFields::DenyEXPNList, 1930, 1), GS_TABLED(ListFields::MaxList, 1931, 1),
      GS_TABLED(ListFields::MaxListSize, 1932, 4), GS_TABLED(ListFields::SetValue, 1936, 1),
      GS_TABLED(ListFields::HeaderValue, 1937, 128), GS_TABLED(ListFields::HelpFile, 2065, 256),
      GS_TABLED(ListFields::MembersOnly, 2321, 1), GS_TABLED(ListFields::SetSender, 2322, 1),
      GS_TABLED(ListFields::ValueMode, 2323, 1), GS_TABLED(ListFields::AddToSubject, 2324, 128),
      GS_TABLED(ListFields::JoinR, 2452, 1), GS_TABLED(ListFields::ReviewR, 2456, 1),
      GS_TABLED(ListFields::ListSubject, 2457, 1), GS_TABLED(ListFields::ListSender, 2458, 1),
      GS_TABLED(ListFields::SeparateTo, 2459, 1), GS_TABLED(ListFields::ServerModerated, 2460, 1),
      GS_TABLED(ListFields::ListNotify, 2461, 1), GS_TABLED(ListFields::RemoveDeadAddresses, 2462, 1),
      GS_TABLED(ListFields::DefaultRights, 2463, 1), GS_TABLED(ListFields::ListBatch, 2464, 4),
      GS_TABLED(ListFields::Personalized, 2468, 1), GS_TABLED(ListFields::GroupwareFlags, 2469, 1),
      GS_TABLED(ListFields::GroupwareRightsDefault, 2470, 1), GS_TABLED(ListFields::MaxMembers, 2471, 4),
      GS_TABLED(ListFields::EditSentDate, 2475, 1), GS_TABLED(ListFields::CheckMailbox, 2476, 1),
      GS_TABLED(ListFields::GSpamFolder, 2477, 1), GS_TABLED(ListFields::ServicesAccess, 2478, 4),
      GS_TABLED(ListFields::HABFoldername, 2482, 128), GS_TABLED(TUserSetting::U_ID_Group, 2610, 4),
      // aaExecutable.
      GS_TABLED(ExecFields::Application, 516, 256), GS_TABLED(ExecFields::Parameters, 772, 256),
      GS_TABLED(ExecFields::ExecForwardCopy, 1028, 256), GS_TABLED(ExecFields::ExecType, 1284, 1),
      GS_TABLED(ExecFields::ExecPass, 1285, 256), GS_TABLED(TUserSetting::U_ID_Executable, 1541, 4),
      // aaNotification.
      GS_TABLED(NotifyFields::MailAddress, 516, 256), GS_TABLED(NotifyFields::SMSIntoSubject, 772, 1),
      GS_TABLED(NotifyFields::Size, 776, 4), GS_TABLED(NotifyFields::SendTo, 780, 1),
      GS_TABLED(NotifyFields::SendDateTime, 784, 1), GS_TABLED(NotifyFields::FilterType, 785, 1),
      GS_TABLED(NotifyFields::FilterSend, 786, 1), GS_TABLED(NotifyFields::FilterHeaderType, 787, 1),
      GS_TABLED(NotifyFields::FilterContainType, 788, 1), GS_TABLED(NotifyFields::FilterContain, 789, 256),
      GS_TABLED(NotifyFields::SMSForwardCopy, 1045, 256), GS_TABLED(NotifyFields::SkipAttach, 1301, 1),
      GS_TABLED(NotifyFields::SMSSender, 1302, 1), GS_TABLED(NotifyFields::SMSCount, 1303, 1),
      GS_TABLED(NotifyFields::SMSFilterFile, 1304, 256), GS_TABLED(NotifyFields::SMSSubject, 1560, 256),
      GS_TABLED(NotifyFields::SMSBody, 1816, 256), GS_TABLED(NotifyFields::SMSFile, 2072, 256),
      GS_TABLED(NotifyFields::SMSFrom, 2328, 256), GS_TABLED(NotifyFields::IMNotify, 2584, 1),
      GS_TABLED(TUserSetting::U_ID_Notification, 2585, 4),
      // aaStaticRoute.
      GS_TABLED(RouteFields::Activity, 516, 1), GS_TABLED(RouteFields::ActivityValue, 517, 256),
      GS_TABLED(RouteFields::FilterFile, 773, 256), GS_TABLED(RouteFields::ExternalFilter, 1029, 1),
      GS_TABLED(RouteFields::ExternalFilterFile, 1030, 256), GS_TABLED(RouteFields::ExternalDomain, 1286, 1),
      GS_TABLED(RouteFields::SaveTo, 1287, 256), GS_TABLED(RouteFields::ExternalFilterType, 1543, 1),
      GS_TABLED(TUserSetting::U_ID_StaticRoute, 1544, 4),
      // aaCatalog.
      GS_TABLED(CatalogFields::CatalogFile, 516, 256), GS_TABLED(CatalogFields::CatalogSender, 772, 1),
      GS_TABLED(CatalogFields::CatalogGet, 773, 1), GS_TABLED(CatalogFields::CatalogSubject, 775, 1),
      GS_TABLED(CatalogFields::CatalogPassword, 776, 128), GS_TABLED(CatalogFields::CatalogSendTo, 904, 1),
      GS_TABLED(TUserSetting::U_ID_Catalog, 905, 4),
      // aaResource.
      GS_TABLED(ResourceFields::ResourceType, 516, 1), GS_TABLED(ResourceFields::ResourceUnavailable, 517, 1),
      GS_TABLED(ResourceFields::ResourceAllowConflicts, 518, 1),
      GS_TABLED(ResourceFields::ResourceManagers, 519, 256),
      GS_TABLED(ResourceFields::ResourceOrganizersFile, 775, 256),
      GS_TABLED(ResourceFields::ResourceNotificationToManager, 1031, 1),
      GS_TABLED(TUserSetting::U_ID_Resource, 1032, 4),
  };
  for (const TTabled& f : kFields) {
    // Non-fatal checks, so one run names every field that has moved instead of stopping at the
    // first.
    EXPECT_EQ(f.Offset, f.TabledOffset) << f.Name;
    EXPECT_EQ(f.Size, f.TabledSize) << f.Name;
  }
  // The size is checked by itself because the rows do not reach the end: the furthest,
  // RemoteAddress, ends at 2592 + 128 = 2720. The size also fixes where records lie in users.cfg,
  // record n starting at n * 2848.
  EXPECT_EQ(TUserSetting::kSize, 2848u);
}

TEST(AccountRecordTest, ValuesAreStoredLittleEndianAndStringsLengthPrefixed) {
  TUserSetting r;
  r.Set(TUserSetting::Attribute, aaResource);
  r.Set(TUserSetting::TrueDomainIndex, -2);
  // User fields are set on a resource record here: Set writes at the field's offset whatever the
  // record's kind. The value has four different bytes, so a wrong byte order cannot pass
  // unnoticed.
  r.Set(UserFields::MaxMessageSize, 0x01020304u);
  r.Set(UserFields::AccountValidTill, 1.5);
  r.Set(TUserSetting::Alias, "ab");
  const uint8_t* d = r.Data();
  EXPECT_EQ(d[0], 8);
  // -2 is 0xFFFFFFFE, so the byte FE comes first. The comparison takes four bytes from 255, an
  // offset that is not a multiple of four, so the bytes are copied and not read through an integer
  // pointer.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 255), 4), std::string("\xFE\xFF\xFF\xFF", 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 760), 4), std::string("\x04\x03\x02\x01", 4));
  // 1.5 as an IEEE double: 0x3FF8000000000000.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 648), 8), std::string("\0\0\0\0\0\0\xF8\x3F", 8));
  // The first byte is the length, 2. The literal is written in two pieces because a and b are hex
  // digits and would otherwise be taken into the \x escape.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 260), 3), "\x02" "ab");
}

// ---- users.cfg ---------------------------------------------------------------------

class AccountStoreTest : public test::DomainTest {
protected:
  // The base fixture comes first. Password settings, filter function and runtime folder are
  // process-wide, so they are saved before the tests change them.
  void SetUp() override {
    DomainTest::SetUp();
    savedPasswords = PasswordSettings();
    savedFilter = AccountFilterFunction();
    savedRuntime = RuntimeFolder();
    SetRuntimeFolder(run.Path());
    Serve({"example.org", "other.org"});
  }
  // Undoes SetUp in reverse, the base fixture last, so the next test starts with the process-wide
  // settings it would have had without this one.
  void TearDown() override {
    SetRuntimeFolder(savedRuntime);
    SetAccountFilterFunction(savedFilter);
    SetPasswordSettings(savedPasswords);
    DomainTest::TearDown();
  }

  // No Attribute is set: a fresh record is of kind 0, a user, which the walks filtered with
  // "U_Type = 0" rely on. The password stays plain here; writing the record turns it into its
  // stored form if encryption is on.
  static TUserSetting User(const std::string& alias, const std::string& mailbox, const std::string& password = "pw") {
    TUserSetting u;
    u.Set(TUserSetting::Alias, alias);
    u.Set(UserFields::MailBox, mailbox);
    u.Set(UserFields::Password, password);
    u.Set(UserFields::MailBoxPath, "example.org/" + mailbox + "/");
    return u;
  }
  static TUserSetting Of(TAliasAttribute kind, const std::string& alias) {
    TUserSetting a;
    a.Set(TUserSetting::Attribute, kind);
    a.Set(TUserSetting::Alias, alias);
    return a;
  }
  // Changes the one setting and keeps the rest, among them the cipher key. It affects later
  // writes, not records already in the file.
  void Encrypt(bool on) {
    TPasswordSettings s = PasswordSettings();
    s.EncryptPasswords = on;
    SetPasswordSettings(s);
  }
  std::string UsersFile(const std::string& domain = "example.org") { return config / (domain + "/users.cfg"); }
  // Appends the records, checking each lands at the next number.
  void Store(const std::vector<TUserSetting>& records, const std::string& domain = "example.org") {
    // The count is taken from the file before each write, so the check compares the returned
    // number with the file itself. A failed ASSERT ends this helper and leaves the remaining
    // records unwritten, but does not end the calling test.
    for (const TUserSetting& r : records) {
      const int32_t before = static_cast<int32_t>(FileRecords(domain));
      ASSERT_EQ(WriteAccountRecord(domain, r, -1), before);
    }
  }
  size_t FileRecords(const std::string& domain = "example.org") {
    // The integer division drops a partial record at the end: 2948 bytes count as one.
    return Get(UsersFile(domain)).size() / TUserSetting::kSize;
  }
  // Every record a walk returns, by first alias.
  std::vector<std::string> Walk(const std::string& filter, int32_t skip, int32_t limit, bool* opened = nullptr) {
    // A limit of 0 means no limit. NextAccountRecord returns true at the end of the walk and false
    // while e.Account holds a record, hence the negation in the loop. The enumeration is closed
    // also when the open failed, and opened lets a test tell a refused walk from an empty one.
    TAccountEnumeration e;
    std::vector<std::string> seen;
    const bool ok = OpenAccountEnumeration("example.org", e, filter, skip, false, limit, true);
    if (opened) *opened = ok;
    while (ok && !NextAccountRecord(e)) seen.push_back(CutAtSemicolon(e.Account.Get(TUserSetting::Alias)));
    CloseAccountEnumeration(e);
    return seen;
  }

  TPasswordSettings savedPasswords;
  TAccountFilterFunction savedFilter = nullptr;
  // Serves as the runtime folder during the test, so the test does not work in the real one.
  test::TempDir run;
  std::string savedRuntime;
};

TEST_F(AccountStoreTest, RecordsAreScrambledWithTheStoredPasswordForm) {
  Encrypt(true);
  TUserSetting user = User("peter;pete", "peter", "Secret1");
  // The domain is written in mixed case, yet the record is looked for below in the folder of the
  // lower-case name. The file does not exist yet, so the append gets number 0.
  ASSERT_EQ(WriteAccountRecord("Example.ORG", user, -1), 0);
  // The caller's record keeps the plain password.
  EXPECT_EQ(user.Get(UserFields::Password), "Secret1");
  const std::string bytes = Get(UsersFile());
  // One record and nothing else: the file has no header, which makes a record's offset its number
  // times the record size.
  ASSERT_EQ(bytes.size(), TUserSetting::kSize);
  struct stat st {};
  ASSERT_EQ(stat(UsersFile().c_str(), &st), 0);
  // Masked to the permission bits: the file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds the record scrambled from position 0, the password in its
  // stored form.
  TUserSetting stored;
  ASSERT_TRUE(stored.Assign(bytes));
  // The scrambling is an XOR by position, so applying it a second time with the same start
  // restores the bytes.
  XorScrambleBuffer(stored.Data(), TUserSetting::kSize, 0);
  EXPECT_EQ(stored.Get(TUserSetting::Alias), "peter;pete");
  std::string password = stored.Get(UserFields::Password);
  // rfind with position 0 can match only at the start, so this asks whether the value begins with
  // the stored form's prefix.
  EXPECT_EQ(password.rfind(kStoredPasswordPrefix, 0), 0u);
  // The flag gives the direction: false turns the stored form back into the plain password, in
  // place.
  ASSERT_TRUE(CryptAccountPassword(password, false));
  EXPECT_EQ(password, "Secret1");
  // The name stands in the alias, the mailbox and the path, so finding it anywhere would mean that
  // part of the record was left unscrambled.
  EXPECT_EQ(bytes.find("peter"), std::string::npos);
}

TEST_F(AccountStoreTest, ReadingRestoresTheRecordAndSetsItsDomain) {
  Encrypt(true);
  // A file as another writer left it: a user whose MailBoxPath holds a NUL,
  // a group whose bytes at the same place must stay as they are.
  TUserSetting user = User("peter", "peter", "pw");
  // The size of 23 is 18 for the path, one NUL and 4 for the rest; without it the string would end
  // at the NUL. Reading is expected to cut a user's path there.
  user.Set(UserFields::MailBoxPath, std::string("example.org/peter/\0junk", 23));
  // A wrong domain number on purpose: the reader must set the number of the domain it was asked
  // for, here 1, and not pass on the file's.
  user.Set(TUserSetting::TrueDomainIndex, 77);
  std::string password = "pw";
  // The record goes straight into the file, past WriteAccountRecord, so the password has to be put
  // into its stored form by hand.
  ASSERT_TRUE(CryptAccountPassword(password, true));
  user.Set(UserFields::Password, password);
  TUserSetting group = Of(aaGroup, "staff");
  // 14 bytes with a NUL in the middle, like the user's path; here the part after the NUL must
  // survive, since the cut belongs to users.
  group.Set(ListFields::MailingListFile, std::string("staff.txt\0rest", 14));
  std::string file;
  // The loop takes copies, so group stays unscrambled for the comparison at the end. Every record
  // is scrambled from position 0 and not from its offset in the file, so its bytes do not depend
  // on its number.
  for (TUserSetting r : {user, group}) {
    XorScrambleBuffer(r.Data(), TUserSetting::kSize, 0);
    file.append(r.Bytes());
  }
  PutConfig("example.org/users.cfg", file);

  TUserSetting read;
  // The return value is the number of records in the file, 2 for either record, and 0 means that
  // nothing was read.
  EXPECT_EQ(ReadAccountRecord("example.org", read, 0), 2);
  EXPECT_EQ(read.Get(UserFields::Password), "pw");
  EXPECT_EQ(read.Get(UserFields::MailBoxPath), "example.org/peter/");
  EXPECT_EQ(read.Get(TUserSetting::TrueDomainIndex), 1);
  EXPECT_EQ(ReadAccountRecord("example.org", read, 1), 2);
  TUserSetting expected = group;
  expected.Set(TUserSetting::TrueDomainIndex, 1);
  // The whole record is compared, so a byte changed anywhere else than in the domain number fails
  // the test.
  EXPECT_TRUE(read == expected);
}

TEST_F(AccountStoreTest, ReadFailuresLeaveTheRecordAlone) {
  Store({User("a", "a"), User("b", "b")});
  // One record takes part in all the failing reads and is compared once after them; a read that
  // cleared or half filled it would show there.
  TUserSetting untouched = User("keep", "keep"), read = untouched;
  // Past the end, a negative number, no file, a name that is no folder.
  EXPECT_EQ(ReadAccountRecord("example.org", read, 2), 0);
  EXPECT_EQ(ReadAccountRecord("example.org", read, -1), 0);
  EXPECT_EQ(ReadAccountRecord("other.org", read, 0), 0);
  // A domain name that climbs out of its folder reads nothing, although the path it spells could
  // lead to a file.
  EXPECT_EQ(ReadAccountRecord("../example.org", read, 0), 0);
  EXPECT_TRUE(read == untouched);
  EXPECT_EQ(AccountByPosition("example.org", read, 2), -1);
  // With files the position is the record number. Failure is -1 here and not 0 as in
  // ReadAccountRecord, because 0 is the first record's number.
  EXPECT_EQ(AccountByPosition("example.org", read, 1), 1);
  EXPECT_EQ(read.Get(UserFields::MailBox), "b");
  // A storage mode that is neither files nor the database holds nothing.
  MailServer().Set(TMailServer::AccountStorage, 3);
  // The changed storage mode is published before the store is asked again. The file still holds
  // both records, so the empty answers come from the mode.
  PublishMailServerSettings();
  EXPECT_EQ(ReadAccountRecord("example.org", read, 0), 0);
  EXPECT_EQ(FindAccountRecordIndex("example.org", "a"), -1);
}

TEST_F(AccountStoreTest, WritesAppendAtTheCountAndUpdateInPlace) {
  Store({User("a", "a"), User("b", "b"), User("c", "c"), User("d", "d"), User("e", "e")});
  // -1 and the count both append; the record number comes back.
  EXPECT_EQ(WriteAccountRecord("example.org", User("f", "f"), -1), 5);
  // Six records are there by now, so number 6 is the first free one and appends; 9 would leave a
  // gap and is refused.
  EXPECT_EQ(WriteAccountRecord("example.org", User("g", "g"), 6), 6);
  // Past the count: nothing written.
  EXPECT_EQ(WriteAccountRecord("example.org", User("x", "x"), 9), -1);
  // Of the negative numbers, -1 asks for an append; -2 is refused and must not be taken for it.
  EXPECT_EQ(WriteAccountRecord("example.org", User("x", "x"), -2), -1);
  EXPECT_EQ(FileRecords(), 7u);
  // An update replaces the file and keeps every other record.
  struct stat before {}, after {};
  ASSERT_EQ(stat(UsersFile().c_str(), &before), 0);
  EXPECT_EQ(WriteAccountRecord("example.org", User("c2", "c2"), 2), 2);
  ASSERT_EQ(stat(UsersFile().c_str(), &after), 0);
  // A different inode shows that a new file has taken the name and the old one was not written
  // over, so a reader that has the old file open keeps a consistent copy.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  const char* expected[] = {"a", "b", "c2", "d", "e", "f", "g"};
  for (int32_t n = 0; n < 7; ++n) {
    TUserSetting read;
    // The count stays 7 after the update, and the loop reads every record to show that the
    // neighbours of record 2 were copied unchanged.
    ASSERT_EQ(ReadAccountRecord("example.org", read, n), 7);
    EXPECT_EQ(read.Get(UserFields::MailBox), expected[n]);
  }
}

TEST_F(AccountStoreTest, WritersWaitForTheProcessLock) {
  Store({User("a", "a")});
  // Another service process holding the lock (here another thread).
  TProcessMutex other(kAccountWriteLockName);
  ASSERT_TRUE(other.IsValid());
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    // Locked and unlocked in the same thread, as a mutex requires. The flag is set after the lock
    // is taken, so the writer cannot start before the lock is held.
    other.Lock();
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    other.Unlock();
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // WriteAccountRecord returns -1 or a record number, so -2 means that it has not returned yet.
  std::atomic<int32_t> written{-2};
  std::thread writer([&] { written = WriteAccountRecord("example.org", User("b", "b"), -1); });
  // Gives the writer time to reach the lock. On a slow machine the wait may prove less, but it
  // cannot make a correct writer fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(written, -2);
  EXPECT_EQ(FileRecords(), 1u);
  release = true;
  holder.join();
  writer.join();
  // After the release the write goes through with the next number, so waiting neither fails the
  // write nor loses it.
  EXPECT_EQ(written, 1);
  EXPECT_EQ(FileRecords(), 2u);
}

// With encryption on, a user's password must fit the field in its stored form, which is longer
// than the plain text. The test tries an append with 94 characters and an update with 100; both
// are refused with -1.
TEST_F(AccountStoreTest, APasswordTheStoredFormCannotHoldIsRefused) {
  Encrypt(true);
  Store({User("a", "a")});
  const std::string before = Get(UsersFile());
  EXPECT_EQ(WriteAccountRecord("example.org", User("b", "b", std::string(94, 'p')), -1), -1);
  EXPECT_EQ(WriteAccountRecord("example.org", User("a", "a", std::string(100, 'p')), 0), -1);
  // Comparing the bytes also shows that the refused update of record 0 did not write the rest of
  // its fields.
  EXPECT_EQ(Get(UsersFile()), before);
  // Other kinds store the field as it is.
  TUserSetting list = Of(aaMailingList, "list");
  // 120 characters fit the field itself, which is 128 bytes with its length byte. A list's
  // password is not put into the stored form, so the limit for users does not apply even while
  // encryption is on.
  list.Set(ListFields::ModeratedPassword, std::string(120, 'm'));
  EXPECT_EQ(WriteAccountRecord("example.org", list, -1), 1);
}

TEST_F(AccountStoreTest, APartialRecordAtTheEndIsNotCountedAndAnAppendWritesOverIt) {
  Store({User("a", "a")});
  // The file is now 2848 + 100 bytes long, one whole record and a piece of another.
  Put(UsersFile(), Get(UsersFile()) + std::string(100, 'z'));
  EXPECT_EQ(Walk("", 0, 0), std::vector<std::string>{"a"});
  EXPECT_EQ(WriteAccountRecord("example.org", User("b", "b"), -1), 1);
  // The append started at 2848, the end of the last whole record. Had it started at the end of the
  // file, the new record and those after it would lie 100 bytes off their places.
  EXPECT_EQ(Get(UsersFile()).size(), 2 * TUserSetting::kSize);
  EXPECT_EQ(Walk("", 0, 0), (std::vector<std::string>{"a", "b"}));
}

TEST_F(AccountStoreTest, FindAccountRecordIndexByAnyAliasInAnyCase) {
  test::TTestDomains groups;
  // An alias item in brackets names a group, whose members come from this table; carol is
  // therefore found through the team record without standing in it.
  groups.Groups["[sales]"] = {"carol"};
  Store({Of(aaMailingList, "list"), User("Peter;Pete;P.Smith", "peter"), User("anna", "anna"),
         User("team;[sales]", "team")});
  // The records are list 0, Peter 1, anna 2 and team 3. A search text may hold several items, and
  // "nobody;Anna" matches through its second. "pet" shows that the start of an alias is not
  // enough, and the empty items show that nothing matches them.
  const struct {
    const char* Alias;
    int32_t Expected;
  } kCases[] = {
      {"peter", 1}, {"PETE", 1}, {"p.smith", 1}, {"anna", 2}, {"LIST", 0}, {"carol", 3},
      {"nobody;Anna", 2}, {"pet", -1}, {"", -1}, {";", -1}, {"[sales]", 3},
  };
  for (const auto& c : kCases) EXPECT_EQ(FindAccountRecordIndex("example.org", c.Alias), c.Expected) << c.Alias;
  EXPECT_EQ(FindAccountRecordIndex("other.org", "peter"), -1);
}

// The record index is answered from an index of the file's aliases once the
// file has stood still for a second; every change of the file after that,
// through this process or from outside, must show in the next answer.
// ReadAccountRecordByAlias, which checks the index and reads the record from
// one open of the file, answers each time as the index and a read of the
// record by number do; it asks first, so it also reads changed files anew.
TEST_F(AccountStoreTest, FindAccountRecordIndexFollowsEveryChangeOfTheFile) {
  test::TTestDomains groups;
  groups.Groups["[sales]"] = {"carol"};
  // The overlaps are deliberate: "anna" is an alias of records 0 and 2, while "carol" is a member
  // of record 1's group and a plain alias of record 2. The lower record number has to win in both
  // cases.
  Store({User("dup;anna", "a0"), User("team;[sales]", "team"), User("Anna;carol", "a2"), User("bob", "bob")});
  // Looks the alias up both ways, requires the same number from both and, if there is one, the
  // same record byte for byte. The number is returned for the caller to check against the expected
  // one.
  const auto find = [](const std::string& alias) {
    TUserSetting byAlias, byNumber;
    const int32_t read = ReadAccountRecordByAlias("example.org", alias, byAlias);
    const int32_t number = FindAccountRecordIndex("example.org", alias);
    EXPECT_EQ(read, number) << alias;
    if (number >= 0) {
      EXPECT_GT(ReadAccountRecord("example.org", byNumber, number), 0) << alias;
      EXPECT_TRUE(byAlias == byNumber) << alias;
    }
    return number;
  };
  // Slightly more than the second the file has to stand still before the index is used.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  settle();
  const struct {
    const char* Alias;
    int32_t Expected;
  } kCases[] = {
      // The first record in file order, also for a group member before a
      // plain alias and for the earliest of several wanted items.
      {"ANNA", 0}, {"dup", 0}, {"carol", 1}, {"bob;Anna", 0}, {"bob", 3}, {"[SALES]", 1}, {"ghost", -1},
  };
  // The second round repeats the lookups on an unchanged file, so answers from an index already
  // built must match those of the first.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : kCases) EXPECT_EQ(find(c.Alias), c.Expected) << c.Alias << " round " << round;
  }
  // Group members are asked when looked up.
  groups.Groups["[sales]"] = {"dave"};
  // The file has not changed, only the group: carol now matches just record 2, and dave leads to
  // record 1. An index that kept the members would still answer 1 for carol.
  EXPECT_EQ(find("carol"), 2);
  EXPECT_EQ(find("dave"), 1);

  // Writes of this process: an update takes "anna" from record 0, an append.
  ASSERT_EQ(WriteAccountRecord("example.org", User("dup", "a0"), 0), 0);
  // Record 0 has lost the alias, so the next record holding it answers.
  EXPECT_EQ(find("anna"), 2);
  Store({User("eve;anna", "eve")});
  EXPECT_EQ(find("eve"), 4);
  // The appended record 4 also has the alias "anna", but record 2 comes earlier in the file.
  EXPECT_EQ(find("anna"), 2);

  // An outside write in place: same file, same size, record 3 renamed.
  settle();
  // The lookup after the pause gets the index into use, so the outside write that follows meets an
  // index and not a plain search of the file.
  EXPECT_EQ(find("bob"), 3);
  std::string bytes = Get(UsersFile()), image;
  // Builds the record as it stands in users.cfg, so it can be put into the file's bytes without
  // WriteAccountRecord.
  ASSERT_TRUE(AccountFileImage(User("robert", "bob"), image));
  // Record 3 starts at 3 * 2848 = 8544. The file's length stays the same, so the change cannot be
  // noticed by size.
  bytes.replace(3 * TUserSetting::kSize, TUserSetting::kSize, image);
  Put(UsersFile(), bytes);
  EXPECT_EQ(find("bob"), -1);
  EXPECT_EQ(find("ROBERT"), 3);
  // An outside write that cuts the file; then none.
  settle();
  EXPECT_EQ(find("eve"), 4);
  // Keeps records 0 and 1. Record 4 is gone with its alias, while "dup" in record 0 must still be
  // found.
  Put(UsersFile(), bytes.substr(0, 2 * TUserSetting::kSize));
  EXPECT_EQ(find("eve"), -1);
  EXPECT_EQ(find("dup"), 0);
  ASSERT_EQ(unlink(UsersFile().c_str()), 0);
  // With the file gone, an index left from before must not answer any more.
  EXPECT_EQ(find("dup"), -1);
}

TEST_F(AccountStoreTest, EnumerationWithLimitSkipAndFilter) {
  std::vector<TUserSetting> records;
  std::vector<std::string> all, users;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "a" + std::to_string(i);
    // Every fifth account is a group: a4, a9, a14, a19 and a24. That leaves 20 users, and the
    // number in the name is the record number.
    records.push_back(i % 5 == 4 ? Of(aaGroup, name) : User(name, name));
    all.push_back(name);
    if (i % 5 != 4) users.push_back(name);
  }
  Store(records);
  EXPECT_EQ(Walk("", 0, 10), std::vector<std::string>(all.begin(), all.begin() + 10));
  // Unlike the database, the file is walked in record order, so these walks can be compared
  // without sorting.
  EXPECT_EQ(Walk("", 20, 0), std::vector<std::string>(all.begin() + 20, all.end()));
  EXPECT_TRUE(Walk("", 30, 0).empty());
  // The type filter works from the start of the process (no mailbox search
  // has set anything), whatever the spelling.
  EXPECT_EQ(Walk("U_Type = 0", 0, 0), users);
  EXPECT_EQ(Walk("u_type=0", 0, 0), users);
  EXPECT_EQ(Walk("U_TYPE = 7", 0, 2), (std::vector<std::string>{"a4", "a9"}));
  // Skipped records the filter rejects are not counted.
  EXPECT_EQ(Walk("U_Type = 7", 2, 0), (std::vector<std::string>{"a14", "a19", "a24"}));
  // The names starting with a1 are a1 and a10 to a19; a14 and a19 are groups, which leaves nine.
  EXPECT_EQ(Walk("U_Type = 0 AND U_Mailbox LIKE 'a1%'", 0, 0),
            (std::vector<std::string>{"a1", "a10", "a11", "a12", "a13", "a15", "a16", "a17", "a18"}));
  // A filter that does not parse opens nothing.
  bool opened = true;
  EXPECT_TRUE(Walk("U_Type = 0; DROP TABLE Users", 0, 0, &opened).empty());
  // The walk is empty either way; the flag shows that the filter was refused and did not merely
  // match nothing.
  EXPECT_FALSE(opened);
  // Without a filter function the file road does not filter.
  SetAccountFilterFunction(nullptr);
  // The same text that gave only groups above now returns all 25 records, since there is no
  // function to evaluate it.
  EXPECT_EQ(Walk("U_Type = 7", 0, 0).size(), 25u);
}

TEST_F(AccountStoreTest, EnumerationStateAndRawRecords) {
  TAccountEnumeration e;
  // No users.cfg: an empty walk.
  ASSERT_TRUE(OpenAccountEnumeration("example.org", e, "", 0, false, 0, false));
  // The result and Opened say different things: the open succeeded, but there is no file behind
  // the walk, and the first step reports the end.
  EXPECT_FALSE(e.Opened);
  EXPECT_TRUE(NextAccountRecord(e));
  CloseAccountEnumeration(e);
  // The second call shows that closing a walk that is already closed is allowed.
  CloseAccountEnumeration(e);

  Store({User("a", "a"), User("b", "b")});
  ASSERT_TRUE(OpenAccountEnumeration("example.org", e, "", 0, false, 0, false));
  EXPECT_EQ(e.Count, 2);
  // The position is that of the last record read, so it is -1 before the first step.
  EXPECT_EQ(e.Position, -1);
  // The second argument asks for the bytes as they are in the file. It holds for this step alone:
  // the next one on the same walk returns a restored record.
  ASSERT_FALSE(NextAccountRecord(e, true));
  // Raw: the record as stored.
  EXPECT_EQ(e.Account.Bytes(), Get(UsersFile()).substr(0, TUserSetting::kSize));
  ASSERT_FALSE(NextAccountRecord(e));
  EXPECT_EQ(e.Position, 1);
  // Returned counts the records handed out, raw ones included, and so is one ahead of Position,
  // which starts at 0 for the first record.
  EXPECT_EQ(e.Returned, 2);
  EXPECT_EQ(e.Account.Get(UserFields::Password), "pw");
  EXPECT_EQ(e.Account.Get(TUserSetting::TrueDomainIndex), 1);
  EXPECT_TRUE(NextAccountRecord(e));
  CloseAccountEnumeration(e);
  EXPECT_FALSE(e.Opened);
  // A users.cfg that cannot be opened is a failure, not an empty walk. (A
  // mode of 0 would not stop root, who runs CI: a folder in the file's place
  // opens but is no file; a link to itself does not open at all.)
  const std::string file = UsersFile();
  const std::vector<std::pair<const char*, std::function<int()>>> kUnopenable = {
      {"folder", [&] { return mkdir(file.c_str(), 0700); }},
      {"link loop", [&] { return symlink(file.c_str(), file.c_str()); }},
  };
  for (const auto& [name, make] : kUnopenable) {
    // Clears away what the round before left: unlink removes the file or the link but fails on a
    // folder, which rmdir then removes.
    ASSERT_TRUE(unlink(file.c_str()) == 0 || rmdir(file.c_str()) == 0) << name;
    ASSERT_EQ(make(), 0) << name;
    EXPECT_FALSE(OpenAccountEnumeration("example.org", e, "", 0, false, 0, false)) << name;
    EXPECT_FALSE(e.Opened) << name;
  }
}

TEST_F(AccountStoreTest, FindUserByMailboxComparesExactlyAndOnlyUsers) {
  TUserSetting list = Of(aaMailingList, "peter");
  // A list's bytes where a user keeps its mailbox name.
  list.Set(ListFields::OwnerAddress, "peter");
  // The list is record 0 and has "peter" in the bytes where a user's mailbox name lies, so a
  // search that did not check the kind would return it first.
  Store({list, User("p2", "Peter"), User("p3", "peter")});
  TUserSetting found;
  ASSERT_TRUE(FindUserByMailbox("peter", "example.org", found));
  EXPECT_EQ(found.Get(TUserSetting::Alias), "p3");
  ASSERT_TRUE(FindUserByMailbox("Peter", "example.org", found));
  EXPECT_EQ(found.Get(TUserSetting::Alias), "p2");
  // Mailbox names are compared with their case, unlike aliases: two users here differ in nothing
  // but the case of the name.
  EXPECT_FALSE(FindUserByMailbox("PETER", "example.org", found));
  EXPECT_FALSE(FindUserByMailbox("peter", "other.org", found));
  // With no filter function set, the search sets the evaluator.
  SetAccountFilterFunction(nullptr);
  ASSERT_TRUE(FindUserByMailbox("peter", "example.org", found));
  // The search works through the filter function, so it installs the evaluator when there is none,
  // and the evaluator stays set afterwards.
  EXPECT_EQ(AccountFilterFunction(), &EvaluateAccountFilter);
}

// Stands in for the account list cache: serves "cached.org" from a list.
class TCacheRecorder final : public IAccountListCache {
public:
  // A domain the cache does not hold gives false and leaves e untouched. For a held domain
  // FromCache is set before the bounds check, so a skip past the end also gives false but can be
  // told apart by that flag.
  bool Begin(const std::string& domain, TAccountEnumeration& e, int32_t skip) override {
    Calls.push_back("begin " + domain + " " + std::to_string(skip));
    if (domain != "cached.org") return false;
    e.FromCache = true;
    e.CacheCursor = skip;
    return e.CacheCursor < static_cast<int32_t>(Accounts.size());
  }
  // Uses the same sense as NextAccountRecord: true at the end, false when e.Account has been
  // filled.
  bool Next(TAccountEnumeration& e) override {
    if (e.CacheCursor >= static_cast<int32_t>(Accounts.size())) return true;
    e.Account = Accounts[e.CacheCursor++];
    return false;
  }
  void End(TAccountEnumeration&) override { Calls.push_back("end"); }
  // The result says whether the cache holds the domain, found whether the mailbox is in it. Only
  // the first account is compared, which is enough for the test; the check for an empty list comes
  // first so that the access is valid.
  bool FindMailbox(const std::string& domain, const std::string& name, TUserSetting& account,
                   bool& found) override {
    Calls.push_back("mailbox " + domain + " " + name);
    if (domain != "cached.org") return false;
    found = !Accounts.empty() && name == Accounts[0].Get(UserFields::MailBox);
    if (found) account = Accounts[0];
    return true;
  }
  std::vector<TUserSetting> Accounts;
  std::vector<std::string> Calls;
};

TEST_F(AccountStoreTest, TheAccountListCacheServesTheDomainsItHolds) {
  TCacheRecorder cache;
  // The cache holds c1 and c2 while the file of the same domain holds c9, so the name returned
  // tells which of the two answered.
  cache.Accounts = {User("c1", "c1"), User("c2", "c2")};
  IAccountListCache* previous = SetAccountListCache(&cache);
  Store({User("f1", "f1")});
  Store({User("c9", "c9")}, "cached.org");

  TAccountEnumeration e;
  // The last argument lets the walk ask the cache. The skip of 1 is handed on to it, so c2 comes
  // first and the walk ends after it.
  ASSERT_TRUE(OpenAccountEnumeration("cached.org", e, "", 1, false, 0, true));
  ASSERT_FALSE(NextAccountRecord(e));
  EXPECT_EQ(e.Account.Get(UserFields::MailBox), "c2");
  EXPECT_TRUE(NextAccountRecord(e));
  CloseAccountEnumeration(e);
  // A domain the cache does not serve is read from users.cfg.
  EXPECT_EQ(Walk("", 0, 0), std::vector<std::string>{"f1"});
  // Not asked without the flag, nor while the caches are off.
  ASSERT_TRUE(OpenAccountEnumeration("cached.org", e, "", 0, false, 0, false));
  ASSERT_FALSE(NextAccountRecord(e));
  EXPECT_EQ(e.Account.Get(UserFields::MailBox), "c9");
  CloseAccountEnumeration(e);
  // The cache declined example.org, so that walk has no "end", and the walk opened without the
  // flag left no call at all.
  EXPECT_EQ(cache.Calls, (std::vector<std::string>{"begin cached.org 1", "end", "begin example.org 0"}));

  // The mailbox search: a list the cache holds is final.
  TUserSetting found;
  EXPECT_TRUE(FindUserByMailbox("c1", "cached.org", found));
  // The file has c9, but the search does not fall back to it, because the cache has answered for
  // the domain.
  EXPECT_FALSE(FindUserByMailbox("c9", "cached.org", found));
  TDomainSettings s = DomainSettings();
  s.DisableAccountCaches = true;
  SetDomainSettings(s);
  // With the caches off the same search reads the file and finds c9.
  EXPECT_TRUE(FindUserByMailbox("c9", "cached.org", found));
  EXPECT_EQ(cache.Calls.back(), "mailbox cached.org c9");
  // The recorder is a local of this test, so it is taken out of use before it is destroyed.
  SetAccountListCache(previous);
}

}  // namespace
}  // namespace gs
