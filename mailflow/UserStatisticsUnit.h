// Unit UserStatisticsUnit: each mailbox's "userstat.dat", one 32-byte record
// per day on which the account had traffic, oldest first, no header: the day
// (a TDateTime without time part), then six 32-bit counters: messages
// received, sent and forwarded, and their bytes (all little-endian). At the
// first update of a new year the file of the past year goes into "~stat/"
// beside it, named by that year and ".dat", and a new file is begun.
#pragma once

#include <string>

#include "db/RecordImage.h"
#include "db/StructureUnit.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

inline constexpr const char* kUserStatFileName = "userstat.dat";
inline constexpr const char* kUserStatArchiveFolder = "~stat/";
inline constexpr const char* kUserStatArchiveExtension = ".dat";
inline constexpr int kUserStatThreadLock = 3;
inline constexpr const char* kUserStatLockTag = "UserStatisticsUnit_61";
// Beside "userstat.dat": serialises its updates between service processes.
inline constexpr const char* kUserStatLockFile = "userstat.lock";

class TUserStatRecord : public TRecordImage<TUserStatRecord, 32> {
public:
#define GS_USER_STAT_FIELDS(X)               \
  X(Scalar, Date, 0, double)                 \
  X(Scalar, Received, 8, int32_t)            \
  X(Scalar, Sent, 12, int32_t)               \
  X(Scalar, Forwarded, 16, int32_t)          \
  X(Scalar, ReceivedBytes, 20, int32_t)      \
  X(Scalar, SentBytes, 24, int32_t)          \
  X(Scalar, ForwardedBytes, 28, int32_t)
  GS_RECORD_LAYOUT(TUserStatRecord, GS_USER_STAT_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TUserStatRecord);

// Adds the increments to today's record of the account's file (its mailbox
// folder: MailBoxPath for a user, else made from Address). Nothing happens
// for an account that is no user when Address is empty. Input and output
// errors end the update quietly, the day uncounted.
void UpdateUserStatistics(const std::string& Address, const TUserSetting& Account, const TUserStatisticsDelta& Delta);

}  // namespace gs
