/*
 * Follows folder tickets from issue to use: a folder session of the owner creates one, and a
 * session without any groups opens it or asks for its details. A ticket is a text of fields with a
 * key at its end, compressed and base64-encoded in a URL-safe alphabet, so the tests unpack it,
 * alter it and pack it again to see what is refused. A short ticket carries only a row id and a
 * key, with the fields kept in a table. The signing secret comes from the settings or from a file
 * under the config path; both are shared by the whole process, so the fixture redirects them and
 * puts them back.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/Zlibex.h"
#include "crypto/MD5.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GWTickets.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "mime/MimeUnitText.h"
#include "platform/ProcessSpawn.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

constexpr char kAnnMail[] = "ann@example.com";
constexpr char kBobMail[] = "bob@example.com";
// The ids are fixed and given to CreateOwner, so the tests can spell out the exact ticket text
// they expect.
constexpr char kAnnGroup[] = "a0000000000a";
constexpr char kBobGroup[] = "b0000000000a";
constexpr char kAnnID[] = "a00000000001";

// Ann issues tickets to her folders; Bob's session (or an anonymous one)
// reads them. Ann's group has Calendar, Contacts and Work; events e1 in
// Calendar and w1 in Work.
class GWTicketsTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    // Saved only after the skip check; TearDown takes an empty value to mean that the path was not
    // changed.
    FSavedConfig = ConfigPath();
    std::filesystem::create_directories(tmp / "config");
    SetConfigPath(tmp / "config/");
    // Forgets a secret loaded under an earlier path, so that the tests use the file in their own
    // config directory.
    ResetTicketSecret();
    FreshTables({"GW_Owners", "GW_Groups", "GW_GroupUsers", "GW_Folders", "GW_FolderRights", "GW_Tickets"});
    std::string ann, bob;
    ASSERT_TRUE(CreateOwner(kAnnMail, nullptr, ann, kDefaultFoldersBasic, kAnnID, kAnnGroup));
    ASSERT_TRUE(CreateOwner(kBobMail, nullptr, bob, kDefaultFoldersBasic, "b00000000001", kBobGroup));
    // This folder's id is the word Work itself, which is why events and ticket texts can refer to
    // it by that word.
    Exec(std::string("INSERT INTO GW_Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, Fdr_Created, FdrType, Fdr_Default, "
                     "FdrGAL, FdrHAB) VALUES ('Work', '") +
         kAnnGroup + "', '', 7, 'E', 0, 0, 0)");
    for (const auto& [id, folder] : {std::pair{"e1", "Calendar"}, std::pair{"w1", "Work"}})
      Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass) VALUES ('") + id + "', '" +
           kAnnGroup + "', '" + folder + "', 'E')");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no path was saved.
    if (!FSavedConfig.empty()) SetConfigPath(FSavedConfig);
    // The record has to be restored before it is published, and the secret is dropped last because
    // it may have come from the changed settings.
    MailServer() = FSavedRecord;
    PublishGroupwareSessionsSettings(MailServer());
    ResetTicketSecret();
  }
  // Changes the settings record and publishes it; TearDown puts it back.
  template <typename F>
  void Settings(F Change) {
    Change(MailServer());
    PublishGroupwareSessionsSettings(MailServer());
  }
  // A session of that owner with the folder open; the folder session's id.
  std::string Opened(const std::string& OwnerID, const std::string& Email, const std::string& Path,
                     TGWSessionRef* Out = nullptr) {
    // The local reference ends with this function, but the callers go on with the returned id, so
    // the session has to remain reachable by its id. Out is for tests that also need the object.
    TGWSessionRef s = Make();
    s->OwnerID = OwnerID;
    s->Email = Email;
    s->Sharing = true;
    const std::string primary = OpenGroup(s->SessionID, "", "", 0);
    EXPECT_FALSE(primary.empty());
    if (Out) *Out = s;
    // Another owner's folder: that owner's group is opened first.
    if (Path.starts_with(PrefixedGroupTitle(""))) OpenFolder(primary, std::string("~") + kAnnMail, true);
    return OpenFolder(primary, Path, false);
  }
  // The pointer goes into the session's own list, or is null if no entry has that id. Fetch it
  // again after opening further folders instead of keeping it.
  static const TGroupSession* Entry(const TGWSessionObject& s, const std::string& ID) {
    for (const TGroupSession& g : s.GroupSessions)
      if (g.GroupSessionID == ID) return &g;
    return nullptr;
  }
  // Undoes the packing in reverse order: back to the normal base64 alphabet, then decode, then
  // decompress. The key is not checked, so damaged texts can be read too.
  static std::string Decode(const std::string& Ticket) {
    return ZDecompressString(Base64DecodeStr(TicketURLSafe(Ticket, true)));
  }
  // Packs a text just as it is, without signing it, which lets a test build tickets with a wrong
  // key or none.
  static std::string Encode(const std::string& Text) {
    return TicketURLSafe(Base64EncodeStr(ZCompressString(Text)), false);
  }
  std::string SecretPath() const { return (std::filesystem::path(tmp / "config") / kTicketSecretFile).string(); }
  std::string FSavedConfig;
  // A copy made when the fixture is constructed, before a test can change the settings.
  const TMailServer FSavedRecord = MailServer();
};

TEST_P(GWTicketsTest, IssuedTicketOpensAFolderSessionWithItsRights) {
  const std::string calendar = Opened(kAnnID, kAnnMail, "Calendar");
  ASSERT_FALSE(calendar.empty());
  const std::string ticket = CreateTicket(calendar, "rights=1&expire=0");
  ASSERT_FALSE(ticket.empty());
  // These three base64 characters have a meaning in URLs, so the ticket uses others in their
  // place.
  EXPECT_EQ(ticket.find_first_of("+/="), std::string::npos) << "URL-safe: " << ticket;

  const std::string text = Decode(ticket);
  // The signed part is everything before "&k=". The rights are written as a signed decimal number,
  // and a ticket for a whole folder ends in an empty i field.
  const std::string body = std::string("g=") + kAnnGroup + "&f=Calendar&c=E&s=" + kAnnID + "&r=" +
                           std::to_string(static_cast<int32_t>(RightsValueForLevel(1))) + "&e=0&i=";
  ASSERT_EQ(text.substr(0, body.size()), body);
  EXPECT_EQ(text.substr(body.size()), "&k=" + TicketKey(body));
  // An HMAC-SHA256 value has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(TicketKey(body).size(), 64u);
  // The secret file may be read and written by its owner alone; group and others get no bits.
  EXPECT_EQ(std::filesystem::status(SecretPath()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The holder has no owner, mail address or open group, so what it can open comes from the ticket
  // alone.
  TGWSessionRef holder = Make();
  const std::string id = GetTicketInfo(holder->SessionID, ticket, "");
  ASSERT_FALSE(id.empty());
  const TGroupSession* entry = Entry(*holder.Get(), id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GroupType, gtFolder);
  EXPECT_EQ(entry->GroupID, kAnnGroup);
  EXPECT_EQ(entry->GroupFolder, "Calendar");
  EXPECT_EQ(entry->FolderType, "E");
  // The issuer is noted on the new entry, but the owner right does not travel with the ticket,
  // although the owner issued it.
  EXPECT_EQ(entry->TicketIssuer, kAnnID);
  EXPECT_FALSE(entry->Rights.Owner);
  EXPECT_TRUE(entry->Rights.Write);
  EXPECT_TRUE(entry->Rights.FolderRead);

  // The third argument picks the mode: empty opens the folder and "info" describes the ticket.
  // Another word gets an empty answer, as does an unknown session.
  EXPECT_EQ(GetTicketInfo(holder->SessionID, ticket, "other"), "");
  EXPECT_EQ(GetTicketInfo("nosuchsession", ticket, ""), "");
  EXPECT_EQ(CreateTicket("nosuchsession-x", "rights=1"), "");
}

TEST_P(GWTicketsTest, RightsNeverPassTheIssuers) {
  // Bob only reads Ann's Calendar.
  Exec(std::string("INSERT INTO GW_FolderRights (FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('") + kAnnGroup +
       "', 'Calendar', '" + kBobMail + "', 0)");
  const std::string owner = Opened(kAnnID, kAnnMail, "Calendar");
  const std::string reader = Opened("b00000000001", kBobMail, PrefixedGroupTitle(kAnnMail) + "\\Calendar");
  ASSERT_FALSE(reader.empty());
  // The ticket's rights are the requested bits that the issuer also has. Level 2 asks for
  // 0x800001FE; the reader holds only 0x60 of the lower bits, so 0x80000060 remains, which is
  // -2147483552 as a signed number.
  struct TCase {
    std::string Issuer, Params;
    int32_t Rights;
  };
  // A negative number is taken as bits, not as a level: -2147483551 is 0x80000061, and losing bit
  // 0, the owner's, gives 0x80000060. The unknown level 9 leaves just the top bit.
  const TCase cases[] = {
      {reader, "rights=2", -2147483552},  // 0x800001FE cut to 0x80000060
      {reader, "", -2147483552},          // no rights: read only
      {owner, "rights=2", static_cast<int32_t>(0x800001FEu)},
      {owner, "rights=-2147483551", -2147483552},  // a bit value loses the owner bit
      {owner, "rights=9", static_cast<int32_t>(0x80000000u)},
  };
  for (const TCase& c : cases) {
    const std::string text = Decode(CreateTicket(c.Issuer, c.Params));
    EXPECT_NE(text.find("&r=" + std::to_string(c.Rights) + "&"), std::string::npos) << c.Params << ": " << text;
  }
}

TEST_P(GWTicketsTest, DamagedForgedAndExpiredTicketsAreRefused) {
  const std::string calendar = Opened(kAnnID, kAnnMail, "Calendar");
  TGWSessionRef holder = Make();
  const std::string good = CreateTicket(calendar, "rights=0");
  const std::string text = Decode(good);
  const std::string past = std::to_string(std::time(nullptr) - 1);
  std::string bitFlipped = good;
  // Picks a letter that differs from the one present, so the ticket really changes.
  bitFlipped[bitFlipped.size() / 2] = bitFlipped[bitFlipped.size() / 2] == 'A' ? 'B' : 'A';
  std::string rights = text;
  // The value starts with a minus sign, which becomes a 1. The field still looks like a number, so
  // it is the key that has to give the change away.
  rights.replace(rights.find("&r=") + 3, 1, "1");
  // All of these end in the same error, so the caller does not learn which check failed. The last
  // text packs down to very little because it repeats one letter, so the length limit has to hold
  // for the unpacked text.
  const std::string cases[] = {
      "",
      good.substr(0, good.size() / 2),
      bitFlipped,
      Encode(rights),                                         // one character changed
      Encode(text.substr(0, text.find("&k="))),               // no key
      Encode(text.substr(0, text.find("&k=")) + "&k="),       // empty key
      Encode("t=1&" + text),                                  // stored form
      Encode(text.substr(0, text.find("&k=") + 3) + std::string(64, '0')),
      CreateTicket(calendar, "expire=" + past),
      Encode(std::string(kTicketTextMax + 1, 'a')),
  };
  for (const std::string& ticket : cases) {
    // Cleared each time so that the code read below comes from this call.
    holder->LastError = 0;
    EXPECT_EQ(GetTicketInfo(holder->SessionID, ticket, ""), "") << ticket;
    EXPECT_EQ(holder->LastError, kTicketErrKey) << ticket;
  }
  // The counterpart to the refusals: a ticket with an hour left and one without an expiry open in
  // the same session.
  const std::string later = CreateTicket(calendar, "expire=" + std::to_string(std::time(nullptr) + 3600));
  EXPECT_FALSE(GetTicketInfo(holder->SessionID, later, "").empty());
  EXPECT_FALSE(GetTicketInfo(holder->SessionID, good, "").empty());
  // Drops the secret from memory. Had a new one been made instead of reading the file, the earlier
  // ticket would no longer match.
  ResetTicketSecret();
  EXPECT_FALSE(GetTicketInfo(holder->SessionID, good, "").empty()) << "the secret is read back from its file";
}

TEST_P(GWTicketsTest, ItemTicketsAndTheirInfo) {
  TGWSessionRef ann;
  const std::string calendar = Opened(kAnnID, kAnnMail, "Calendar", &ann);
  TGWSessionRef holder = Make();
  // The id arrives URL-encoded as "e1/". The slash stays in the signed text but is cut from
  // item_id. Without an expire parameter the e field is empty and the info shows 0. The ticket
  // text is shown without its key, its ampersands escaped for XML.
  const std::string info = GetTicketInfo(holder->SessionID, CreateTicket(calendar, "id=e1%2F&rights=0"), "info");
  EXPECT_EQ(info, std::string("<info>\r\n  <item_id>e1</item_id>\r\n  <expire>0</expire>\r\n  <ticket>g=") +
                      kAnnGroup + "&amp;f=Calendar&amp;c=E&amp;s=" + kAnnID +
                      "&amp;r=-2147483552&amp;e=&amp;i=e1/</ticket>\r\n  <group_id>" + kAnnGroup +
                      "</group_id>\r\n  <folder>Calendar</folder>\r\n  <folder_type>E</folder_type>\r\n"
                      "  <rights>-2147483552</rights>\r\n  <zip>0</zip>\r\n</info>\r\n");
  // The suffix "|pack" after the item id turns the zip flag on.
  const std::string zip = GetTicketInfo(holder->SessionID, CreateTicket(calendar, "id=e1%7Cpack"), "info");
  EXPECT_NE(zip.find("<zip>1</zip>"), std::string::npos) << zip;
  const std::string zipped = GetTicketInfo(holder->SessionID, CreateTicket(calendar, "id=e1%7Cpack"), "");
  ASSERT_FALSE(zipped.empty());
  EXPECT_TRUE(Entry(*holder.Get(), zipped)->TicketZip);
  // The opened entry keeps the id with its suffix, so code comparing it with an event id has to
  // allow for that.
  EXPECT_EQ(Entry(*holder.Get(), zipped)->TicketID, "e1|pack");

  // w1 exists but lies in Work, and the other id is nowhere. Both tickets are properly signed, so
  // the error is the one for items and not the one for keys.
  for (const char* outside : {"w1", "missing"}) {
    holder->LastError = 0;
    EXPECT_EQ(GetTicketInfo(holder->SessionID, CreateTicket(calendar, std::string("id=") + outside), ""), "");
    EXPECT_EQ(holder->LastError, kTicketErrItem) << outside;
  }
  // Moved away after the ticket was made.
  const std::string moved = CreateTicket(calendar, "id=e1");
  Exec("UPDATE GW_Events SET EvnFolder = 'Work' WHERE EVN_ID = 'e1'");
  // The item's folder is looked up when the ticket is used, so a ticket that was good when made
  // stops working once its event has moved.
  EXPECT_EQ(GetTicketInfo(holder->SessionID, moved, ""), "");
  EXPECT_EQ(holder->LastError, kTicketErrItem);
}

TEST_P(GWTicketsTest, VirtualFolderTicketOpensUnionAndMembers) {
  TGWSessionRef ann;
  const std::string calendar = Opened(kAnnID, kAnnMail, "Calendar", &ann);
  const std::string primary = ann->GroupSessions.front().GroupSessionID;
  const std::string work = OpenFolder(primary, "Work", false);
  ASSERT_FALSE(work.empty());
  // The union is put together by hand from two folder sessions that are already open; its member
  // list ties each folder and group to one of them.
  TGroupSession& union_ = AddGroup(*ann.Get(), "union", kAnnGroup);
  union_.GroupType = gtFolder;
  union_.Rights = Entry(*ann.Get(), calendar)->Rights;
  union_.VirtualFolder = true;
  union_.FolderType = "U";
  union_.Folders = {{"Calendar", kAnnGroup, calendar}, {"Work", kAnnGroup, work}};
  const std::string ticket = CreateTicket(union_.GroupSessionID, "id=w1");
  // The v field lists the members as group;folder| pairs. In the ticket text they are URL-encoded,
  // so ';' appears as %3B and '|' as %7C.
  EXPECT_NE(Decode(ticket).find(std::string("&v=") + kAnnGroup + "%3BCalendar%7C" + kAnnGroup + "%3BWork%7C&"),
            std::string::npos)
      << Decode(ticket);

  TGWSessionRef holder = Make();
  const std::string id = GetTicketInfo(holder->SessionID, ticket, "");
  ASSERT_FALSE(id.empty()) << holder->LastError;
  // One entry for the union and one for each of its two members.
  ASSERT_EQ(holder->GroupSessions.size(), 3u);
  const TGroupSession* entry = Entry(*holder.Get(), id);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->VirtualFolder);
  EXPECT_EQ(entry->FolderType, "U");
  ASSERT_EQ(entry->Folders.size(), 2u);
  EXPECT_EQ(entry->Folders[1].GroupFolder, "Work");
  // The union's list leads to the member sessions by id. They carry the ticket's item id as well,
  // so the limit to w1 also holds when a member is addressed directly.
  const TGroupSession* member = Entry(*holder.Get(), entry->Folders[1].GroupSessionID);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->GroupFolder, "Work");
  EXPECT_EQ(member->TicketID, "w1");
  EXPECT_FALSE(member->Rights.Owner);
}

TEST_P(GWTicketsTest, ShortTicketsNameAStoredText) {
  const std::string calendar = Opened(kAnnID, kAnnMail, "Calendar");
  const std::string ticket = CreateTicket(calendar, "rights=1&id=e1&short=1");
  ASSERT_FALSE(ticket.empty());
  const std::string text = Decode(ticket);
  ASSERT_TRUE(text.starts_with("t=")) << text;
  // The id stands between "t=" and the first ampersand, hence the start at 2 and the length less
  // 2.
  const std::string id = text.substr(2, text.find('&') - 2);
  const std::string body = std::string("g=") + kAnnGroup + "&f=Calendar&c=E&s=" + kAnnID + "&r=" +
                           std::to_string(static_cast<int32_t>(RightsValueForLevel(1))) + "&e=&i=e1";
  // The key is the first 32 of the 64 digits made over the stored text, not over the id. Changing
  // the row's text therefore breaks the ticket just as changing the ticket does.
  EXPECT_EQ(text.substr(text.find('&')), "&k=" + TicketKey(body).substr(0, 32));
  EXPECT_EQ(Values("SELECT Tck_Params FROM GW_Tickets WHERE TCK_ID = '" + id + "'"),
            std::vector<std::string>{URLEncode(body)});
  // A known low value, so that the comparison with 7 further down shows that using the ticket
  // stamped the row.
  Exec("UPDATE GW_Tickets SET Tck_Accessed = 7 WHERE TCK_ID = '" + id + "'");

  TGWSessionRef holder = Make();
  const std::string opened = GetTicketInfo(holder->SessionID, ticket, "");
  ASSERT_FALSE(opened.empty()) << holder->LastError;
  EXPECT_EQ(Entry(*holder.Get(), opened)->TicketID, "e1");
  EXPECT_TRUE(Entry(*holder.Get(), opened)->Rights.Write);
  EXPECT_GT(std::stoll(Values("SELECT Tck_Accessed FROM GW_Tickets WHERE TCK_ID = '" + id + "'").at(0)), 7);
  const std::string info = GetTicketInfo(holder->SessionID, ticket, "info");
  // The info gives the full stored text, not the short form the caller passed in.
  EXPECT_NE(info.find("<ticket>g=" + std::string(kAnnGroup) + "&amp;f=Calendar"), std::string::npos) << info;

  // A key of another length or for another text, and a row that is gone.
  const std::string key = text.substr(text.find("&k=") + 3);
  std::string flipped = key;
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  // The first key is right but has all 64 digits: a short ticket is accepted only with the cut
  // length.
  for (const std::string& forged :
       {Encode("t=" + id + "&k=" + TicketKey(body)), Encode("t=" + id + "&k=" + flipped),
        Encode("t=nosuchticket&k=" + key)}) {
    holder->LastError = 0;
    EXPECT_EQ(GetTicketInfo(holder->SessionID, forged, ""), "") << Decode(forged);
    EXPECT_EQ(holder->LastError, kTicketErrKey);
  }
  Exec("DELETE FROM GW_Tickets");
  EXPECT_EQ(GetTicketInfo(holder->SessionID, ticket, ""), "");
  EXPECT_EQ(holder->LastError, kTicketErrKey);

  // No table to keep it in: no ticket at all.
  Exec("DROP TABLE GW_Tickets");
  // An empty ticket tells the caller of the failure. A normal ticket needs no row and still works
  // without the table.
  EXPECT_EQ(CreateTicket(calendar, "short=1"), "");
  EXPECT_FALSE(CreateTicket(calendar, "short=0").empty());
}

// Tickets of older releases carry keys made from the superuser's name and
// password: read while the setting allows it and a password is set.
TEST_P(GWTicketsTest, OldKeyedTicketsAreReadWhileAllowed) {
  Settings([](TMailServer& r) {
    r.Set(TMailServer::GroupwareAdminUser, "gwadmin");
    r.Set(TMailServer::GroupwareAdminPassword, "s3cret");
  });
  // The key of older releases, step by step.
  const auto chain = [](const std::string& Text, const std::string& P, size_t Chars) {
    const std::string u = "gwadmin";
    const std::string h2 = SHA1String(P + SHA1String(Text + P + u, true), true);
    return SHA256String(h2 + Text + u + SHA1String(P, true), true).substr(0, Chars);
  };
  // Two layouts are covered: the long field names, with a 64-digit key, and the short names, with
  // a key cut to 10 digits.
  const std::string oldText = std::string("group=") + kAnnGroup + "&folder=Calendar&class=E&id=e1&rights=" +
                              std::to_string(static_cast<int32_t>(RightsValueForLevel(1))) + "&expire=0";
  const std::string newText = std::string("g=") + kAnnGroup + "&f=Calendar&c=E&s=" + kAnnID + "&r=" +
                              std::to_string(static_cast<int32_t>(RightsValueForLevel(0))) + "&e=&i=";
  const std::string oldTicket = Encode(oldText + "&key=" + chain(oldText, "s3cret", 64));
  const std::string newTicket = Encode(newText + "&k=" + chain(newText, "s3cret", 10));

  TGWSessionRef holder = Make();
  const std::string opened = GetTicketInfo(holder->SessionID, oldTicket, "");
  ASSERT_FALSE(opened.empty()) << holder->LastError;
  const TGroupSession* entry = Entry(*holder.Get(), opened);
  EXPECT_EQ(entry->GroupFolder, "Calendar");
  EXPECT_EQ(entry->TicketID, "e1");
  // The long layout has no field for an issuer, so the entry's stays empty.
  EXPECT_EQ(entry->TicketIssuer, "");
  EXPECT_TRUE(entry->Rights.Write);
  EXPECT_NE(GetTicketInfo(holder->SessionID, oldTicket, "info").find("<item_id>e1</item_id>"), std::string::npos);
  EXPECT_FALSE(GetTicketInfo(holder->SessionID, newTicket, "").empty()) << holder->LastError;

  // The key length belongs to the layout: a correct key in the other layout's length is refused
  // like one made with the wrong password or for another text.
  const std::string refused[] = {
      Encode(oldText + "&key=" + chain(oldText, "s3cret", 10)),  // the older names carry the full key
      Encode(newText + "&k=" + chain(newText, "s3cret", 64)),    // the current names the short one
      Encode(oldText + "&key=" + chain(oldText, "other", 64)),
      Encode(newText + "&k=" + chain(newText + "x", "s3cret", 10)),
  };
  for (const std::string& ticket : refused) {
    holder->LastError = 0;
    EXPECT_EQ(GetTicketInfo(holder->SessionID, ticket, ""), "") << Decode(ticket);
    EXPECT_EQ(holder->LastError, kTicketErrKey);
  }
  // New tickets never carry the password's key.
  const std::string made = Decode(CreateTicket(Opened(kAnnID, kAnnMail, "Calendar"), ""));
  EXPECT_EQ(made.substr(made.find("&k=") + 3).size(), 64u);
  EXPECT_NE(made.substr(made.find("&k=") + 3), chain(made.substr(0, made.find("&k=")), "s3cret", 64));

  Settings([](TMailServer& r) { r.Set(TMailServer::GroupwareTicketsNoOldKeys, true); });
  // These two opened before the switch, so the setting is the only reason for the refusal.
  for (const std::string& ticket : {oldTicket, newTicket}) {
    EXPECT_EQ(GetTicketInfo(holder->SessionID, ticket, ""), "") << "switched off";
    EXPECT_EQ(holder->LastError, kTicketErrKey);
  }
  // Without a password the old key would be anyone's to make.
  Settings([](TMailServer& r) {
    // Old keys are allowed again here, which leaves the empty password as the only thing that can
    // turn down the next ticket, whose key does match an empty password.
    r.Set(TMailServer::GroupwareTicketsNoOldKeys, false);
    r.Set(TMailServer::GroupwareAdminPassword, "");
  });
  const std::string unkeyed = Encode(oldText + "&key=" + chain(oldText, "", 64));
  EXPECT_EQ(GetTicketInfo(holder->SessionID, unkeyed, ""), "");
}

// A secret in the settings signs the tickets in place of the file's.
TEST_P(GWTicketsTest, SecretFromTheSettings) {
  const std::string calendar = Opened(kAnnID, kAnnMail, "Calendar");
  // Signed with the secret from the file, before the settings provide one.
  const std::string before = CreateTicket(calendar, "");
  Settings([](TMailServer& r) { r.Set(TMailServer::GroupwareTicketSecret, "configured-secret"); });
  const std::string text = Decode(CreateTicket(calendar, ""));
  const size_t k = text.find("&k=");
  // Computes the key independently: the HMAC-SHA256 of the text before "&k=", under the configured
  // secret, in hex.
  EXPECT_EQ(text.substr(k + 3), StrToHex(HMACSHA256("configured-secret", text.substr(0, k)), false));
  TGWSessionRef holder = Make();
  EXPECT_EQ(GetTicketInfo(holder->SessionID, before, ""), "") << "made under the other secret";
  // Packing the unpacked text again gives a valid ticket, since the key covers the text and not
  // its packed form.
  EXPECT_FALSE(GetTicketInfo(holder->SessionID, Encode(text), "").empty());
}

// Python's zlib, base64 and hmac read a ticket we made with the same secret.
TEST_P(GWTicketsTest, PythonDecodesAndVerifiesTicket) {
  GS_REQUIRE_TOOL("python3");
  const std::string calendar = Opened(kAnnID, kAnnMail, "Calendar");
  const std::string ticket = CreateTicket(calendar, "rights=1&id=e1");
  // The script maps '.', '_' and ',' back to '+', '=' and '/', splits at the last "&k=" and reads
  // the secret file as raw bytes. It uses none of our code, so the format is checked against an
  // outside reader.
  const std::string script =
      "import base64,hmac,hashlib,sys,zlib\n"
      "t=sys.argv[1].translate(str.maketrans('._,','+=/'))\n"
      "text=zlib.decompress(base64.b64decode(t)).decode()\n"
      "body,key=text.rsplit('&k=',1)\n"
      "secret=open(sys.argv[2],'rb').read()\n"
      "ok=hmac.compare_digest(hmac.new(secret,body.encode(),hashlib.sha256).hexdigest(),key)\n"
      "print(body if ok else 'bad key')\n";
  std::string out;
  ASSERT_EQ(RunProgram({test::FindTool("python3"), "-c", script, ticket,
                        SecretPath()},
                       &out, 30000),
            0)
      << out;
  // The line break at the end comes from Python's print and is not part of the ticket.
  EXPECT_EQ(out, std::string("g=") + kAnnGroup + "&f=Calendar&c=E&s=" + kAnnID + "&r=" +
                     std::to_string(static_cast<int32_t>(RightsValueForLevel(1))) + "&e=&i=e1\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWTicketsTest, ::testing::Values(kSQLite, kPostgreSQL), test::kSessionDBKindName);

}  // namespace
}  // namespace gs
