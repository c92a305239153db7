// Contacts to and from vCard, LDIF and the mobile-sync forms through the
// recording groupware API: the location rows as phones, addresses, e-mails
// and web pages, the served-domain completion, the output forms, and the
// writes of an import in order, card by card.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "Components/Lib/HeaderText.h"
#include "accounts/tests/LoginTestSupport.h"
#include "db/sqlite3.h"
#include "groupware/records/GWContactVersit.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "groupware/records/tests/RecordsTestSupport.h"
#include "mime/MimeUnitText.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/DirectoryServers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace contact_versit_test {

constexpr const char* kSession = "gs1";
constexpr const char* kItem = "0123456789ab";

using TColumns = std::vector<std::pair<std::string, std::string>>;

// A result text of the rows; the header lists every column any row names,
// a row without one leaves it empty.
std::string RowsText(const std::vector<TColumns>& Rows) {
  // No rows gives an empty text without even a header line. The handlers here answer the same way
  // when nothing matches, so an empty list and a missing record look alike to the caller.
  if (Rows.empty()) return std::string();
  std::vector<std::string> names;
  // Collects the columns in the order they are first seen, so rows {A,B} and {B,C} give the header
  // "A&B&C&". The tests may therefore leave columns out of single rows.
  for (const TColumns& row : Rows)
    for (const auto& [name, value] : row)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  std::string text;
  for (const std::string& name : names) text += name + "&";
  text += "\r\n";
  for (const TColumns& row : Rows) {
    for (const std::string& name : names) {
      const auto it = std::find_if(row.begin(), row.end(), [&](const auto& c) { return c.first == name; });
      // Values are URL-encoded because "&" ends a column and a line break ends a row; an unencoded
      // one inside a value would shift the columns after it. If a row names a column twice, the
      // first value is the one written.
      text += (it == row.end() ? std::string() : URLEncode(it->second)) + "&";
    }
    text += "\r\n";
  }
  return text;
}

// Reads one column out of a recorded parameter text such as "LctType=H&LctEmail1=...&". The text
// comes first and the name second, the reverse of the URLParamValue call inside.
std::string Written(const std::string& Params, const std::string& Name) {
  return URLParamValue(Name, Params, '&', false, "", false);
}

// Turns the set flags into a comma list in the order of the flag indexes, not the order on the
// card, so the expected strings are stable. Words must have an entry for every index of Types. A
// set flag whose word is empty shows as "-", which keeps it apart from no flag at all, which gives
// "".
template <typename TArray>
std::string TypesOf(const TArray& Types, const std::string_view* Words) {
  std::string out;
  for (size_t i = 0; i < Types.size(); ++i)
    if (Types[i]) out += (out.empty() ? "" : ",") + std::string(Words[i].empty() ? "-" : Words[i]);
  return out;
}

// Holds the recorder and the session but is no gtest class itself, so it can be combined with
// ::testing::Test here and with LoginTest for the served-domain tests without a second Test base.
class ContactFixture : public test::CalendarFixture {
protected:
  ContactFixture() {
    LoadCalendarDefinitions(ShippedDefinitions(), tmp.Path() + "/none.xml");
    session.SessionID = "s1";
    session.Email = "anna@example.org";
    session.GroupSessions.resize(1);
    session.GroupSessions[0].GroupSessionID = kSession;
    session.GroupSessions[0].GroupID = "00000000aaaa";
    // The recorder is given the address of the member, not a copy: tests change session.User
    // beforehand and read session.LastError after an import. The 0 is the index of the group
    // session filled in above.
    api.ServeGroupSession(kSession, &session, 0);
    // Begin and commit succeed unless a test answers otherwise. An import with a commit answer of
    // "0" returns an empty text, so without these defaults the import tests would have no ids to
    // check.
    api.Answer("BeginSessionTransaction", "1");
    api.Answer("CommitSessionTransaction", "1");
  }
  // Serves one contact, by default the individual "Doe John", with Extra laid over the default
  // columns. Without Locations the location query answers an empty text.
  void ServeContact(const TColumns& Extra, const std::vector<TColumns>& Locations = {}) {
    TColumns row = {{"ITM_ID", kItem},     {"ItmClass", "C"},
                    {"ItmShareType", "U"}, {"ItmClassifyAs", "Doe John"},
                    {"ItmSurname", "Doe"}, {"ItmFirstname", "John"}};
    for (const auto& column : Extra) {
      // A column that already exists is overwritten in place rather than appended, because
      // RowsText writes the first value it finds for a name. With an appended {"ItmClass", "L"}
      // the default "C" would still be served and the list tests would see an individual.
      const auto it = std::find_if(row.begin(), row.end(), [&](const auto& c) { return c.first == column.first; });
      if (it == row.end())
        row.push_back(column);
      else
        it->second = column.second;
    }
    // The answers stay in force for later calls, so one ServeContact covers several exports;
    // serving again replaces them.
    api.Answer("GetContactInfo", RowsText({row}));
    api.Answer("GetContactLocations", RowsText(Locations));
  }
  // Exports the served contact once and hands out both results of that one call: the card as
  // return value and the written text through Text, if given.
  std::unique_ptr<TvCard> Export(const std::string& Params = "", std::string* Text = nullptr) {
    std::unique_ptr<TvCard> card;
    const std::string text = ExportContactVersit(kSession, kItem, Params, &card);
    if (Text) *Text = text;
    // Text and card must come together or not at all, whatever output form was asked for. The
    // check is not fatal, so callers still assert the card before they use it.
    EXPECT_EQ(text.empty(), card == nullptr);
    return card;
  }
  // The contact writes (params#id), the location writes and the attribute
  // writes, each in order.
  std::vector<std::string> ContactWrites() {
    std::vector<std::string> out;
    for (const std::string& call : api.CallsOf("AddContactInfo")) {
      // A recorded call is its arguments joined by "|", here session, params, id and perhaps more.
      // The call "gs1|ItmClass=C&|c1" becomes "ItmClass=C&#c1". If no third bar follows, c is npos
      // and the length is so large that substr simply takes the rest.
      const size_t a = call.find('|'), b = call.find('|', a + 1), c = call.find('|', b + 1);
      out.push_back(call.substr(a + 1, b - a - 1) + "#" + call.substr(b + 1, c - b - 1));
    }
    return out;
  }
  std::vector<std::string> LocationWrites() {
    std::vector<std::string> out;
    // The location's columns are the last argument, so the text after the last bar is enough;
    // session and ids are dropped.
    for (const std::string& call : api.CallsOf("AddContactLocation")) out.push_back(call.substr(call.rfind('|') + 1));
    return out;
  }

  test::TGroupwareAPIRecorder api;
  // Shared with api through the pointer given in the constructor, so it has to stay at its address
  // for the life of the fixture.
  TGWSessionObject session;
};

class GWContactVersitTest : public ::testing::Test, public ContactFixture {};

// ---- export ---------------------------------------------------------------------------------

TEST_F(GWContactVersitTest, HomeRowGivesAddressPhonesAndMail) {
  ServeContact({{"ItmUID", "uid-7"}, {"ItmBDate", "2451545"}, {"ItmGender", "2"}, {"ItmCompany", "Acme"}},
               {{{"LctType", "H"},
                 {"LctPhnHome1", " 111 "},
                 {"LctPhnMobile", "222"},
                 {"LctEmail1", "j@x.test"},
                 {"LctEmail2", "k@x.test"},
                 {"LctIM", "xmpp:j@x.test"},
                 {"LctStreet", "Main 1"},
                 {"LctCity", "Town"},
                 {"LctWebPage", "http://home.test"},
                 {"LctDescription", "Home"}}});
  const auto card = Export();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->UID, "uid-7");
  EXPECT_EQ(card->ServerUID, kItem);
  EXPECT_EQ(card->Org.OrgName, "Acme");
  EXPECT_EQ(card->Sex, 2u);
  // ItmBDate holds a Julian day number, 2451545 being 1 January 2000. The card keeps a date, so it
  // is converted back to compare with the column.
  EXPECT_EQ(DateToJulianDay(card->BDay), 2451545);
  ASSERT_EQ(card->Address.size(), 1u);
  EXPECT_EQ(TypesOf(card->Address[0].Types, VersitAddressTypes), "HOME");
  EXPECT_EQ(card->Address[0].Street, "Main 1");
  EXPECT_EQ(card->Address[0].Label_, "Home");
  ASSERT_EQ(card->Phone.size(), 2u);
  // The column held " 111 "; the blanks around the number do not reach the card.
  EXPECT_EQ(card->Phone[0].Phone, "111");
  EXPECT_EQ(TypesOf(card->Phone[0].Types, VersitPhoneTypes), "PREF,HOME,VOICE");
  EXPECT_EQ(TypesOf(card->Phone[1].Types, VersitPhoneTypes), "CELL");
  ASSERT_EQ(card->Email.size(), 2u);
  // Only the first e-mail of the row is marked as preferred; the second keeps the plain INTERNET
  // type.
  EXPECT_EQ(TypesOf(card->Email[0].Types, VersitEmailTypes), "INTERNET,PREF");
  EXPECT_EQ(TypesOf(card->Email[1].Types, VersitEmailTypes), "INTERNET");
  EXPECT_EQ(card->Email[0].Name, "");  // names only on list members
  ASSERT_EQ(card->IM.size(), 1u);
  EXPECT_EQ(card->IM[0].IM, "xmpp:j@x.test");
  EXPECT_EQ(TypesOf(card->IM[0].Types, VersitIMTypes), "PERSONAL,PREF");
  ASSERT_EQ(card->URL.size(), 1u);
  EXPECT_EQ(TypesOf(card->URL[0].Types, VersitURLTypes), "HOME");
  // x.test is no served domain: nothing is completed.
  EXPECT_TRUE(card->FBURL.empty());
  EXPECT_TRUE(api.CallsOf("GetFreeBusyURL").empty());
}

TEST_F(GWContactVersitTest, RepeatedNumbersAndWebPagesByLocationKind) {
  // "555 12" and "55512" differ as text but are one number once the blanks are removed, so this
  // data tests the comparison on normalized numbers.
  ServeContact({}, {{{"LctType", "H"}, {"LctPhnHome1", "555 12"}, {"LctPhnPrimary", "55512"}, {"LctWebPage", "h1"}},
                    {{"LctType", "H"}, {"LctPhnHome1", "55512"}, {"LctPhnPrimary", ""}, {"LctWebPage", "h2"}},
                    {{"LctType", "M"}, {"LctPhnHome1", ""}, {"LctPhnPrimary", ""}, {"LctWebPage", "mail"}},
                    {{"LctType", "L"}, {"LctPhnHome1", ""}, {"LctPhnPrimary", ""}, {"LctWebPage", "other"}}});
  const auto card = Export();
  ASSERT_TRUE(card);
  // The same number under two codes with different types stays twice; the
  // second row's repeat of the home number is dropped.
  ASSERT_EQ(card->Phone.size(), 2u);
  EXPECT_EQ(TypesOf(card->Phone[0].Types, VersitPhoneTypes), "PREF,HOME,VOICE");
  EXPECT_EQ(TypesOf(card->Phone[1].Types, VersitPhoneTypes), "PREF");
  // Each of the four rows gives an address entry, although none of them has a street or city; the
  // entry still carries the type of the location.
  ASSERT_EQ(card->Address.size(), 4u);
  EXPECT_EQ(TypesOf(card->Address[2].Types, VersitAddressTypes), "POSTAL");
  // The "-" means that a flag is set whose word is empty, as for the web page of the same row
  // below. It does not mean that the address has no type flag.
  EXPECT_EQ(TypesOf(card->Address[3].Types, VersitAddressTypes), "-");
  ASSERT_EQ(card->URL.size(), 2u);
  // Two home rows give one HOME page and the later value wins: h1 is replaced by h2. The page of
  // the "M" row is left out, and the one of the "L" row is kept without a type word.
  EXPECT_EQ(card->URL[0].URL, "h2");
  EXPECT_EQ(TypesOf(card->URL[0].Types, VersitURLTypes), "HOME");
  EXPECT_EQ(card->URL[1].URL, "other");
  EXPECT_EQ(TypesOf(card->URL[1].Types, VersitURLTypes), "-");
}

TEST_F(GWContactVersitTest, NormalizedPhonesAndRepeats) {
  // Blanks are removed and letters lowered, while a leading "+" stays. This is the form in which
  // two numbers count as equal.
  EXPECT_EQ(NormalizePhone(" +1 AB c 2 "), "+1abc2");
  TvCard card;
  // With no phone, or with a single one, there is nothing to compare against, so the answer is
  // false and not an access past the end.
  EXPECT_FALSE(PhoneAlreadyListed(card));
  card.Phone.resize(1);
  card.Phone[0].Phone = "12 AB";
  EXPECT_FALSE(PhoneAlreadyListed(card));
  card.Phone.push_back(card.Phone[0]);
  card.Phone[1].Phone = "12ab";
  EXPECT_TRUE(PhoneAlreadyListed(card));
  // One differing type flag is enough to make equal numbers distinct. The next step sets the same
  // flag on the first phone, so that afterwards the number is the only difference left.
  card.Phone[1].Types[1] = true;
  EXPECT_FALSE(PhoneAlreadyListed(card));
  card.Phone[0].Types[1] = true;
  card.Phone[1].Phone = "13ab";
  EXPECT_FALSE(PhoneAlreadyListed(card));
}

TEST_F(GWContactVersitTest, ListContactHasNamedMembers) {
  ServeContact({{"ItmClass", "L"}, {"ItmClassifyAs", "Team"}},
               {{{"LctType", "O"}, {"LctEmail1", "a@example.org"}, {"LctDescription", "Ann"}},
                {{"LctType", "L"}, {"LctEmail1", "b@example.org"}, {"LctDescription", "Bob"}}});
  const auto card = Export();
  ASSERT_TRUE(card);
  // Class "L" turns the contact into a group card. Its "O" and "L" rows both become members, and
  // LctDescription then names the member; for the individual further up it was the address label.
  EXPECT_EQ(card->Kind, vkGroup);
  ASSERT_EQ(card->Email.size(), 2u);
  EXPECT_EQ(card->Email[0].Name, "Ann");
  EXPECT_EQ(card->Email[1].Email, "b@example.org");
  EXPECT_EQ(card->Email[1].Name, "Bob");
  EXPECT_TRUE(card->FBURL.empty());
  EXPECT_TRUE(card->IM.empty());
}

TEST_F(GWContactVersitTest, AttributesAndVersions) {
  ServeContact({{"ItmDescription", "<p>Hi <b>there</b></p>"}, {"ItmDescFormat", "TEXT/HTML"}});
  api.Answer("GetItemAttributes",
             RowsText({{{"ATR_ID", "a1"}, {"AtrType", "x"}, {"AtrParam", "X-COLOR"}, {"DataValue", "blue"}},
                       {{"ATR_ID", "a2"}, {"AtrType", "xattr"}, {"AtrParam", ""}, {"DataValue", "P;M;X-FOO;a%20b"}},
                       {{"ATR_ID", "a3"}, {"AtrType", "cert"}, {"AtrParam", ""}, {"DataValue", "KEY1"}},
                       {{"ATR_ID", "a4"}, {"AtrType", "tz"}, {"AtrParam", ""}, {"DataValue", "zone"}}}));
  const auto card = Export();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->AltNote, "<p>Hi <b>there</b></p>");
  // A description in HTML is kept with its markup in AltNote, while Note gets a plain reading of
  // it for clients that know only the standard note.
  EXPECT_NE(card->Note.find("Hi there"), std::string::npos);
  // Only the "xattr" row lands in X_Attributes. Its value is split at the semicolons as property,
  // hash, name and URL-encoded value, so "P;M;X-FOO;a%20b" gives the name X-FOO and the value "a
  // b". The "x" row is looked for in the written text instead.
  ASSERT_EQ(card->X_Attributes.size(), 1u);
  EXPECT_EQ(card->X_Attributes[0].Name, "X-FOO");
  EXPECT_EQ(card->X_Attributes[0].Value, "a b");
  EXPECT_EQ(card->X_Attributes[0].PropName, "P");
  EXPECT_EQ(card->X_Attributes[0].PropMD5, "M");
  EXPECT_EQ(card->Key, "KEY1");
  std::string text;
  Export("", &text);
  EXPECT_NE(text.find("X-COLOR:blue"), std::string::npos);

  // Below 3.0 the card is written 7-bit; 3.0 and 4.0 stay 8-bit.
  for (const auto& [version, format] :
       std::vector<std::pair<std::string, TVersitFormat>>{{"2.1", vf7bit}, {"3.0", vf8bit}, {"4.0", vf8bit}}) {
    const auto versioned = Export(";VERSION=" + version, &text);
    ASSERT_TRUE(versioned) << version;
    EXPECT_EQ(versioned->Data.Format, format) << version;
    EXPECT_NE(text.find("VERSION:" + version), std::string::npos) << version;
  }
}

TEST_F(GWContactVersitTest, OutputForms) {
  ServeContact({{"ItmCompany", "Acme"}}, {{{"LctType", "B"}, {"LctEmail1", "j@x.test"}, {"LctPhnWork1", "9"}}});
  std::string text;
  // The company name shows that the contact was written, and the missing BEGIN:VCARD shows that
  // the output form was really switched; either check alone would also pass for a wrong form or an
  // empty one.
  Export("eas=14.0", &text);
  EXPECT_NE(text.find("Acme"), std::string::npos) << text;
  EXPECT_EQ(text.find("BEGIN:VCARD"), std::string::npos) << text;
  Export("ldif", &text);
  EXPECT_NE(text.find("mail: j@x.test"), std::string::npos) << text;
  Export("xml", &text);
  EXPECT_NE(text.find("<"), std::string::npos) << text;
  EXPECT_NE(text.find("Acme"), std::string::npos) << text;
  EXPECT_EQ(text.find("BEGIN:VCARD"), std::string::npos) << text;
}

TEST_F(GWContactVersitTest, MatchUIDAndMissingContact) {
  // P[1] is the filter text of the list query. Only a filter holding the known UID finds a row, so
  // the test sees whether the UID was really put into the query.
  api.Serve("GetContactList", [](const std::vector<std::string>& P) {
    return P[1].find("known-uid") != std::string::npos ? RowsText({{{"ITM_ID", kItem}}}) : std::string();
  });
  ServeContact({});
  EXPECT_TRUE(ExportContactVersit(kSession, "known-uid", ";MATCHUID").size() > 0);
  // With MATCHUID the id argument is a UID first. Here it was found, so the contact is read by the
  // ITM_ID from the list and not by "known-uid".
  EXPECT_EQ(api.CallsOf("GetContactInfo").back(), std::string(kSession) + "|" + kItem);
  api.Answer("GetContactInfo", "");
  EXPECT_EQ(ExportContactVersit(kSession, "other-uid", ";MATCHUID"), "");
  // A UID that matches nothing is tried as an item id instead. The result is empty only because no
  // contact is served for it any more.
  EXPECT_EQ(api.CallsOf("GetContactInfo").back(), std::string(kSession) + "|other-uid");
  EXPECT_EQ(ExportContactVersit("unknown", kItem, ""), "");
}

TEST_F(GWContactVersitTest, EmailsEqualIgnoresOrderBracketsAndTrailingDot) {
  // The stored addresses carry angle brackets and a trailing dot, and stand in the other order
  // than the wanted ones; none of this may count as a difference.
  ServeContact({}, {{{"LctType", "H"}, {"LctEmail1", "<b@example.org>"}, {"LctEmail2", "a@example.org."}}});
  TAnsiStringList wanted;
  wanted.Add("b@example.org");
  wanted.Add("a@example.org");
  std::unique_ptr<TvCard> card;
  EXPECT_TRUE(ContactEmailsEqual(wanted, kSession, kItem, &card));
  // The caller's list is sorted by the comparison: b was added first, yet a is now at index 0.
  // Callers that need their own order must keep a copy.
  EXPECT_EQ(wanted.Get(0), "a@example.org");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Email.size(), 2u);
  wanted.Add("c@example.org");
  // The card argument is optional. The comparison is for equal sets, so one wanted address more
  // than the contact has makes it false.
  EXPECT_FALSE(ContactEmailsEqual(wanted, kSession, kItem));
  api.Answer("GetContactInfo", "");
  EXPECT_FALSE(ContactEmailsEqual(wanted, kSession, kItem));
}

// A contact in a served domain: free/busy URL and "xmpp:" address, unless
// instant messaging is off.
class GWContactServedTest : public test::LoginTest, public ContactFixture {
protected:
  // ContactFixture's constructor has already run here, so session exists. The user goes both into
  // the store and into the session, so that the session's owner belongs to the served domain with
  // instant messaging on.
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org"});
    TDomainConfig config;
    config.Set(TDomainConfig::IM, true);
    PutDomainConfig("example.org", config);
    Store("example.org", User("anna", "pw", "example.org"));
    session.User = User("anna", "pw", "example.org");
  }
};

TEST_F(GWContactServedTest, FreeBusyAndIMCompletedUnlessSwitchedOff) {
  api.Answer("GetFreeBusyURL", "https://fb.example.org/j");
  ServeContact({}, {{{"LctType", "H"}, {"LctEmail1", "j@example.org"}}});
  auto card = Export();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->FBURL, "https://fb.example.org/j");
  ASSERT_EQ(card->IM.size(), 1u);
  EXPECT_EQ(card->IM[0].IM, "xmpp:j@example.org");
  // A completed address is PERSONAL without PREF, unlike one stored in LctIM, which the export
  // marks as PERSONAL,PREF.
  EXPECT_EQ(TypesOf(card->IM[0].Types, VersitIMTypes), "PERSONAL");

  // The switch comes from the server's settings record.
  test::TScopedRecordsSettings scoped(GroupwareRecordsSettings());
  MailServer().Set(TMailServer::IMDisabled, true);
  // The settings are taken again and published after the flag is set; the export reads the
  // published record, so the order of these two lines matters.
  scoped.Publish(GroupwareRecordsSettings());
  card = Export();
  ASSERT_TRUE(card);
  // The switch affects instant messaging alone: the free/busy address is still completed.
  EXPECT_EQ(card->FBURL, "https://fb.example.org/j");
  EXPECT_TRUE(card->IM.empty());
}

// ---- import ---------------------------------------------------------------------------------

constexpr const char* kCardA =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;John;;;\r\nFN:John Doe\r\nEMAIL;TYPE=INTERNET:j@x.test\r\nEND:VCARD\r\n";
// Has a UID but no e-mail, while kCardA has an e-mail but no UID. The UID matching test depends on
// this, since just one of the two cards can match.
constexpr const char* kCardB =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:uid-b\r\nN:Roe;Jane;;;\r\nFN:Jane Roe\r\nEND:VCARD\r\n";

TEST_F(GWContactVersitTest, TwoCardsMakeTwoContacts) {
  int n = 0;
  // A write without columns is the finishing one and gives back the id it was called with; a write
  // with columns makes a new id. Two cards so take new1 and new2, and the finishing writes do not
  // use up numbers.
  api.Serve("AddContactInfo",
            [&n](const std::vector<std::string>& P) { return P[1].empty() ? P[2] : "new" + std::to_string(++n); });
  // An import of several cards returns the id of the last one.
  EXPECT_EQ(ImportContactVersit(kSession, "", std::string(kCardA) + kCardB, ""), "new2");
  const auto writes = ContactWrites();
  ASSERT_EQ(writes.size(), 4u);  // each card: its write, then the finishing one
  EXPECT_EQ(Written(writes[0].substr(0, writes[0].find('#')), "ItmClassifyAs"), "John Doe");
  // Nothing after the "#" means that the write had no id, so a contact is created. The finishing
  // write then carries the id which that creation returned.
  EXPECT_EQ(writes[0].substr(writes[0].find('#')), "#");
  EXPECT_EQ(writes[1], "#new1");
  EXPECT_EQ(Written(writes[2], "ItmSurname"), "Roe");
  EXPECT_EQ(writes[3], "#new2");
}

// A UID match of the first card is that card's: the second starts again
// from the caller's empty id and creates a contact of its own.
TEST_F(GWContactVersitTest, UIDMatchOfOneCardStaysWithThatCard) {
  api.Serve("GetContactList", [](const std::vector<std::string>& P) {
    return P[1].find("uid-b") != std::string::npos ? RowsText({{{"ITM_ID", "old000000001"}}}) : std::string();
  });
  api.Serve("AddContactInfo", [](const std::vector<std::string>& P) { return P[2].empty() ? "fresh" : P[2]; });
  api.Answer("DeleteContactLocation", "1");
  // The matching card has to come first: an id left over from it would then show up in the second
  // card's write. In the other order the test could not notice it.
  EXPECT_EQ(ImportContactVersit(kSession, "", std::string(kCardB) + kCardA, ";MATCHUID"), "fresh");
  const auto writes = ContactWrites();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].substr(writes[0].find('#')), "#old000000001");
  EXPECT_EQ(writes[2].substr(writes[2].find('#')), "#");
  // Only the matched contact's locations were cleared.
  EXPECT_EQ(api.CallsOf("DeleteContactLocation"), (std::vector<std::string>{"gs1|old000000001|"}));
}

TEST_F(GWContactVersitTest, VerifyFindsTheDisplayName) {
  api.Answer("GetContactList", RowsText({{{"ITM_ID", "dup000000001"}}}));
  EXPECT_EQ(
      ImportContactVersit(kSession, "", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:O'Hara Kim\r\nEND:VCARD\r\n", ";VERIFY"),
      "dup000000001");
  // VERIFY only looks for an existing contact and answers its id; the card itself is not stored.
  EXPECT_TRUE(ContactWrites().empty());
  const std::string filter = api.CallsOf("GetContactList").front();
  // The quote in the name is doubled so that it stays inside the SQL string. The name is also
  // tried in parts: from "O'Hara Kim" the last word is taken as surname and the rest as first
  // name.
  EXPECT_NE(filter.find("ItmClassifyAs='O''Hara Kim'"), std::string::npos) << filter;
  EXPECT_NE(filter.find("ItmSurName='Kim' AND ItmFirstName='O''Hara'"), std::string::npos) << filter;
}

TEST_F(GWContactVersitTest, NamesAndLocationsOfAnIndividual) {
  api.Answer("AddContactInfo", "c1");
  const std::string card =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;John;;;\r\n"
      "ADR;TYPE=WORK:;;Office 1;Town;;;\r\n"
      "URL:http://home.test\r\nURL:http://work.test\r\n"
      "TEL;TYPE=CELL:1\r\nTEL;TYPE=CELL:2\r\nTEL;TYPE=FAX:3\r\nTEL;TYPE=HOME,PREF:4\r\nTEL:5\r\n"
      "EMAIL;TYPE=INTERNET:e1@x.test\r\nEMAIL;TYPE=INTERNET:e2@x.test\r\nEMAIL;TYPE=INTERNET,PREF:e3@x.test\r\n"
      "EMAIL;TYPE=INTERNET:e4@x.test\r\nEMAIL;TYPE=INTERNET,PREF:e5@x.test\r\n"
      "IMPP:xmpp:j@x.test\r\nEND:VCARD\r\n";
  EXPECT_EQ(ImportContactVersit(kSession, "", card, ";PARAMS=ItmFolder=f1&ITM_ID=x&ItmOWN_ID=y&"), "c1");
  const auto writes = ContactWrites();
  ASSERT_FALSE(writes.empty());
  const std::string item = writes[0].substr(0, writes[0].find('#'));
  // The card has no FN, so the display name is put together from N as surname and first name. With
  // an FN, as in kCardA, that text is used: "John Doe".
  EXPECT_EQ(Written(item, "ItmClassifyAs"), "Doe John");
  EXPECT_EQ(Written(item, "ItmClass"), "C");
  // The client's own column comes after the card's columns; keys are dropped.
  EXPECT_EQ(item.substr(item.size() - std::string("ItmFolder=f1&").size()), "ItmFolder=f1&");
  EXPECT_EQ(item.find("ITM_ID="), std::string::npos);
  EXPECT_EQ(item.find("ItmOWN_ID="), std::string::npos);

  const auto locations = LocationWrites();
  // The card has a single address, of type WORK, yet two locations are written: a home location is
  // added to hold what belongs to the person and not to the office.
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(Written(locations[0], "LctType"), "B");
  // Neither URL has a type, so their order decides: the first goes to the home location and the
  // second to the work one.
  EXPECT_EQ(Written(locations[0], "LctWebPage"), "http://work.test");
  EXPECT_EQ(Written(locations[0], "LctStreet"), "Office 1");
  EXPECT_TRUE(Written(locations[0], "LctEmail1").empty());
  // The added home location carries the e-mails (preferred first, three),
  // the IM address and the phones.
  const std::string& home = locations[1];
  EXPECT_EQ(Written(home, "LctType"), "H");
  EXPECT_EQ(Written(home, "LctWebPage"), "http://home.test");
  // The preferred e3 and e5 come first in card order, then e1 as the first of the others. That
  // fills the three columns, so e2 and e4 are not stored.
  EXPECT_EQ(Written(home, "LctEmail1"), "e3@x.test");
  EXPECT_EQ(Written(home, "LctEmail2"), "e5@x.test");
  EXPECT_EQ(Written(home, "LctEmail3"), "e1@x.test");
  EXPECT_EQ(home.find("e4@x.test"), std::string::npos);
  EXPECT_EQ(Written(home, "LctPhnMobile"), "1");
  // There is one column for a mobile number, so the first CELL entry wins and the second is
  // dropped. The search runs over the whole text, so the 2 may not turn up in another column
  // either.
  EXPECT_EQ(home.find("=2&"), std::string::npos);
  // A fax without HOME or WORK goes to the "other" fax column, and in the same way a number
  // without any type goes to LctPhnOther.
  EXPECT_EQ(Written(home, "LctPhnOtherFax"), "3");
  EXPECT_EQ(Written(home, "LctPhnHome1"), "4");
  EXPECT_EQ(Written(home, "LctPhnOther"), "5");
}

TEST_F(GWContactVersitTest, ListCardsWithAndWithoutMembers) {
  api.Answer("AddContactInfo", "l1");
  const std::string members =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\n"
      "MEMBER;CN=Ann:mailto:a@x.test\r\nMEMBER;CN=Bob:mailto:b@x.test\r\nMEMBER:mailto:c@x.test\r\nEND:VCARD\r\n";
  EXPECT_EQ(ImportContactVersit(kSession, "", members, ""), "l1");
  auto locations = LocationWrites();
  ASSERT_EQ(locations.size(), 3u);
  // The first member is written as the "O" row and the following ones as "L" rows. The export
  // reads both kinds as members, so a list survives the way there and back.
  EXPECT_EQ(Written(locations[0], "LctType"), "O");
  EXPECT_EQ(Written(locations[0], "LctEmail1"), "a@x.test");
  EXPECT_EQ(Written(locations[0], "LctDescription"), "Ann");
  EXPECT_EQ(Written(locations[1], "LctType"), "L");
  EXPECT_EQ(Written(locations[2], "LctType"), "L");
  EXPECT_EQ(Written(ContactWrites()[0], "ItmClass"), "L");

  // Clear drops the recorded calls but keeps the answers: the next import still gets "l1" without
  // a new Answer.
  api.Clear();
  EXPECT_EQ(
      ImportContactVersit(kSession, "", "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Empty\r\nEND:VCARD\r\n", ""),
      "l1");
  locations = LocationWrites();
  ASSERT_EQ(locations.size(), 1u);
  // A list without members still gets its "O" row, holding nothing but the type.
  EXPECT_EQ(locations[0], "LctType=O&");
}

TEST_F(GWContactVersitTest, ExResultAttributesAndFailures) {
  api.Answer("AddContactInfo", "c1");
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A B\r\nX-COLOR:blue\r\nKEY:k1\r\nEND:VCARD\r\n";
  // With EXRESULT the answer is a result table instead of the bare id: a header line and one row
  // with the id and the ItemModified value.
  EXPECT_EQ(ImportContactVersit(kSession, "c1", card, ";EXRESULT"), "ITM_ID&ItemModified&\r\nc1&0&\r\n");
  // The item's old attributes are deleted as a whole, without naming one, because the card's
  // attributes replace them; otherwise importing the same card again would pile up copies.
  EXPECT_EQ(api.CallsOf("DeleteItemAttribute"), (std::vector<std::string>{"gs1|c1||"}));
  const auto attributes = api.CallsOf("AddItemAttribute");
  ASSERT_EQ(attributes.size(), 2u);
  // The value is an argument of its own and the type stands in the params. These are the same "x"
  // and "cert" types that the export turns back into an X- line and a key.
  EXPECT_EQ(attributes[0], "gs1|c1|blue|AtrType=x&AtrParam=X-COLOR");
  EXPECT_EQ(attributes[1], "gs1|c1|k1|AtrType=cert");
  // No vCard: nothing written, an empty row in the table.
  api.Clear();
  EXPECT_EQ(ImportContactVersit(kSession, "", "nothing", ";EXRESULT"), "ITM_ID&ItemModified&\r\n&0&\r\n");
  EXPECT_TRUE(ContactWrites().empty());
  EXPECT_EQ(ImportContactVersit("unknown", "", card, ""), "");
  // A failed commit answers nothing, with error 10.
  api.Answer("CommitSessionTransaction", "0");
  EXPECT_EQ(ImportContactVersit(kSession, "", card, ""), "");
  EXPECT_EQ(session.LastError, 10);
}

// The recorder's writes go to SQLite inside the one transaction the
// session's begin, commit and rollback drive: a failure in the second card
// leaves none of the first card's rows either.
TEST_F(GWContactVersitTest, ExceptionRollsBackEveryCard) {
  ASSERT_TRUE(LoadSQLite());
  const TSQLite3Api& lib = SQLite3();
  sqlite3* db = nullptr;
  ASSERT_EQ(lib.open((tmp.Path() + "/gw.db").c_str(), &db), SQLITE_OK);
  // True only if SQLite accepted the statement. The transaction handlers below pass that on as "1"
  // or "0", so a transaction that is not properly opened or closed shows in the import's result.
  const auto exec = [&](const std::string& sql) {
    return lib.exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  const auto count = [&](const char* table) { return test::SQLiteRowCount(db, table); };
  ASSERT_TRUE(exec("CREATE TABLE items (id TEXT); CREATE TABLE locations (item TEXT)"));
  for (const char* call : {"BeginSessionTransaction", "CommitSessionTransaction", "RollbackSessionTransaction"}) {
    const std::string sql = std::string(call).find("Begin") == 0    ? "BEGIN"
                            : std::string(call).find("Commit") == 0 ? "COMMIT"
                                                                    : "ROLLBACK";
    // The statement is captured by value because it is gone after this turn of the loop. The rest
    // is captured by reference, so these handlers may only run while the test body does.
    api.Serve(call, [&, sql](const std::vector<std::string>&) { return std::string(exec(sql) ? "1" : "0"); });
  }
  // failAt counts location writes, and each of the two cards makes one. The second write thus
  // fails when the first card is completely in the database and the second has its item row
  // already.
  int items = 0, locations = 0, failAt = 2;
  api.Serve("AddContactInfo", [&](const std::vector<std::string>& p) -> std::string {
    // The finishing write has no columns and must not insert a row, or the items would be counted
    // twice.
    if (p[1].empty()) return p[2];
    const std::string id = "c" + std::to_string(++items);
    exec("INSERT INTO items VALUES ('" + id + "')");
    return id;
  });
  api.Serve("AddContactLocation", [&](const std::vector<std::string>& p) -> std::string {
    if (++locations == failAt) throw std::runtime_error("connection lost");
    exec("INSERT INTO locations VALUES ('" + p[1] + "')");
    return "l" + std::to_string(locations);
  });
  EXPECT_EQ(ImportContactVersit(kSession, "", std::string(kCardA) + kCardB, ""), "");
  EXPECT_EQ(session.LastError, 10);
  EXPECT_EQ(count("items"), 0);
  EXPECT_EQ(count("locations"), 0);
  EXPECT_TRUE(api.CallsOf("CommitSessionTransaction").empty());

  // Without the failure both contacts and their locations stay.
  failAt = 0;
  // The counters go on from the failed run: c1 and c2 were rolled back in the database but not in
  // items, so this run makes c3 and c4. locations goes on from 2, and as it is raised before the
  // comparison it cannot equal a failAt of 0.
  EXPECT_EQ(ImportContactVersit(kSession, "", std::string(kCardA) + kCardB, ""), "c4");
  EXPECT_EQ(count("items"), 2);
  EXPECT_EQ(count("locations"), 2);
  lib.close(db);
}

TEST_F(GWContactVersitTest, LDIFAndMobileSyncInput) {
  api.Answer("AddContactInfo", "c1");
  EXPECT_EQ(ImportContactVersit(kSession, "",
                                "dn: cn=Jo Ko,o=x\r\nobjectClass: inetOrgPerson\r\ncn: Jo Ko\r\nsn: Ko\r\n"
                                "givenName: Jo\r\nmail: jo@x.test\r\n",
                                "ldif"),
            "c1");
  auto writes = ContactWrites();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(Written(writes[0], "ItmSurname"), "Ko");
  EXPECT_EQ(Written(LocationWrites().at(0), "LctEmail1"), "jo@x.test");

  api.Clear();
  // Serves "Doe John" as the stored contact that the mobile-sync input changes; the surname "Lund"
  // expected below must therefore come from the input.
  ServeContact({});
  EXPECT_EQ(ImportContactVersit(kSession, kItem,
                                "<ApplicationData><FirstName>Eva</FirstName><LastName>Lund</LastName>"
                                "<Email1Address>eva@x.test</Email1Address></ApplicationData>",
                                "eas=14.0"),
            "c1");
  writes = ContactWrites();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(Written(writes[0], "ItmSurname"), "Lund");
  EXPECT_FALSE(api.CallsOf("GetContactInfo").empty());  // the stored contact is the model
}

// ---- peers ----------------------------------------------------------------------------------

constexpr char kPython[] = "/usr/bin/python3";

class GWContactPeersTest : public GWContactVersitTest {
protected:
  // Gives every number, e-mail and street a value of its own, so that a value in a peer's output
  // can be traced to exactly one column.
  void ServeFull() {
    ServeContact({{"ItmCompany", "Acme"}, {"ItmJobTitle", "Boss"}}, {{{"LctType", "H"},
                                                                      {"LctPhnHome1", "111"},
                                                                      {"LctPhnMobile", "222"},
                                                                      {"LctEmail1", "j@x.test"},
                                                                      {"LctStreet", "Main 1"},
                                                                      {"LctCity", "Town"},
                                                                      {"LctZIP", "123"},
                                                                      {"LctCountry", "Land"}},
                                                                     {{"LctType", "B"},
                                                                      {"LctPhnWork1", "333"},
                                                                      {"LctEmail1", "w@x.test"},
                                                                      {"LctStreet", "Office 2"},
                                                                      {"LctCity", "City"}}});
  }
};

TEST_F(GWContactPeersTest, VobjectReadsEveryVersion) {
  std::string out;
  // Importing the module is the probe. Where it is missing a developer's run skips the test, while
  // under CI it fails, so the check cannot drop out unnoticed.
  if (RunProgram({kPython, "-c", "import vobject"}, &out, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3-vobject is required: " << out;
    GTEST_SKIP() << "python3-vobject is missing";
  }
  ServeFull();
  // The lists are sorted before printing, so the test checks which values arrive and not the order
  // in which the card names them.
  const std::string program =
      "import sys, vobject\n"
      "c = vobject.readOne(sys.stdin.read())\n"
      "print(c.n.value.family, c.n.value.given)\n"
      "print(sorted(t.value for t in c.tel_list))\n"
      "print(sorted(e.value for e in c.email_list))\n"
      "print(sorted(a.value.street for a in c.adr_list))\n"
      "print(c.org.value[0])\n";
  for (const std::string version : {"2.1", "3.0"}) {
    std::string text;
    Export(";VERSION=" + version, &text);
    const std::string input = tmp.Path() + "/card.vcf";
    // Binary mode keeps the card's line ends as they were written. The temporary stream is closed
    // at the end of this statement, so the file is complete before the shell reads it.
    std::ofstream(input, std::ios::binary) << text;
    // The program is passed as the argument after the script, which the shell sees as $0, so its
    // quotes and line breaks need no escaping. The file path is put into the script bare, so the
    // temporary directory's path may not contain blanks.
    ASSERT_EQ(RunProgram({"/bin/sh", "-c", std::string(kPython) + " -c \"$0\" < " + input, program}, &out, 60000), 0)
        << out << text;
    EXPECT_EQ(out, "Doe John\n['111', '222', '333']\n['j@x.test', 'w@x.test']\n['Main 1', 'Office 2']\nAcme\n")
        << version << "\n"
        << text;
  }
  // A list contact reads as a group with its members.
  ServeContact({{"ItmClass", "L"}, {"ItmClassifyAs", "Team"}},
               {{{"LctType", "O"}, {"LctEmail1", "a@x.test"}, {"LctDescription", "Ann"}},
                {{"LctType", "L"}, {"LctEmail1", "b@x.test"}, {"LctDescription", "Bob"}}});
  std::string text;
  Export("", &text);
  const std::string input = tmp.Path() + "/list.vcf";
  std::ofstream(input, std::ios::binary) << text;
  const std::string kind =
      "import sys, vobject\n"
      "c = vobject.readOne(sys.stdin.read())\n"
      "print(c.fn.value, c.kind.value, sorted(m.value for m in c.member_list))\n";
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", std::string(kPython) + " -c \"$0\" < " + input, kind}, &out, 60000), 0)
      << out << text;
  // Members are written as mailto: addresses, the form in which the import test for lists gives
  // them too.
  EXPECT_EQ(out, "Team group ['mailto:a@x.test', 'mailto:b@x.test']\n") << text;
}

// slapd (inetOrgPerson) takes every entry the LDIF export writes, and gives
// back the names, numbers and addresses.
TEST_F(GWContactPeersTest, SlapdAcceptsTheLDIFExport) {
  const test::TTestCertificates& certs = test::TTestCertificates::Get();
  test::TSlapdSetup setup;
  test::TTestServer server;
  // Keeps the first reason why the server cannot run. Starting it is tried only with usable
  // certificates, and either failure ends in the same decision below between failing and skipping.
  std::string failure = certs.Ok() ? std::string() : certs.Error;
  if (failure.empty()) {
    setup.CertificateFile = certs.Good;
    setup.CAFile = certs.CA;
    if (!server.Start(test::SlapdServer(setup))) failure = server.Error();
  }
  if (!failure.empty()) {
    if (test::UnderCI()) FAIL() << failure;
    GTEST_SKIP() << failure;
  }
  ServeFull();
  std::string text;
  Export("ldif", &text);
  ASSERT_FALSE(text.empty());
  // The export is added straight after the object class line, so it has to begin with attribute
  // lines. The dc=org entry comes first because a directory takes an entry only below an existing
  // parent, and the cn in the dn is the display name that ServeFull leaves at its default.
  const std::string entry =
      "dn: dc=org\nobjectClass: dcObject\nobjectClass: organization\no: org\ndc: org\n\n"
      "dn: cn=Doe John,dc=org\nobjectClass: inetOrgPerson\n" +
      text;
  const std::string file = tmp.Path() + "/contact.ldif";
  std::ofstream(file, std::ios::binary) << entry;
  std::string out;
  ASSERT_EQ(test::RunLDAPTool(server, setup, "ldapadd", {"-f", file}, &out), 0) << out << entry;
  ASSERT_EQ(test::RunLDAPTool(server, setup, "ldapsearch", {"-LLL", "-b", "cn=Doe John,dc=org", "-s", "base"}, &out), 0)
      << out;
  // The three numbers show the mapping of the phone columns: 333 from LctPhnWork1 is the
  // telephoneNumber, 222 the mobile and 111 the homePhone.
  for (const char* expected : {"sn: Doe", "givenName: John", "mail: j@x.test", "o: Acme", "telephoneNumber: 333",
                               "mobile: 222", "homePhone: 111"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out << "\n" << entry;
}

}  // namespace contact_versit_test
}  // namespace gs
