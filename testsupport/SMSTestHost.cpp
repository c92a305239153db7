#include "testsupport/SMSTestHost.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "net/ServiceCommand.h"
#include "runtime/CommandUnitServer.h"
#include "runtime/ServiceUnit.h"

namespace gs::test {

namespace {
constexpr int kIdleSliceMs = 50;
constexpr const char* kAuthenticatedName = "authenticated";

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }
}  // namespace

// Stands for a gateway's worker until the library's gateway thread exists:
// it runs from start to stop.
class TSMSTestHost::TGatewayThread final : public TSafeThread {
public:
  explicit TGatewayThread(std::atomic<int>& Running) : TSafeThread(false), FRunning(Running) {}

protected:
  void Execute() override {
    ++FRunning;
    while (!IsTerminated()) std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSliceMs));
    --FRunning;
  }

private:
  std::atomic<int>& FRunning;
};

std::string WithoutAuthenticated(const std::string& Parameters) {
  std::string kept;
  size_t start = 0;
  while (start < Parameters.size()) {
    const size_t end = std::min(Parameters.find('&', start), Parameters.size());
    const std::string item = Parameters.substr(start, end - start);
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
                     return Command == kControlCommand && Args[0] == kSMSCommandName && Submit(Args[1]) ? "1" : "";
                   })) {
    FError = "SMS host: " + FPipe.Error();
    Stop();
    return false;
  }
  FPreviousRequests = SetServiceRequests(this);
  FServing = true;
  for (const TSMSHostGateway& gateway : Options.Gateways)
    if (gateway.Enabled) FThreads.push_back(TThreadPtr<TSafeThread>(MakeThread<TGatewayThread>(FRunning).release()));
  FService->Active = true;
  FError.clear();
  return true;
}

void TSMSTestHost::Stop() {
  if (FService) FService->Active = false;
  FThreads.clear();
  FPipe.Stop();
  if (FServing) SetServiceRequests(FPreviousRequests);
  FServing = false;
  FPreviousRequests = nullptr;
  if (FService) StopSMSService();
  FService = nullptr;
}

bool TSMSTestHost::Submit(const std::string& Parameters) {
  if (!FService || !FSubmit) return false;
  FSubmit(Parameters, false);
  return true;
}

bool TSMSTestHost::SubmitWebForm(const std::string& Parameters) { return Submit(WithoutAuthenticated(Parameters)); }

bool TSMSTestHost::CallControlCommand(const std::string& command, const std::string& request) {
  return command == kSMSCommandName && Submit(request);
}

}  // namespace gs::test
