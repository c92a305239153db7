#include "testsupport/IMTestHost.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Components/Lib/StringUnitTrim.h"
#include "im/IMServerStreams.h"
#include "net/ServiceCommand.h"
#include "platform/RandomSource.h"
#include "runtime/ServiceUnit.h"

namespace gs::test {

namespace {

std::string BareLower(const std::string& JID) { return LowerCaseAscii(JID.substr(0, JID.find('/'))); }

}  // namespace

bool TIMTestHost::Start(const TIMHostOptions& Options) {
  if (FService) {
    FError = "IM host: already running";
    return false;
  }
  FService = StartIMService();
  if (!FService) {
    FError = "IM host: another IM service holder exists in this process";
    return false;
  }
  FService->DialbackSeed = Options.DialbackSeed ? *Options.DialbackSeed : RandomValue<int32_t>();
  if (!FPipe.Start(ServiceTypeName(stIM, false, false),
                   [this](int32_t Command, const std::vector<std::string>& Args) { return Answer(Command, Args); })) {
    FError = "IM host: " + FPipe.Error();
    Stop();
    return false;
  }
  FError.clear();
  return true;
}

void TIMTestHost::Stop() {
  // The stream threads read the holder's dialback seed: they go first.
  StopServerNodes();
  FPipe.Stop();
  if (FService) StopIMService();
  FService = nullptr;
  std::lock_guard guard(FLock);
  FSessions.clear();
}

std::string TIMTestHost::Answer(int32_t Command, const std::vector<std::string>& Args) {
  std::lock_guard guard(FLock);
  FCommands.push_back({Command, Args});
  if (Command != kIMCommand) return std::string();
  const auto reply = FReplies.find(Args[0]);
  if (reply != FReplies.end()) return reply->second;
  return Args[0] == kIMSendMessageCommand ? "1" : "";
}

void TIMTestHost::SetReply(const std::string& Name, const std::string& Reply) {
  std::lock_guard guard(FLock);
  FReplies[Name] = Reply;
}

std::vector<TIMHostCommand> TIMTestHost::Commands() {
  std::lock_guard guard(FLock);
  return FCommands;
}

void TIMTestHost::AddSession(const std::string& JID) {
  std::lock_guard guard(FLock);
  TIMHostSession session;
  session.JID = JID;
  FSessions[BareLower(JID)].push_back(session);
}

std::vector<TIMHostSession> TIMTestHost::Sessions(const std::string& BareJID) {
  std::lock_guard guard(FLock);
  const auto found = FSessions.find(BareLower(BareJID));
  return found == FSessions.end() ? std::vector<TIMHostSession>() : found->second;
}

void TIMTestHost::Queue(const std::string& BareJID, const std::string& XML, uint32_t Flags) {
  std::lock_guard guard(FLock);
  for (TIMHostSession& session : FSessions[BareLower(BareJID)]) {
    session.PendingXML += XML;
    session.PendingFlags |= Flags;
    session.Pending = true;
  }
}

int TIMTestHost::Wake(const std::string& BareJID, const std::string& AccountFolder) {
  std::string stored;
  if (!AccountFolder.empty()) {
    const std::string file = AccountFolder + "/" + kPendingFileName;
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      stored = text.str();
      in.close();
      unlink(file.c_str());
    }
  }
  std::lock_guard guard(FLock);
  int served = 0;
  for (TIMHostSession& session : FSessions[BareLower(BareJID)]) {
    if (!session.Pending && stored.empty()) continue;
    session.Delivered += session.PendingXML + stored;
    session.PendingXML.clear();
    session.PendingFlags = 0;
    session.Pending = false;
    ++served;
  }
  return served;
}

}  // namespace gs::test
