// The SMS gateway's settings as one snapshot, published from the server's
// settings record, and the clock the gateway threads read (tests step it).
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"
#include "platform/VclBase.h"

namespace gs {

struct TSMSSettings {
  // How long a queued part may wait for its sending, in minutes.
  int32_t ExpireMins = kDefaultSMSExpireMins;
  // Sent parts leave a (number, sender) pair so that replies find the sender.
  bool ReplyMessage = false;
  // A part claimed for sending longer ago than this, in minutes, was left by
  // a thread that died; the next gateway start puts it back in the queue.
  int32_t StaleClaimMinutes = kDefaultSMSStaleClaimMinutes;
  // ","-separated names of URL parameters logged as "***".
  std::string SecretParameters = kDefaultSMSSecretParameters;
  // Trust anchors for HTTPS gateways; empty: the system store.
  std::string GatewayCAFile;
  // Submissions must name an SMS user or account, unless the server itself
  // makes them.
  bool RequireAuth = false;
};

const TSMSSettings& SMSSettings();
void PublishSMSSettings(const TMailServer& record);

// The gateway's notion of now (local date-time); tests put a stepped clock
// here. Null: the system clock. Gives the clock before.
using TSMSClock = TDateTime (*)();
TSMSClock SetSMSClock(TSMSClock clock);
TDateTime SMSNow();

void InitializeSMSSettings();
void FinalizeSMSSettings();

}  // namespace gs
