// The save suites' fixture: the login fixture (folders, domains, logs,
// account-call recorders) with a groupware service of the test's own on the
// command pipe (every command recorded, replies scripted by command name)
// and a recorder of the save's calls into later subsystems.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/RuntimeHooks.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/tests/LoginTestSupport.h"
#include "net/PipeObjs.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"

namespace gs::test {

// A reply that announces more bytes than it sends and then hangs up.
inline constexpr const char* kCutShortReply = "\x01cut-short";

// The groupware service: answers each command frame on its pipe with the
// reply scripted for the command's name ("" when none), one connection after
// another, and records the commands as "Name(a1,a2,...)", trailing empty
// arguments left out.
class TGroupwareStandIn {
public:
  // The runtime folder and the service-name hook are process-wide, so both are replaced before the
  // pipe thread starts and it runs with them in place; the old values wait for the destructor.
  TGroupwareStandIn() {
    FOldFolder = RuntimeFolder();
    SetRuntimeFolder(FFolder.Path());
    FOldNames = RuntimeHooks().ServiceTypeName;
    // The hook is a plain function pointer, so the lambda may capture nothing. It gives the
    // calendar service the same name the pipe below listens under; other services get an empty
    // name.
    RuntimeHooks().ServiceTypeName = [](uint8_t service, bool, bool) {
      return service == kServiceCalendar ? std::string("TarnvekCalendar") : std::string();
    };
    FThread = MakeThread<TPipeServerWaitThread>(
        "TarnvekCalendar", [this](TPipeServerThread*&, TPipeServer* pipe) { Serve(*pipe); }, 2000);
    // A constructor cannot use the fatal ASSERT macros, so a pipe that fails to listen is reported
    // here and the test goes on.
    EXPECT_TRUE(FThread->Listening());
  }
  // The thread runs Serve on this object's lock, replies and command list, so it is ended and
  // waited for before the hook, the folder or a member goes away.
  ~TGroupwareStandIn() {
    FThread->Disconnect();
    FThread->WaitFor();
    FThread.reset();
    RuntimeHooks().ServiceTypeName = FOldNames;
    SetRuntimeFolder(FOldFolder);
  }

  // A reply stays until it is replaced, so a command sent twice gets the same answer twice.
  void Reply(const std::string& command, const std::string& reply) {
    std::lock_guard<std::mutex> guard(FLock);
    FReplies[command] = reply;
  }
  // Returns a copy made under the lock, so a test can compare it while the pipe thread goes on
  // recording.
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> guard(FLock);
    return FCommands;
  }
  // Forgets the recorded commands but keeps the scripted replies.
  void Clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FCommands.clear();
  }
  // The replies of an administrator login and a group that exists.
  void ScriptWorkingGroupware() {
    Reply("LoginUser", "session-1");
    Reply("OpenGroup", "group-7");
    Reply("AddGroup", "1");
    Reply("GetGroupUsers", "USRID&USREMAIL\n");
  }

private:
  // Reads an 8-byte head and then the payload. False means the head was short, the length was
  // below 4 or the payload did not arrive, and Serve then ends the connection.
  static bool ReadFrame(TPipe& pipe, std::string& payload) {
    std::string head;
    if (!pipe.ReadStr(head, 8, true) || head.size() != 8) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    // Bytes 4 to 7 hold the length, lowest byte first, and it counts its own four bytes: 10 means
    // 6 payload bytes, 4 an empty payload. The last byte is widened to unsigned before the shift,
    // since a value of 128 or more would overflow a signed int.
    const uint32_t len = b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t(b[7]) << 24);
    payload.clear();
    return len >= 4 && (len == 4 || pipe.ReadStr(payload, len - 4, true));
  }
  // Runs on the pipe thread, one call per connection, until a frame cannot be read, a reply cannot
  // be written or a cut-short reply is sent.
  void Serve(TPipeServer& pipe) {
    std::string payload;
    while (ReadFrame(pipe, payload)) {
      std::vector<std::string> args;
      // The arguments are encoded one by one, so a semicolon inside an argument does not split it.
      for (const std::string& part : SplitText(payload, ';')) args.push_back(Base64DecodeStr(part));
      while (args.size() > 1 && args.back().empty()) args.pop_back();
      std::string line = args.empty() ? std::string() : args[0];
      line += "(";
      // An empty argument in the middle keeps its place: AddGroup with "a", "" and "b" is recorded
      // as "AddGroup(a,,b)".
      for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? "," : "") + args[i];
      line += ")";
      std::string reply;
      {
        // The command is recorded before its reply is sent, so a caller that has its answer finds
        // the command in the list. Looking up an unscripted name inserts an empty reply, which is
        // what gets sent. The lock is released before the pipe is written.
        std::lock_guard<std::mutex> guard(FLock);
        FCommands.push_back(line);
        reply = FReplies[args.empty() ? std::string() : args[0]];
      }
      if (reply == kCutShortReply) {
        // The explicit size of 6 keeps the NUL bytes, at which a C string would end. The length
        // announced is 0x40, that is 64, and two bytes follow.
        pipe.WriteStr(std::string("\x40\0\0\0ab", 6));
        return;
      }
      if (!pipe.WriteLenStr(reply)) return;
    }
  }

  TempDir FFolder;
  std::string FOldFolder;
  std::string (*FOldNames)(uint8_t, bool, bool) = nullptr;
  // Guards FReplies and FCommands, which the test's thread and the pipe thread share.
  std::mutex FLock;
  std::map<std::string, std::string> FReplies;
  std::vector<std::string> FCommands;
  TThreadPtr<TPipeServerWaitThread> FThread;
};

// The save's calls into later subsystems, recorded one line each; the
// password pushes answer as scripted.
class TSaveCallsRecorder : public IAccountSaveCalls {
public:
  bool ChangeDirectoryPassword(const std::string& domain, const std::string& address,
                               const std::string& password) override {
    Calls.push_back("directory-password " + domain + " " + address + " " + password);
    return DirectoryAccepts;
  }
  bool ChangeLibraryPassword(const std::string& address, const std::string& value,
                             const std::string& password) override {
    Calls.push_back("library-password " + address + " " + value);
    // An empty std::function throws when called, so without a scripted Library the push is
    // answered with false.
    return Library ? Library(address, value, password) : false;
  }
  bool IsDirectoryDomain(const std::string& domain) override { return DirectoryDomains.count(domain) > 0; }
  void SyncAccountToDirectory(const TUserSetting& oldAccount, const TUserSetting& newAccount,
                              const std::string& domain, bool update) override {
    // Accounts are recorded by first alias: "peter;pete" appears as "peter".
    Calls.push_back("directory-sync " + CutAtSemicolon(oldAccount.Get(TUserSetting::Alias)) + " " +
                    CutAtSemicolon(newAccount.Get(TUserSetting::Alias)) + " " + domain + (update ? " update" : ""));
  }
  void AccountChanged(const std::string& domain, const std::string& alias, TAccountChangeType change) override {
    // Changes are kept apart from Calls, so a test can check either list without the other; the
    // change type is recorded as its number.
    Changes.push_back(domain + " " + alias + " " + std::to_string(change));
  }
  void RenameRSSUser(const std::string& oldAddress, const std::string& newAddress) override {
    Calls.push_back("rss " + oldAddress + " " + newAddress);
  }
  bool RenameSendersOwner(const std::string& oldAddress, const std::string& newAddress) override {
    Calls.push_back("senders " + oldAddress + " " + newAddress);
    return true;
  }
  void SetSharedGroupFolder(const std::string& address, const std::string& folder, bool remove) override {
    Calls.push_back("shared-folder " + address + " " + folder + (remove ? " remove" : ""));
  }
  bool ConvertMailboxFolders(const std::string& path, bool wasIMAP, bool check) override {
    Calls.push_back(std::string("convert ") + path + (wasIMAP ? " was-imap" : " was-pop3") +
                    (check ? " check" : ""));
    return true;
  }
  bool CallControlCommand(const std::string& command, const std::string& a1, const std::string& a2) override {
    Calls.push_back("control " + command + " " + a1 + " " + a2);
    return true;
  }

  bool DirectoryAccepts = true;
  std::set<std::string> DirectoryDomains;
  std::function<bool(const std::string&, const std::string&, const std::string&)> Library;
  std::vector<std::string> Calls;
  std::vector<std::string> Changes;
};

class AccountSaveTest : public LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org", "other.org"});
    savedSave = AccountSaveSettings();
    TAccountSaveSettings s;
    s.GroupwareAdminUser = "gwadmin";
    s.GroupwareAdminPassword = kAdminPassword;
    s.GroupwareTimeout = 2000;
    SetAccountSaveSettings(s);
    // The recorder is a member of the fixture, so TearDown must put the previous receiver back
    // before the fixture is destroyed.
    previousSaveCalls = SetAccountSaveCalls(&saveCalls);
    LogsOn();
  }
  void TearDown() override {
    SetAccountSaveCalls(previousSaveCalls);
    SetAccountSaveSettings(savedSave);
    LoginTest::TearDown();
  }
  // Works on a copy of the current settings, so what the callback does not touch stays as SetUp or
  // an earlier change left it.
  void ChangeSave(const std::function<void(TAccountSaveSettings&)>& change) {
    TAccountSaveSettings s = AccountSaveSettings();
    change(s);
    SetAccountSaveSettings(s);
  }
  // The record stored at the number of example.org.
  static TUserSetting Stored(int32_t number, const std::string& domain = "example.org") {
    TUserSetting a;
    EXPECT_GT(ReadAccountRecord(domain, a, number), 0) << number;
    return a;
  }
  static TUserSetting Account(TAliasAttribute kind, const std::string& aliases, const std::string& name = "") {
    TUserSetting a;
    a.Set(TUserSetting::Attribute, kind);
    a.Set(TUserSetting::Alias, aliases);
    a.Set(TUserSetting::Name, name);
    return a;
  }
  // A new account of example.org saved; its record number.
  int32_t SaveNew(TUserSetting& account, const std::string& domain = "example.org") {
    // The number starts at -1 for a new account, and SaveAccount fills in the record's number.
    int32_t number = -1;
    EXPECT_TRUE(SaveAccount(domain, account, number, "admin")) << account.Get(TUserSetting::Alias);
    return number;
  }

  static constexpr const char* kAdminPassword = "Gw-Adm1n-S3cret";
  // Constructed with the fixture, so the pipe is listening before SetUp runs, and it is stopped
  // after TearDown.
  TGroupwareStandIn groupware;
  TSaveCallsRecorder saveCalls;
  TAccountSaveSettings savedSave;
  IAccountSaveCalls* previousSaveCalls = nullptr;
};

}  // namespace gs::test
