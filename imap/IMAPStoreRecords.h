// The message store's records that the folder services read: the record of
// one IMAP connection, the cache entry of a groupware folder and one item of
// a groupware folder. Plain records; the store itself fills and owns them.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"
#include "platform/VclBase.h"

namespace gs {

enum TGWIntegrationType : uint8_t { gwNoIntegration, gwBasicIntegration, gwConnectorIntegration };

// The connection's special-use folder names, as the client named them.
struct TFolderMapping {
  std::string Sent;
  std::string Trash;
  std::string Drafts;
};

struct TIMAPConnection {
  TUserSetting User;  // the logged-in account
  std::string Email;  // its login address
  TGWIntegrationType IntegrateGW = gwNoIntegration;
  TObject* GWLink = nullptr;      // the connection's groupware link (not owned here)
  TFolderMapping FolderMapping;
  TObject* RSSMapping = nullptr;  // the connection's RSS folder mapping, or none (not owned here)
  bool PrivateBusy = false;
};

// The SMTP engine's TSharingType has other values; this one is the
// groupware folders'.
namespace IMAPStoreRecords {
enum class TSharingType : uint8_t { NoSharing, PublicSharing, UserSharing, VirtualReadOnlyFolder };
}  // namespace IMAPStoreRecords

// One groupware folder as the groupware link lists it.
class TGWFolderInfo : public TObject {
public:
  TGWFolderInfo(std::string F, std::string R, char T, IMAPStoreRecords::TSharingType S, bool D, std::string O,
                std::string FI, int32_t AMasterGroupType)
      : Fid(std::move(F)),
        Right(std::move(R)),
        Typ(T),
        Default(D),
        SharingType(S),
        OwnerEmail(std::move(O)),
        FolderID(std::move(FI)),
        MasterGroupType(AMasterGroupType) {}

  std::string Fid;
  std::string Right;  // the rights text
  char Typ;           // the folder type letter
  bool Default;
  IMAPStoreRecords::TSharingType SharingType;
  std::string OwnerEmail;
  std::string FolderID;
  int32_t MasterGroupType;
};

// One item of a groupware folder as the groupware link lists or stores it.
struct TGWFolderItem {
  std::string gw_uid;
  std::string imip_uid;
  uint32_t tk_flags = 0;
  std::string Title;
  int32_t EditCounter = 0;
  uint32_t size = 0;
  int32_t ErrorCode = 0;
  std::string ErrorInfo;
};

}  // namespace gs
