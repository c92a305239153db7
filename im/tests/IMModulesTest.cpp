// IM module libraries: loading a module built in the tree (its folder, its
// parameter text, once per service, refused places), and the callback as
// modules use it, command by command and from several module threads at
// once, with the IM service's sessions and the control service's pipe
// played by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCore.h"
#include "im/IMModules.h"
#include "im/IMService.h"
#include "im/IMSettings.h"
#include "im/IMUnitFiles.h"
#include "im/tests/IMAccountsFixture.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitServer.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/CommandPipeHost.h"
#include "testsupport/IMTestHost.h"

namespace gs {
namespace {

constexpr const char* kModuleFile = "libgs_test_IMModuleStandIn.so";
constexpr const char* kNoInitFile = "libgs_test_IMModuleNoInit.so";
constexpr const char* kICQ = "icq.example.org";

// The module libraries are looked for beside the running test program, so the build has to put
// them in the same folder.
std::string BuiltModule(const char* name) {
  return (std::filesystem::path(test::SelfExecutable()).parent_path() / name).string();
}

// The text is split at "&" before the values are decoded, so an encoded "&" inside a value does
// not break it apart. A closing "&" adds no empty pair: "a=1&" gives one pair.
std::vector<std::pair<std::string, std::string>> ParamPairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, '&')) {
    // The first "=" ends the name, so a value may hold further ones. An item without "=" becomes a
    // name with an empty value.
    const size_t eq = item.find('=');
    pairs.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : URLDecode(item.substr(eq + 1)));
  }
  return pairs;
}

// Name and Admin are what the callback later answers for "username" and "useradmin".
TIMSessionPtr NamedSession(const std::string& JID, const std::string& Name = std::string(), bool Admin = false) {
  auto session = std::make_shared<TIMSessionObject>();
  session->Data.JID = JID;
  session->Data.UserData.Name = Name;
  session->Data.UserData.Admin = Admin;
  session->Data.Event = std::make_unique<TSocketEvent>();
  return session;
}

// The accounts of IMFiles, an installation folder holding both module
// libraries, fresh module registries, the IM service with alice's two
// sessions, and a run-time folder of the test's own for the pipes.
class IMModules : public IMFiles {
protected:
  void SetUp() override {
    IMFiles::SetUp();
    // Both paths are process-wide and are saved before they are changed, so that TearDown can put
    // them back.
    FSavedInstall = InstallPath();
    Install = Dir / "install/";
    ForceDirectory(Install, true);
    // The libraries are copied, not linked: a link that leads out of the installation folder is
    // refused, as the "link.so" case below shows.
    std::filesystem::copy_file(BuiltModule(kModuleFile), Install + "module.so");
    std::filesystem::copy_file(BuiltModule(kNoInitFile), Install + "noinit.so");
    SetInstallPath(Install);
    // Closing and reopening the registries empties them, which lets the tests rely on positions
    // such as loaded[0].
    FinalizeIMModules();
    InitializeIMModules();
    FSavedRuntime = RuntimeFolder();
    // The run-time folder has to be in place before the host starts, since the pipes are made
    // there.
    SetRuntimeFolder(Dir / "run");
    ASSERT_TRUE(EnsureRuntimeFolder());
    ASSERT_TRUE(Host.Start()) << Host.Error();
    Phone = NamedSession("alice@example.org/phone", "Alice Smith", true);
    Desk = NamedSession("alice@example.org/desk", "Alice Smith", true);
    // IMService() is dereferenced, so the host must already be running. The sessions are shared
    // with the fixture, which lets a test look into Phone and Desk directly.
    IMService()->IMSessions["alice@example.org"] = {Phone, Desk};
    // The contact photo cache lies under this test's calendar folder.
    ResetCalendarCore();
  }
  void TearDown() override {
    ResetCalendarCore();
    // The host is stopped while its own run-time folder is still set; the saved paths come back
    // afterwards.
    Host.Stop();
    SetRuntimeFolder(FSavedRuntime);
    FinalizeIMModules();
    InitializeIMModules();
    SetInstallPath(FSavedInstall);
    IMFiles::TearDown();
  }

  // Called without an argument, this also withdraws what an earlier call set, such as a module
  // folder or a master address, because the default settings take their place.
  void Publish(const TIMSettings& unrecorded = TIMSettings()) { PublishIMSettings(MailServer(), unrecorded); }

  std::string Install;
  test::TIMTestHost Host;
  TIMSessionPtr Phone, Desk;

private:
  std::string FSavedInstall, FSavedRuntime;
};

TEST_F(IMModules, AModuleNamedWithoutFolderLoadsFromTheInstallationFolderWithItsParameterText) {
  // These values have to be set and published before the load, because the parameter text is put
  // together while the module is being loaded.
  MailServer().Set(TMailServer::IMModuleLogging, 3);
  MailServer().Set(TMailServer::SOCKSPort, 7777);
  MailServer().Set(TMailServer::SOCKSServerIP, "192.0.2.7");
  Publish();
  // The arguments are the service, the library, extra parameters, the description and whether to
  // keep the module active.
  ASSERT_TRUE(LoadIMModule(kICQ, "module.so", "", "ICQ & friends", true));
  ASSERT_TRUE(LoadIMModule("aim.example.org", "module.so", "user=a%20b&key=1", "AIM", false));

  const std::vector<TModule> loaded = LoadedModules();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_NE(loaded[0].MHandle, 0u);
  EXPECT_NE(loaded[0].ModuleDone, nullptr);
  EXPECT_NE(loaded[0].ModuleXML, nullptr);
  const std::string& params = loaded[0].Params;
  ASSERT_FALSE(params.empty());
  // The text ends with a separator even when no extra parameters are given, so they can be
  // appended without a check.
  EXPECT_EQ(params.back(), '&') << params;
  // Comparing lists fixes the order of the parameters as well as their values. No module folder is
  // configured here, so modulepath is the installation folder.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"desc", "ICQ & friends"}, {"logging", "3"},         {"installpath", Install},
      {"configpath", ConfigFolder}, {"modulepath", Install}, {"socksport", "7777"},
      {"socksserver", "7777"},   {"socksserverip", "192.0.2.7"}};
  EXPECT_EQ(ParamPairs(params), expected) << params;
  // Extra parameters follow as they are.
  EXPECT_TRUE(loaded[1].Params.ends_with("&socksserverip=192.0.2.7&user=a%20b&key=1")) << loaded[1].Params;

  // Only the module loaded with keep-active is among the active ones.
  ASSERT_EQ(ActiveModules().size(), 1u);
  EXPECT_EQ(ActiveModules()[0].MID, kICQ);
  EXPECT_TRUE(ModulesActive());
}

TEST_F(IMModules, AServiceLoadsOnceAndAFailedLoadBlocksItsService) {
  ASSERT_TRUE(LoadIMModule(kICQ, "module.so", "", "", false));
  // Services are compared without case, so this is a second load of the same service. It answers
  // false although the module is loaded and working.
  EXPECT_FALSE(LoadIMModule("ICQ.Example.ORG", "module.so", "", "", false));
  // The result is the position in the list of loaded modules, or -1 for an unknown service; 0 is a
  // hit.
  EXPECT_EQ(FindIMModule("Icq.Example.Org"), 0);
  EXPECT_EQ(FindIMModule("msn.example.org"), -1);
  // The one loaded module was not asked to stay active, so being loaded does not count as active.
  EXPECT_FALSE(ModulesActive());

  // Without ModuleInit, or when it answers non-zero: unloaded, entry kept.
  EXPECT_FALSE(LoadIMModule("noinit.example.org", "noinit.so", "", "", true));
  // The extra parameter reaches the module's ModuleInit and makes it refuse.
  EXPECT_FALSE(LoadIMModule("refusing.example.org", "module.so", "fail=1", "", true));
  // The library is good this time, but the service already has an entry from its failed load. That
  // entry blocks the retry, again regardless of case.
  EXPECT_FALSE(LoadIMModule("NOINIT.example.org", "module.so", "", "", true));
  const std::vector<TModule> loaded = LoadedModules();
  // The three entries are the loaded ICQ module, "noinit" and "refusing"; the blocked retry added
  // none.
  ASSERT_EQ(loaded.size(), 3u);
  for (size_t i = 1; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i].MHandle, 0u) << loaded[i].MID;
    // The function pointers are cleared along with the handle, since they would point into a
    // library that is no longer mapped.
    EXPECT_EQ(loaded[i].ModuleInit, nullptr) << loaded[i].MID;
  }
  EXPECT_TRUE(ActiveModules().empty());
  // An empty library name is turned away earlier than a failed load: it leaves no entry behind.
  EXPECT_FALSE(LoadIMModule("empty.example.org", "", "", "", false));
  EXPECT_EQ(FindIMModule("empty.example.org"), -1);
}

TEST_F(IMModules, OnlyTheInstallationAndModuleFoldersHoldModules) {
  const std::string elsewhere = Dir / "elsewhere/";
  ForceDirectory(elsewhere, true);
  // The folder "sub" has to exist for the paths through it to resolve.
  // "sub/../../elsewhere/module.so" climbs from install/sub to the test's own folder and comes
  // down in "elsewhere".
  ForceDirectory(Install + "sub", true);
  // A library that would load is placed outside, so the refusals are due to its place and not to
  // the file.
  std::filesystem::copy_file(BuiltModule(kModuleFile), elsewhere + "module.so");
  ASSERT_EQ(symlink((elsewhere + "module.so").c_str(), (Install + "link.so").c_str()), 0);
  struct TCase {
    const char* Path;  // "@" stands for the outside folder
    bool WithModuleFolder;
    bool Loads;
  } cases[] = {
      {"@module.so", false, false},         // absolute, outside
      {"sub/../../elsewhere/module.so", false, false},
      {"link.so", false, false},            // a link inside that leads outside
      {"missing.so", false, false},
      {"@module.so", true, true},           // the configured module folder
      {"sub/../module.so", false, true},    // stays inside
  };
  int n = 0;
  for (const TCase& c : cases) {
    // New settings for each case keep the module folder of one from opening the way for the next.
    TIMSettings unrecorded;
    if (c.WithModuleFolder) unrecorded.IMModuleFolder = elsewhere;
    Publish(unrecorded);
    std::string path = c.Path;
    // The folder name ends with a slash, so "@module.so" becomes its absolute path by plain
    // joining.
    if (path.front() == '@') path = elsewhere + path.substr(1);
    // Each case needs a service of its own, because a refused load keeps its entry and would block
    // the following case.
    const std::string mid = "case" + std::to_string(n++);
    EXPECT_EQ(LoadIMModule(mid, path, "", "", false), c.Loads) << path;
    const std::vector<TModule> loaded = LoadedModules();
    ASSERT_FALSE(loaded.empty());
    // The entry of this attempt is the last one even when the load was refused; the handle tells
    // the two outcomes apart.
    EXPECT_EQ(loaded.back().MHandle != 0, c.Loads) << path;
    // A refused library never reaches ModuleInit.
    if (!c.Loads) EXPECT_TRUE(loaded.back().Params.empty()) << path;
  }
  Publish();
}

TEST_F(IMModules, TheCallbackAnswersEachCommand) {
  const std::string mid = kICQ;
  // The sid argument doubles as the output buffer for immcLocalMasterIP and immcSocksCall; the
  // other commands here pass null.
  auto call = [&](const std::string& jid, void* sid, const std::string& data, TIMModuleCommand command) {
    return IMModuleCallback(mid.c_str(), jid.c_str(), sid, data.c_str(), command);
  };

  // immcData
  EXPECT_EQ(call("", nullptr, "settings", immcData), reinterpret_cast<uintptr_t>(MailServer().Data()));
  // Nobody is signed in as bob, so there is no session to take a name or an admin flag from.
  EXPECT_EQ(call("bob@example.org", nullptr, "username", immcData), 0u);
  EXPECT_EQ(call("bob@example.org", nullptr, "useradmin", immcData), 0u);
  // The integer carries a pointer to a short string: a length byte, here 11, then the text without
  // relying on a closing zero.
  const auto* name = reinterpret_cast<const uint8_t*>(call("alice@example.org", nullptr, "username", immcData));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name) + 1, name[0]), "Alice Smith");
  // Here the number is the answer itself and must not be read as a pointer.
  EXPECT_EQ(call("alice@example.org", nullptr, "useradmin", immcData), 1u);
  EXPECT_EQ(call("alice@example.org", nullptr, "password", immcData), 0u);

  // immcLast: alice's sessions other than the one asking.
  EXPECT_EQ(call("alice@example.org/phone", nullptr, "", immcLast), 1u);
  // A bare address names no asking session, so both count. With "/phone" above, that one is left
  // out and 1 remains.
  EXPECT_EQ(call("alice@example.org", nullptr, "", immcLast), 2u);
  EXPECT_EQ(call("bob@example.org", nullptr, "", immcLast), 0u);

  // immcLocalMasterIP: the host name, or the master address cut at 255
  // bytes; nothing beyond the 256-byte buffer is touched.
  std::vector<uint8_t> buffer(300, 0xEE);
  EXPECT_EQ(call("", buffer.data(), "", immcLocalMasterIP), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + 1, buffer[0]), ServerHostName());
  TIMSettings unrecorded;
  // Of the 300 letters 255 are kept. With the length byte they fill positions 0 to 255, so
  // position 256 must still hold the filler.
  unrecorded.MasterAddress = std::string(300, 'm');
  Publish(unrecorded);
  EXPECT_EQ(call("", buffer.data(), "", immcLocalMasterIP), 0u);
  EXPECT_EQ(buffer[0], 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + 1, 255), std::string(255, 'm'));
  EXPECT_EQ(buffer[256], 0xEE);
  Publish();

  // immcSocksCall: the control service's answer, cut at 255 bytes.
  test::TCommandPipeHost control;
  // The handler is run by the pipe host while the test waits in the call, so the recorded commands
  // are guarded.
  std::mutex commandsLock;
  std::vector<std::vector<std::string>> commands;
  ASSERT_TRUE(control.Start(ServiceTypeName(stControl, false, false),
                            [&](int32_t command, const std::vector<std::string>& args) {
                              std::lock_guard<std::mutex> guard(commandsLock);
                              commands.push_back(args);
                              // The command number goes in front of its arguments, so that one
                              // comparison covers both.
                              commands.back().insert(commands.back().begin(), std::to_string(command));
                              return std::string(400, 'r');
                            }))
      << control.Error();
  // The filler is renewed because the buffer still holds the master address, whose length byte is
  // 255 too.
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  EXPECT_EQ(call("alice@example.org/phone", buffer.data(), "file=x.bin", immcSocksCall), 0u);
  // Stopping here also sets up the check further down that finds no control service.
  control.Stop();
  EXPECT_EQ(buffer[0], 255);
  EXPECT_EQ(buffer[256], 0xEE);
  {
    std::lock_guard<std::mutex> guard(commandsLock);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<std::string> expected = {std::to_string(kControlCommand), "SOCKSCall", mid,
                                               "alice@example.org/phone", "file=x.bin"};
    // The comparison covers the command number and the first four arguments; what follows them is
    // left open.
    EXPECT_EQ(std::vector<std::string>(commands[0].begin(), commands[0].begin() + 5), expected);
  }
  // No control service: an empty answer.
  EXPECT_EQ(call("alice@example.org", buffer.data(), "", immcSocksCall), 0u);
  // The length byte was 255 from the call before, so 0 shows that the empty answer was written and
  // the buffer was not just left alone.
  EXPECT_EQ(buffer[0], 0);

  // immcLog: one line in the IM log.
  MailServer().Set(TMailServer::IMLogMode, 1);
  // The changed log mode has to be published before the module's line is sent.
  PublishMailServerSettings();
  EXPECT_EQ(call("alice@example.org", nullptr, "hello from the module", immcLog), 0u);
  // Log lines are buffered, so they have to be flushed before the files are read.
  FlushLogBuffers();
  std::string logged;
  // The text of all regular files below the log folder is joined, so the test does not depend on
  // how the log files are named or arranged.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(LogFolder))
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path());
      logged += std::string(std::istreambuf_iterator<char>(in), {});
    }
  EXPECT_NE(logged.find(mid + ":alice@example.org:hello from the module"), std::string::npos) << logged;

  EXPECT_EQ(call("alice@example.org", nullptr, "", immcMaintenance), 0u);
  // Commands beyond the table and missing texts answer 0.
  EXPECT_EQ(IMModuleCallback(nullptr, nullptr, nullptr, nullptr, 99), 0u);
}

// alice's roster: two contacts of the module's domain, one of another
// domain.
TRoster RosterOfAlice() {
  TRoster roster;
  for (const char* jid : {"ann@icq.example.org", "ben@icq.example.org", "bob@example.org"}) {
    TRosterItem item;
    item.JID = jid;
    item.SubscriptionValue = kSubscriptionBoth;
    roster.push_back(item);
  }
  return roster;
}

// The roster is read from its file each time, so the checks see what was saved and not a copy in
// memory.
std::vector<std::string> JIDsOf(const std::string& folder) {
  TRoster roster;
  LoadRoster(folder, roster, "", "", false, false, nullptr);
  std::vector<std::string> jids;
  for (const TRosterItem& item : roster) jids.push_back(item.JID);
  return jids;
}

TEST_F(IMModules, StanzasFromAModuleAreScreenedAppliedOrDelivered) {
  // The roster is saved once and each case goes on from what the one before left. That is why ben,
  // dropped by the roster result, is also missing after the roster push.
  ASSERT_TRUE(SaveRoster(Alice, RosterOfAlice()));
  TPrivacyItem deny;
  deny.Type_ = ptJID;
  deny.Value = "spam@icq.example.org";
  deny.Action = paDeny;
  // The second case sends an iq, so denying messages alone would let it through.
  deny.Source[psMessage] = deny.Source[psIQ] = true;
  Phone->Data.Privacy.List = {deny};
  const std::string vcard =
      "<vCard xmlns=\"vcard-temp\"><PHOTO><TYPE>image/png</TYPE><BINVAL>QUJD</BINVAL></PHOTO></vCard>";
  const std::string photoItem = ConfigFolder + "calendar/photo_cache/xmpp/ann@icq.example.org.dat";
  struct TCase {
    const char* Name;
    std::string Stanza;
    const char* Marker;  // shows the stanza itself reached the session
    // False covers two outcomes: the stanza was dropped, or it was used up by updating the roster.
    // RosterAfter tells them apart.
    bool Delivered;
    std::vector<std::string> RosterAfter;
    bool Photo;
  } cases[] = {
      {"a message is delivered", "<message from=\"ann@icq.example.org/x\" to=\"alice@example.org\"><body>hi</body></message>",
       "<body>hi</body>", true, {"ann@icq.example.org", "ben@icq.example.org", "bob@example.org"}, 0},
      {"a denied sender is dropped before its roster result is applied",
       "<iq type=\"result\" from=\"spam@icq.example.org\"><query xmlns=\"jabber:iq:roster\"/></iq>", "spam@", false,
       {"ann@icq.example.org", "ben@icq.example.org", "bob@example.org"}, 0},
      {"a vCard result refreshes the photo cache and is delivered",
       "<iq type=\"result\" from=\"Ann@ICQ.example.org/home\">" + vcard + "</iq>", "BINVAL", true,
       {"ann@icq.example.org", "ben@icq.example.org", "bob@example.org"}, 1},
      {"a roster result drops absent contacts of the module's domain only",
       "<iq type=\"result\" from=\"icq.example.org\"><query xmlns=\"jabber:iq:roster\">"
       "<item jid=\"ann@icq.example.org/res\" subscription=\"both\"/></query></iq>",
       "from=\"icq.example.org\"", false, {"ann@icq.example.org", "bob@example.org"}, 0},
      {"a roster push adds its item",
       "<iq type=\"set\" from=\"icq.example.org\"><query xmlns=\"jabber:iq:roster\">"
       "<item jid=\"cy@icq.example.org\" name=\"Cy\" subscription=\"to\"><group>A</group><group>B</group></item>"
       "</query></iq>",
       "from=\"icq.example.org\"", false, {"ann@icq.example.org", "bob@example.org", "cy@icq.example.org"}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Pending output is cleared so that a marker from an earlier case cannot pass for this one.
    Phone->Data.PendingXML.clear();
    // The callback is called directly; no module has been loaded for this service in this test.
    EXPECT_EQ(IMModuleCallback(kICQ, "alice@example.org/phone", nullptr, c.Stanza.c_str(), immcXML), 0u);
    EXPECT_EQ(Phone->Data.PendingXML.find(c.Marker) != std::string::npos, c.Delivered) << Phone->Data.PendingXML;
    std::vector<std::string> jids = JIDsOf(Alice);
    // The order of contacts in the file is not part of the check, so the list is sorted to match
    // the expected one.
    std::sort(jids.begin(), jids.end());
    EXPECT_EQ(jids, c.RosterAfter);
    // The photo cache holds the vCard's photo under the bare, lower-cased address.
    ASSERT_EQ(FileExistsUtf8(photoItem, true), c.Photo);
    if (c.Photo) {
      // The cache item does not hold the picture but the path of the file that does; that second
      // file holds the decoded bytes, "ABC" for "QUJD".
      const std::string photo = LoadFileToString(photoItem, false, true, false);
      EXPECT_EQ(LoadFileToString(photo, false, true, false), "ABC");
      // The item is removed because the next case expects that no photo exists.
      DeleteFileUtf8(photoItem, true);
    }
  }
  TRoster cy;
  LoadRoster(Alice, cy, "cy@icq.example.org", "", false, false, nullptr);
  ASSERT_EQ(cy.size(), 1u);
  // Several groups of one contact are kept in a single text, joined by ";;".
  EXPECT_EQ(cy[0].Groups, "A;;B");
  EXPECT_EQ(cy[0].Name, "Cy");
  EXPECT_EQ(cy[0].SubscriptionValue, kSubscriptionTo);
}

TEST_F(IMModules, FourModuleThreadsCallBackAtOnce) {
  ASSERT_TRUE(LoadIMModule(kICQ, "module.so", "", "", true));
  // The calls go through the function the library exports, so they take the way a real module's
  // calls take.
  const TModuleXML moduleXML = LoadedModules()[0].ModuleXML;
  ASSERT_NE(moduleXML, nullptr);
  constexpr int kThreads = 4, kRounds = 25;
  std::atomic<int> wrongCounts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string stanza =
            "<message from=\"ann@icq.example.org\"><body>" + std::to_string(t) + "-" + std::to_string(i) + "</body></message>";
        moduleXML(kICQ, "alice@example.org/desk", nullptr, stanza.c_str(), immcXML);
        // Asked as desk, the answer is the phone session alone, so it has to be 1 in each round
        // while the other threads are adding stanzas.
        if (moduleXML(kICQ, "alice@example.org/desk", nullptr, "", immcLast) != 1) ++wrongCounts;
      }
    });
  // All threads must have ended before the counter and the pending text are judged.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrongCounts.load(), 0);
  TThreadLockGuard lock(kIMRegistryLock, "IMModulesTest");
  // All 100 stanzas must be present, none lost to a simultaneous append. The closing tag is part
  // of the search so that "1-2" is not found inside "1-20".
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i)
      EXPECT_NE(Desk->Data.PendingXML.find("<body>" + std::to_string(t) + "-" + std::to_string(i) + "</body>"),
                std::string::npos);
}

}  // namespace
}  // namespace gs
