// Part of unit DBMainUnit: the per-account access times and addresses (last
// sent, received, login and POP3/IMAP login) kept in table UserAccess when
// accounts live in the accounts database: three readers and the writer that
// flushes the access write cache.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "db/RecordImage.h"
#include "platform/VclBase.h"

namespace gs {

// The 160-byte access record, shared with the file storage of the accounts.
class TUserAccessFileData : public TRecordImage<TUserAccessFileData, 160> {
public:
#define GS_USER_ACCESS_FIELDS(X)            \
  X(Scalar, LastSent, 0, double)            \
  X(Scalar, LastReceived, 8, double)        \
  X(Scalar, LastLogin, 16, double)          \
  X(String, LastIP, 24, 63)                 \
  X(Scalar, LastPOPIMAPLogin, 88, double)   \
  X(String, LastPOPIMAPIP, 96, 63)
  GS_RECORD_LAYOUT(TUserAccessFileData, GS_USER_ACCESS_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TUserAccessFileData);

// One line of the access write cache: 0 dates and empty addresses are not
// set and leave the stored values alone.
class TUserAccessCacheLine : public TObject {
public:
  int32_t FU_ID = 0;
  std::string FEmail;
  TDateTime FLastSent = 0;
  TDateTime FLastReceived = 0;
  TDateTime FLastLogin = 0;
  TDateTime FLastPOPIMAPLogin = 0;
  std::string FLastIP;
  std::string FLastPOPIMAPIP;
};

using TUserAccessBeforeInsert = std::function<void(TUserAccessCacheLine& line)>;
using TUserAccessAfterInsert = std::function<void(const std::string& email)>;

// The readers: True only when the account has a row. Data's first four
// fields (times), the POP3/IMAP pair, or the whole record (zeroed first).
bool DBLoadUserAccessTimes(int32_t userID, TUserAccessFileData& data);
bool DBLoadPOPIMAPAccess(int32_t userID, TDateTime& lastLogin, std::string& lastIP);
bool DBLoadUserAccess(int32_t userID, TUserAccessFileData& data);

// Writes every line of lines (TUserAccessCacheLine objects) in ascending id
// order, in one transaction unless the settings say otherwise: an UPDATE of
// the set values, and an INSERT when the UPDATE matched no row (beforeInsert
// runs first, afterInsert after it with the line's address). A failing line
// is logged and skipped; a line with no value set writes nothing.
void DBSaveUserAccess(THashObjectCollection& lines, const TUserAccessBeforeInsert& beforeInsert,
                      const TUserAccessAfterInsert& afterInsert);

}  // namespace gs
