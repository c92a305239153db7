// Groupware-linked folders and their items against the scripted groupware
// service on the command pipe's socket: the session and its re-login, the
// folder properties and ids, the names, the resolution of linked folders,
// and the listing, storing, deleting, moving and copying of items.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "imap/IMAPGWLinks.h"
#include "imap/IMAPUnit.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/MailboxResolution.h"
#include "imap/MessageStoreObject.h"
#include "imap/tests/MailboxTestSupport.h"
#include "mime/MimeUnitText.h"
#include "smtp/SMTPUnit.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/tests/GroupwareStandIn.h"

namespace gs {
namespace {

using IMAPStoreRecords::TSharingType;
using TScript = std::map<std::string, test::TGroupwareStandIn::TScript>;

// The session test spells this out in the expected "LoginUser" call and then searches the day's
// log for it, so it must be a text that no ordinary log line contains.
constexpr char kPassword[] = "pa55-secret";
// The column order here and the row built in Script() belong together: shared, owner, default,
// type, master group type, parameter. Moving a column means changing both.
constexpr char kFolderInfoHeader[] = "FdrShared&FdrOwner&Fdr_Default&FdrType&MasterGroupType&fdrparam\r\n";

// A session as the owner, recorded, in place of the groupware records'
// administrator login.
class TOwnerSessions final : public ISMTPGroupware {
public:
  // The fixed ids differ from the scripted "S1" and "GS1", so a recorded argument shows whose
  // session a command used: "AddFolder OG|..." went through the owner's session, "OpenFolder
  // GS1|..." through the link's.
  bool OpenGroupwareSession(const std::string& Email, std::string& SessionID, std::string& GroupSessionID) override {
    Owners.push_back(Email);
    SessionID = "OS";
    GroupSessionID = "OG";
    return true;
  }
  // One entry per opened session, duplicates included, so its size tells whether an owner's
  // session was opened again.
  std::vector<std::string> Owners;
};

// One folder as the scripted groupware knows it.
struct TFolder {
  // With the defaults a type alone, as in {"E"}, describes an unshared folder of Alice's that has
  // no folder id yet.
  TFolder(std::string AType, std::string AShared = "0", std::string AOwner = "alice@example.org",
          std::string AParam = std::string())
      : Type(std::move(AType)), Shared(std::move(AShared)), Owner(std::move(AOwner)), Param(std::move(AParam)) {}
  // Needed because std::map's operator[] is used on Folders, and it must be able to make an empty
  // value.
  TFolder() = default;
  std::string Type;
  std::string Shared;
  std::string Owner;
  // Kept decoded, as in "folderid=m1&". The "GetFolderInfo" reply encodes it on the way out, and
  // the "AddFolder" reply decodes what it receives before storing it here.
  std::string Param;
};

class GWLinkTest : public test::MailboxTest {
protected:
  void SetUp() override {
    MailboxTest::SetUp();
    // Logging goes below the test's own directory and is switched on, because several tests count
    // the exact lines written today.
    MailServer().Set(TMailServer::LogPath, Dir / "logs/");
    MailServer().Set(TMailServer::IMAPLogMode, 1);
    PublishMailServerSettings();
    // The engine settings and the groupware object are process-wide. Both are saved here and put
    // back in TearDown(), or later tests would run with this fixture's timeout and a pointer to
    // its destroyed Sessions.
    FSavedEngine = SMTPEngineSettings();
    TSMTPEngineSettings engine = FSavedEngine;
    engine.GroupwareTimeout = 2000;
    SetSMTPEngineSettings(engine);
    FSavedGroupware = SetSMTPGroupware(&Sessions);
    Route = std::make_unique<test::TGroupwarePipeRoute>(Dir / "run");
    // Keys are the groupware's own names, with backslashes. INBOX\Mail is the one folder that
    // starts with an id. Of the others, Calendar alone can gain one, since the "AddFolder" reply
    // stores the parameter of folder 7 and no other.
    Folders = {
        {"Calendar", {"E"}},
        {"Tasks", {"T"}},
        {"Contacts", {"C"}},
        {"Files", {"F"}},
        {"INBOX\\Mail", {"M", "0", "alice@example.org", "folderid=m1&"}},
        {"Team\\Calendar", {"E", "1", "team@example.org"}},
        {"Public", {"P", "1", "team@example.org"}},
        {"Bobs", {"E", "2", "bob@example.org"}},
    };
    Link.Email = "alice@example.org";
    Link.Password = kPassword;
    // The qualified call is needed because the fixture's member Connection hides the base class
    // function of the same name.
    Connection = test::MailboxTest::Connection(Link.Email);
    Connection.IntegrateGW = gwBasicIntegration;
    Connection.GWLink = &Link;
  }
  void TearDown() override {
    Groupware.reset();
    Route.reset();
    SetSMTPGroupware(FSavedGroupware);
    SetSMTPEngineSettings(FSavedEngine);
    MailboxTest::TearDown();
  }

  // The scripted groupware: logins count up ("S1", "S2", ...), the update
  // id is UpdateId, folders answer from Folders, item commands from Items.
  TScript Script() {
    // In a reply a[1] is the command's first argument. Traced for "OpenFolder GS1|Calendar|0":
    // a[1] is the group session and a[2] the name, so the answer is "F:Calendar". "GetFolderInfo"
    // then receives that as its a[1]. Likewise login "S1" leads to group session "GS1", which
    // shows that the link passed the id on.
    TScript s = {
        {"LoginUser", [this](const auto&) { return "S" + std::to_string(++Logins); }},
        {"OpenGroup", [](const auto& a) { return "G" + a[1]; }},
        {"LogoutUser", [](const auto&) { return std::string("1"); }},
        {"GetFolderUpdate", [this](const auto&) { return UpdateId; }},
        {"OpenFolder", [this](const auto& a) { return Folders.count(a[2]) ? "F:" + a[2] : std::string(); }},
        {"GetFolderInfo",
         [this](const auto& a) {
           // Drops the "F:" that the "OpenFolder" reply put before the name, which gives the key
           // in Folders again.
           const auto f = Folders.find(a[1].substr(2));
           if (f == Folders.end()) return std::string("-1");
           // Owner and parameter are encoded because a raw "&", as in "folderid=m1&", would be
           // read as the next column.
           return kFolderInfoHeader + f->second.Shared + "&" + URLEncode(f->second.Owner) + "&0&" + f->second.Type +
                  "&0&" + URLEncode(f->second.Param) + "\r\n";
         }},
        {"GetGroupAccessRights", [](const auto&) { return std::string("2"); }},
        {"GetFolderList",
         [](const auto&) { return std::string("Fdr_id&fdrparam\r\n7&color%3Dred\r\n8&folderid%3Dkept%26\r\n9&\r\n"); }},
        {"AddFolder",
         [this](const auto& a) {
           // Every folder of the list gets its id; Calendar is folder 7.
           if (a[2] == "7") Folders["Calendar"].Param = DecodedFdrParam(a[4]);
           return std::string("1");
         }},
    };
    // Commands are registered from the names in Items at this moment, but the answer is looked up
    // on each call. A changed value is therefore served at once, while a newly added command needs
    // Restart(Script()). An item with the name of a built-in command replaces that reply.
    for (const auto& [name, reply] : Items) s[name] = [this, name = name](const auto&) { return Items[name]; };
    // The stand-in's thread reads the script's state under the lock the
    // test changes it under (Change).
    for (auto& [name, call] : s)
      call = [this, call = call](const std::vector<std::string>& a) {
        // Held for the whole reply, so a reply must not call Change() or LoginCount(): std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard guard(ScriptLock);
        return call(a);
      };
    // A reply that a test puts into the returned script afterwards is not wrapped and runs without
    // the lock, so it should keep away from the fixture's shared state.
    return s;
  }
  // Changes the script's state while a stand-in may be serving it.
  template <typename F>
  void Change(F change) {
    // The change runs under the lock, so it must not call LoginCount() or Change() itself.
    std::lock_guard guard(ScriptLock);
    change();
  }
  int LoginCount() {
    std::lock_guard guard(ScriptLock);
    return Logins;
  }
  // Turns "FDRParam=color%3Dred%26folderid%3D..." into "color=red&folderid=...", the decoded form
  // that TFolder::Param holds.
  static std::string DecodedFdrParam(const std::string& argument) {
    return URLParamValue("FDRParam", argument, '&', false, std::string(), false);
  }
  // Takes the script as it is now, so the commands a test needs must be in Items before this call.
  void StartGroupware() { Restart(Script()); }
  // The old stand-in goes before the new one listens on the same socket.
  void Restart(const TScript& script) {
    Groupware.reset();
    Groupware = std::make_unique<test::TGroupwareStandIn>(script);
  }
  // A command is recorded as its name, a blank and the arguments joined by "|", with trailing
  // empty arguments left out, for example "OpenFolder GS1|Calendar|0".
  std::vector<std::string> Calls() { return Groupware->Calls(); }
  // The commands of that name that came, with their arguments.
  std::vector<std::string> CallsOf(const std::string& name) {
    // The blank after the name keeps a longer command name from matching. A name may also carry
    // arguments: "GetEventLastModified F:Calendar" finds the calls with exactly that one argument,
    // and leaves out those for other folders.
    std::vector<std::string> found;
    for (const std::string& call : Calls())
      if (call == name || call.rfind(name + " ", 0) == 0) found.push_back(call);
    return found;
  }
  // A linked folder resolved as the store does it.
  TMailboxInfo Info(const std::string& name) {
    // EXPECT is used because gtest's ASSERT macros need a function returning void. Resolving can
    // itself send commands on a folder's first use, so a test that compares call counts has to
    // allow for it.
    TMailboxInfo info;
    EXPECT_TRUE(GetGWMailboxInfo(Link, Connection, name, info, false, false)) << name;
    return info;
  }

  TOwnerSessions Sessions;
  std::unique_ptr<test::TGroupwarePipeRoute> Route;
  std::unique_ptr<test::TGroupwareStandIn> Groupware;
  std::map<std::string, TFolder> Folders;
  // Answers by command name. A command missing here has no scripted answer, which is how several
  // tests make a step fail.
  std::map<std::string, std::string> Items;
  std::mutex ScriptLock;
  // Answer to "GetFolderUpdate". Making it differ from Link.FolderUpdateId is how a test brings
  // about a new login.
  std::string UpdateId = "u1";
  int Logins = 0;
  TGWLink Link;
  TIMAPConnection Connection;

private:
  TSMTPEngineSettings FSavedEngine;
  ISMTPGroupware* FSavedGroupware = nullptr;
};

// ---- the session ---------------------------------------------------------------------------

TEST_F(GWLinkTest, SessionOpensOnceAndEachMissingStepIsLogged) {
  StartGroupware();
  ASSERT_TRUE(EnsureGWSession(Link));
  // The second call must find the session open and send nothing, which the exact list of three
  // commands below proves.
  ASSERT_TRUE(EnsureGWSession(Link));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"LoginUser alice@example.org|pa55-secret", "OpenGroup S1|*",
                                               "GetFolderUpdate S1"}));
  EXPECT_EQ(Link.SessionId, "S1");
  EXPECT_EQ(Link.GroupSessionId, "GS1");
  EXPECT_EQ(Link.FolderUpdateId, "u1");

  // Each row answers one step of the opening with an empty string while the steps before it
  // succeed, so each log line can be tied to its step.
  const struct {
    const char* Refused;
    const char* Logged;
    bool SessionKept;
  } cases[] = {
      {"LoginUser", "IMAPGW: Could not login user alice@example.org", false},
      {"OpenGroup", "IMAPGW: Could not open default group for alice@example.org", false},
      // The session counts as open; the next update check opens it anew.
      {"GetFolderUpdate", "IMAPGW: Could not get folder update id for alice@example.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Refused);
    TScript script = Script();
    script[c.Refused] = [](const auto&) { return std::string(); };
    Restart(script);
    // Without a group session id the link counts as not open, so the whole sequence runs again for
    // each row.
    Link.GroupSessionId.clear();
    EXPECT_FALSE(EnsureGWSession(Link));
    // In the last row the call returns false and yet the group session id is filled. A false
    // result alone thus does not mean that there is no session.
    EXPECT_EQ(!Link.GroupSessionId.empty(), c.SessionKept);
    EXPECT_EQ(test::TodaysLogLines(ltIMAP, c.Logged).size(), 1u);
  }
  // The password never reaches the log.
  EXPECT_TRUE(test::TodaysLogLines(ltIMAP, kPassword).empty());
}

TEST_F(GWLinkTest, FolderUpdateCheckOpensTheSessionAgain) {
  StartGroupware();
  ASSERT_TRUE(OpenGWFolder(Link, "Calendar", false));
  // Entries are put straight into the three caches, and opening Calendar filled the fourth, so
  // that the new login below has something to clear in each.
  Link.ItemListCache["Calendar"] = std::make_unique<TGWFolderItemList>(TGWFolderItemArray{}, 5);
  Link.ChangeStampCache["F:Calendar"] = std::make_unique<TGWFolderChangeItem>(5, 0);
  Link.ExtraCache["x"] = std::make_unique<TObject>();

  // The same id: nothing to do.
  EXPECT_FALSE(CheckGWFolderUpdate(Link));
  // The time of the check is noted even when the id turned out to be unchanged.
  EXPECT_GT(Link.LastCheck, 0);
  EXPECT_EQ(Link.FolderInfoCache.size(), 1u);

  const struct {
    const char* Name;
    std::string Stored, Answer;
  } cases[] = {
      {"changed", "u1", "u2"},
      {"no answer", "u1", ""},
      // "0" is never a valid id, even when it is the stored one.
      {"zero", "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Set anew for each row because the login of the row before stored its own answer: after
    // "changed" the link holds "u2".
    Link.FolderUpdateId = c.Stored;
    Change([&] { UpdateId = c.Answer; });
    // Taken before the check, which replaces it, so that the logout can be matched to the old
    // session.
    const std::string oldSession = Link.SessionId;
    // The restart empties the record, which makes the positions below fixed: the question for the
    // update id, the logout of the old session, then the login.
    Restart(Script());
    // A fresh login gets the same answer: only an empty one fails it.
    EXPECT_EQ(CheckGWFolderUpdate(Link), !c.Answer.empty());
    const std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[1], "LogoutUser " + oldSession);
    EXPECT_EQ(calls[2].rfind("LoginUser ", 0), 0u);
    EXPECT_TRUE(Link.FolderInfoCache.empty());
    EXPECT_TRUE(Link.ItemListCache.empty());
    EXPECT_TRUE(Link.ChangeStampCache.empty());
    EXPECT_TRUE(Link.ExtraCache.empty());
  }
  // One line for each of the three rows; the check with the unchanged id at the start logs none.
  EXPECT_EQ(test::TodaysLogLines(ltIMAP, "IMAPGW: Session Re-logging required: alice@example.org").size(), 3u);

  // No session: nothing asked.
  Link.GroupSessionId.clear();
  // The restart clears the record, so an empty one shows that the check returned before asking for
  // the update id.
  Restart(Script());
  EXPECT_FALSE(CheckGWFolderUpdate(Link));
  EXPECT_TRUE(Calls().empty());
}

// ---- folders -------------------------------------------------------------------------------

TEST_F(GWLinkTest, FolderPropertiesAreAskedOnceAndServedFromTheCache) {
  StartGroupware();
  ASSERT_TRUE(OpenGWFolder(Link, "Calendar", false));
  EXPECT_EQ(Link.FolderSession, "F:Calendar");
  EXPECT_EQ(Link.Typ, 'E');
  EXPECT_EQ(Link.SharingType, TSharingType::NoSharing);
  EXPECT_EQ(Link.OwnerEmail, "alice@example.org");
  EXPECT_EQ(Link.Right, "lrswipktexadc");
  EXPECT_EQ(CallsOf("OpenFolder"), std::vector<std::string>{"OpenFolder GS1|Calendar|0"});

  // The flag goes out as the last argument of "OpenFolder": "0" for Calendar before, "1" for Tasks
  // now. Calendar's cached properties are still used although the flag has changed since.
  Link.OpenFlag = true;
  ASSERT_TRUE(OpenGWFolder(Link, "Tasks", false));
  // Tasks has just replaced the session and type in Link. Opening Calendar again must bring
  // "F:Calendar" and 'E' back from the cache without a command.
  ASSERT_TRUE(OpenGWFolder(Link, "Calendar", false));
  EXPECT_EQ(Link.FolderSession, "F:Calendar");
  EXPECT_EQ(Link.Typ, 'E');
  EXPECT_EQ(CallsOf("OpenFolder"), (std::vector<std::string>{"OpenFolder GS1|Calendar|0", "OpenFolder GS1|Tasks|1"}));

  ClearGWFolderCache(Link);
  ASSERT_TRUE(OpenGWFolder(Link, "Calendar", false));
  // Calendar, Tasks, and Calendar once more after the cache was cleared make three.
  EXPECT_EQ(CallsOf("OpenFolder").size(), 3u);

  // A folder the groupware does not know.
  EXPECT_FALSE(OpenGWFolder(Link, "Nowhere", false));
}

TEST_F(GWLinkTest, RootIsTheAccountWithFullRights) {
  StartGroupware();
  // Opened first so that Link holds a folder session, which the root then takes over.
  ASSERT_TRUE(OpenGWFolder(Link, "Tasks", false));
  ASSERT_TRUE(OpenGWFolder(Link, ".", false));
  // The same thirteen letters as for Calendar, in another order. The strings are compared as they
  // stand, so the order counts.
  EXPECT_EQ(Link.Right, "lrswipkcdexta");
  EXPECT_EQ(Link.Typ, 'E');
  EXPECT_EQ(Link.OwnerEmail, "alice@example.org");
  EXPECT_EQ(Link.FolderID, "5058f1af8388633f609cadb75a75dc9d");
  // The folder session of the folder before stays, and is cached with it.
  EXPECT_EQ(Link.FolderSession, "F:Tasks");
  EXPECT_EQ(Link.FolderInfoCache.at(".")->Fid, "F:Tasks");
  // The one call is for Tasks; the root is answered without asking the groupware.
  EXPECT_EQ(CallsOf("OpenFolder").size(), 1u);

  TMailboxInfo info;
  // The two calls differ in the last argument alone: the root is refused unless the caller allows
  // it there.
  EXPECT_FALSE(GetGWMailboxInfo(Link, Connection, ".", info, false, false));
  ASSERT_TRUE(GetGWMailboxInfo(Link, Connection, ".", info, false, true));
  EXPECT_EQ(info.Specific.FullFolderPath, Mailbox("alice@example.org"));
}

TEST_F(GWLinkTest, MailFoldersAreCachedButOnlyAcceptedWhenAllowed) {
  StartGroupware();
  // Refused because of type 'M', but the properties were fetched and stay cached. The second call,
  // which allows mail folders, is therefore answered without a command.
  EXPECT_FALSE(OpenGWFolder(Link, "INBOX\\Mail", false));
  EXPECT_EQ(Link.FolderInfoCache.count("INBOX\\Mail"), 1u);
  const size_t calls = Calls().size();
  EXPECT_TRUE(OpenGWFolder(Link, "INBOX\\Mail", true));
  // Read out of the scripted parameter "folderid=m1&", so no new id is made for this folder.
  EXPECT_EQ(Link.FolderID, "m1");
  EXPECT_EQ(Calls().size(), calls);
}

TEST_F(GWLinkTest, FolderIdsAreWrittenOnlyIntoOwnFolders) {
  StartGroupware();
  // An own folder without an id: every folder of the owner without one
  // gets it through "AddFolder", in a session of the owner's, and the
  // folder's info is asked again.
  ASSERT_TRUE(OpenGWFolder(Link, "Calendar", false));
  EXPECT_EQ(Sessions.Owners, std::vector<std::string>{"alice@example.org"});
  // The scripted list has three folders. 7 has "color=red" and no id, 8 already has
  // "folderid=kept&", and 9 has an empty parameter, so 7 and 9 are written and 8 is left alone.
  const std::vector<std::string> added = CallsOf("AddFolder");
  ASSERT_EQ(added.size(), 2u);
  // What the parameter held before must survive: "color=red" stays in front and the id is appended
  // after "&". Losing it would wipe the folder's other settings.
  EXPECT_EQ(added[0].rfind("AddFolder OG|7||FDRParam=color%3Dred%26folderid%3D", 0), 0u) << added[0];
  EXPECT_EQ(added[1].rfind("AddFolder OG|9||FDRParam=folderid%3D", 0), 0u) << added[1];
  EXPECT_EQ(CallsOf("GetFolderList"), std::vector<std::string>{"GetFolderList OG|FDRParam"});
  // The owner's session is closed again after the writing, and the link's own session stays open.
  EXPECT_EQ(CallsOf("LogoutUser"), std::vector<std::string>{"LogoutUser OS"});
  const std::string id = URLParamValue("folderid", Folders["Calendar"].Param, '&', false, std::string(), false);
  // The id is made anew on each run, so its length is checked here and then its match with the one
  // the link holds.
  EXPECT_GE(id.size(), 18u) << id;
  EXPECT_EQ(Link.FolderID, id);

  // Shared and public folders and another owner's folder keep no id: the
  // digest of the name stands for it, and nothing is written.
  const struct {
    const char* Name;
    const char* Id;
  } cases[] = {
      {"Team\\Calendar", "7b791b0843ae77e4057222543d1022fd"},
      {"Bobs", "7a875d24cf52d40e6474ff3c25ede538"},
  };
  // Changed before the folder is opened for the first time, since its properties are served from
  // the cache afterwards.
  Change([&] { Folders["Team\\Calendar"].Type = "S"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(OpenGWFolder(Link, c.Name, false));
    EXPECT_EQ(Link.FolderID, c.Id);
  }
  // Both counts are unchanged, so no owner's session was opened and no id was written for these
  // two folders.
  EXPECT_EQ(Sessions.Owners.size(), 1u);
  EXPECT_EQ(CallsOf("AddFolder").size(), 2u);
}

TEST_F(GWLinkTest, NamesAsTheGroupwareKnowsThem) {
  // "inbox" is put in capitals when it is the whole first part of the name, or the whole part
  // after "~user"; "Inbox2" is left as it is. Slashes become backslashes, an empty name becomes
  // the root ".", and modified UTF-7 becomes UTF-8: "&AOk-" is the two bytes C3 A9.
  const struct {
    const char* Imap;
    const char* Groupware;
  } cases[] = {
      {"inbox\\Calendar", "INBOX\\Calendar"},
      {"Inbox", "INBOX"},
      {"Inbox2", "Inbox2"},
      {"a/b", "a\\b"},
      {"", "."},
      {".", "."},
      {"Caf&AOk-", "Caf\xc3\xa9"},
      {"~bob@example.org\\inbox\\Cal", "~bob@example.org\\INBOX\\Cal"},
      {"~bob@example.org\\Inbox2", "~bob@example.org\\Inbox2"},
  };
  for (const auto& c : cases) EXPECT_EQ(GWFolderName(c.Imap), c.Groupware) << c.Imap;
}

TEST_F(GWLinkTest, LinkedFoldersResolveBeforeMailFolders) {
  StartGroupware();
  TMailboxInfo info;
  // This goes through the general resolver, which uses Connection.GWLink, and not through Info(),
  // so it also covers the order in which the two kinds of folder are tried.
  ASSERT_TRUE(GetMailboxInfo(Connection, "Calendar", info));
  EXPECT_TRUE(info.Specific.IsGW);
  EXPECT_EQ(info.Specific.FolderType, 'E');
  EXPECT_EQ(info.General.Folder, "Calendar");
  EXPECT_EQ(info.General.RawMailbox, "Calendar");
  EXPECT_EQ(info.General.OwnerEmail, "alice@example.org");
  EXPECT_EQ(info.Specific.BaseMailboxPath, Mailbox("alice@example.org"));
  EXPECT_EQ(info.Specific.FullFolderPath, Mailbox("alice@example.org") + "Calendar/");
  EXPECT_TRUE(IsDirectory(info.Specific.FullFolderPath));

  // A mail folder is no linked folder: the mailbox resolves it.
  ASSERT_TRUE(GetMailboxInfo(Connection, "INBOX", info));
  // The script knows no folder "INBOX", so "OpenFolder" answers with an empty string and the
  // resolver goes on to the mailbox.
  EXPECT_FALSE(info.Specific.IsGW);
  // Without integration the groupware is not asked.
  Connection.IntegrateGW = gwNoIntegration;
  // Tasks exists in the groupware and not in the mailbox. The resolving must therefore fail, and
  // the equal call count shows that the groupware was left out.
  const size_t calls = Calls().size();
  EXPECT_FALSE(GetMailboxInfo(Connection, "Tasks", info));
  EXPECT_EQ(Calls().size(), calls);

  // A name that would leave the mailbox makes no directory.
  Change([&] { Folders["..\\..\\x"] = TFolder("E"); });
  EXPECT_FALSE(GetGWMailboxInfo(Link, Connection, "../../x", info, false, false));
  EXPECT_FALSE(std::filesystem::exists(MailRoot + "x"));
}

TEST_F(GWLinkTest, HeldPipeIsFreedWhenACallOnItFails) {
  TSMTPEngineSettings engine = SMTPEngineSettings();
  // Shortened because this test has to wait for an answer that does not come.
  engine.GroupwareTimeout = 300;
  SetSMTPEngineSettings(engine);
  StartGroupware();
  // Opened beforehand so that "OpenFolder" is the first command on the held connection and the
  // following one is the one that fails.
  ASSERT_TRUE(EnsureGWSession(Link));
  // The stand-in answers one command a connection: the held connection
  // carries "OpenFolder", and the next command on it goes unanswered.
  std::unique_ptr<TPipeClient> pipe;
  EXPECT_FALSE(OpenGWFolderOnce(Link, "Calendar", false, &pipe));
  // The caller must get back an empty pointer. A kept connection would make its next command fail
  // as well.
  EXPECT_FALSE(pipe);
  // There is no second attempt at this level, and a half-read folder must not enter the cache, or
  // later openings would be served from it.
  EXPECT_EQ(CallsOf("OpenFolder").size(), 1u);
  EXPECT_TRUE(Link.FolderInfoCache.empty());
}

// ---- items ---------------------------------------------------------------------------------

TEST_F(GWLinkTest, ListingsKeepTheFolderClassAndAskOncePerStamp) {
  // Every event-like folder gets the same three rows, so the class column alone decides what a
  // folder lists: Calendar keeps e1, Files keeps f1. Of the contact rows, classes C and L stay and
  // x1 goes.
  Items = {
      {"GetEventLastModified", "2026-12-15 10:00"},
      {"GetContactLastModified", "c1"},
      {"GetEventList",
       "Evn_ID&Evn_EditCounter&EvnTitle&EvnComplete&EvnClass&EvnUID&EvnFlags\r\n"
       "e1&3&Meeting&40&E&uid-1&4294967295\r\n"
       "t1&1&Task&100&T&uid-2&0\r\n"
       "f1&2&report.pdf&5120&F&uid-3&1\r\n"},
      {"GetContactList", "Itm_ID&Itm_EditCounter&ItmTitle&ItmClass\r\nc1&1&Ann&C\r\nl1&2&Friends&L\r\nx1&1&Odd&E\r\n"},
  };
  StartGroupware();
  TGWFolderItemArray items;
  int32_t stamp = 0;
  ASSERT_TRUE(ListGWItems(Link, Info("Calendar"), items, stamp));
  EXPECT_NE(stamp, 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].gw_uid, "e1");
  EXPECT_EQ(items[0].EditCounter, 3);
  EXPECT_EQ(items[0].Title, "Meeting");
  EXPECT_EQ(items[0].imip_uid, "uid-1");
  // The largest 32-bit value: reading the flags as a signed number would lose it.
  EXPECT_EQ(items[0].tk_flags, 4294967295u);
  // "EvnComplete" holds 40 here but is no size for an event. For the file item below the same
  // column is taken as the size, 5120.
  EXPECT_EQ(items[0].size, 0u);
  EXPECT_EQ(CallsOf("GetEventList"),
            std::vector<std::string>{"GetEventList F:Calendar||Evn_EditCounter,EvnTitle,EvnComplete,EvnClass,EvnUID,"
                                     "EvnFlags"});

  // Within a second nothing is asked again.
  const size_t calls = Calls().size();
  TGWFolderItemArray again;
  int32_t stampAgain = 0;
  ASSERT_TRUE(ListGWItems(Link, Info("Calendar"), again, stampAgain));
  EXPECT_EQ(stampAgain, stamp);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(Calls().size(), calls);
  EXPECT_EQ(GWFolderChangeStamp(Link, Info("Calendar")), stamp);
  EXPECT_EQ(Calls().size(), calls);

  // The answer is the one Calendar got. A different item comes out because the rows are filtered
  // by the folder's type.
  ASSERT_TRUE(ListGWItems(Link, Info("Files"), items, stamp));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size, 5120u);

  ASSERT_TRUE(ListGWItems(Link, Info("Contacts"), items, stamp));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].gw_uid, "c1");
  EXPECT_EQ(items[1].gw_uid, "l1");
  EXPECT_EQ(items[1].Title, "Friends");
  // The gaps between the commas keep the positions of the event columns. Contacts have no
  // counterpart for complete, UID and flags, so those three places stay empty.
  EXPECT_EQ(CallsOf("GetContactList"),
            std::vector<std::string>{"GetContactList F:Contacts||Itm_EditCounter,ItmTitle,,ItmClass,,"});
  EXPECT_EQ(CallsOf("GetContactLastModified"), std::vector<std::string>{"GetContactLastModified F:Contacts"});

  // A refresh forgets the stamp: it is asked again, the list is not.
  RefreshGWFolder(Link, Info("Calendar"));
  ASSERT_TRUE(ListGWItems(Link, Info("Calendar"), items, stamp));
  // Asked with the folder session in the name, because Files sent the same command for its own
  // stamp.
  EXPECT_EQ(CallsOf("GetEventLastModified F:Calendar").size(), 2u);
  EXPECT_EQ(CallsOf("GetEventList").size(), 2u);  // Calendar and Files
}

// The store object of a linked folder takes its change id from the link,
// and a refresh makes the link ask the groupware again.
TEST_F(GWLinkTest, StoreObjectOfALinkedFolderAsksTheLink) {
  Change([&] { Items = {{"GetEventLastModified", "2026-12-15 10:00"}}; });
  StartGroupware();
  const TMailboxInfo calendar = Info("Calendar");
  TMessageStoreObject store(true);
  // The box is assigned and not opened, so the store lists nothing and the counts below come from
  // change id questions alone.
  store.AssignBox(Link.Email, calendar, &Link);
  int32_t id = 0;
  ASSERT_TRUE(store.GWLinkGetChangeID(id));
  EXPECT_NE(id, 0);
  EXPECT_EQ(id, GWFolderChangeStamp(Link, calendar));
  EXPECT_EQ(CallsOf("GetEventLastModified F:Calendar").size(), 1u) << "the stamp is kept within a second";
  // The refresh reaches the link and drops the folder's stamp, the same effect RefreshGWFolder()
  // has in the test before.
  store.RefreshBox(false, nullptr, true, true);
  ASSERT_TRUE(store.GWLinkGetChangeID(id));
  EXPECT_EQ(CallsOf("GetEventLastModified F:Calendar").size(), 2u) << "the refresh forgot it";

  TMessageStoreObject plain(true);  // no link: the index alone tells
  EXPECT_FALSE(plain.GWLinkGetChangeID(id));
}

TEST_F(GWLinkTest, PrivateBusyFiltersListAndStamp) {
  Change([&] { Items = {{"GetEventLastModified", "x"}, {"GetEventList", "Evn_ID&EvnClass\r\ne1&E\r\n"}}; });
  StartGroupware();
  Link.PrivateBusy = true;
  TGWFolderItemArray items;
  int32_t stamp = 0;
  ASSERT_TRUE(ListGWItems(Link, Info("Calendar"), items, stamp));
  // The filter belongs in the stamp question as well as in the list, so that both describe the
  // same set of items.
  EXPECT_EQ(CallsOf("GetEventLastModified"),
            std::vector<std::string>{"GetEventLastModified F:Calendar||private_busy=1"});
  ASSERT_EQ(CallsOf("GetEventList").size(), 1u);
  EXPECT_NE(CallsOf("GetEventList")[0].find("|private_busy=1"), std::string::npos);
}

TEST_F(GWLinkTest, FailedListingIsTriedOnceMoreAfterARelogin) {
  StartGroupware();
  const TMailboxInfo calendar = Info("Calendar");
  TGWFolderItemArray items;
  int32_t stamp = 0;
  // No stamp, folders unchanged: one attempt.
  EXPECT_FALSE(ListGWItems(Link, calendar, items, stamp));
  EXPECT_EQ(CallsOf("GetEventLastModified").size(), 1u);
  EXPECT_EQ(LoginCount(), 1);

  // Folders changed: a new login and exactly one more attempt.
  Change([&] { UpdateId = "u2"; });
  EXPECT_FALSE(ListGWItems(Link, calendar, items, stamp));
  // One call from before plus two now: the attempt that failed and the one after the new login. A
  // third try would make it four.
  EXPECT_EQ(CallsOf("GetEventLastModified").size(), 3u);
  EXPECT_EQ(LoginCount(), 2);

  // After the new login the groupware answers.
  Change([&] { UpdateId = "u3"; });
  Change([&] { Items = {{"GetEventLastModified", "x"}, {"GetEventList", "Evn_ID&EvnClass\r\ne9&E\r\n"}}; });
  TScript script = Script();
  int lastModified = 0;
  // The first answer is empty and forces the new login, the second one is good. The counter is a
  // local variable held by reference, so this reply may run only while the test body does.
  script["GetEventLastModified"] = [&lastModified](const auto&) {
    return ++lastModified == 1 ? std::string() : std::string("x");
  };
  Restart(script);
  ASSERT_TRUE(ListGWItems(Link, calendar, items, stamp));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].gw_uid, "e9");
  // The changed update id "u3" makes this the third login, counted across the restart.
  EXPECT_EQ(LoginCount(), 3);
}

TEST_F(GWLinkTest, StoringSendsFormatAndOptions) {
  Items = {
      {"AddvCalendar", "new1"},
      {"GetEventInfo", "Evn_EditCounter&EvnTitle&EvnComplete&EvnUID&EvnFlags\r\n1&Lunch&99&uid-9&2\r\n"},
  };
  StartGroupware();
  const TMailboxInfo calendar = Info("Calendar");
  // Sent is the last argument of the store command. An empty format always brings the two matching
  // options, whatever Unique says. "VERSIT" is not sent by name: with Unique it turns into the
  // three options, without it into nothing. Another format is sent by name, followed by the
  // options.
  const struct {
    const char* Format;
    bool Unique;
    const char* Sent;
  } cases[] = {
      {"", false, ";SETUID;MATCHUID"},
      {"", true, ";SETUID;MATCHUID"},
      {"VERSIT", true, ";SETUID;MATCHUID;UNIQUEUID"},
      {"VERSIT", false, ""},
      {"ical", true, "ical;SETUID;MATCHUID;UNIQUEUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Format) + (c.Unique ? " unique" : ""));
    // Gives each row an empty record; the folder and session of the link stay in use.
    Restart(Script());
    TGWFolderItem item;
    ASSERT_TRUE(StoreGWItem(Link, "BEGIN:VCALENDAR", calendar, item, "", c.Format, "old7", c.Unique));
    // The recorder leaves out trailing empty arguments.
    const std::string sent = *c.Sent ? std::string("|") + c.Sent : std::string();
    // The recorder writes "<cal>" in place of the item's text. "old7" is the id of the item to be
    // replaced, as the caller gave it.
    EXPECT_EQ(CallsOf("AddvCalendar"), std::vector<std::string>{"AddvCalendar F:Calendar|<cal>|old7" + sent});
    EXPECT_EQ(item.gw_uid, "new1");
    EXPECT_EQ(item.ErrorCode, 0);
  }
  Restart(Script());
  TGWFolderItem item;
  ASSERT_TRUE(StoreGWItem(Link, "BEGIN:VCALENDAR", calendar, item, "", "", "", false));
  // After storing, the item's details are read back under the id the store command returned, so
  // title, UID and flags are the groupware's and not taken from the text sent.
  EXPECT_EQ(
      CallsOf("GetEventInfo"),
      std::vector<std::string>{"GetEventInfo F:Calendar|new1|Evn_EditCounter,EvnTitle,EvnComplete,EvnUID,EvnFlags"});
  EXPECT_EQ(item.Title, "Lunch");
  EXPECT_EQ(item.imip_uid, "uid-9");
  EXPECT_EQ(item.tk_flags, 2u);
  // "EvnComplete" is 99 in the answer but counts as a size for file items only.
  EXPECT_EQ(item.size, 0u);

  // Contacts go as vCards and read back as contacts.
  Change([&] { Items = {{"AddvCard", "c7"}, {"GetContactInfo", "Itm_EditCounter&ItmTitle\r\n4&Ann\r\n"}}; });
  // "AddvCard" and "GetContactInfo" are new names in Items, so a new script has to be built before
  // they are answered.
  Restart(Script());
  ASSERT_TRUE(StoreGWItem(Link, "BEGIN:VCARD", Info("Contacts"), item, "", "", "", false));
  EXPECT_EQ(CallsOf("GetContactInfo"),
            std::vector<std::string>{"GetContactInfo F:Contacts|c7|Itm_EditCounter,ItmTitle,,,"});
  EXPECT_EQ(item.Title, "Ann");
  EXPECT_EQ(item.EditCounter, 4);
  // The same item held "uid-9" from the calendar. A contact has no such column, so the old value
  // must be cleared and not carried over.
  EXPECT_TRUE(item.imip_uid.empty());
}

TEST_F(GWLinkTest, StoreFailuresTellWhy) {
  // No answer for "AddvCalendar" is scripted, so the store fails and the reason comes from
  // "GetLastError".
  Change([&] { Items = {{"GetLastError", "12:Item is read-only"}}; });
  StartGroupware();
  TGWFolderItem item;
  EXPECT_FALSE(StoreGWItem(Link, "BEGIN:VCALENDAR", Info("Calendar"), item, "", "", "", false));
  // The groupware's code 12 is moved up by 1000, which keeps it apart from the link's own small
  // codes 1 to 3 below.
  EXPECT_EQ(item.ErrorCode, 1012);
  EXPECT_EQ(item.ErrorInfo, "Item is read-only");
  // The error is asked for with the login session "S1", not with the group session "GS1".
  EXPECT_EQ(CallsOf("GetLastError"), std::vector<std::string>{"GetLastError S1"});

  TMailboxInfo gone = Info("Tasks");
  // RawMailbox is the name the link opens. No folder "Gone" is scripted, so opening it fails with
  // code 2 before anything is sent to be stored.
  gone.General.RawMailbox = "Gone";
  EXPECT_FALSE(StoreGWItem(Link, "x", gone, item, "", "", "", false));
  EXPECT_EQ(item.ErrorCode, 2);

  // A file folder whose item cannot be made.
  EXPECT_FALSE(StoreGWItem(Link, "data", Info("Files"), item, "a.txt", "", "", false));
  EXPECT_EQ(item.ErrorCode, 3);

  // An empty script refuses even the login. Code 1 must win over code 2, although the folder is
  // unknown too.
  Restart(TScript{});
  Link.GroupSessionId.clear();
  EXPECT_FALSE(StoreGWItem(Link, "x", gone, item, "", "", "", false));
  EXPECT_EQ(item.ErrorCode, 1);

  // The code is the number before the first colon plus 1000, and the text is all that follows,
  // later colons included. Text that is no number counts as 0. The largest code wraps round:
  // 2147483647 + 1000 = 2147484647, less 4294967296 gives -2147482649.
  for (const auto& [answer, code, info] : std::vector<std::tuple<std::string, int32_t, std::string>>{
           {"", 1000, ""}, {"7", 1007, ""}, {"x:y:z", 1000, "y:z"}, {"2147483647:big", -2147482649, "big"}}) {
    int32_t c = 0;
    std::string i;
    ReadGWLastError(answer, c, i);
    EXPECT_EQ(c, code) << answer;
    EXPECT_EQ(i, info) << answer;
  }
}

TEST_F(GWLinkTest, FileMessagesBecomeFileItems) {
  Items = {
      {"AddEventInfo", "ev5"},
      {"AddAttachment", "1"},
      {"GetEventInfo", "Evn_EditCounter&EvnTitle&EvnComplete\r\n1&a%20b.txt&11\r\n"},
  };
  StartGroupware();
  const std::string message = Dir / "msg.eml";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read. Its TNEF part comes first on purpose: the link has to pass over it and take the named
  // part after it.
  std::ofstream(message, std::ios::binary)
      << "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: application/ms-tnef\r\n\r\nTNEF\r\n"
         "--b\r\nContent-Type: text/plain; name=\"a b.txt\"\r\n\r\nhello world\r\n--b--\r\n";
  TGWFolderItem item;
  ASSERT_TRUE(AddGWMessage(Link, message, Info("Files"), item, "", "", false));
  const std::vector<std::string> events = CallsOf("AddEventInfo");
  // A file takes three steps: an event is created, the attachment is stored under the returned id,
  // and a second "AddEventInfo" with empty fields names that id again.
  ASSERT_EQ(events.size(), 2u);
  // Compared up to the start date, since what follows changes with the time. The size is 11 for
  // "hello world": the line break before a MIME boundary belongs to the boundary and not to the
  // part.
  EXPECT_EQ(events[0].rfind("AddEventInfo GS1|EvnClass=F&EvnShareType=U&EvnTitle=a%20b.txt&EvnLocation=a%20b.txt&"
                            "EvnRID=a%20b.txt&EvnComplete=11&EvnURL=&EvnFolder=Files&EvnStartDate=",
                            0),
            0u)
      << events[0];
  EXPECT_EQ(events[1], "AddEventInfo GS1||ev5");
  EXPECT_EQ(CallsOf("AddAttachment"),
            std::vector<std::string>{"AddAttachment GS1|ev5|AttName=a%20b.txt&AttType=F&AttDesc=a%20b.txt&AttSize=11&|"
                                     "hello world"});
  EXPECT_EQ(item.gw_uid, "ev5");
  EXPECT_EQ(item.size, 11u);

  // A message without the folder's kind of part is not stored.
  EXPECT_FALSE(AddGWMessage(Link, message, Info("Calendar"), item, "", "", false));
  EXPECT_EQ(test::TodaysLogLines(ltIMAP, "IMAPGW: Could not find text/calendar in passed mail").size(), 1u);
  // With a format the whole file is the item.
  Change([&] { Items["AddvCalendar"] = "e2"; });
  // "AddvCalendar" was not in Items when the script was built, so it needs a new one.
  Restart(Script());
  ASSERT_TRUE(AddGWMessage(Link, message, Info("Calendar"), item, "mime", "", false));
  EXPECT_EQ(CallsOf("AddvCalendar").size(), 1u);
}

TEST_F(GWLinkTest, DeletingMovingAndCopyingForgetWhatChanged) {
  Items = {
      {"GetEventLastModified", "x"},
      {"GetEventList", "Evn_ID&EvnClass\r\ne1&E\r\n"},
      {"GetContactLastModified", "y"},
      {"GetContactList", "Itm_ID&ItmClass\r\nc1&C\r\n"},
      {"DeleteEvent", "1"},
      {"DeleteContact", "0"},
      {"MoveItem", "1"},
      {"CopyItem", "e2"},
      {"GetEventInfo", "Evn_EditCounter&EvnTitle\r\n5&Moved\r\n"},
  };
  StartGroupware();
  const TMailboxInfo calendar = Info("Calendar"), contacts = Info("Contacts");
  TGWFolderItemArray items;
  int32_t stamp = 0;
  // Lists the folder and returns how often the groupware has been asked for a list so far. The
  // scripted stamps stay the same, so a higher number means that the cached list was dropped.
  const auto listings = [&](const TMailboxInfo& info) {
    ListGWItems(Link, info, items, stamp);
    return CallsOf(info.Specific.FolderType == 'C' ? "GetContactList" : "GetEventList").size();
  };
  ASSERT_EQ(listings(calendar), 1u);
  ASSERT_EQ(listings(contacts), 1u);

  EXPECT_TRUE(DeleteGWItem(Link, "e1", calendar));
  EXPECT_EQ(CallsOf("DeleteEvent"), std::vector<std::string>{"DeleteEvent F:Calendar|e1"});
  EXPECT_EQ(listings(calendar), 2u);
  // Refused, and still forgotten.
  EXPECT_FALSE(DeleteGWItem(Link, "c1", contacts));
  EXPECT_EQ(CallsOf("DeleteContact"), std::vector<std::string>{"DeleteContact F:Contacts|c1"});
  EXPECT_EQ(listings(contacts), 2u);

  const TMailboxInfo tasks = Info("Tasks");
  TGWFolderItem item;
  ASSERT_TRUE(MoveCopyGWItem(Link, true, calendar, "e1", tasks, item));
  EXPECT_EQ(CallsOf("MoveItem"), std::vector<std::string>{"MoveItem F:Calendar|e1|Tasks"});
  // A move is answered with "1" for success and the item keeps its id. A copy is answered with the
  // new id, here "e2".
  EXPECT_EQ(item.gw_uid, "e1");
  EXPECT_EQ(item.Title, "Moved");
  // The details are read from the target folder's session, since the item is there by now.
  EXPECT_EQ(CallsOf("GetEventInfo").back().rfind("GetEventInfo F:Tasks|e1|", 0), 0u);
  EXPECT_EQ(listings(calendar), 3u);

  TGWFolderItem copy;
  ASSERT_TRUE(MoveCopyGWItem(Link, false, calendar, "e1", tasks, copy));
  EXPECT_EQ(copy.gw_uid, "e2");
  EXPECT_EQ(CallsOf("GetEventInfo").back().rfind("GetEventInfo F:Tasks|e2|", 0), 0u);
  // A copy leaves the source's list as it was.
  EXPECT_EQ(listings(calendar), 3u);

  // Moved into a folder that cannot be opened: done, the id kept, no
  // details, and logged.
  TMailboxInfo gone = tasks;
  gone.General.RawMailbox = "Gone";
  TGWFolderItem lost;
  // The groupware has already moved the item when the target fails to open. Returning false would
  // tell the caller that the item is still at its source.
  EXPECT_TRUE(MoveCopyGWItem(Link, true, calendar, "e1", gone, lost));
  EXPECT_EQ(lost.gw_uid, "e1");
  EXPECT_TRUE(lost.Title.empty());
  EXPECT_EQ(test::TodaysLogLines(ltIMAP, "IMAPGW: Item kept, but its target folder could not be opened: Gone").size(),
            1u);

  Change([&] { Items["MoveItem"] = "0"; });
  Restart(Script());
  EXPECT_FALSE(MoveCopyGWItem(Link, true, calendar, "e1", tasks, item));
}

// The store object of a linked folder adds, moves in and expunges through
// the link; a refused single item hands back the groupware's error.
TEST_F(GWLinkTest, StoreObjectAddsAndExpungesThroughTheLink) {
  Items = {
      {"AddEventInfo", "ev5"},
      {"AddAttachment", "1"},
      {"GetEventInfo", "Evn_EditCounter&EvnTitle&EvnComplete\r\n1&a.txt&5\r\n"},
      {"MoveItem", "1"},
      {"DeleteEvent", "1"},
      {"GetLastError", "12:Item is read-only"},
  };
  StartGroupware();
  const std::string message = Dir / "msg.eml";
  std::ofstream(message, std::ios::binary)
      << "From: a@example.org\r\nContent-Type: text/plain; name=\"a.txt\"\r\n\r\nhello\r\n";
  const TMailboxInfo files = Info("Files");
  std::filesystem::create_directories(files.Specific.FullFolderPath);
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(Link.Email, files, nullptr, false, &Link));
  uint32_t uid = 0;
  std::string id;
  // The item is sent as a file and indexed under the id the groupware gave it, so the store can be
  // searched for "ev5" and finds the UID returned here.
  ASSERT_TRUE(store.AddCopyFile(message, kFlagSeen, nullptr, true, uid, id, "", 0, "", false, nullptr, nullptr));
  EXPECT_EQ(id, "ev5");
  EXPECT_FALSE(std::filesystem::exists(message)) << "a moved message's file goes once stored";
  ASSERT_NE(store.FindByFull("ev5"), nullptr);
  EXPECT_EQ(store.FindByFull("ev5")->UID(), uid);

  // Moved in from another linked folder.
  std::vector<uint32_t> uids;
  std::vector<std::string> ids;
  const TMailboxInfo calendar = Info("Calendar");
  // With a linked source folder the first list holds groupware ids and not paths of files, and the
  // move is done by one "MoveItem" between the two folders.
  ASSERT_TRUE(store.AddCopyFiles({"e1"}, {0}, {"&"}, true, uids, &ids, "", nullptr, nullptr, &calendar, false,
                                 nullptr, nullptr));
  EXPECT_EQ(CallsOf("MoveItem"), std::vector<std::string>{"MoveItem F:Calendar|e1|Files"});
  EXPECT_EQ(ids, std::vector<std::string>{"e1"});
  EXPECT_EQ(store.GetItemCount(), 2);

  // A refused store: False, with the groupware's code and text.
  int32_t code = 0;
  std::string info;
  const TMailboxInfo calendarFolder = calendar;
  std::filesystem::create_directories(calendarFolder.Specific.FullFolderPath);
  TMessageStoreObject events(false);
  ASSERT_TRUE(events.OpenBox(Link.Email, calendarFolder, nullptr, false, &Link));
  // The path names no existing file, because the text passed along is what is stored. With no
  // answer scripted for "AddvCalendar" the groupware refuses it.
  EXPECT_FALSE(events.AddCopyFile(Dir / "none.eml", 0, nullptr, false, uid, id, "BEGIN:VCALENDAR", 0, "", false,
                                  &code, &info));
  EXPECT_EQ(code, 1012);
  EXPECT_EQ(info, "Item is read-only");

  // The flag is set and saved under the lock, and the lock is given back before Expunge() is
  // called.
  std::unique_ptr<TIMAPLockInfo> lock = store.LockBox(false);
  ASSERT_TRUE(lock);
  store.FindByFull("ev5")->SetFlags(kFlagDeleted);
  ASSERT_TRUE(store.SaveBox(lock.get()));
  store.UnlockBox(lock, false);
  // Emptied so that what is found below comes from the expunge alone. "ev5" was added first and so
  // has position 1; "e1" stays.
  store.UpdateList.clear();
  store.Expunge();
  EXPECT_EQ(store.UpdateList, std::vector<std::string>{"* 1 EXPUNGE"});
  EXPECT_EQ(CallsOf("DeleteEvent"), std::vector<std::string>{"DeleteEvent F:Files|ev5"});
  EXPECT_EQ(store.FindByFull("ev5"), nullptr);
}

TEST_F(GWLinkTest, MimeTypesAndClasses) {
  // Type 'M' and a zero type have no item format and give an empty string.
  const struct {
    char Type;
    const char* Mime;
  } types[] = {{'E', "text/calendar"},
               {'J', "text/vjournal"},
               {'T', "text/vtodo"},
               {'N', "text/vnote"},
               {'C', "text/vcard"},
               {'F', "application/octet-stream"},
               {'M', ""},
               {0, ""}};
  for (const auto& t : types) EXPECT_EQ(GWMimeType(t.Type), t.Mime) << t.Type;
  // A contacts folder takes class L as well as its own class C. For the other pairs tried here the
  // class has to equal the type, and a missing class fits nothing.
  EXPECT_TRUE(GWItemClassFits('C', 'L'));
  EXPECT_TRUE(GWItemClassFits('C', 'C'));
  EXPECT_FALSE(GWItemClassFits('C', 'E'));
  EXPECT_FALSE(GWItemClassFits('E', 'T'));
  EXPECT_FALSE(GWItemClassFits('E', 0));

  // Malformed answers read as no data or as fewer fields, never more.
  const char* const bad[] = {"", "-1", "\r\n", "&&&\r\n&&", "Evn_ID\r\n", "\x01\x02&%zz\r\n%&%\r\n"};
  for (const char* answer : bad) {
    TGWFolderItemArray items;
    ReadGWItemList(answer, 'E', true, items);
    EXPECT_TRUE(items.empty()) << answer;
    TGWFolderInfoRow row;
    EXPECT_FALSE(ReadGWFolderInfo(answer, row)) << answer;
    // Without its columns a folder list names no folder.
    std::vector<TGWFolderListRow> folders;
    ReadGWFolderList(answer, folders);
    // Rows may come back from such an answer, but without an id, so nothing can be written to a
    // folder by mistake.
    for (const TGWFolderListRow& folder : folders) EXPECT_TRUE(folder.Id.empty()) << answer;
  }
  std::vector<TGWFolderListRow> folders;
  // "-1" and an empty answer are failures and return false, which a caller can tell from a list
  // without rows.
  EXPECT_FALSE(ReadGWFolderList("-1", folders));
  EXPECT_FALSE(ReadGWFolderList("", folders));
}

}  // namespace
}  // namespace gs

namespace gs {
namespace {

// A linked folder's store lists the groupware folder when its change id
// moves: an edited item is expunged and comes back with a new UID, an
// unchanged id lists nothing and a failed listing keeps the items.
TEST_F(GWLinkTest, StoreOfALinkedFolderFollowsTheGroupwareItems) {
  const std::string header = "Evn_ID&Evn_EditCounter&EvnTitle&EvnClass\r\n";
  Change([&] {
    Items = {{"GetEventLastModified", "t1"}, {"GetEventList", header + "e1&1&One&E\r\ne2&1&Two&E\r\n"}};
  });
  StartGroupware();
  const TIMAPStoreSettings saved = IMAPStoreSettings();
  // The store reads its log mode from its published settings. They are published again here
  // because the test counts the lines of the synchronization.
  PublishIMAPStoreSettings(MailServer(), saved);  // the record's log mode
  const TMailboxInfo calendar = Info("Calendar");
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(Link.Email, calendar, nullptr, false, &Link));
  ASSERT_EQ(store.GetItemCount(), 2);
  const TMessageStoreItem* two = store.FindByFull("e2");
  ASSERT_TRUE(two);
  // The name is the edit counter and the groupware id. An edit raises the counter and so changes
  // the name, which is how the store notices it.
  EXPECT_EQ(two->Name(), "1|e2");
  const uint32_t oldUID = two->UID();
  EXPECT_EQ(store.GetUnseenCount(), 0u) << "groupware items arrive seen";

  // The answers change only while no stand-in runs (its thread reads them).
  Groupware.reset();
  Change([&] { Items["GetEventLastModified"] = "t2"; });
  Change([&] { Items["GetEventList"] = header + "e1&1&One&E\r\ne2&2&Two edited&E\r\n"; });
  StartGroupware();
  ASSERT_TRUE(store.RefreshBox(true, nullptr, false, false));
  // Item e2 was second in the list, hence position 2. It is removed and added again, so the count
  // stays at two while the UID grows, because an IMAP client takes a message under a known UID to
  // be unchanged.
  EXPECT_EQ(store.UpdateList, std::vector<std::string>{"* 2 EXPUNGE"});
  ASSERT_EQ(store.GetItemCount(), 2);
  two = store.FindByFull("e2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Name(), "2|e2");
  EXPECT_GT(two->UID(), oldUID);
  EXPECT_EQ(store.GetExpungedSince(0), std::to_string(oldUID));
  // Two lines: one from opening the box and one from this refresh, each with two items listed.
  EXPECT_EQ(test::TodaysLogLines(ltIMAP, "IMAP - done GW Synchronization of " + store.Path + " - listed 2 items").size(),
            2u);

  // The same change id: no listing.
  const size_t lists = CallsOf("GetEventList").size();
  ASSERT_TRUE(store.RefreshBox(true, nullptr, false, false));
  EXPECT_EQ(CallsOf("GetEventList").size(), lists);
  EXPECT_TRUE(store.UpdateList.empty());

  // A listing that fails leaves the items as they are.
  Groupware.reset();
  // A new change id is needed to make the store ask for the list at all; the empty answer then
  // makes that listing fail.
  Change([&] { Items["GetEventLastModified"] = "t3"; });
  Change([&] { Items["GetEventList"] = ""; });
  StartGroupware();
  ASSERT_TRUE(store.RefreshBox(true, nullptr, false, false));
  // Proves that the listing was tried, so the kept items are not merely the result of skipping it.
  EXPECT_GT(CallsOf("GetEventList").size(), 0u);
  EXPECT_EQ(store.GetItemCount(), 2);
  EXPECT_TRUE(store.UpdateList.empty());
  // Publishes the saved log level and settings again, so that later tests do not inherit this
  // test's logging.
  TMailServer before = MailServer();
  before.Set(TMailServer::IMAPLogMode, saved.IMAPLogLevel);
  PublishIMAPStoreSettings(before, saved);
}

}  // namespace
}  // namespace gs
