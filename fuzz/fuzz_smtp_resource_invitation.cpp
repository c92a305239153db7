// Invitations inside incoming mail to a resource: the input is the message
// (any MIME, any text/calendar part), then, cut at "\n--\n", the groupware's
// answers to the resource's commands in the order they come (session ids,
// the folder list, free/busy times, the reply to send). The resource reads
// the invitation, books or declines through the groupware command pipe and
// never changes the message file; every command it sends is one of the
// groupware's.
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/RuntimeHooks.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "net/PipeObjs.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ControlTools.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitInvitations.h"
#include "smtp/SMTPUnitSettings.h"

namespace {

constexpr char kCalendarPipe[] = "TarnvekCalendar";

std::string gMessage;
std::mutex gLock;
std::vector<std::string> gReplies;
size_t gNext = 0;
std::set<std::string> gCommands;

// The groupware service: one command a connection (its name and arguments,
// Base64 fields joined by ";"), answered with the next reply of the input.
void ServeGroupware(gs::TPipeServer* server) {
  while (server->Connect()) {
    std::string head, payload;
    if (!server->ReadStr(head, 8, true) || head.size() != 8) continue;
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    const uint32_t length = b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t(b[7]) << 24);
    if (length < 4 || (length > 4 && !server->ReadStr(payload, length - 4, true))) continue;
    std::string reply;
    {
      std::lock_guard<std::mutex> guard(gLock);
      gCommands.insert(gs::Base64DecodeStr(payload.substr(0, payload.find(';'))));
      if (gNext < gReplies.size()) reply = gReplies[gNext++];
    }
    server->WriteLenStr(reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  const std::string& scratch = gs::fuzz::ScratchFolder();
  gs::SetRuntimeFolder(scratch + "run");
  FUZZ_CHECK(gs::EnsureRuntimeFolder());
  gs::RuntimeHooks().ServiceTypeName = [](uint8_t service, bool, bool) {
    return service == gs::kServiceCalendar ? std::string(kCalendarPipe) : std::string();
  };
  gs::TSMTPEngineSettings settings = gs::SMTPEngineSettings();
  settings.GroupwareServiceToken = "svc-token";
  settings.GroupwareTimeout = 2000;
  gs::SetSMTPEngineSettings(settings);
  gs::MailServer().Set(gs::TMailServer::GroupwareAdminUser, "gwadmin");
  std::ofstream(scratch + "organizers.txt", std::ios::binary) << "ann@example.org\r\n";
  gMessage = scratch + "invitation.eml";
  // Lives as long as the process.
  auto* server = new gs::TPipeServer(kCalendarPipe, 0);
  FUZZ_CHECK(server->Listening());
  std::thread(ServeGroupware, server).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  // One byte of switches; then the message and the groupware's answers.
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> parts = gs::fuzz::CutAtMarks(rest, 17);
  {
    std::lock_guard<std::mutex> guard(gLock);
    gReplies.assign(parts.begin() + 1, parts.end());
    gNext = 0;
    gCommands.clear();
  }
  std::ofstream(gMessage, std::ios::binary | std::ios::trunc) << parts[0];

  gs::TSMTPEngineSettings settings = gs::SMTPEngineSettings();
  settings.GroupwareMode = data[0] & 1 ? 2 : 0;  // with or without sharing
  gs::SetSMTPEngineSettings(settings);
  gs::TUserSetting room;
  room.Set(gs::TUserSetting::Attribute, gs::aaResource);
  room.Set(gs::TUserSetting::Alias, "room");
  room.Set(gs::ResourceFields::ResourceOrganizersFile, std::string("organizers.txt"));
  gs::TSMTPConnection c;
  c.FileName = gMessage;
  c.From = "<ann@example.org>";
  c.Auth = (data[0] & 2) != 0;
  c.LocalUserEmail = "ann@example.org";
  c.Recipient = "<room@example.org>;";
  c.Recipients = 1;
  gs::HandleResource(c, room, "<room@example.org>");
  FUZZ_CHECK(gs::fuzz::FileText(gMessage) == parts[0]);

  static const std::set<std::string> kKnown = {
      gs::kGroupwareLoginCommand,      gs::kGroupwareLogoutCommand,     gs::kGroupwareSubstituteCommand,
      gs::kGroupwareOpenGroupCommand,  gs::kGroupwareFolderListCommand, gs::kGroupwareOpenFolderCommand,
      gs::kGroupwareProcessCommand,    gs::kGroupwareFreeBusyCommand};
  std::lock_guard<std::mutex> guard(gLock);
  for (const std::string& command : gCommands) FUZZ_CHECK(kKnown.count(command) == 1);
  return 0;
}
