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

  // ---- mailboxes and the archive ----
  // The folders below an account's archive folder for incoming and outgoing
  // copies (archive modes 0 and 1 only; empty: none), and the date folder
  // below them: a pattern whose double-quoted parts are date formats.
  std::string ArchiveIncomingFolder;
  std::string ArchiveOutgoingFolder;
  std::string ArchiveDateFolder;
  // Every archive copy is also sent here (";" list; empty: nowhere).
  std::string ArchiveForwardTo;
  // Not 0: a stored message is announced to the notification listeners.
  int32_t NewMessageNotice = 0;
  // The name clients see for the spam folder.
  std::string SpamFolderName = "Spam";

  // ---- user delivery ----
  bool Antispam = false;
  // Spam goes to the spam folder of accounts that keep the default.
  bool SpamFolderByDefault = false;
  // The text put before the subject of spam ("%%" variables allowed).
  std::string SpamSubjectTagText;
  // The autoresponder runs for every account, whatever its own setting.
  bool ServerResponder = false;
  // The cipher of messages stored encrypted for their account. The old
  // triple DES is used only when it is named here.
  std::string SMIMECipher = "AES-256-CBC";

  // ---- returned messages, dial-up, the outgoing spool ----
  // Returned messages are quoted whole where their caller asks for it
  // (else up to 4096 characters).
  bool ReturnWholeMessage = false;
  // Dial-up: after queueing, when the queue holds DialQueueLength messages
  // (0: no threshold), or for a header listed in "dialheader.dat".
  bool DialAfterQueue = false;
  int32_t DialQueueLength = 0;
  bool DialOnHeader = false;
  // Recipients one spool file may carry ("smtplimitsexceptions.dat" may say
  // otherwise per domain). RFC 5321 asks every server to take 100.
  int32_t RecipientsPerSpoolFile = 100;
  // Spool files of one message are grouped by recipient domain (off: by
  // destination host).
  bool GroupByDomain = true;
  // A "Deferred-Delivery: " header holds the message back until its date.
  bool DeferredDelivery = false;
  // Sender rewriting for relayed mail, with its secret; SRSOwnDomain lets a
  // served sender domain be the rewriting domain (else the primary one).
  bool SRS = false;
  std::string SRSSecret;
  bool SRSOwnDomain = false;
  // Queued mail is DKIM-signed once per message.
  bool DKIMSign = false;
  // Sending limits counted per account, and per domain too.
  bool SendingLimit = false;
  bool DomainSendingLimit = false;
  // Queued mail is sent without ESMTP.
  bool DisableESMTP = false;
  // This server's own addresses as source-route hops (";" list): a route
  // through one of them is delivered here. Empty: none.
  std::string GivenIPList;
  // An executable account's program may run this many seconds before it is
  // stopped; 0: no limit (the delivering thread waits for it).
  int32_t ExecutableTimeout = 0;
  // Messages may go on as instant messages (off: the IM service is
  // disabled) and as SMS texts.
  bool IMEnabled = true;
  bool SMSForwarding = false;

  // ---- mailing lists ----
  // An owner-moderated list's approval request carries a token in its
  // subject ("$$msg-id:" id "$$" token "$$"); a reply releases or deletes a
  // held message only with that token, from the owner's authenticated
  // session, or with the list's password. Off: the owner is recognised by
  // the reply's From address, as before tokens (anyone can forge it).
  bool ListModerationTokens = true;
  // The key of those tokens; empty: a random key for the life of the
  // process. A secret: never logged.
  std::string ListModerationSecret;

  // ---- delivery status notifications ----
  // The delay a warning report tells of, and the time a message stays in
  // the queue before it is returned, in minutes.
  int32_t DelayWarningMinutes = 240;
  int32_t MaxQueueMinutes = 7200;
  // A report asked for with RET=FULL returns the whole message when it has
  // at most this many bytes, else its header block (the record's 0: the
  // default).
  int64_t DSNFullReturnLimit = 10 << 20;

  // ---- the client session of recipient verification ----
  // HELO only, never EHLO.
  bool ClientNoEHLO = false;
  // STARTTLS when the server offers it and the caller gave a TLS context.
  bool ClientSTARTTLS = true;
  // Credentials for verification hosts: a file of this user with mode 0600,
  // one "host[:port] user password" a line. Empty: no credentials.
  std::string ClientSecretsFile;
  // How long to wait for each reply, in milliseconds (the record's 0: the
  // default).
  int32_t ClientReadTimeout = 300000;
  // Verification answers are kept this many seconds (0: not kept), at most
  // this many addresses (0: no limit). The record's 0 reads as the default,
  // its value below 0 as not kept, or no limit.
  int32_t VerifyCacheExpiry = 1800;
  int32_t VerifyCacheMaxItems = 10000;

  // ---- catalogs ----
  // SENDTO and MAILTO lines are obeyed at all (a catalog's own switch must
  // allow them too); off, they answer "Insufficient rights". Obeyed, they
  // send the reply elsewhere only for a sender who logged in; anyone else's
  // reply goes to the envelope sender.
  bool CatalogSendTo = false;
  // How many catalog replies a SENDTO may send to one address an hour (the
  // record's 0: the default).
  int32_t CatalogSendToPerHour = 10;

  // ---- list servers ----
  // A change of membership asked for by anyone but an owner waits for a
  // confirmation from the member's address (and then, where the list
  // server wants it, the owner's), whatever the list server's own
  // confirmation mode. Off: that mode alone decides.
  bool ListServerOptIn = true;
};

// The defaults until the unit has started.
TSMTPEngineSettings SMTPEngineSettings();
void SetSMTPEngineSettings(const TSMTPEngineSettings& settings);

}  // namespace gs
