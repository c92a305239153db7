// The SMS service as tests and benchmarks play it: one start call makes the
// library's SMS holder (im/SMSService.h), loads the gateway list (disabled
// gateways too), sets up the queue folder with its "_reply/" folder, starts
// one gateway thread (im/SMSGatewayUnit.h) per gateway that is to run and
// sets the active flag; one stop call clears the flag, joins the threads and
// frees the holder.
//
// Submission requests reach it three ways, and are handed on, parameters
// unchanged, to the submit handler (the library's SubmitSMSRequest unless a
// test sets a recorder) with Internal false:
//   - "SMSHTTP" through the control-command call of the runtime's service
//     requests, which the host serves while it runs (runtime's
//     SendSMSOverHTTP takes that road);
//   - "SMSHTTP" over the service's command pipe (0700 folder, peer uid
//     checked);
//   - its web interface (SubmitWebForm). Only the server itself vouches for
//     a user: the two "SMSHTTP" roads are handed on as coming from the
//     server, and "authenticated" is taken out of a web form's parameters.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSService.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/CommandPipeHost.h"

namespace gs::test {

struct TSMSHostOptions {
  std::string QueueFolder;  // made when missing
  std::vector<TSMSGatewayStruct> Gateways;
};

class TSMSTestHost final : public IServiceRequests {
public:
  using TSubmit = std::function<bool(const std::string& Parameters, bool Internal, bool FromServer)>;

  TSMSTestHost() = default;
  ~TSMSTestHost() { Stop(); }
  TSMSTestHost(const TSMSTestHost&) = delete;
  TSMSTestHost& operator=(const TSMSTestHost&) = delete;

  void SetSubmit(TSubmit Submit) { FSubmit = std::move(Submit); }
  // False with Error() when a holder exists, the folders cannot be made or
  // the pipe cannot listen.
  bool Start(const TSMSHostOptions& Options);
  // Safe twice and after a failed start.
  void Stop();
  const std::string& Error() const { return FError; }
  TCommandPipeHost& Pipe() { return FPipe; }

  const std::vector<TSMSGatewayStruct>& Gateways() const { return FOptions.Gateways; }
  // Gateway threads running now.
  int RunningGateways() const;

  // The web interface's submission: False when the host does not run or
  // the submission refused it.
  bool SubmitWebForm(const std::string& Parameters);

  // IServiceRequests: "SMSHTTP" is a submission from the server itself.
  bool CallControlCommand(const std::string& command, const std::string& request) override;
  std::string CalendarPath() override { return std::string(); }
  bool NotifyService(int, uint32_t, intptr_t, intptr_t) override { return false; }

private:
  bool Submit(const std::string& Parameters, bool FromServer);

  TSMSHostOptions FOptions;
  TSMSService* FService = nullptr;
  IServiceRequests* FPreviousRequests = nullptr;
  bool FServing = false;
  TCommandPipeHost FPipe;
  TSubmit FSubmit;
  std::string FError;
  std::vector<TThreadPtr<TSMSGateway>> FThreads;
};

// Parameters without any "authenticated" item (its name compared decoded and
// in any letter case).
std::string WithoutAuthenticated(const std::string& Parameters);

}  // namespace gs::test
