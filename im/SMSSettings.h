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
  // The mail side of received texts: an address between two "#" in the
  // text is delivered to; replies find the mail sender of the number's last
  // text for this many seconds; on a collision the number may be sent
  // ConflictText; numbers compare by their last LocalNumberLen digits (0:
  // whole); SubjectPrefix starts the subject of a received text's mail.
  bool DeliverContent = false;
  int32_t SenderReplyExpiration = kDefaultSMSSenderReplyExpiration;
  bool SenderReplyConflict = false;
  std::string SenderReplyConflictText;
  int32_t LocalNumberLen = 0;
  std::string SubjectPrefix;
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
