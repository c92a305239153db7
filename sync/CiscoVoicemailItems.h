// Part of unit CiscoCUCMSynchronizationUnit: the objects both sides of the
// voicemail synchronisation share: the three synchronised folders with their
// names on the voicemail server and in the IMAP mailbox, a message of either
// side, a voicemail message with its attachments, and the rows the
// single-inbox database keeps per folder and per message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

enum TSyncFolderType : uint8_t { sftInbox, sftDeleted, sftSent };
inline constexpr TSyncFolderType kSyncFolderTypes[] = {sftInbox, sftDeleted, sftSent};

// The folders' paths in the user's mailbox, by TSyncFolderType.
inline constexpr const char* SyncFolderPaths[] = {"voiceinbox", "voicedeleted", "voicesent"};

// The flag word's "\Seen" bit, the only one the synchronisation compares.
inline constexpr uint32_t kVoicemailSeenFlag = 2;

// One message of either side: its id there and its flag word in the IMAP
// store's encoding.
class TGeneralItem : public TObject {
public:
  TGeneralItem() = default;
  TGeneralItem(std::string AId, uint32_t AFlags) : Id(std::move(AId)), Flags(AFlags) {}
  virtual std::unique_ptr<TGeneralItem> Duplicate() const { return std::make_unique<TGeneralItem>(Id, Flags); }

  std::string Id;
  uint32_t Flags = 0;
};

enum TCiscoPriority : uint8_t { cpLow, cpNormal, cpUrgent };
enum TCiscoSensitivity : uint8_t { csNormal, csPersonal, csPrivate, csConfidential };
enum TCiscoMsgType : uint8_t { cmEmail, cmDR, cmVoice, cmRR, cmFax, cmNDR };

// One message of the voicemail server; Flags is 2 when it was read.
class TCiscoItem : public TGeneralItem {
public:
  std::unique_ptr<TGeneralItem> Duplicate() const override { return std::make_unique<TCiscoItem>(*this); }

  // The server's texts, compared exactly.
  void SetFlags(const std::string& Read);
  void SetPriority(const std::string& Text);
  void SetSensitivity(const std::string& Text);
  // An unknown text leaves the type as it is.
  void SetMsgType(const std::string& Text);

  std::string Uri;
  std::string Subject;
  std::string FromName;
  std::string FromEmail;
  std::string FromDtmf;
  int64_t ArrivalTime = 0;  // ms since 1970-01-01 UTC
  int32_t Duration = 0;     // ms
  TCiscoPriority Priority = cpNormal;
  TCiscoSensitivity Sensitivity = csNormal;
  TCiscoMsgType MsgType = cmEmail;
};

// One attachment of a voicemail message; the file it was downloaded into
// goes with the object.
class TCiscoAttachment : public TObject {
public:
  TCiscoAttachment() = default;
  ~TCiscoAttachment() override;
  TCiscoAttachment(const TCiscoAttachment&) = delete;
  TCiscoAttachment& operator=(const TCiscoAttachment&) = delete;

  std::string URI;
  std::string ContentType;
  std::string ContentTransferEncoding;
  std::string ContentDisposition;
  std::string FilePath;
};

using TCiscoAttachments = std::vector<std::unique_ptr<TCiscoAttachment>>;

// A synchronised folder of an owner: its folder id and path in the mailbox.
class TSyncedFolder : public TObject {
public:
  TSyncedFolder(TSyncFolderType AFolderType, std::string AOwner_id)
      : Owner_id(std::move(AOwner_id)), FolderType(AFolderType) {}

  std::string Owner_id;
  std::string TK_id;
  std::string TK_path;
  TSyncFolderType FolderType;
};

// A synchronised message: its file id in the mailbox, its id on the
// voicemail server and its flag word at the last synchronisation.
class TSyncedItem : public TObject {
public:
  TSyncedItem(std::string ATKFileId, std::string ACiscoID, uint32_t AFlags)
      : TKFileId(std::move(ATKFileId)), CiscoID(std::move(ACiscoID)), Flags(AFlags) {}
  std::unique_ptr<TSyncedItem> Duplicate() const { return std::make_unique<TSyncedItem>(TKFileId, CiscoID, Flags); }

  std::string TKFileId;
  std::string CiscoID;
  uint32_t Flags;
};

using TSyncedItems = std::vector<std::unique_ptr<TSyncedItem>>;

}  // namespace gs
