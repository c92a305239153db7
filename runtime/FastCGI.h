// What the web component shares about its FastCGI worker processes: the
// process records, a per-thread keep-alive register, the environment given
// to new workers, and the shutdown that stops them all. Starting workers and
// handing them requests belongs to the web component.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/DateTimeCore.h"
#include "platform/ProcessSpawn.h"

namespace gs {

class TCustomWinSocket;
struct TFCGI_Process;

inline constexpr const char* kFastCGIDefaultEnvironment = "PHP_FCGI_MAX_REQUESTS=20000";
inline constexpr int kFastCGIRetryMs = 500;
// How long the shutdown waits for busy workers before it ends them.
inline constexpr int kFastCGIDefaultShutdownWaitMs = 30000;

struct TFCGI_TablePermanent {
  int32_t Retired = 0;
  int32_t Broken = 0;
  int32_t Total = 0;
  int32_t TotalErr = 0;
};

// One worker slot. The slot owns its connection and its worker process.
struct TFCGI_TableProcess {
  TFCGI_TableProcess();
  ~TFCGI_TableProcess();
  TFCGI_TableProcess(const TFCGI_TableProcess&) = delete;
  TFCGI_TableProcess& operator=(const TFCGI_TableProcess&) = delete;

  TFCGI_Process* Process = nullptr;
  bool Used = false;
  uint16_t Port = 0;
  std::string Addr;
  int32_t Count = 0;
  int32_t ErrorCOunt = 0;
  std::unique_ptr<TCustomWinSocket> Socket;
  TDateTime RequestStart = 0;
  TDateTime UtilizationTime = 0;
  TDateTime CreateTime = 0;
  std::string LastRequest;
  TFCGI_TablePermanent Permanent;
  // The worker process (in place of the process and thread handles).
  std::unique_ptr<TSpawnedProcess> Worker;
};

inline constexpr int kFastCGIMinutesPerDay = 1441;

struct TFCGI_Process {
  std::string Path;
  intptr_t Next = 0;
  std::vector<std::unique_ptr<TFCGI_TableProcess>> Table;
  TDateTime StartTime = 0;
  int32_t ActiveCount = 0;
  int32_t MaxActiveCount[kFastCGIMinutesPerDay] = {};
  int32_t MaxActiveDay[kFastCGIMinutesPerDay] = {};
  TDateTime LastWorkerOptimizationTime = 0;
};

struct TFastCGIProcessId {
  int64_t ProcessId = 0;
};

class TKeepAliveInfo {
public:
  TDateTime LastActivity = 0;
};

// Which threads have reported in, and when last.
class TKeepAliveService {
public:
  void KeepMeAlive(intptr_t threadId);
  // True when the thread reported in strictly after lastTime.
  bool AmIAlive(intptr_t threadId, TDateTime lastTime);
  void Remove(intptr_t threadId);
  // The thread's last report; False for a thread never seen.
  bool LastActivity(intptr_t threadId, TDateTime& when);

private:
  std::mutex CS;
  std::unordered_map<intptr_t, std::unique_ptr<TKeepAliveInfo>> Hash;
};

// Unit-wide state; valid between unit start-up and finalisation.
struct TFastCGIState {
  std::mutex FastCGICS;  // guards FastCGIProcesses and FastCGIProcessIds
  std::vector<std::unique_ptr<TFCGI_Process>> FastCGIProcesses;
  std::string FastCGIExtraEnvironment = kFastCGIDefaultEnvironment;
  std::string FastCGIEnvironmentBlock;
  // Into the block, or null: the worker inherits the server's environment.
  const char* FastCGIEnvironment = nullptr;
  bool FastCGIKillOnShutdown = false;
  std::vector<TFastCGIProcessId> FastCGIProcessIds;
  int ShutdownWaitMs = kFastCGIDefaultShutdownWaitMs;
  TKeepAliveService KeepAlive;
};
TFastCGIState* FastCGIState();

bool IsFCGIProcessRunning(const TFCGI_TableProcess* slot);
// Ends the slot's worker and clears the slot unless it is serving a request
// whose worker still runs (force ends that too); False when left alone.
bool FreeTableProcess(TFCGI_TableProcess* slot, bool force = false);
// Frees the slots from the last to the first; stops at one that is busy.
bool FreeProcessTables(TFCGI_Process* application, bool force = false);
void BuildFastCGIEnvironment();
// The block's entries ("NAME=value"), as a worker start takes them.
std::vector<std::string> FastCGIEnvironmentEntries();
// Frees every application and slot, retrying every 500 ms while workers are
// busy; after the state's ShutdownWaitMs busy workers are ended.
bool FreeAllFastCGIProcesses();

void InitializeFastCGI();
void FinalizeFastCGI();

}  // namespace gs
