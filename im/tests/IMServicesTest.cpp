// The IM services file: how sections, keys and comments are read, the
// modules its services load, the persistent rooms it opens (and rooms.xml),
// the privacy file a service names, and the e-mail gateway service's name
// as the SMTP engine asks for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/XMLUnit.h"
#include "im/IMModules.h"
#include "im/IMRoomUnit.h"
#include "im/IMService.h"
#include "im/tests/IMAccountsFixture.h"
#include "platform/RuntimeFolder.h"
#include "smtp/SMTPUnitServices.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/IMTestHost.h"

namespace gs {
namespace {

// The accounts of IMFiles, the IM service's holder (for its rooms), an
// installation folder holding the module library built in the tree, and
// fresh module registries and e-mail service name.
class IMServices : public IMFiles {
protected:
  void SetUp() override {
    IMFiles::SetUp();
    // The install path and run-time folder are process-wide settings, so the old values are kept
    // for TearDown. Without that, later tests in the same process would run against this test's
    // folders.
    FSavedInstall = InstallPath();
    const std::string install = Dir / "install/";
    ForceDirectory(install, true);
    // The copy is called module.so because the test sections give that name in their module=
    // lines. This overload of copy_file throws when the library is not beside the test executable,
    // and GoogleTest reports that as a test failure.
    std::filesystem::copy_file(
        std::filesystem::path(test::SelfExecutable()).parent_path() / "libgs_test_IMModuleStandIn.so",
        install + "module.so");
    SetInstallPath(install);
    // Finalizing before initializing drops what an earlier test registered, so a test can count
    // loaded and active modules exactly.
    FinalizeIMModules();
    InitializeIMModules();
    FinalizeIMRoomUnit();
    FSavedRuntime = RuntimeFolder();
    SetRuntimeFolder(Dir / "run");
    // A failed ASSERT in SetUp skips the test body, but GoogleTest still runs TearDown, which may
    // then meet a host that never started.
    ASSERT_TRUE(EnsureRuntimeFolder());
    ASSERT_TRUE(Host.Start()) << Host.Error();
  }
  void TearDown() override {
    Host.Stop();
    SetRuntimeFolder(FSavedRuntime);
    // Loading a file that does not exist leaves an empty service list, so no section of this test
    // reaches the next one.
    LoadIMServices(Dir / "none.dat", true);
    FinalizeIMRoomUnit();
    FinalizeIMModules();
    InitializeIMModules();
    SetInstallPath(FSavedInstall);
    IMFiles::TearDown();
  }

  void Services(const std::string& text) { test::Put(ConfigFolder + kIMServicesFile, text); }
  // Copies the list while holding the registry lock, so the caller can examine it after the lock
  // is released. Each call makes a fresh copy, and a reference into it dies with the statement
  // that made it.
  TServiceNodes Nodes() {
    TThreadLockGuard lock(kIMRegistryLock, "IMServicesTest");
    return *ServiceNodes();
  }

  test::TIMTestHost Host;

private:
  std::string FSavedInstall, FSavedRuntime;
};

TEST_F(IMServices, SectionsKeysAndCommentsAsTheFileIsRead) {
  Services(
      "# services of the test\r\n"
      "[conference.example.org]\r\n"
      "Category=Conference\r\n"
      "name=Rooms of the test \r\n"
      "ns=http://jabber.org/protocol/muc\r\n"
      "// a comment-only line does not end the section\r\n"
      "ns=jabber:x:conference\r\n"
      "browse=\r\n"
      "colour=blue\r\n"
      "\r\n"
      "[first.example.org]\r\n"
      "type=Private\r\n"
      "[second.example.org]\r\n"
      "formdata=<x/>\r\n"
      "\r\n"
      "[Lobby@Conference.Example.org]\r\n"
      "history=*;/hist/all;1\r\n"
      "history=;/hist/none;1\r\n"
      "history=lobby;/hist/lobby;0\r\n");
  // With true as the second argument the sections are parsed but their modules are not loaded; the
  // modules test below shows the difference.
  LoadIMServices("", true);
  const TServiceNodes nodes = Nodes();
  ASSERT_EQ(nodes.size(), 3u);

  const TServiceNode& conference = nodes[0];
  EXPECT_EQ(conference.Name, "conference.example.org");
  // The category is lower-cased and the space after the name is trimmed. Repeated ns lines add up,
  // joined by a semicolon in NSString and kept apart in NS. The unknown colour key disturbs
  // nothing.
  EXPECT_EQ(conference.Category, "conference");
  EXPECT_EQ(conference.Description, "Rooms of the test");
  EXPECT_EQ(conference.NSString, "http://jabber.org/protocol/muc;jabber:x:conference");
  EXPECT_EQ(conference.NS, (std::vector<std::string>{"http://jabber.org/protocol/muc", "jabber:x:conference"}));
  // A browse line without a value leaves Browse empty, while the merged section below has no
  // browse line and gets its type, private, instead.
  EXPECT_TRUE(conference.Browse.empty());

  // Two sections without an empty line between them: one node, the second
  // name, the values of both.
  const TServiceNode& merged = nodes[1];
  EXPECT_EQ(merged.Name, "second.example.org");
  EXPECT_EQ(merged.FType, "private");
  EXPECT_EQ(merged.Browse, "private");
  EXPECT_EQ(merged.FormData, "<x/>");

  // A section named like a JID is split at the @: the alias keeps its capitals, the domain is
  // lower-cased.
  const TServiceNode& room = nodes[2];
  EXPECT_EQ(room.Alias, "Lobby");
  EXPECT_EQ(room.Name, "conference.example.org");
  // HistoryString holds only the last history line, but History collects entries. Three lines give
  // two entries here, because the one with no room before its first semicolon is dropped. The last
  // field, 1 or 0, becomes SendJoin.
  EXPECT_EQ(room.HistoryString, "lobby;/hist/lobby;0");
  ASSERT_EQ(room.History.size(), 2u);
  EXPECT_EQ(room.History[0].Path, "/hist/all");
  EXPECT_TRUE(room.History[0].SendJoin);
  EXPECT_EQ(room.History[1].Room, "lobby");
  EXPECT_FALSE(room.History[1].SendJoin);

  // The result is an index into the list, or -1. Case is ignored, and a room without a section of
  // its own falls back to its domain's node, here 0.
  EXPECT_EQ(FindServiceNode("Conference.Example.Org", "conference", ""), 0);
  EXPECT_EQ(FindServiceNode("conference.example.org", "", "someroom"), 0);
  EXPECT_EQ(FindServiceNode("second.example.org", "conference", ""), -1);
  EXPECT_EQ(FindServiceNode("", "", ""), -1);

  // Reading again replaces the whole list.
  Services("[other.example.org]\r\ntype=email\r\n");
  LoadIMServices("", true);
  ASSERT_EQ(Nodes().size(), 1u);
  EXPECT_EQ(Nodes()[0].Name, "other.example.org");
  LoadIMServices(Dir / "missing.dat", true);
  EXPECT_TRUE(Nodes().empty());
}

TEST_F(IMServices, PublicRoomsOpenWithTheirHistoryAndAreSaved) {
  Services(
      "[conference.example.org]\r\n"
      "category=conference\r\n"
      "type=public\r\n"
      "history=*;/hist/all;1\r\n"
      "history=lobby;/hist/lobby;0\r\n"
      "\r\n"
      "[lobby@conference.example.org]\r\n"
      "type=public\r\n"
      "name=The Lobby\r\n"
      "\r\n"
      "[hall@conference.example.org]\r\n"
      "type=public\r\n"
      "\r\n"
      "[door@nowhere.example.org]\r\n"
      "type=public\r\n");
  LoadIMServices("", false);

  // Rooms() hands out the shared collection itself, not a copy as Nodes() does, so the lock is
  // held to the end of the test.
  TThreadLockGuard lock(kIMRegistryLock, "IMServicesTest");
  TObjectCollection* rooms = Rooms();
  ASSERT_NE(rooms, nullptr);
  // Four sections give two rooms: the first names only a domain, and door's domain has no
  // conference section.
  ASSERT_EQ(rooms->Count(), 2);
  // The lobby's own history entry wins although the * entry stands first, and hall falls back to
  // *. A room without a name line is named by its JID.
  struct TExpected {
    const char* JID;
    const char* Name;
    const char* History;
    bool SendJoin;
  } expected[] = {{"lobby@conference.example.org", "The Lobby", "/hist/lobby", false},
                  {"hall@conference.example.org", "hall@conference.example.org", "/hist/all", true}};
  for (int i = 0; i < 2; ++i) {
    const TRoomObject* room = static_cast<TRoomObject*>(rooms->GetObject(i));
    EXPECT_EQ(room->Data.JID, expected[i].JID);
    EXPECT_EQ(room->Data.Name, expected[i].Name);
    EXPECT_EQ(room->Data.History, expected[i].History);
    EXPECT_EQ(room->Data.SendJoin, expected[i].SendJoin);
    EXPECT_TRUE(room->Data.Attrib.Persistent);
    // The room sections set no category, so this value comes from the section of their domain.
    EXPECT_EQ(room->Data.ServiceNode.Category, "conference");
  }

  // rooms.xml holds both, as the room collection reads them back.
  TXMLObject saved;
  ASSERT_TRUE(saved.ParseXMLFile(ConfigFolder + kRoomsFile));
  TXMLObject* root = saved.Child(kRoomsTag);
  ASSERT_NE(root, nullptr);
  TObjectCollection readBack;
  RoomsXML(root, readBack, xadRead);
  ASSERT_EQ(readBack.Count(), 2);
  EXPECT_EQ(static_cast<TRoomObject*>(readBack.GetObject(0))->Data.JID, "lobby@conference.example.org");
  EXPECT_EQ(static_cast<TRoomObject*>(readBack.GetObject(1))->Data.History, "/hist/all");
  readBack.ClearAndFree();

  // Only a conference service's domain opens a room.
  EXPECT_NE(OpenConferenceRoom("x@conference.example.org", ""), nullptr);
  EXPECT_EQ(OpenConferenceRoom("x@elsewhere.example.org", ""), nullptr);
}

TEST_F(IMServices, ModulesOfTheServicesLoadAndOnlyPlainOnesStayActive) {
  Services(
      "[icq.example.org]\r\nmodule=module.so\r\nparams=a=1\r\n\r\n"
      "[gw.example.org]\r\nmodule=module.so\r\nns=x\r\nns=y\r\n\r\n"
      "[rooms.example.org]\r\nmodule=module.so\r\ncategory=conference\r\n");
  LoadIMServices("", true);
  EXPECT_TRUE(LoadedModules().empty());
  LoadIMServices("", false);
  const std::vector<TModule> loaded = LoadedModules();
  ASSERT_EQ(loaded.size(), 3u);
  // Only the first = of a line separates key from value, so params=a=1 gives a=1, which is
  // appended to parameters already there.
  EXPECT_TRUE(loaded[0].Params.ends_with("&a=1")) << loaded[0].Params;
  for (const TModule& module : loaded) EXPECT_NE(module.MHandle, 0u) << module.MID;
  // All three sections load the same library, but gw has ns lines and rooms has a category, so
  // only icq stays active.
  ASSERT_EQ(ActiveModules().size(), 1u);
  EXPECT_EQ(ActiveModules()[0].MID, "icq.example.org");
}

TEST_F(IMServices, AServicePrivacyFileLiesInTheConfigurationFolder) {
  ForceDirectory(ConfigFolder + "lists", true);
  test::Put(ConfigFolder + "lists/rooms.xml",
            "<list name=\"rooms\"><item type=\"jid\" value=\"pest@example.net\" action=\"deny\" order=\"1\">"
            "<message/></item></list>");
  test::Put(Dir / "outside.xml", "<list name=\"x\"><item action=\"deny\" order=\"1\"/></list>");
  struct TCase {
    std::string Access;
    size_t Rules;
  } cases[] = {{"lists/rooms.xml", 1}, {"../outside.xml", 0}, {Dir / "outside.xml", 0}, {"lists/none.xml", 0}};
  // The absolute path names a list that does exist, so its zero rules come from where it lies and
  // not from a missing file. In each case the section itself stays registered, with or without
  // rules.
  for (const TCase& c : cases) {
    Services("[conference.example.org]\r\naccess=" + c.Access + "\r\n");
    LoadIMServices("", true);
    ASSERT_EQ(Nodes().size(), 1u);
    // The list is copied because the vector returned by Nodes() is gone after this statement.
    const TPrivacyList list = Nodes()[0].Privacy.List;
    ASSERT_EQ(list.size(), c.Rules) << c.Access;
    if (c.Rules) EXPECT_EQ(list[0].Value, "pest@example.net");
  }
}

TEST_F(IMServices, TheEmailServiceNameIsTheFirstAndStaysKept) {
  EXPECT_EQ(GetEmailServiceName(), "");  // no services file
  Services("[mail.example.org]\r\ntype=Email\r\n\r\n[mail2.example.org]\r\ntype=email\r\n");
  // No load comes between writing the file and this call, so asking for the name reads the
  // sections by itself. The empty answer above was not kept, and Email matches in any case.
  EXPECT_EQ(SMTPMessaging().IMEmailGatewayService(), "mail.example.org");
  Services("[mail3.example.org]\r\ntype=email\r\n");
  LoadIMServices("", true);
  // Even a reload with another service leaves the name found first in place.
  EXPECT_EQ(GetEmailServiceName(), "mail.example.org");
}

}  // namespace
}  // namespace gs
