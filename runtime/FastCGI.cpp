/*
 * Stops FastCGI worker processes, builds the environment block for new ones and records when
 * threads last reported in. Shutdown goes from FinalizeFastCGI through repeated passes over the
 * applications down to single slots, where a busy worker stops the pass unless force is set. The
 * functions share one state object, which InitializeFastCGI must create before
 * BuildFastCGIEnvironment or FreeAllFastCGIProcesses runs, since both use it without a null test.
 */
#include "runtime/FastCGI.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>

#include "Components/Lib/StringUnit.h"
#include "net/SocketsUnit.h"

extern char** environ;

namespace gs {

namespace {

constinit TFastCGIState* gState = nullptr;

// One pass over the applications from the last to the first; False when a
// busy slot stopped it.
bool FreeAllPass(TFastCGIState& state, bool force) {
  // The lock lasts for one pass only, so other threads can take it while the caller sleeps between
  // passes. Slots already freed stay gone, and the next pass goes on from what is left.
  std::lock_guard<std::mutex> guard(state.FastCGICS);
  try {
    while (!state.FastCGIProcesses.empty()) {
      TFCGI_Process* application = state.FastCGIProcesses.back().get();
      if (!FreeProcessTables(application, force)) return false;
      state.FastCGIProcesses.pop_back();
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

// Defined here, where SocketsUnit.h is included, because the header only declares TCustomWinSocket
// and unique_ptr needs the full type to destroy it.
TFCGI_TableProcess::TFCGI_TableProcess() = default;
TFCGI_TableProcess::~TFCGI_TableProcess() = default;

void TKeepAliveService::KeepMeAlive(intptr_t threadId) {
  std::lock_guard<std::mutex> guard(CS);
  std::unique_ptr<TKeepAliveInfo>& info = Hash[threadId];
  if (!info) info = std::make_unique<TKeepAliveInfo>();
  info->LastActivity = NowLocal();
}

bool TKeepAliveService::AmIAlive(intptr_t threadId, TDateTime lastTime) {
  std::lock_guard<std::mutex> guard(CS);
  auto it = Hash.find(threadId);
  return it != Hash.end() && lastTime < it->second->LastActivity;
}

void TKeepAliveService::Remove(intptr_t threadId) {
  std::lock_guard<std::mutex> guard(CS);
  Hash.erase(threadId);
}

bool TKeepAliveService::LastActivity(intptr_t threadId, TDateTime& when) {
  std::lock_guard<std::mutex> guard(CS);
  auto it = Hash.find(threadId);
  if (it == Hash.end()) return false;
  when = it->second->LastActivity;
  return true;
}

TFastCGIState* FastCGIState() { return gState; }

bool IsFCGIProcessRunning(const TFCGI_TableProcess* slot) {
  return slot && slot->Worker && slot->Worker->Pid() > 0 && !slot->Worker->Wait(0);
}

bool FreeTableProcess(TFCGI_TableProcess* slot, bool force) {
  if (!slot) return true;
  // Used alone does not keep a slot: when its worker has already ended, the slot is freed without
  // force.
  if (slot->Used && IsFCGIProcessRunning(slot) && !force) return false;
  // A slot without a connection still owns its worker: end it as well.
  if (slot->Socket) {
    slot->Socket->Close();
    slot->Socket.reset();
  }
  if (slot->Worker) {
    if (slot->Worker->Pid() > 0 && !slot->Worker->Wait(0)) {
      slot->Worker->Signal(SIGKILL);
      // The killed process is waited for before its record is dropped, so that it is not left
      // behind unreaped.
      slot->Worker->Wait(-1);
    }
    slot->Worker.reset();
  }
  slot->Process = nullptr;
  slot->Used = false;
  slot->Port = 0;
  slot->Addr.clear();
  slot->Count = 0;
  slot->ErrorCOunt = 0;
  slot->RequestStart = slot->UtilizationTime = slot->CreateTime = 0;
  slot->LastRequest.clear();
  slot->Permanent = TFCGI_TablePermanent();
  return true;
}

bool FreeProcessTables(TFCGI_Process* application, bool force) {
  while (!application->Table.empty()) {
    if (!FreeTableProcess(application->Table.back().get(), force)) return false;
    application->Table.pop_back();
  }
  return true;
}

void BuildFastCGIEnvironment() {
  TFastCGIState& state = *gState;
  state.FastCGIEnvironmentBlock.clear();
  state.FastCGIEnvironment = nullptr;
  if (state.FastCGIExtraEnvironment.empty()) return;
  std::string& block = state.FastCGIEnvironmentBlock;
  for (char** entry = environ; entry && *entry; ++entry) {
    block += *entry;
    block += '\0';
  }
  std::string extra = Trim(state.FastCGIExtraEnvironment) + "\r\n";
  // Turns each CRLF into one NUL, the separator of the block. For "A=1\r\nB=2" the text becomes
  // A=1, NUL, B=2, NUL, and the NUL added below closes the list.
  for (size_t at = extra.find("\r\n"); at != std::string::npos; at = extra.find("\r\n", at + 1)) {
    extra.replace(at, 2, 1, '\0');
  }
  block += extra;
  block += '\0';
  state.FastCGIEnvironment = block.data();
}

std::vector<std::string> FastCGIEnvironmentEntries() {
  std::vector<std::string> entries;
  if (!gState || !gState->FastCGIEnvironment) return entries;
  const std::string& block = gState->FastCGIEnvironmentBlock;
  size_t start = 0;
  while (start < block.size() && block[start] != '\0') {
    const size_t end = block.find('\0', start);
    entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

bool FreeAllFastCGIProcesses() {
  TFastCGIState& state = *gState;
  // The steady clock keeps the limit unaffected by changes to the system time. With the defaults
  // of 30000 ms and 500 ms, about 60 passes can fail before the forced one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state.ShutdownWaitMs);
  bool result = FreeAllPass(state, false);
  while (!result) {
    // A worker that outlives the wait must not hold the shutdown for ever.
    if (std::chrono::steady_clock::now() >= deadline) {
      result = FreeAllPass(state, true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kFastCGIRetryMs));
    result = FreeAllPass(state, false);
  }
  if (state.FastCGIKillOnShutdown) {
    std::lock_guard<std::mutex> guard(state.FastCGICS);
    for (const TFastCGIProcessId& id : state.FastCGIProcessIds) {
      // Zero and negative numbers are skipped because kill() would take them as process groups or
      // every process, 0 being the server's own group.
      if (id.ProcessId > 0) kill(static_cast<pid_t>(id.ProcessId), SIGKILL);
    }
    state.FastCGIProcessIds.clear();
  }
  return result;
}

void InitializeFastCGI() {
  if (gState) return;
  gState = new TFastCGIState;
  BuildFastCGIEnvironment();
}

void FinalizeFastCGI() {
  if (!gState) return;
  FreeAllFastCGIProcesses();
  delete gState;
  gState = nullptr;
}

}  // namespace gs
