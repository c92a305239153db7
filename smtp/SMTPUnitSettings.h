// Part of unit SMTPUnit; include SMTPUnit.h.
// The engine's settings that the server settings record has no field for
// yet, with their defaults. Read as one snapshot at the moment of use.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

struct TSMTPEngineSettings {
  // The trace header names the client by its greeting only.
  bool HideClientInReceived = false;
  // The trace header gives the client's reverse DNS name before its address.
  bool ReverseLookupInReceived = false;
  // A "Return-Path: " line goes before the trace header of a message.
  bool ReturnPathInReceived = false;

  // Local deliveries are left to the queue's delivery agent.
  bool DeliverThroughQueue = false;
  // Per-domain header, footer and top texts ("tags.dat") are added.
  bool RecipientTags = false;
  // Spam gets the subject tag, on a copy for the recipients it is spam for.
  bool SpamSubjectTag = false;
  // Local domains are delivered elsewhere, except for what
  // "externalbypass.dat" lists.
  bool ExternalBypass = false;
  // Each account receives one message only once, however often it is named.
  bool Dedupe = false;
  // 2: spam is not sent on to remote recipients.
  uint8_t SpamMode = 0;
  // Per-account sent and received counters.
  bool UserStatistics = false;
  // Local senders' delivery logs.
  bool DeliveryLog = false;
  // Archive mode 0 to 7 (0 and 2 archive outgoing mail); the archive switch
  // itself is the settings record's.
  uint8_t ArchiveMode = 0;
  // Also archive mail of senders from local domains that did not log in.
  bool ArchiveLocalDomainSenders = false;
  // Spam is never archived.
  bool ArchiveNoSpam = false;
  // The catch-all account (";" list; only its first item counts).
  std::string CatchAll;
  // Mail handed on for a backup or distributed domain keeps the domain it
  // was sent to, not the one the domain stands for.
  bool KeepOriginalDomain = false;
  // Copies sent to addresses may run through the content filters first.
  bool FilterCopies = false;
  // Mail to this address may trigger the antivirus update.
  bool ActiveUpdateByMail = false;
  std::string ActiveUpdateAddress;

  // Groupware: 1 switched off; 0 on with sharing; other values on without
  // sharing.
  uint8_t GroupwareMode = 0;
  // What "LoginUser" carries in place of the groupware administrator's
  // password. A secret: never logged.
  std::string GroupwareServiceToken;
  // Without a token, the file holding the administrator's password, for a
  // groupware that still wants it: read only when it is a regular file of
  // this user that no one else may read (mode 0600).
  std::string GroupwareSecretsFile;
  // How long one groupware command may take, in milliseconds.
  uint32_t GroupwareTimeout = 30000;
};

// The defaults until the unit has started.
TSMTPEngineSettings SMTPEngineSettings();
void SetSMTPEngineSettings(const TSMTPEngineSettings& settings);

}  // namespace gs
