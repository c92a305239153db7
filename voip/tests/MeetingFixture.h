// The world of the meeting tests: a configuration folder of their own (the
// conference list lives there), the IM service's command pipe played by the
// test (the conference service's commands are recorded and answered from a
// table), and the meeting settings published for the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/CommandPipeHost.h"
#include "testsupport/TestSupport.h"
#include "voip/MeetingAPI.h"
#include "voip/VoIPSettings.h"

namespace gs::test {

// The conference service behind the IM command pipe.
class TConferenceService {
public:
  bool Start() {
    return FPipe.Start(ServiceTypeName(stIM, false, false),
                       [this](int32_t, const std::vector<std::string>& Args) { return Answer(Args); });
  }
  void Stop() { FPipe.Stop(); }
  const std::string& Error() const { return FPipe.Error(); }
  void SetReply(const std::string& Command, const std::string& Reply) {
    std::lock_guard guard(FLock);
    FReplies[Command] = Reply;
  }
  // Commands of that name hold their answer until Release.
  void Hold(const std::string& Command) {
    std::lock_guard guard(FLock);
    FHeld = Command;
  }
  void Release() {
    std::lock_guard guard(FLock);
    FHeld.clear();
    FWake.notify_all();
  }
  // Each command received: its name and arguments, joined by "|".
  std::vector<std::string> Commands() {
    std::lock_guard guard(FLock);
    return FCommands;
  }
  int Count(const std::string& Command) {
    std::lock_guard guard(FLock);
    int n = 0;
    for (const std::string& c : FCommands) n += c == Command || c.rfind(Command + "|", 0) == 0;
    return n;
  }

private:
  std::string Answer(const std::vector<std::string>& Args) {
    std::unique_lock guard(FLock);
    std::string line;
    size_t used = Args.size();
    while (used > 1 && Args[used - 1].empty()) --used;
    for (size_t i = 0; i < used; ++i) line += (i ? "|" : "") + Args[i];
    FCommands.push_back(line);
    const std::string name = Args.empty() ? std::string() : Args[0];
    FWake.wait(guard, [&] { return FHeld != name; });
    const auto found = FReplies.find(name);
    return found == FReplies.end() ? std::string() : found->second;
  }

  TCommandPipeHost FPipe;
  std::mutex FLock;
  std::condition_variable FWake;
  std::string FHeld;
  std::map<std::string, std::string> FReplies;
  std::vector<std::string> FCommands;
};

class MeetingTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedConfig = ConfigPath();
    SetConfigPath(FConfig.Path() + "/");
    // The command pipe's socket lives in a run-time folder of the test's own.
    FSavedRuntime = RuntimeFolder();
    SetRuntimeFolder(FConfig / "run");
    FSavedRecord = MailServer();
    ASSERT_TRUE(Service.Start()) << Service.Error();
  }
  void TearDown() override {
    Service.Release();
    Service.Stop();
    MailServer() = FSavedRecord;
    PublishVoIPSettings(MailServer());
    SetConfigPath(FSavedConfig);
    SetRuntimeFolder(FSavedRuntime);
  }
  void Publish() { PublishVoIPSettings(MailServer(), Settings); }
  std::string ListFile() const { return FConfig / kConferencesFileName; }
  std::string ListText() const {
    std::ifstream in(ListFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The list file's modification time in seconds; -1 when missing.
  int64_t ListTime() const {
    struct stat st {};
    return stat(ListFile().c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
  }
  // A meeting made here, as the groupware API makes one.
  static std::unique_ptr<TMeetingItem> NewMeeting(const std::string& Organizer, const std::string& Summary) {
    std::unique_ptr<TMeetingItem> item = TMeetingItem::ImportFromParams("organizer=" + Organizer + "&summary=" +
                                                                        Summary + "&desktop=1&type=web");
    int32_t err = 0;
    item->CreateMeeting(Organizer, err);
    return item;
  }

  TConferenceService Service;
  TVoIPSettings Settings;
  TempDir FConfig;

private:
  std::string FSavedConfig;
  std::string FSavedRuntime;
  TMailServer FSavedRecord;
};

}  // namespace gs::test
