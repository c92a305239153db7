/*
 * Answers the SMTP engine's remote account check by passing each query on to
 * TRovletClient::QueryMultiple through one object without state, which start-up registers and the
 * finalisation withdraws.
 */
#include "sync/SyncSMTPCalls.h"

#include "smtp/SMTPUnitServices.h"
#include "sync/RovletUnit.h"

namespace gs {

namespace {

class TSyncSMTPCalls final : public ISMTPSynchronisation {
public:
  constexpr TSyncSMTPCalls() = default;
  std::string RovletQueryMultiple(const std::string& Hosts, const std::string& Address, const std::string& Password,
                                  bool& AllAnswered, int32_t& LastCode) override {
    return TRovletClient::QueryMultiple(Hosts, Address, Password, AllAnswered, LastCode);
  }
};

// Constant-initialised, so the object is ready before any start-up code can register its address.
constinit TSyncSMTPCalls gSMTPCalls;

}  // namespace

void InitializeSyncSMTPCalls() { SetSMTPSynchronisation(&gSMTPCalls); }

void FinalizeSyncSMTPCalls() {
  // Only what this unit served is taken back.
  if (&SMTPSynchronisation() == &gSMTPCalls) SetSMTPSynchronisation(nullptr);
}

}  // namespace gs
