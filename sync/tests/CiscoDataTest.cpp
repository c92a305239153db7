// The phone system's answers read into their objects (and what cannot be
// read), the secrets hidden from the debug log, the user ids the credentials
// query takes, the request and password caches, and the encoder folder that
// clients set once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CommandUnitHooks.h"
#include "sync/CiscoAudioCalls.h"
#include "sync/CiscoCUCMCaches.h"
#include "sync/CiscoCUCMClient.h"
#include "sync/tests/CiscoAnswers.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::AXLAnswer;

// Two user elements stand with a different element between them, so a size of 2 shows that only
// children called "user" become accounts. The first user is compared as a whole object, the second
// field by field, with its elements in another order and several of them missing.
TEST(CiscoReadersTest, CallManagerUsers) {
  const auto users = ReadCUCMUsers(AXLAnswer(
      "listUser",
      "<user uuid=\"&quot;{7A1B}&quot;\"><firstName>Ann</firstName><lastName>Lee</lastName><userid>ann</userid>"
      "<telephoneNumber>+1 555</telephoneNumber><mailid>ann@example.com</mailid>"
      "<primaryExtension><pattern>1001</pattern><routePartitionName/></primaryExtension></user>"
      "<other><userid>skipped</userid></other>"
      "<user uuid=\"{8C2D}\"><userid>bob</userid><TelephoneNumber>+1 777</TelephoneNumber>"
      "<firstName>B&amp;b</firstName></user>"));
  // Fatal, because the lines below dereference the result and index into it.
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  // Starts from the defaults and takes only the values the XML above carries, so the comparison
  // covers the object as a whole and not just the fields picked here.
  TCiscoAccount ann;
  ann.Email = "ann@example.com";
  ann.ObjectId = "{7A1B}";  // one pair of quotes removed, the braces kept
  ann.UserId = "ann";
  ann.Extension = "1001";
  ann.TelephoneNumber = "+1 555";
  ann.FirstName = "Ann";
  ann.LastName = "Lee";
  EXPECT_EQ(*(*users)[0], ann);
  // This uuid carries no quotes, so there is nothing to strip and it comes through as it stands.
  EXPECT_EQ((*users)[1]->ObjectId, "{8C2D}");
  EXPECT_EQ((*users)[1]->TelephoneNumber, "+1 777");  // the capitalised element when the other is missing
  EXPECT_EQ((*users)[1]->FirstName, "B&b");
}

// The voicemail server's answer is plain XML with Users as its root, without the envelope the call
// manager readers expect. Other element names feed the same account class: Alias gives UserId,
// SmtpAddress gives Email and DtmfAccessId gives Extension. The Group element between the users is
// skipped.
TEST(CiscoReadersTest, VoicemailUsers) {
  const auto users = ReadCUCUsers(
      "<Users total=\"2\"><User><ObjectId>o-1</ObjectId><Alias>ann</Alias><FirstName>Ann</FirstName>"
      "<LastName>Lee</LastName><SmtpAddress>ann@example.com</SmtpAddress><DtmfAccessId>1001</DtmfAccessId>"
      "<TelephoneNumber>9</TelephoneNumber></User><Group/><User><Alias>bob</Alias></User></Users>");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0]->ObjectId, "o-1");
  EXPECT_EQ((*users)[0]->UserId, "ann");
  EXPECT_EQ((*users)[0]->Email, "ann@example.com");
  EXPECT_EQ((*users)[0]->Extension, "1001");
  EXPECT_EQ((*users)[0]->TelephoneNumber, "");  // never read from the voicemail server
  EXPECT_EQ((*users)[1]->UserId, "bob");
  // A wrong root gives no list at all, while the right root without children gives an empty list.
  // That keeps "could not be read" apart from "nobody there".
  EXPECT_FALSE(ReadCUCUsers("<Other/>"));
  EXPECT_EQ(ReadCUCUsers("<Users/>")->size(), 0u);
}

// Each row becomes one phone element, and its three texts must map to the three enumerators beside
// them. A text that matches nothing falls back to cpmOther, cppSCCP or cspOther, so an unknown or
// empty protocol reads as SCCP and not as an error.
TEST(CiscoReadersTest, PhonesAndTheirSetters) {
  struct TCase {
    const char* Model;
    const char* Protocol;
    const char* Profile;
    TCiscoPhoneModel WantModel;
    TCiscoPhoneProtocol WantProtocol;
    TSecurityProfile WantProfile;
  } const kCases[] = {
      {"Third-party SIP Device (Basic)", "SIP", "Tarnvek Security Profile", cpmThirdPartyBasic, cppSIP,
       cspTarnvekDigest},
      {"Third-party SIP Device (Advanced)", "SCCP", "Other Profile", cpmThirdPartyAdvanced, cppSCCP, cspOther},
      // Letter case counts everywhere.
      {"third-party SIP Device (basic)", "sip", "tarnvek security profile", cpmOther, cppSCCP, cspOther},
      {"Cisco 7841", "", "", cpmOther, cppSCCP, cspOther},
  };
  std::string inner;
  // The phones are written in row order, which lets the loop below compare phone i with row i.
  for (const TCase& c : kCases)
    inner += std::string("<phone><name>SEP1</name><digestUser>ann</digestUser><securityProfileName uuid=\"x\">") +
             c.Profile + "</securityProfileName><protocol>" + c.Protocol + "</protocol><model>" + c.Model +
             "</model></phone>";
  const auto phones = ReadCUCMPhones(AXLAnswer("listPhone", inner + "<line/>"));
  ASSERT_TRUE(phones);
  // The trailing line element must not count as a phone. The size is also checked fatally because
  // the loop indexes the list by row number.
  ASSERT_EQ(phones->size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const TCiscoPhone& p = *(*phones)[i];
    EXPECT_EQ(p.Model, kCases[i].WantModel) << kCases[i].Model;
    EXPECT_EQ(p.Protocol, kCases[i].WantProtocol) << kCases[i].Protocol;
    EXPECT_EQ(p.SecurityProfileType, kCases[i].WantProfile) << kCases[i].Profile;
    EXPECT_EQ(p.Name, "SEP1");
    EXPECT_EQ(p.DigestUser, "ann");
    // The phone elements have no uuid of their own. The one on securityProfileName must not be
    // taken in its place.
    EXPECT_EQ(p.UID, "");
  }
}

TEST(CiscoReadersTest, DevicesLinesProfilesAndCredentials) {
  const auto devices = ReadCUCMUserDevices(AXLAnswer(
      "getUser", "<user><associatedDevices><device>SEP1</device><device>CSFANN</device></associatedDevices></user>"));
  // The object and its device list are tested separately, since the reader may return the object
  // with no list made.
  ASSERT_TRUE(devices && devices->Devices);
  // The list text ends each entry with CR LF, the last one included, so one comparison checks the
  // entries, their order and their number.
  EXPECT_EQ(devices->Devices->GetTextStr(), "SEP1\r\nCSFANN\r\n");
  // A user without devices still gives the object, its list unmade.
  const auto none = ReadCUCMUserDevices(AXLAnswer("getUser", "<user/>"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Devices);

  const auto info = ReadCUCMPhoneAdvancedInfo(
      AXLAnswer("getPhone", "<phone><lines><line><dirn><pattern>2001</pattern></dirn></line></lines></phone>"), "SEP1");
  ASSERT_TRUE(info);
  // The answer names no phone, so the name comes from the argument. The extension is found further
  // down, under lines, line, dirn and pattern.
  EXPECT_EQ(info->PhoneName, "SEP1");
  EXPECT_EQ(info->Extension, "2001");

  const auto lines = ReadCUCMLines(AXLAnswer("listLine", "<line><pattern>100</pattern></line><line/>"));
  ASSERT_TRUE(lines);
  // A line element without a pattern is still a line and keeps its place in the list, with an
  // empty Pattern.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0]->Pattern, "100");
  EXPECT_EQ((*lines)[1]->Pattern, "");

  const auto profile = ReadCUCMSecurityProfile(AXLAnswer("getPhoneSecurityProfile", "<phoneSecurityProfile/>"), "P");
  ASSERT_TRUE(profile);
  // As with the phone above, the name is the one passed in, because the answer holds an empty
  // profile element.
  EXPECT_EQ(profile->Name, "P");

  // The credentials are handed back just as the row holds them; the reader does no decoding.
  EXPECT_EQ(ReadEncryptedDigestCredentials(
                AXLAnswer("executeSQLQuery", "<row><passwordreverse>ZW5j</passwordreverse></row>")),
            "ZW5j");
  // An answer without a row gives the same empty text as an unreadable answer in MalformedAnswers,
  // so the result does not tell the two apart.
  EXPECT_EQ(ReadEncryptedDigestCredentials(AXLAnswer("executeSQLQuery", "")), "");
  EXPECT_TRUE(ReadAuthenticated(AXLAnswer("doAuthenticateUser", "<userAuthenticated>true</userAuthenticated>")));
  // The comparison is exact: "True" counts as a refusal.
  EXPECT_FALSE(ReadAuthenticated(AXLAnswer("doAuthenticateUser", "<userAuthenticated>True</userAuthenticated>")));
  // Success needs some text in the answer of the named operation. An empty one is a failure even
  // though the envelope is well formed.
  EXPECT_TRUE(ReadAXLDone(AXLAnswer("addLine", "{5E6F}"), "addLine"));
  EXPECT_FALSE(ReadAXLDone(AXLAnswer("addLine", ""), "addLine"));
}

// Answers that are not what the operation expects give its failure result.
TEST(CiscoReadersTest, MalformedAnswers) {
  // The texts run from nothing at all through cut-off XML and a fault to a valid answer of another
  // operation and the right operation without its "return". The last two are extremes: 2000
  // opening brackets in a row, and a long text whose element is never closed.
  const std::string kCases[] = {
      "",
      "not xml at all",
      "<",
      "<soapenv:Envelope><soapenv:Body>",
      test::AXLFault("Item not valid"),
      AXLAnswer("otherOperation", "<user><userid>x</userid></user>"),
      "<soapenv:Envelope><soapenv:Body><ns:listUserResponse/></soapenv:Body></soapenv:Envelope>",
      std::string(2000, '<') + "deep",
      "<a>" + std::string(5000, 'x'),
  };
  for (const std::string& text : kCases) {
    // Failure messages show 60 characters at most, as the last two texts run to thousands.
    const std::string shown = text.substr(0, 60);
    // Each reader gets each text. Failure is a null result, false or an empty text, depending on
    // what the reader returns.
    EXPECT_FALSE(ReadCUCMUsers(text)) << shown;
    EXPECT_FALSE(ReadCUCUsers(text)) << shown;
    EXPECT_FALSE(ReadCUCMUserDevices(text)) << shown;
    EXPECT_FALSE(ReadCUCMPhones(text)) << shown;
    EXPECT_FALSE(ReadCUCMPhoneAdvancedInfo(text, "SEP1")) << shown;
    EXPECT_FALSE(ReadCUCMLines(text)) << shown;
    EXPECT_FALSE(ReadCUCMSecurityProfile(text, "P")) << shown;
    EXPECT_EQ(ReadEncryptedDigestCredentials(text), "") << shown;
    EXPECT_FALSE(ReadAuthenticated(text)) << shown;
    EXPECT_FALSE(ReadAXLDone(text, "addLine")) << shown;
  }
  // An answer whose "return" holds nothing of the kind is an empty list.
  EXPECT_EQ(ReadCUCMUsers(AXLAnswer("listUser", "<phone/>"))->size(), 0u);
}

// Only the secret itself is replaced; tags, line breaks and the text around it must stay. An
// entity inside a password is masked with the rest, and a password cut off before its closing tag
// is masked to the end. The header name matches in either letter case and is masked up to the line
// end, while adminpass is a different element and stays readable.
TEST(CiscoLogTest, SecretsAreMasked) {
  struct TCase {
    const char* Text;
    const char* Masked;
  } const kCases[] = {
      {"<ns:doAuthenticateUser><userid>ann</userid><password>s3cr&amp;t</password></ns:doAuthenticateUser>",
       "<ns:doAuthenticateUser><userid>ann</userid><password>***</password></ns:doAuthenticateUser>"},
      {"<digestCredentials>pw</digestCredentials><x/>", "<digestCredentials>***</digestCredentials><x/>"},
      {"<row>\r\n  <passwordreverse>abc</passwordreverse>\r\n</row>",
       "<row>\r\n  <passwordreverse>***</passwordreverse>\r\n</row>"},
      {"<Password/><adminpass>kept</adminpass>", "<Password/><adminpass>kept</adminpass>"},
      {"<password>cut", "<password>***"},
      {"HTTP/1.1 401\r\nauthorization: Basic YTpi\r\nX: 1\r\n", "HTTP/1.1 401\r\nauthorization: ***\r\nX: 1\r\n"},
      {"Authorization:Basic x", "Authorization:***"},
      {"no secrets < here", "no secrets < here"},
  };
  for (const TCase& c : kCases) EXPECT_EQ(MaskCiscoSecrets(c.Text), c.Masked) << c.Text;
}

// The result is the id as it may stand inside a quoted SQL text, so o'brien becomes o''brien. An
// id with a space, equals sign, semicolon, backslash or non-ASCII byte is refused whole, not
// stripped of the character. An empty result thus means a refused id or an empty one.
TEST(CiscoSQLTest, UserIdsTheQueryTakes) {
  struct TCase {
    const char* UserId;
    const char* Placed;
  } const kCases[] = {
      {"ann.lee_2-x@example.com", "ann.lee_2-x@example.com"},
      {"o'brien", "o''brien"},
      {"ann' or '1'='1", ""},
      {"ann;drop", ""},
      {"ann\\", ""},
      {"", ""},
      {"J\xc3\xb6rg", ""},
  };
  for (const TCase& c : kCases) EXPECT_EQ(CiscoSQLUserId(c.UserId), c.Placed) << c.UserId;
}

// Builds a list that owns one new phone per name, in the order given. The model is set too, so
// that copies can be checked on more than the name.
TCiscoList<TCiscoPhone> Phones(std::initializer_list<const char*> names) {
  TCiscoList<TCiscoPhone> list;
  for (const char* name : names) {
    auto p = std::make_unique<TCiscoPhone>();
    p->Name = name;
    p->Model = cpmOther;
    list.push_back(std::move(p));
  }
  return list;
}

TEST(CiscoRequestCacheTest, CopiesInAndOut) {
  TCiscoRequestCache cache;
  // A miss is a null result, which differs from the empty list stored further down.
  EXPECT_FALSE(cache.GetItemCopy("example.com", itListPhone));
  {
    TCiscoList<TCiscoPhone> phones = Phones({"SEP1", "SEP2"});
    cache.SetItemCopy("example.com", itListPhone, &phones);
    // Changed after the set, and then destroyed with the block. If the cache kept the pointer
    // instead of a copy, the read below would see "changed" or freed memory.
    phones[0]->Name = "changed";
  }  // the caller's list and items are gone
  EXPECT_FALSE(cache.GetItemCopy("example.com", itListUser));  // a type never set under a known key
  EXPECT_FALSE(cache.GetItemCopy("other.com", itListPhone));

  // The cache hands out a list without its item class, so the caller casts it to the class that
  // was stored under itListPhone.
  auto first = CastList<TCiscoPhone>(cache.GetItemCopy("EXAMPLE.com", itListPhone));  // keys ignore case
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0]->Name, "SEP1");
  EXPECT_EQ((*first)[0]->Model, cpmOther);
  (*first)[0]->Name = "mine";
  const auto second = CastList<TCiscoPhone>(cache.GetItemCopy("example.com", itListPhone));
  EXPECT_EQ((*second)[0]->Name, "SEP1");  // neither the cache nor other copies see the change

  // A second set replaces the list whole; an empty list is a list.
  TCiscoList<TCiscoPhone> one = Phones({"SEP9"});
  cache.SetItemCopy("example.com", itListPhone, &one);
  // One phone and not three: the second set did not append to SEP1 and SEP2.
  EXPECT_EQ(cache.GetItemCopy("example.com", itListPhone)->size(), 1u);
  TCiscoList<TCiscoAccount> noUsers;
  cache.SetItemCopy("1example.com", itListUser, &noUsers);
  EXPECT_EQ(cache.GetItemCopy("1example.com", itListUser)->size(), 0u);
  // The two domains with stored lists. Replacing the phones added no entry, and neither did the
  // lookups that missed.
  EXPECT_EQ(cache.Count(), 2u);

  // Each class copies every field.
  TCiscoList<TCiscoDigestCredentials> credentials;
  credentials.push_back(std::make_unique<TCiscoDigestCredentials>());
  credentials[0]->UserId = "ann";
  credentials[0]->EncryptedCredentials = "enc";
  cache.SetItemCopy("example.com", itDigestCredentials, &credentials);
  const auto gotCredentials = CastList<TCiscoDigestCredentials>(cache.GetItemCopy("example.com", itDigestCredentials));
  // The stored copy is compared by value with the caller's object, which is still alive here.
  EXPECT_EQ(*(*gotCredentials)[0], *credentials[0]);

  cache.Clear();
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_FALSE(cache.GetItemCopy("example.com", itListPhone));
  EXPECT_FALSE(cache.GetItemCopy("1example.com", itListUser));
}

// Four threads set, read and clear the same entry. Every writer stores three phones, so a list of
// another size would mean a read that saw a half-made copy.
TEST(CiscoRequestCacheTest, ThreadsShareOneCache) {
  TCiscoRequestCache cache;
  // Atomic because the threads raise it together; the check itself waits until they have joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        TCiscoList<TCiscoPhone> phones = Phones({"A", "B", "C"});
        // Even threads write "A.COM" and odd ones "a.com", which is one entry because keys ignore
        // case.
        cache.SetItemCopy(t % 2 ? "a.com" : "A.COM", itListPhone, &phones);
        const auto got = cache.GetItemCopy("a.com", itListPhone);
        if (got && got->size() != 3) ++bad;  // another thread may have just emptied it
        // Runs at i = 0, 50, 100 and 150, so 16 clears in all fall among the other threads' reads.
        if (i % 50 == 0) cache.Clear();
      }
    });
  // The threads hold references to the cache and the counter, so they must end before either goes
  // out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Unlike the request cache, this one tells letter case apart. A miss gives an empty text, so an
// empty stored value would look like no entry.
TEST(CiscoPasswordCacheTest, ExactPasswords) {
  TPasswordCache cache;
  EXPECT_EQ(cache.GetPassword("Secret1"), "");
  cache.SetPassword("Secret1", "enc-1");
  EXPECT_EQ(cache.GetPassword("Secret1"), "enc-1");
  // A change of letter case alone is a new password.
  EXPECT_EQ(cache.GetPassword("secret1"), "");
  EXPECT_EQ(cache.GetPassword("SECRET1"), "");
  cache.SetPassword("secret1", "enc-2");
  EXPECT_EQ(cache.GetPassword("secret1"), "enc-2");
  // Storing the lower-case spelling left the entry of the other spelling alone.
  EXPECT_EQ(cache.GetPassword("Secret1"), "enc-1");
  cache.SetPassword("Secret1", "enc-3");  // replaces
  EXPECT_EQ(cache.GetPassword("Secret1"), "enc-3");
  cache.Clear();
  EXPECT_EQ(cache.GetPassword("Secret1"), "");
  EXPECT_EQ(cache.GetPassword("secret1"), "");
}

// Plays the SIP service's audio calls: keeps the folder and counts its sets.
class TAudioRecorder : public IPhoneSystemAudio {
public:
  // Returns a copy made under the lock, because clients on several threads call this object at
  // once.
  std::string MP3LibraryFolder() override {
    std::lock_guard<std::mutex> guard(FLock);
    return FFolder;
  }
  void SetMP3LibraryFolder(const std::string& Folder) override {
    std::lock_guard<std::mutex> guard(FLock);
    FFolder = Folder;
    // Counts every call, even one that sets the same folder again, so repeated sets show up.
    ++FSets;
  }
  // Succeeds without touching a file. The test only needs to see that the call reaches the
  // service.
  bool ConvertWavToMp3(const std::string&, const std::string&, int32_t, int32_t, int32_t) override { return true; }
  int Sets() {
    std::lock_guard<std::mutex> guard(FLock);
    return FSets;
  }

private:
  std::mutex FLock;
  std::string FFolder;
  int FSets = 0;
};

// The order of the steps matters: first no service, then a service but no encoder, then both. The
// set happens once, so a step that triggered it too early would spoil the later checks.
TEST(CiscoAudioTest, ClientsSetTheEncoderFolderOnce) {
  // Nobody serves the calls: no folder, every conversion fails.
  EXPECT_EQ(MP3LibraryFolder(), "");
  EXPECT_FALSE(ConvertWavToMp3("a.wav", "a.mp3", 8000, 0, 32));

  test::TempDir install;
  // The install path belongs to the whole process, so it is kept here and put back at the end for
  // other tests.
  const std::string saved = InstallPath();
  SetInstallPath(install.Path() + "/");
  TAudioRecorder recorder;
  SetPhoneSystemAudio(&recorder);
  // The client is a temporary, made only for what its constructor does. Finding no encoder must
  // not use up the single set, or the clients below would never set the folder.
  TCiscoClient("", "host", "u", "p", "", ccCUCM);  // no encoder there yet
  EXPECT_EQ(recorder.Sets(), 0);

  // An empty file under the library's name is enough for the clients to set the folder.
  test::Put(install / kMP3EncoderLibrary, "");
  std::vector<std::thread> threads;
  // Eight constructors race for the set; testing and marking it must be one step for the count to
  // stay at 1.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { TCiscoClient("", "host", "u", "p", "", ccCUC); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(recorder.Sets(), 1);
  EXPECT_EQ(MP3LibraryFolder(), install.Path() + "/");
  EXPECT_TRUE(ConvertWavToMp3("a.wav", "a.mp3", 8000, 0, 32));

  // The service is held by pointer and the recorder is a local object, so it must be unhooked
  // before the test returns.
  SetPhoneSystemAudio(nullptr);
  SetInstallPath(saved);
}

}  // namespace
}  // namespace gs
