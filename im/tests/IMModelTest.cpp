// The IM records: the JID routines, the saved forms of participants and
// rooms (read back, refused, written to the rooms file), and the registries
// with and without the IM service's holder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "im/IMService.h"
#include "im/IMUnit.h"
#include "smtp/SMTPUnit.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"
#include "testsupport/XmllintCheck.h"

namespace gs {
namespace {

TEST(IMModel, BareJIDCutsAtTheFirstSlash) {
  const struct {
    const char* JID;
    const char* Bare;
  } cases[] = {
      {"alice@example.org/phone/extra", "alice@example.org"},
      {"alice@example.org", "alice@example.org"},
      {"", ""},
      {"/resource", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BareJID(c.JID), c.Bare) << c.JID;
}

// The prefix may stand in the middle of the text, so an address in angle brackets after a display
// name counts too. The comparison is case-sensitive: "Xmpp:" fails on one capital.
TEST(IMModel, XMPPAddressAnywhereButOnlyInLowerCase) {
  const struct {
    const char* Text;
    bool IM;
  } cases[] = {
      {"xmpp:bob@example.org", true},
      {"\"Bob\" <xmpp:bob@example.org>", true},
      {"XMPP:bob@example.org", false},
      {"Xmpp:bob@example.org", false},
      {"bob@example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsXMPPAddress(c.Text), c.IM) << c.Text;
    // The SMTP engine asks the same question through its seam.
    EXPECT_EQ(SMTPMessaging().IsXMPPAddress(c.Text), c.IM) << c.Text;
  }
}

TEST(IMModel, ParticipantIsWrittenWithOrdinalsAndReadBackAbsent) {
  TParticipant p;
  p.JID = "bob@example.org/desk";
  p.Nick = "Bob & Co";
  p.Status = "away";
  p.Role = prModerator;
  p.Affiliation = paOwner;
  const std::unique_ptr<TXMLObject> element = p.ExportToXML();
  // The exact text fixes the order of the attributes as well as the ordinals. prModerator is saved
  // as 3 and paOwner as 4, so renumbering either enumeration would change the meaning of rooms
  // files already on disk.
  EXPECT_EQ(element->XML(false, false, 0),
            "<Participant JID=\"bob@example.org/desk\" Nick=\"Bob &amp; Co\" Status=\"away\" NotPresent=\"0\" "
            "Role=\"3\" Affiliation=\"4\"/>");

  TParticipant back;
  ASSERT_TRUE(back.ImportFromXML(element.get()));
  EXPECT_EQ(back.JID, p.JID);
  EXPECT_EQ(back.Nick, p.Nick);
  EXPECT_EQ(back.Status, p.Status);
  EXPECT_EQ(back.Role, prModerator);
  EXPECT_EQ(back.Affiliation, paOwner);
  // Whatever the file said, nobody is present in a room just read.
  EXPECT_TRUE(back.NotPresent);
}

TEST(IMModel, ParticipantElementsThatDoNotImport) {
  TParticipant p;
  EXPECT_FALSE(p.ImportFromXML(nullptr));
  // Tag names are compared with their case, so neither "participant" nor "PARTICIPANT" is taken
  // for "Participant".
  for (const char* text : {"<participant JID=\"a@b\"/>", "<PARTICIPANT JID=\"a@b\"/>", "<RoomObject/>"}) {
    TXMLObject root;
    ASSERT_TRUE(root.ParseXML(text));
    // ParseXML hangs the document's own element under the object it is called on, so the element
    // to import is child 0 and not root itself.
    EXPECT_FALSE(p.ImportFromXML(root.Children()[0])) << text;
  }
  // Four imports have been refused by now, and the record is still as it was constructed.
  EXPECT_TRUE(p.JID.empty());

  // Ordinals the enumerations do not have, or no number at all, read as the first value;
  // over-long texts are cut as short strings are.
  TXMLObject root;
  ASSERT_TRUE(root.ParseXML("<Participant JID=\"" + std::string(300, 'j') +
                            "\" Role=\"9\" Affiliation=\"-1\" NotPresent=\"0\"/>"));
  ASSERT_TRUE(p.ImportFromXML(root.Children()[0]));
  EXPECT_EQ(p.Role, prNone);
  EXPECT_EQ(p.Affiliation, paNone);
  // The 300 letters are cut to 255, the longest text a short string holds.
  EXPECT_EQ(p.JID.size(), 255u);
  TXMLObject words;
  // Leading digits are enough: "2x" reads as 2 and gives paMember, while "two" has no digit to
  // start with and falls back to the first value.
  ASSERT_TRUE(words.ParseXML("<Participant Role=\"two\" Affiliation=\"2x\"/>"));
  ASSERT_TRUE(p.ImportFromXML(words.Children()[0]));
  EXPECT_EQ(p.Role, prNone);
  EXPECT_EQ(p.Affiliation, paMember);
}

// The caller owns the room. Tests hand it to a collection with release(), after which the
// collection's ClearAndFree has to delete it.
std::unique_ptr<TRoomObject> Room(const std::string& JID, bool Persistent) {
  auto room = std::make_unique<TRoomObject>();
  room->Data.JID = JID;
  room->Data.Name = "Room " + JID;
  room->Data.Attrib.Persistent = Persistent;
  return room;
}

TEST(IMModel, RoomsThatAreNotPersistentAreNotWritten) {
  // A null result means there is nothing to save. RoomsXML has to pass over it, which is why two
  // such rooms below still give a bare "<Rooms/>".
  EXPECT_EQ(Room("temp@conference.example.org", false)->ExportToXML(), nullptr);
  TObjectCollection rooms;
  rooms.Add(Room("a@conference.example.org", false).release());
  rooms.Add(Room("b@conference.example.org", false).release());
  TXMLObject element;
  RoomsXML(&element, rooms, xadWrite);
  EXPECT_EQ(element.XML(false, false, 0), "<Rooms/>");
  rooms.ClearAndFree();
}

// The service of a saved room is found by its name and type; the room then
// carries the whole service entry.
class IMRooms : public ::testing::Test {
protected:
  void SetUp() override {
    // The list of services outlives each test, so the entry added here has to be taken out again
    // in TearDown.
    ASSERT_NE(ServiceNodes(), nullptr);
    TServiceNode service;
    service.Name = "conference.example.org";
    service.Category = "conference";
    service.FType = "public";
    service.Description = "Talk rooms";
    ServiceNodes()->push_back(service);
  }
  void TearDown() override {
    // An entry left behind would break EmptyWithoutTheIMService, which expects this list to be
    // empty when it runs in the same process.
    ServiceNodes()->clear();
    Rooms.ClearAndFree();
  }

  // Quotes, angle brackets, a line break and nested markup are put in the texts on purpose: each
  // has to survive escaping on the way out and parsing on the way back.
  std::unique_ptr<TRoomObject> FullRoom() {
    auto room = Room("team@conference.example.org", true);
    room->Data.Desc = "The team's \"room\"";
    // The capitals differ from the entry registered in SetUp, so the service is found only if the
    // names are compared without case. Description and Category are left unset here; when they
    // turn up after reading, they came from that entry.
    room->Data.ServiceNode.Name = "Conference.Example.org";
    room->Data.ServiceNode.FType = "public";
    room->Data.Attrib.PasswordProtected = true;
    room->Data.Attrib.Pasword = "s3cret<>";
    room->Data.Attrib.MembersOnly = true;
    room->Data.History = "/var/history/team/";
    room->Data.SendJoin = true;
    room->Data.Subject = "Line one\nline two";
    room->Data.X = "<x xmlns=\"jabber:x:data\"/>";
    // The order matters to the reader of the room: ben is expected at index 1.
    for (const char* nick : {"ann", "ben"}) {
      auto p = std::make_unique<TParticipant>();
      p->JID = std::string(nick) + "@example.org";
      p->Nick = nick;
      p->Role = prParticipant;
      p->Affiliation = paMember;
      room->Data.Participants.Add(p.release());
    }
    return room;
  }

  // Inside the fixture this member hides the free function Rooms(), which returns the IM service's
  // registry.
  TObjectCollection Rooms;
};

TEST_F(IMRooms, APersistentRoomReadsBackWhole) {
  // The room that is not persistent goes in first, so the reading side also shows that skipping it
  // leaves no gap: the saved room comes back as object 0.
  Rooms.Add(Room("gone@conference.example.org", false).release());
  Rooms.Add(FullRoom().release());
  TXMLObject written;
  RoomsXML(&written, Rooms, xadWrite);
  const std::string text = written.XML(true, true, 0);
  // The password keeps the attribute name the file format has.
  EXPECT_NE(text.find("Pasword=\"s3cret&lt;&gt;\""), std::string::npos) << text;

  TXMLObject parsed;
  ASSERT_TRUE(parsed.ParseXML(text));
  TObjectCollection back;
  // Reading takes the Rooms element itself, so it is first looked up below the parsed root.
  RoomsXML(parsed.Child(kRoomsTag), back, xadRead);
  ASSERT_EQ(back.Count(), 1);
  const TRoomData& r = static_cast<TRoomObject*>(back.GetObject(0))->Data;
  EXPECT_EQ(r.JID, "team@conference.example.org");
  EXPECT_EQ(r.Desc, "The team's \"room\"");
  EXPECT_EQ(r.ServiceNode.Description, "Talk rooms");
  EXPECT_EQ(r.ServiceNode.Category, "conference");
  EXPECT_TRUE(r.Attrib.Persistent);
  EXPECT_TRUE(r.Attrib.PasswordProtected);
  EXPECT_TRUE(r.Attrib.MembersOnly);
  EXPECT_FALSE(r.Attrib.Moderated);
  EXPECT_EQ(r.Attrib.Pasword, "s3cret<>");
  EXPECT_EQ(r.History, "/var/history/team/");
  EXPECT_TRUE(r.SendJoin);
  EXPECT_EQ(r.Subject, "Line one\nline two");
  EXPECT_EQ(r.X, "<x xmlns=\"jabber:x:data\"/>");
  ASSERT_EQ(r.Participants.Count(), 2);
  const auto* ben = static_cast<TParticipant*>(r.Participants.GetObject(1));
  EXPECT_EQ(ben->Nick, "ben");
  EXPECT_EQ(ben->Role, prParticipant);
  EXPECT_TRUE(ben->NotPresent);
  back.ClearAndFree();
}

TEST_F(IMRooms, ARoomOfAnUnknownServiceKeepsWhatWasSaved) {
  auto room = FullRoom();
  // The name still matches the registered service but the type does not, and both are needed. The
  // lookup fails, so the saved spelling with its capitals stays and Description remains empty.
  room->Data.ServiceNode.FType = "private";
  const std::unique_ptr<TXMLObject> element = room->ExportToXML();
  TRoomObject back;
  ASSERT_TRUE(back.ImportFromXML(element.get()));
  EXPECT_EQ(back.Data.ServiceNode.Name, "Conference.Example.org");
  EXPECT_EQ(back.Data.ServiceNode.FType, "private");
  EXPECT_TRUE(back.Data.ServiceNode.Description.empty());

  // Wrong or missing elements are refused; a child that is no room is skipped.
  TXMLObject root;
  // Of the three children, "roomobject" fails on its case and "Other" on its name, so one room is
  // read. A bad child does not stop the ones after it.
  ASSERT_TRUE(root.ParseXML("<Rooms><roomobject JID=\"x@y\"/><Other/><RoomObject JID=\"ok@y\"/></Rooms>"));
  EXPECT_FALSE(back.ImportFromXML(nullptr));
  EXPECT_FALSE(back.ImportFromXML(root.Children()[0]->Children()[0]));
  TObjectCollection read;
  RoomsXML(root.Children()[0], read, xadRead);
  ASSERT_EQ(read.Count(), 1);
  EXPECT_EQ(static_cast<TRoomObject*>(read.GetObject(0))->Data.JID, "ok@y");
  read.ClearAndFree();
}

TEST_F(IMRooms, TheRoomsFileIsPrivateAndReadable) {
  test::TempDir dir;
  const std::string file = dir / "rooms.xml";
  // A file that was readable by all before is replaced by a private one.
  test::Put(file, "old");
  // The mode is set explicitly because the umask decides what a new file gets. Starting from 0644,
  // the 0600 found later must come from the save.
  chmod(file.c_str(), 0644);
  Rooms.Add(FullRoom().release());
  ASSERT_TRUE(SaveRoomsToFile(Rooms, file));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The temporary name used while saving must not remain beside the finished file.
  EXPECT_FALSE(test::Exists(file + ".tmpmvx"));

  const std::string text = test::Get(file);
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // beginning of the file: the declaration, CR LF, then the root element.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Rooms>", 0), 0u) << text;
  TXMLObject parsed;
  ASSERT_TRUE(parsed.ParseXMLFile(file));
  TObjectCollection back;
  RoomsXML(parsed.Child(kRoomsTag), back, xadRead);
  EXPECT_EQ(back.Count(), 1);
  back.ClearAndFree();

  // No rooms: an empty element, still a document.
  TObjectCollection none;
  const std::string empty = dir / "empty.xml";
  ASSERT_TRUE(SaveRoomsToFile(none, empty));
  test::ExpectXmllintAccepts({text, test::Get(empty)});
  // A folder that cannot be made: nothing is written.
  EXPECT_FALSE(SaveRoomsToFile(none, file + "/rooms.xml"));
}

TEST(IMRegistries, EmptyWithoutTheIMService) {
  // This test needs the service to be stopped. Without it the accessors answer null, not an empty
  // registry, so callers have to check before using the result.
  ASSERT_EQ(IMService(), nullptr);
  EXPECT_EQ(IMSessions(), nullptr);
  EXPECT_EQ(Rooms(), nullptr);
  EXPECT_EQ(FindIMSessions("alice@example.org"), nullptr);
  // The process-wide ones live with the unit.
  ASSERT_NE(ServiceNodes(), nullptr);
  EXPECT_TRUE(ServiceNodes()->empty());
  ASSERT_NE(ServerNodes(), nullptr);
  EXPECT_TRUE(ServerNodes()->empty());
  EXPECT_NE(PendingFileLocks(), nullptr);
}

TEST(IMRegistries, SessionsAreFoundByTheirBareJIDInAnyCase) {
  TIMService* service = StartIMService();
  ASSERT_NE(service, nullptr);
  auto phone = std::make_shared<TIMSessionObject>();
  auto desk = std::make_shared<TIMSessionObject>();
  phone->Data.JID = "Alice@Example.org/phone";
  desk->Data.JID = "alice@example.org/desk";
  // The key is the bare address in lower case even though the phone's own JID has capitals. Code
  // that adds sessions has to keep to that form for them to be found.
  service->IMSessions["alice@example.org"] = {phone, desk};
  service->Rooms.Add(Room("r@conference.example.org", true).release());

  EXPECT_EQ(IMSessions(), &service->IMSessions);
  EXPECT_EQ(Rooms()->Count(), 1);
  const TIMSessionList* found = FindIMSessions("ALICE@example.org/laptop");
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], phone);
  EXPECT_EQ(FindIMSessions("bob@example.org"), nullptr);

  // The holder frees its rooms and drops its share of the sessions.
  StopIMService();
  // The count was 2 while the registry also held the session; 1 means the pointer in this test is
  // the last owner.
  EXPECT_EQ(phone.use_count(), 1);
  EXPECT_EQ(FindIMSessions("alice@example.org"), nullptr);
  EXPECT_EQ(Rooms(), nullptr);
}

}  // namespace
}  // namespace gs
