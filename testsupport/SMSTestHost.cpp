/*
 * Runs the SMS service inside the calling process and routes submissions to it. Start takes the
 * service holder, prepares the folders, opens the command pipe, installs itself as the receiver of
 * service requests and then starts the gateway threads; Stop undoes this and also cleans up after
 * a Start that failed halfway. Pipe, control command and web form meet in the private Submit,
 * which picks the test's recorder or the library. The gateway threads belong to FThreads, while
 * the service lists them as plain pointers under kSMSGatewayThreadLock.
 */
#include "testsupport/SMSTestHost.h"

#include <sys/stat.h>

#include <algorithm>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "im/SMSSubmitUnit.h"
#include "net/ServiceCommand.h"
#include "runtime/CommandUnitServer.h"
#include "runtime/ServiceUnit.h"

namespace gs::test {

namespace {
constexpr const char* kHostLockTag = "SMSTestHost_1";
constexpr const char* kAuthenticatedName = "authenticated";

// Creates one level only, so the parent must exist. A folder already there keeps its own mode.
bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }
}  // namespace

std::string WithoutAuthenticated(const std::string& Parameters) {
  std::string kept;
  size_t start = 0;
  while (start < Parameters.size()) {
    // Without a further '&' find gives npos, and min turns that into the end of the string.
    const size_t end = std::min(Parameters.find('&', start), Parameters.size());
    const std::string item = Parameters.substr(start, end - start);
    // Decoding comes before the comparison: in "To=1&%41uthenticated=1&Text=hi" the middle name
    // becomes "authenticated" and the result is "To=1&Text=hi". Kept items are copied undecoded.
    const std::string name = LowerCaseAscii(Trim(URLDecode(item.substr(0, item.find('=')))));
    if (name != kAuthenticatedName) kept += (kept.empty() ? "" : "&") + item;
    start = end + 1;
  }
  return kept;
}

bool TSMSTestHost::Start(const TSMSHostOptions& Options) {
  if (FService) {
    FError = "SMS host: already running";
    return false;
  }
  FService = StartSMSService();
  if (!FService) {
    FError = "SMS host: another SMS service holder exists in this process";
    return false;
  }
  FOptions = Options;
  std::string folder = Options.QueueFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  if (folder.empty() || !MakeFolder(folder) || !MakeFolder(folder + kSMSReplyFolder)) {
    FError = "SMS host: cannot make the queue folder " + folder;
    Stop();
    return false;
  }
  FService->QueueFolder = folder;
  if (!FPipe.Start(ServiceTypeName(stSMS, false, false),
                   [this](int32_t Command, const std::vector<std::string>& Args) {
                     return Command == kControlCommand && Args[0] == kSMSCommandName && Submit(Args[1], true) ? "1" : "";
                   })) {
    FError = "SMS host: " + FPipe.Error();
    Stop();
    return false;
  }
  // FServing marks that the exchange took place, so a Stop after an earlier failure doesn't touch
  // the installed receiver.
  FPreviousRequests = SetServiceRequests(this);
  FServing = true;
  {
    TThreadLockGuard lock(kSMSGatewayThreadLock, kHostLockTag);
    FService->Gateways = Options.Gateways;
  }
  for (const TSMSGatewayStruct& gateway : Options.Gateways) {
    if (gateway.Disabled) continue;
    FThreads.push_back(MakeThread<TSMSGateway>(gateway));
    TThreadLockGuard lock(kSMSGatewayThreadLock, kHostLockTag);
    FService->Threads.push_back(FThreads.back().get());
  }
  FService->Active = true;
  FError.clear();
  return true;
}

void TSMSTestHost::Stop() {
  if (FService) {
    FService->Active = false;
    for (TThreadPtr<TSMSGateway>& thread : FThreads) thread->Stop();
    TThreadLockGuard lock(kSMSGatewayThreadLock, kHostLockTag);
    // The plain pointers go before FThreads frees the threads they point to.
    FService->Threads.clear();
  }
  FThreads.clear();
  // The pipe's callback uses FService, so the pipe ends before the holder does.
  FPipe.Stop();
  if (FServing) SetServiceRequests(FPreviousRequests);
  FServing = false;
  FPreviousRequests = nullptr;
  if (FService) StopSMSService();
  FService = nullptr;
}

int TSMSTestHost::RunningGateways() const {
  // A thread that has finished stays in FThreads until Stop, so the size of the list would count
  // too many.
  return static_cast<int>(
      std::count_if(FThreads.begin(), FThreads.end(), [](const TThreadPtr<TSMSGateway>& t) { return !t->Finished(); }));
}

bool TSMSTestHost::Submit(const std::string& Parameters, bool FromServer) {
  if (!FService) return false;
  return FSubmit ? FSubmit(Parameters, false, FromServer) : SubmitSMSRequest(Parameters, false, FromServer);
}

bool TSMSTestHost::SubmitWebForm(const std::string& Parameters) {
  return Submit(WithoutAuthenticated(Parameters), false);
}

bool TSMSTestHost::CallControlCommand(const std::string& command, const std::string& request) {
  return command == kSMSCommandName && Submit(request, true);
}

}  // namespace gs::test
