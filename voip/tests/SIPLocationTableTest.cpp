// The registrar's location table: REGISTER contact processing over the
// registration examples of RFC 3665 (tests/data/register) and a table of
// built requests, the source check behind a known Call-ID, alias keys and
// alias domains, lookups by source address, the service's sweep with a
// stepped clock, and the table used from 8 threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/SIPTestHost.h"
#include "voip/SIPLocationTargets.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/tests/SIPRegistrarFixture.h"

namespace gs {
namespace {

using test::kBob;
using test::kSecond;
using test::RegisterFixture;
using test::RegisterText;
using test::TPresenceRecorder;
using test::TReceived;

using SIPLocationTableTest = test::RegistrarTest;

// RFC 3665 section 2: a new registration, a second contact added, a query
// for the list, and the cancellation with "*" and Expires 0.
TEST_F(SIPLocationTableTest, RegistrationExamplesOfRFC3665) {
  TReceived added(RegisterFixture("rfc3665-new-registration.sip"), "192.0.2.4", 5061, "TLS");
  EXPECT_TRUE(Register(added));
  EXPECT_EQ(added.AnswerContacts(), std::vector<std::string>{"<sips:bob@client.biloxi.example.com>;expires=600"});
  EXPECT_EQ(TPresenceRecorder::Take(), std::vector<std::string>{std::string(kBob) + " on"});
  {
    std::lock_guard guard(Table.Lock);
    const TSIPLocation* location = Table.FindLocation(kBob);
    ASSERT_NE(location, nullptr);
    const TSIPContact& contact = location->Contacts.at(0);
    EXPECT_EQ(contact.IP, "192.0.2.4");
    EXPECT_EQ(contact.Port, 5061);
    EXPECT_EQ(contact.Transport, "TLS");
    EXPECT_EQ(contact.Hops, 1);
    EXPECT_EQ(contact.RouteURI, "sip:192.0.2.4:5061;lr;transport=TLS");
    EXPECT_EQ(contact.FromFilter, kBob);
    // Stale 600 + 240 seconds after the registration.
    EXPECT_NEAR(contact.Expires, test::RegistrarTest::Clock() + 840 * kSecond, 1e-9);
    EXPECT_EQ(location->Email, kBob);
    EXPECT_EQ(location->Phone, "2001");
  }

  TReceived update(RegisterFixture("rfc3665-contact-update.sip"), "192.0.2.4", 5061, "TLS");
  EXPECT_TRUE(Register(update));
  const std::vector<std::string> both = {"mailto:bob@biloxi.example.com;expires=600",
                                         "<sips:bob@client.biloxi.example.com>;expires=600"};
  EXPECT_EQ(update.AnswerContacts(), both);

  TReceived query(RegisterFixture("rfc3665-contact-query.sip"), "192.0.2.4", 5061, "TLS");
  EXPECT_TRUE(Table.RegisterContacts(query.Info(), query.CallID(), kBob, nullptr, false));
  EXPECT_EQ(query.AnswerContacts(), both);
  EXPECT_TRUE(TPresenceRecorder::Take().empty());

  TReceived cancel(RegisterFixture("rfc3665-cancellation.sip"), "192.0.2.4", 5061, "TLS");
  EXPECT_TRUE(Table.RegisterContacts(cancel.Info(), cancel.CallID(), kBob, nullptr, false));
  EXPECT_TRUE(cancel.AnswerContacts().empty());
  EXPECT_EQ(Table.FindLocation(kBob), nullptr);
  EXPECT_EQ(Table.FindLocation("2001@biloxi.example.com"), nullptr);
  EXPECT_EQ(Table.LocationCount, 0u);
  EXPECT_EQ(Table.RegistrationCount, 1);
  EXPECT_EQ(Table.MaxLocationCount, 1u);
  EXPECT_EQ(TPresenceRecorder::Take(), std::vector<std::string>{std::string(kBob) + " off"});
}

// REGISTER requests in turn, each answered from the same message; after the
// last one: bob's contacts and the Contact values of its answer.
TEST_F(SIPLocationTableTest, ContactsExpiryAndRemoval) {
  struct TStep {
    const char* CallID;
    const char* Contact;
    const char* Expires;
  };
  static const std::string longCallID(200, 'k');
  const char* const kLong = longCallID.c_str();
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
    std::vector<std::string> Contacts;
    std::vector<std::string> Answer;
  } const kCases[] = {
      {"no expiry given: 600 seconds",
       {{"c1", "<sip:bob@192.0.2.1>", ""}},
       {"sip:bob@192.0.2.1=600"},
       {"<sip:bob@192.0.2.1>;expires=600"}},
      {"the contact's expires parameter",
       {{"c1", "<sip:bob@192.0.2.1>;expires=3600", ""}},
       {"sip:bob@192.0.2.1=3600"},
       {"<sip:bob@192.0.2.1>;expires=3600"}},
      {"the Expires header",
       {{"c1", "\"Bob\" <sip:bob@192.0.2.1>", "1800"}},
       {"sip:bob@192.0.2.1=1800"},
       {"\"Bob\" <sip:bob@192.0.2.1>;expires=1800"}},
      {"the parameter before the header",
       {{"c1", "<sip:bob@192.0.2.1>;expires=100", "1800"}},
       {"sip:bob@192.0.2.1=100"},
       {"<sip:bob@192.0.2.1>;expires=100"}},
      {"a refresh keeps one contact",
       {{"c1", "<sip:bob@192.0.2.1>", ""}, {"c1", "<sip:bob@192.0.2.1>;expires=900", ""}},
       {"sip:bob@192.0.2.1=900"},
       {"<sip:bob@192.0.2.1>;expires=900"}},
      {"expires=0 removes that contact only",
       {{"c1", "<sip:a@192.0.2.1>, <sip:b@192.0.2.1>", ""}, {"c1", "<sip:a@192.0.2.1>;expires=0", ""}},
       {"sip:b@192.0.2.1=600"},
       {"<sip:b@192.0.2.1>;expires=600"}},
      {"Expires: 0 removes whatever the parameter says, and the last contact the location",
       {{"c1", "<sip:a@192.0.2.1>", ""}, {"c1", "<sip:a@192.0.2.1>;expires=60", "0"}},
       {},
       {}},
      {"a second device under another Call-ID becomes contact 0; the answer holds its own",
       {{"c1", "<sip:desk@192.0.2.1>", ""}, {"c2", "<sip:mobile@192.0.2.9>", ""}},
       {"sip:mobile@192.0.2.9=600", "sip:desk@192.0.2.1=600"},
       {"<sip:mobile@192.0.2.9>;expires=600"}},
      {"\"*\" with removal deletes the contacts of its Call-ID only",
       {{"c1", "<sip:desk@192.0.2.1>", ""}, {"c2", "<sip:mobile@192.0.2.9>", ""}, {"c1", "*", "0"}},
       {"sip:mobile@192.0.2.9=600"},
       {}},
      {"\"*\" without removal changes nothing",
       {{"c1", "<sip:desk@192.0.2.1>", ""}, {"c1", "*", "60"}},
       {"sip:desk@192.0.2.1=600"},
       {"<sip:desk@192.0.2.1>;expires=600"}},
      {"without brackets the parameters are the item's, not the URI's",
       {{"c1", "sip:bob@192.0.2.1;expires=60", ""}, {"c1", "sip:bob@192.0.2.1;expires=0", ""}},
       {},
       {}},
      {"contact URIs compared in any letter case",
       {{"c1", "<sip:Bob@192.0.2.1>", ""}, {"c1", "<sip:bob@192.0.2.1>;expires=0", ""}},
       {},
       {}},
      {"a value with a bare CR is refused",
       {{"c1", "<sip:bob@192.0.2.1>\rX-Injected: 1", ""}},
       {},
       {}},
      {"a Call-ID longer than a contact keeps still finds its contacts",
       {{kLong, "<sip:a@192.0.2.1>", ""}, {kLong, "<sip:b@192.0.2.1>", ""}},
       {"sip:b@192.0.2.1=600", "sip:a@192.0.2.1=600"},
       {"<sip:b@192.0.2.1>;expires=600", "<sip:a@192.0.2.1>;expires=600"}},
      {"a non-numeric expiry counts as none",
       {{"c1", "<sip:bob@192.0.2.1>;expires=soon", "0x10"}},
       {"sip:bob@192.0.2.1=600"},
       {"<sip:bob@192.0.2.1>;expires=600"}},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TSIPLocationTable table;
    std::vector<std::string> answer;
    for (const TStep& step : c.Steps) {
      TReceived message(RegisterText(step.CallID, step.Contact, step.Expires), "192.0.2.1", 5060, "UDP");
      EXPECT_TRUE(table.RegisterLocation(message.Info(), step.CallID, kBob, "bob", test::kDomain, nullptr, false));
      answer = message.AnswerContacts();
    }
    std::vector<std::string> contacts;
    if (const TSIPLocation* location = table.FindLocation(kBob))
      for (const TSIPContact& contact : location->Contacts)
        contacts.push_back(contact.URI + "=" + std::to_string(contact.ExpiresVal));
    EXPECT_EQ(contacts, c.Contacts);
    EXPECT_EQ(answer, c.Answer);
    EXPECT_EQ(table.LocationCount, c.Contacts.empty() ? 0u : 1u);
  }
}

// The server's contact expiry replaces every granted time; a parameter of 0
// still removes.
TEST_F(SIPLocationTableTest, ServerContactExpiryOverridesAll) {
  MailServer().Set(TMailServer::SIPContactExpires, 120);
  PublishVoIPSettings(MailServer());
  TReceived first(RegisterText("c1", "<sip:a@192.0.2.1>;expires=3600, <sip:b@192.0.2.1>", "1800"), "192.0.2.1",
                  5060, "UDP");
  Register(first);
  EXPECT_EQ(Contacts(), (std::vector<std::string>{"sip:b@192.0.2.1=120", "sip:a@192.0.2.1=120"}));
  TReceived removal(RegisterText("c1", "<sip:a@192.0.2.1>;expires=0"), "192.0.2.1", 5060, "UDP");
  Register(removal);
  EXPECT_EQ(Contacts(), std::vector<std::string>{"sip:b@192.0.2.1=120"});
}

// A Via path of two: the route runs through the message's source, then the
// phone's own hop as the edge proxy saw it (received and rport).
TEST_F(SIPLocationTableTest, RouteAndTransportFromTheViaPath) {
  TReceived message(RegisterFixture("two-via-registration.sip"), "203.0.113.5", 5070, "UDP");
  Register(message);
  std::lock_guard guard(Table.Lock);
  const TSIPLocation* location = Table.FindLocation(kBob);
  ASSERT_NE(location, nullptr);
  const TSIPContact& contact = location->Contacts.at(0);
  EXPECT_EQ(contact.RouteURI, "sip:203.0.113.5:5070;lr;transport=UDP,sip:198.51.100.9:40123;lr;transport=TCP");
  EXPECT_EQ(contact.Transport, "UDP");
  EXPECT_EQ(contact.Hops, 2);
  EXPECT_EQ(contact.URI, "sip:bob@10.0.0.7:5062;transport=tcp");
  EXPECT_EQ(message.AnswerContacts(),
            std::vector<std::string>{"\"Bob\" <sip:bob@10.0.0.7:5062;transport=tcp>;expires=300"});
}

// Without a location given, a REGISTER under a known Call-ID is taken only
// from the source that registered under it; any other goes back to be
// authenticated (False, nothing changed).
TEST_F(SIPLocationTableTest, KnownCallIDCountsOnlyFromTheRegisteredSource) {
  TReceived first(RegisterText("c1", "<sip:bob@192.0.2.1>"), "192.0.2.1", 5060, "UDP");
  Register(first);
  struct TCase {
    const char* Name;
    const char* CallID;
    const char* IP;
    uint16_t Port;
    const char* Transport;
    bool Taken;
  } const kCases[] = {
      {"another address", "c1", "198.51.100.66", 5060, "UDP", false},
      {"another port", "c1", "192.0.2.1", 5099, "UDP", false},
      {"another transport", "c1", "192.0.2.1", 5060, "TCP", false},
      {"another Call-ID", "c9", "192.0.2.1", 5060, "UDP", false},
      {"the same source", "c1", "192.0.2.1", 5060, "UDP", true},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TReceived removal(RegisterText(c.CallID, "*", "0"), c.IP, c.Port, c.Transport);
    EXPECT_EQ(Table.RegisterContacts(removal.Info(), c.CallID, kBob, nullptr, false), c.Taken);
    EXPECT_EQ(Table.FindLocation(kBob) == nullptr, c.Taken);
  }
}

// Keys are stored lower-cased; an alias with "#" is found under its text and
// its percent-encoded form; an alias domain finds its DomainTo's location;
// the number and the Call-ID narrow a lookup.
TEST_F(SIPLocationTableTest, AliasKeysAndLookups) {
  TReceived message(RegisterText("c1", "<sip:bob@192.0.2.1>"), "192.0.2.1", 5060, "UDP");
  Register(message, "bob;Bob#1;2001");
  std::lock_guard guard(Table.Lock);
  const TSIPLocation* location = Table.FindLocation(kBob);
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->Aliases,
            (std::vector<std::string>{"bob@biloxi.example.com", "bob#1@biloxi.example.com", "2001@biloxi.example.com",
                                      "bob%231@biloxi.example.com"}));
  EXPECT_EQ(location->Emails,
            "bob@biloxi.example.com;Bob%231@biloxi.example.com;Bob#1@biloxi.example.com;2001@biloxi.example.com;");
  struct TCase {
    const char* Key;
    uint32_t Number;
    const char* CallID;
    bool Found;
  } const kCases[] = {
      {"BOB@Biloxi.Example.COM", 0, "", true},
      {"bob#1@biloxi.example.com", 0, "", true},
      {"BOB%231@biloxi.example.com", 0, "", true},
      {"2001@biloxi.example.com", 0, "", true},
      {"2001@Alias.Example.com", 0, "", true},
      {"bob@alias.example.com", 0, "", true},
      {"bob@dist.example.com", 0, "", false},
      {"bob@elsewhere.example.net", 0, "", false},
      {"", location->SessionHandle, "", true},
      {kBob, 0, "c1", true},
      {kBob, 0, "c2", false},
      {"", location->SessionHandle + 1000, "", false},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(std::string(c.Key) + " " + std::to_string(c.Number) + " " + c.CallID);
    EXPECT_EQ(Table.FindLocation(c.Key, c.Number, c.CallID), c.Found ? location : nullptr);
  }
  EXPECT_EQ(location->ID, location->SessionHandle);
}

// One phone at 192.0.2.1:5060 registers two accounts; another phone sits
// behind the same address on another port.
TEST_F(SIPLocationTableTest, LocationsBySourceAddress) {
  TReceived bob(RegisterText("c1", "<sip:bob@192.0.2.1>"), "192.0.2.1", 5060, "UDP");
  Register(bob);
  TReceived alice(RegisterText("c2", "<sip:alice@192.0.2.1>", "", "alice"), "192.0.2.1", 5060, "UDP");
  Table.RegisterLocation(alice.Info(), "c2", "alice@biloxi.example.com", "alice", test::kDomain, nullptr, false);
  TReceived carol(RegisterText("c3", "<sip:carol@192.0.2.1:5070>", "", "carol"), "192.0.2.1", 5070, "UDP");
  Table.RegisterLocation(carol.Info(), "c3", "carol@biloxi.example.com", "carol", test::kDomain, nullptr, false);

  std::lock_guard guard(Table.Lock);
  TSIPLocation* bobs = Table.FindLocation(kBob);
  TSIPLocation* alices = Table.FindLocation("alice@biloxi.example.com");
  struct TCase {
    const char* Name;
    const char* IP;
    int32_t Port;
    TSIPLocation* Start;
    const char* Filter;
    const char* Email;  // nullptr: none
  } const kCases[] = {
      {"the filter picks alice", "192.0.2.1", 5060, nullptr, "<sip:alice@192.0.2.1>", "alice@biloxi.example.com"},
      {"the filter picks bob", "192.0.2.1", 5060, nullptr, "\"B\" <sip:bob@192.0.2.1> (desk)", kBob},
      {"the port tells carol apart", "192.0.2.1", 5070, nullptr, "", "carol@biloxi.example.com"},
      {"only the start location is scanned", "192.0.2.1", 5060, alices, "<sip:bob@192.0.2.1>",
       "alice@biloxi.example.com"},
      {"a start location without that source", "192.0.2.1", 5070, bobs, "", nullptr},
      {"an unknown source", "198.51.100.1", 5060, nullptr, "", nullptr},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    intptr_t index = 99;
    const TSIPLocation* found = Table.FindLocationByAddress(c.IP, c.Port, index, c.Start, c.Filter);
    EXPECT_EQ(found ? found->Email : std::string("none"), c.Email ? c.Email : "none");
    EXPECT_EQ(index, c.Email ? 0 : -1);
  }
  // Without a filter the first location from that source answers.
  intptr_t index = -1;
  const TSIPLocation* any = Table.FindLocationByAddress("192.0.2.1", 5060, index);
  EXPECT_TRUE(any == bobs || any == alices);
  // A contact that moves leaves its old source.
  TReceived moved(RegisterText("c1", "<sip:bob@192.0.2.1>"), "192.0.2.77", 5060, "UDP");
  Table.RegisterContacts(moved.Info(), "c1", kBob, bobs, false);
  EXPECT_EQ(Table.FindLocationByAddress("192.0.2.1", 5060, index, nullptr, "<sip:bob@192.0.2.1>"), alices);
  EXPECT_EQ(Table.FindLocationByAddress("192.0.2.77", 5060, index), bobs);
}

// Contacts sent under the compact name as well as the long one are all
// bound, and the answer carries them under the long name only.
TEST_F(SIPLocationTableTest, CompactContactLinesAnsweredUnderTheLongName) {
  std::string text = RegisterText("c1", "<sip:bob@192.0.2.1>;expires=60");
  const size_t contact = text.find("Contact: ");
  text.insert(contact, "m: <sip:bob@192.0.2.2>;expires=120\nM: <sip:bob@192.0.2.3>\n");
  TReceived message(text, "192.0.2.1", 5060, "UDP");
  Register(message);
  const std::string& answer = message.Info().Data;
  EXPECT_EQ(answer.find("\nm:"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("\nM:"), std::string::npos) << answer;
  EXPECT_EQ(message.AnswerContacts(),
            (std::vector<std::string>{"<sip:bob@192.0.2.1>;expires=60", "<sip:bob@192.0.2.2>;expires=120",
                                      "<sip:bob@192.0.2.3>;expires=600"}));
}

// Three accounts behind one source keep the order they registered in as
// others leave it: without a filter the first one left answers, with a
// filter that fits none the last one does.
TEST_F(SIPLocationTableTest, SourceKeepsItsOrderAsLocationsLeave) {
  const std::string kUsers[] = {"ann", "ben", "cat"};
  for (const std::string& user : kUsers) {
    TReceived r(RegisterText("c-" + user, "<sip:" + user + "@192.0.2.9>", "", user), "192.0.2.9", 5060, "UDP");
    Table.RegisterLocation(r.Info(), "c-" + user, user + "@biloxi.example.com", user, test::kDomain, nullptr, false);
  }
  const auto answers = [&](const std::string& filter) {
    intptr_t index = -1;
    std::lock_guard guard(Table.Lock);
    const TSIPLocation* found = Table.FindLocationByAddress("192.0.2.9", 5060, index, nullptr, filter);
    return found ? found->Email : std::string("none");
  };
  const auto leave = [&](const std::string& user) {
    TReceived r(RegisterText("c-" + user, "<sip:" + user + "@192.0.2.9>", "", user), "198.51.100.3", 5060, "UDP");
    std::lock_guard guard(Table.Lock);
    Table.RegisterContacts(r.Info(), "c-" + user, user + "@biloxi.example.com",
                           Table.FindLocation(user + "@biloxi.example.com"), false);
  };
  const std::string kNone = "<sip:nobody@192.0.2.9>";
  EXPECT_EQ(answers(""), "ann@biloxi.example.com");
  EXPECT_EQ(answers(kNone), "cat@biloxi.example.com");
  leave("ann");
  EXPECT_EQ(answers(""), "ben@biloxi.example.com");
  EXPECT_EQ(answers(kNone), "cat@biloxi.example.com");
  leave("cat");
  EXPECT_EQ(answers(""), "ben@biloxi.example.com");
  EXPECT_EQ(answers(kNone), "ben@biloxi.example.com");
  leave("ben");
  EXPECT_EQ(answers(""), "none");
  EXPECT_EQ(answers("<sip:ben@192.0.2.9>"), "none");
}

// Keys longer than the room a look-up puts them together in: an account
// name of 200 letters in another case finds its location again, and a
// source name of 120 bytes finds its phone.
TEST_F(SIPLocationTableTest, LongKeysFindTheirLocations) {
  const std::string user(200, 'l');
  const std::string ip(120, '7');  // kept whole (at most 127)
  TReceived first(RegisterText("c1", "<sip:x@192.0.2.1>", "", user), ip, 5060, "UDP");
  Table.RegisterLocation(first.Info(), "c1", user + "@biloxi.example.com", user, test::kDomain, nullptr, false);
  TReceived again(RegisterText("c1", "<sip:x@192.0.2.1>", "", user), ip, 5060, "UDP");
  const std::string upper(200, 'L');
  Table.RegisterLocation(again.Info(), "c1", upper + "@BILOXI.example.com", upper, test::kDomain, nullptr, false);
  EXPECT_EQ(Table.LocationCount, 1u);
  std::lock_guard guard(Table.Lock);
  intptr_t index = -1;
  const TSIPLocation* found = Table.FindLocationByAddress(ip, 5060, index);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, Table.FindLocation(user + "@biloxi.example.com"));
  EXPECT_EQ(found->Contacts.size(), 1u);
  EXPECT_EQ(Table.FindLocationByAddress(ip, 5061, index), nullptr);
}

// An alias two accounts share belongs to the one that registered last; an
// account that leaves takes only the keys that are still its own.
TEST_F(SIPLocationTableTest, SharedAliasBelongsToTheLatestLocation) {
  const auto registerAs = [&](const std::string& user, const std::string& aliases, const std::string& expires) {
    TReceived r(RegisterText("c-" + user, "<sip:" + user + "@192.0.2.5>", expires, user), "192.0.2.5", 5060, "UDP");
    Table.RegisterLocation(r.Info(), "c-" + user, user + "@biloxi.example.com", aliases, test::kDomain, nullptr,
                           false);
  };
  const auto owner = [&](const std::string& key) {
    std::lock_guard guard(Table.Lock);
    const TSIPLocation* location = Table.FindLocation(key);
    return location ? location->Email : std::string("none");
  };
  registerAs("ann", "ann;desk", "");
  registerAs("ben", "ben;Desk", "");
  EXPECT_EQ(owner("desk@biloxi.example.com"), "ben@biloxi.example.com");
  registerAs("ann", "ann;desk", "0");
  EXPECT_EQ(owner("ann@biloxi.example.com"), "none");
  EXPECT_EQ(owner("DESK@biloxi.example.com"), "ben@biloxi.example.com");
  registerAs("ben", "ben;Desk", "0");
  EXPECT_EQ(owner("desk@biloxi.example.com"), "none");
  EXPECT_EQ(Table.LocationCount, 0u);
}

// Enough accounts, each from a source of its own, that the key and source
// indexes grow many times over, then every third one leaving and as many
// new ones coming: the others are found by key (in another case), by handle
// and by source, and those gone by none of them.
TEST_F(SIPLocationTableTest, ManyLocationsThroughGrowthAndRemoval) {
  constexpr int kCount = 1500;
  const auto user = [](int n) { return "user" + std::to_string(n); };
  const auto ip = [](int n) { return "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256); };
  const auto port = [](int n) { return static_cast<uint16_t>(5060 + n % 7); };
  std::vector<uint32_t> handles(kCount + kCount / 3, 0);
  const auto registerAs = [&](int n, const std::string& expires) {
    TReceived r(RegisterText("c" + std::to_string(n), "<sip:" + user(n) + "@" + ip(n) + ">", expires, user(n)), ip(n),
                port(n), "UDP");
    Table.RegisterLocation(r.Info(), r.CallID(), user(n) + "@biloxi.example.com", user(n), test::kDomain, nullptr,
                           false);
    std::lock_guard guard(Table.Lock);
    if (const TSIPLocation* location = Table.FindLocation(user(n) + "@biloxi.example.com"))
      handles[static_cast<size_t>(n)] = location->SessionHandle;
  };
  for (int n = 0; n < kCount; ++n) registerAs(n, "");
  for (int n = 0; n < kCount; n += 3) registerAs(n, "0");
  for (int n = kCount; n < kCount + kCount / 3; ++n) registerAs(n, "");
  EXPECT_EQ(Table.LocationCount, static_cast<uint32_t>(kCount - (kCount + 2) / 3 + kCount / 3));

  std::lock_guard guard(Table.Lock);
  for (int n = 0; n < kCount + kCount / 3; ++n) {
    SCOPED_TRACE(user(n));
    const bool present = n >= kCount || n % 3 != 0;
    std::string upper = user(n) + "@BILOXI.example.com";
    upper[0] = 'U';
    const TSIPLocation* byKey = Table.FindLocation(upper);
    intptr_t index = -1;
    const TSIPLocation* bySource = Table.FindLocationByAddress(ip(n), port(n), index);
    ASSERT_NE(handles[static_cast<size_t>(n)], 0u);
    const TSIPLocation* byHandle = Table.FindLocation("", handles[static_cast<size_t>(n)]);
    if (!present) {
      EXPECT_EQ(byKey, nullptr);
      EXPECT_EQ(bySource, nullptr);
      EXPECT_EQ(byHandle, nullptr);
      continue;
    }
    ASSERT_NE(byKey, nullptr);
    EXPECT_EQ(byKey->Email, user(n) + "@biloxi.example.com");
    EXPECT_EQ(bySource, byKey);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(byHandle, byKey);
    // The neighbouring port is another source.
    EXPECT_EQ(Table.FindLocationByAddress(ip(n), port(n) + 7, index), nullptr);
  }
}

// The service's periodic item sweeps with the table's clock: a contact goes
// 840 seconds after a registration without expiry, not at 839; the location
// and its keys go with the last contact, and the IM sessions hear it once.
TEST_F(SIPLocationTableTest, HostSweepRemovesExpiredContacts) {
  static std::atomic<uint64_t> hostMs{1000};
  test::TSIPHostOptions options;
  options.UDP = options.TCP = options.IPv6 = false;
  options.Clock = [] { return hostMs.load(); };
  options.Intervals[test::sipExpireContacts] = 1000;
  test::TSIPTestHost host;
  ASSERT_TRUE(host.Start(options)) << host.Error();
  TSIPLocationTable& table = *host.Service().LocationTable;
  table.SetClock(test::RegistrarTest::StepClock);

  TReceived desk(RegisterText("c1", "<sip:desk@192.0.2.1>"), "192.0.2.1", 5060, "UDP");
  table.RegisterLocation(desk.Info(), "c1", kBob, "bob;2001", test::kDomain, nullptr, false);
  TReceived phone(RegisterText("c2", "<sip:phone@192.0.2.2>;expires=60"), "192.0.2.2", 5060, "UDP");
  table.RegisterLocation(phone.Info(), "c2", kBob, "bob;2001", test::kDomain, nullptr, false);
  TPresenceRecorder::Take();
  const TDateTime registered = Clock();

  auto stepTo = [&](int seconds) {
    Clock() = registered + seconds * kSecond;
    hostMs += 1000;
    host.Tick();
  };
  stepTo(299);
  EXPECT_EQ(Contacts(kBob, &table), (std::vector<std::string>{"sip:phone@192.0.2.2=60", "sip:desk@192.0.2.1=600"}));
  stepTo(300);
  EXPECT_EQ(Contacts(kBob, &table), std::vector<std::string>{"sip:desk@192.0.2.1=600"});
  stepTo(839);
  EXPECT_NE(table.FindLocation("2001@biloxi.example.com"), nullptr);
  EXPECT_TRUE(TPresenceRecorder::Take().empty());
  stepTo(840);
  EXPECT_EQ(table.FindLocation(kBob), nullptr);
  EXPECT_EQ(table.FindLocation("2001@biloxi.example.com"), nullptr);
  EXPECT_EQ(table.LocationCount, 0u);
  stepTo(2000);
  EXPECT_EQ(TPresenceRecorder::Take(), std::vector<std::string>{std::string(kBob) + " off"});
  host.Stop();
}

// Registrations, lookups, target resolution and sweeps from 8 threads; target
// resolution takes the call table's lock before the location table's, as
// the call layer does.
TEST_F(SIPLocationTableTest, EightThreadsAtOnce) {
  ASSERT_NE(StartSIPService(), nullptr);
  TSIPLocationTable& table = *SIPService()->LocationTable;
  static std::recursive_mutex callTableLock;
  static std::vector<TSIPCallTarget> branches;
  TSIPEntries entries = SIPEntries();
  entries.WithCall = [](const std::string&, const std::function<void(TSIPCallBranches&)>& use) {
    std::lock_guard guard(callTableLock);
    TSIPCallBranches call;
    call.Targets = &branches;
    use(call);
    return true;
  };
  const TSIPEntries saved = SetSIPEntries(entries);

  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> resolved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string user = "u" + std::to_string((t * kRounds + i) % 40);
        const std::string address = user + "@biloxi.example.com";
        switch ((t + i) % 4) {
          case 0: {
            TReceived message(RegisterText("c" + std::to_string(t), "<sip:" + user + "@192.0.2." +
                                                                         std::to_string(t + 1) + ">;expires=" +
                                                                         std::to_string(i % 3)),
                              "192.0.2." + std::to_string(t + 1), 5060, "UDP");
            table.RegisterLocation(message.Info(), message.CallID(), address, user, test::kDomain, nullptr, false);
            break;
          }
          case 1: {
            intptr_t index = -1;
            std::lock_guard guard(table.Lock);
            table.FindLocation(address);
            table.FindLocationByAddress("192.0.2." + std::to_string(t + 1), 5060, index);
            break;
          }
          case 2: {
            TReceived invite(RegisterText("call" + std::to_string(t), "<sip:x@192.0.2.200>"), "192.0.2.200", 5060,
                             "UDP");
            AddTargets(invite.Info(), 0, address, std::string(), nullptr, -1, 0);
            if (!invite.Info().Targets.empty()) ++resolved;
            break;
          }
          default:
            table.RemoveExpired(table.Now() + (i % 2 ? 1.0 : 0.0));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  SetSIPEntries(saved);
  // The counts agree with what the keys find, and every location found
  // still has a contact.
  uint32_t found = 0;
  {
    std::lock_guard guard(table.Lock);
    for (int u = 0; u < 40; ++u)
      if (const TSIPLocation* location = table.FindLocation("u" + std::to_string(u) + "@biloxi.example.com")) {
        ++found;
        EXPECT_FALSE(location->Contacts.empty());
      }
    EXPECT_EQ(table.LocationCount, found);
  }
  EXPECT_GT(resolved.load(), 0);
  StopSIPService();
  branches.clear();
}

}  // namespace
}  // namespace gs
