/*
 * Keeps the lock and the Razor2 session in one heap object made at start-up and hands out pointers
 * into it, which must not be used after finalisation.
 */
#include "security/SpamAssassinProcessUnit.h"

namespace gs {

namespace {

struct TSpamAssassinProcess {
  std::mutex Lock;
  TRazor2_Session Session;
};
constinit TSpamAssassinProcess* gSpamAssassinProcess = nullptr;

}  // namespace

std::mutex* SpamAssassinProcessLock() { return gSpamAssassinProcess ? &gSpamAssassinProcess->Lock : nullptr; }
TRazor2_Session* Razor2Session() { return gSpamAssassinProcess ? &gSpamAssassinProcess->Session : nullptr; }

void InitializeSpamAssassinProcessUnit() {
  if (!gSpamAssassinProcess) gSpamAssassinProcess = new TSpamAssassinProcess;
}

void FinalizeSpamAssassinProcessUnit() {
  delete gSpamAssassinProcess;
  gSpamAssassinProcess = nullptr;
}

}  // namespace gs
