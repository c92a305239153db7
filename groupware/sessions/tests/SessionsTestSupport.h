// The session suites' helpers: recorders for the entry, directory and
// meeting tables, sessions made for one test and dropped afterwards, and a
// groupware database on one kind with the shipped definitions.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ThreadLocks.h"
#include "accounts/DomainUnitCore.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreZones.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/DBTestSupport.h"

namespace gs::test {

// Every call through the served tables, as "Name(arg|arg...)".
class TSessionCallRecorder {
public:
  TSessionCallRecorder() {
    Current() = this;
    FEntries.OpenGroup = [](const std::string& id, const std::string& group, const std::string&, int32_t flags) {
      Note("OpenGroup", {id, group, std::to_string(flags)});
      return true;
    };
    FEntries.CloseSubscribedGroupSessions = [](TGWSessionObject& s, const std::string& p) {
      Note("CloseSubscribed", {s.SessionID, p});
    };
    FEntries.ReleaseHolidays = [](TGWSessionObject& s) { Note("ReleaseHolidays", {s.SessionID}); };
    FEntries.ReleaseTags = [](TGWSessionObject& s, const std::string& g) { Note("ReleaseTags", {s.SessionID, g}); };
    FEntries.RefreshEventReminders = [](const std::string& g, const std::string& i, const std::string& e,
                                        const std::string& o, const std::string& f, bool d) {
      if (Current()->ThrowOnReminder) throw std::runtime_error("reminder list broken");
      Note("Refresh", {g, i, e, o, f, d ? "1" : "0"});
    };
    FEntries.InvalidateGroupChatCache = [](TGWSessionObject& s, const std::string& f) {
      Note("Invalidate", {s.SessionID, f});
    };
    FEntries.SyncAccountAddressBooks = [](const std::string& a, const std::string& f) {
      Note("SyncAccountAddressBooks", {a, f});
      return true;
    };
    FEntries.SyncAllAddressBooks = [] {
      Note("SyncAllAddressBooks", {});
      return true;
    };
    FEntries.RefreshWeatherCalendars = [] {
      Note("RefreshWeatherCalendars", {});
      return true;
    };
    FDirectory.PublishItemToLDAP = [](TGWSessionObject&, const std::string& g, const std::string& c, int32_t a,
                                      bool full) {
      Note("Publish", {g, c, std::to_string(a), full ? "1" : "0"});
      return true;
    };
    // The directory sees a group session; the recorder notes its group and
    // the title it had.
    FDirectory.IsLDAPPublishedGroup = [](TGWSessionObject& s, const std::string& id) {
      const TGroupSession* g = FindGroupSession(s, id);
      return g && g->GroupID == Current()->PublishedGroup;
    };
    FDirectory.RenameLDAPGroup = [](TGWSessionObject& s, const std::string& id, const std::string& to) {
      const TGroupSession* g = FindGroupSession(s, id);
      Note("RenameLDAPGroup", {g ? g->GroupID : "?", g ? g->GroupTitle : "?", to});
      return true;
    };
    FMeetings.SplitId = [](std::string& id, std::string& remote) {
      Note("SplitId", {id});
      const size_t at = id.find('@');
      remote = at == std::string::npos ? std::string() : id.substr(at + 1);
      if (at != std::string::npos) id.resize(at);
    };
    FPrevEntries = SetGWSessionEntries(&FEntries);
    FPrevDirectory = SetGWDirectoryCalls(&FDirectory);
    FPrevMeetings = SetGWMeetingCalls(&FMeetings);
  }
  ~TSessionCallRecorder() {
    SetGWSessionEntries(FPrevEntries);
    SetGWDirectoryCalls(FPrevDirectory);
    SetGWMeetingCalls(FPrevMeetings);
    Current() = nullptr;
  }
  TSessionCallRecorder(const TSessionCallRecorder&) = delete;
  TSessionCallRecorder& operator=(const TSessionCallRecorder&) = delete;

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCalls;
  }
  std::vector<std::string> CallsOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& call : Calls())
      if (call.rfind(name + "(", 0) == 0) out.push_back(call.substr(name.size() + 1, call.size() - name.size() - 2));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.clear();
  }

  bool ThrowOnReminder = false;
  std::string PublishedGroup;
  TGWSessionEntries FEntries;
  TGWDirectoryCalls FDirectory;
  TGWMeetingCalls FMeetings;

private:
  static TSessionCallRecorder*& Current() {
    static TSessionCallRecorder* current = nullptr;
    return current;
  }
  static const TGroupSession* FindGroupSession(const TGWSessionObject& s, const std::string& id) {
    for (const TGroupSession& g : s.GroupSessions)
      if (g.GroupSessionID == id) return &g;
    return nullptr;
  }
  static void Note(const std::string& name, std::initializer_list<std::string> args) {
    std::string line = name + "(";
    for (const std::string& a : args) line += (&a == args.begin() ? "" : "|") + a;
    TSessionCallRecorder* self = Current();
    std::lock_guard<std::mutex> lock(self->FLock);
    self->FCalls.push_back(line + ")");
  }

  mutable std::mutex FLock;
  std::vector<std::string> FCalls;
  const TGWSessionEntries* FPrevEntries = nullptr;
  const TGWDirectoryCalls* FPrevDirectory = nullptr;
  const TGWMeetingCalls* FPrevMeetings = nullptr;
};

// Sessions made by a test leave the table at its end.
class TSessionsFixture {
protected:
  ~TSessionsFixture() {
    for (TGWSessionRef& s : FMade)
      if (s) GetSessionObject(s->SessionID, true, true);
  }
  TGWSessionRef Make() {
    TGWSessionRef s = NewSessionObject();
    FMade.push_back(s);
    return s;
  }
  // A group session entry of Session with that id suffix.
  static TGroupSession& AddGroup(TGWSessionObject& Session, const std::string& Suffix, const std::string& GroupID) {
    TGroupSession group;
    group.GroupSessionID = Session.SessionID + "-" + Suffix;
    group.GroupID = GroupID;
    Session.GroupSessions.push_back(group);
    return Session.GroupSessions.back();
  }
  static bool InTable(const std::string& id) {
    TThreadLockGuard lock(0, "test");
    return GWSessionTable().Get(id) != nullptr;
  }

  std::vector<TGWSessionRef> FMade;
};

// A groupware database of one kind with the shipped tables.
class TSessionDBFixture : public ::testing::TestWithParam<TDBKindSetup>, public CalendarFixture {
protected:
  void SetUp() override {
    if (GetParam().Server) GS_REQUIRE_DB_SERVER(GetParam().Server());
    MailServer().Set(TMailServer::GroupwareDBConnection, GetParam().ConnectionText(tmp, "gw"));
    MailServer().Set(TMailServer::Cache, 2);
    Publish();
    EnsureCalendarCore();
    // Taken apart by name: the suite's data folder need not exist.
    const std::filesystem::path sessions = std::filesystem::path(GS_TEST_DATA_DIR).parent_path().parent_path();
    LoadCalendarDefinitions((sessions.parent_path() / "records" / "calendar.xml").string(), tmp / "none.xml");
    for (const char* table : {"GW_Events", "GW_ContactItems", "gw_batch", "gw_log"})
      ExecGWSQL(std::string("DROP TABLE IF EXISTS ") + table, nullptr, "");
    for (const std::string& create : CalendarDefinitions()->CreateTable)
      for (const char* table : {"GW_Events (", "GW_ContactItems ("})
        if (create.find(table) != std::string::npos) Exec(create);
  }

public:
  // Drops and makes again the shipped tables named.
  static void FreshTables(std::initializer_list<const char*> Tables) {
    for (const char* table : Tables) ExecGWSQL(std::string("DROP TABLE IF EXISTS ") + table, nullptr, "");
    for (const std::string& create : CalendarDefinitions()->CreateTable)
      for (const char* table : Tables)
        if (create.find(std::string(table) + " (") != std::string::npos) Exec(create);
  }
  // The owner, group and folder tables with every table of an item's
  // children: what deleting or moving a folder's items touches.
  static void FreshFolderAndChildTables() {
    FreshTables({"GW_Owners", "GW_Groups", "GW_GroupUsers", "GW_Folders", "GW_FolderRights", "GW_Reminders",
                 "GW_EventContacts", "GW_Recurrences", "GW_Exceptions", "GW_ItemAttributes", "GW_ItemAttributeData",
                 "GW_TagItems", "GW_ContactLocations"});
  }
  static void Exec(const std::string& sql) { ASSERT_TRUE(ExecGWSQL(sql, nullptr, "")) << GetGWLastDBError(); }
  // The first column of the rows of a statement.
  static std::vector<std::string> Values(const std::string& sql) {
    std::vector<std::string> out;
    TCDBQuery* q = OpenGWQuery(sql, nullptr, false);
    for (; q && !q->Eof(); q->Next()) out.push_back(q->FieldUTF8ByIndex(0));
    ReleaseGWQuery(q);
    return out;
  }
};

// An account store of one domain in Folder ("config/", "mail/", "log/"),
// for the tests' accounts; the configuration folder and the domain list
// come back at the end.
class TOneDomainAccounts {
public:
  TOneDomainAccounts(const TempDir& Folder, const std::string& Domain)
      : FSavedConfig(ConfigPath()) {
    ForceDirectory(Folder / "config/", true);
    ForceDirectory(Folder / "mail/", true);
    MailServer().Set(TMailServer::MailPath, Folder / "mail/");
    MailServer().Set(TMailServer::LogPath, Folder / "log/");
    MailServer().Set(TMailServer::PathStyle, 1);
    PublishMailServerSettings();
    SetConfigPath(Folder / "config/");
    for (int32_t i = 0; i < GetDomainCount(); ++i) FSavedDomains.push_back(DomainByIndex(i));
    ClearDomainList();
    AddDomain(Domain, 1);
  }
  ~TOneDomainAccounts() {
    ClearDomainList();
    for (const std::string& name : FSavedDomains) AddDomain(name, 1);
    SetConfigPath(FSavedConfig);
  }
  TOneDomainAccounts(const TOneDomainAccounts&) = delete;
  TOneDomainAccounts& operator=(const TOneDomainAccounts&) = delete;

private:
  std::string FSavedConfig;
  std::vector<std::string> FSavedDomains;
};

// The process zone set for one test (made before the fixture's SetUp) and
// put back, with the zone catalogue, when it goes.
class TProcessZone {
public:
  explicit TProcessZone(const char* Zone) {
    const char* old = std::getenv("TZ");
    FHad = old != nullptr;
    if (old) FOld = old;
    setenv("TZ", Zone, 1);
    tzset();
  }
  ~TProcessZone() {
    ResetTimeZoneCatalog();
    if (FHad) setenv("TZ", FOld.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  TProcessZone(const TProcessZone&) = delete;
  TProcessZone& operator=(const TProcessZone&) = delete;

private:
  bool FHad = false;
  std::string FOld;
};

// The records' folder (the shipped "calendar.xml" and "tz.ics"), taken apart
// by name: the suite's data folder need not exist.
inline std::filesystem::path RecordsSourceFolder() {
  return std::filesystem::path(GS_TEST_DATA_DIR).parent_path().parent_path().parent_path() / "records";
}

// The shipped zone catalogue copied into the calendar folder (once the
// database fixture has set that folder) and read anew.
inline void InstallZoneCatalog() {
  std::filesystem::create_directories(CalendarPath());
  std::filesystem::copy_file(RecordsSourceFolder() / kTimeZoneCatalogFile, CalendarPath() + kTimeZoneCatalogFile,
                             std::filesystem::copy_options::overwrite_existing);
  ResetTimeZoneCatalog();
}

// The process runs in Berlin's zone while a zone test lives, and the zone
// catalogue is read afresh at its end; the zone it had comes back.
class TBerlinZoneScope : public TProcessZone {
public:
  TBerlinZoneScope() : TProcessZone("Europe/Berlin") {}

  // The session in Tokyo's zone: eight hours ahead of Berlin in November.
  static void UseTokyo(TGWSessionObject& Session) {
    ASSERT_TRUE(FindTimeZone("Asia/Tokyo", &Session.TZ));
    Session.IsTZ = true;
  }
};

inline const auto kSessionDBKindName = [](const ::testing::TestParamInfo<TDBKindSetup>& info) {
  return std::string(info.param.Name);
};

// The rows of a result text, each as column -> decoded value.
inline std::vector<std::map<std::string, std::string>> ResultRowMaps(const std::string& Text) {
  THeaderIndexList index;
  std::vector<std::map<std::string, std::string>> out;
  for (const std::string& row : ResultRows(Text, index)) {
    std::map<std::string, std::string> fields;
    for (const THeaderIndexEntry& column : index) fields[column.Header] = GetResultField(row, column.Header, index);
    out.push_back(fields);
  }
  return out;
}

}  // namespace gs::test
