// Unit SMSReplyPairs: reply routing of received texts. Every text sent on
// behalf of a mail sender leaves a (number, sender) pair in a small file of
// the queue folder's "_reply/" folder, one file per gateway and number, so
// that the number's answer goes back to that sender. Pairs expire some time
// after their last use; two unrelated senders of one number collide and the
// answer is routed by other means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

inline constexpr const char* kReplyPairExtension = ".tmp";

struct TPairRecord {
  std::string Sender;     // the mail address that wrote to the number
  int32_t Timestamp = 0;  // DOS file date of the last use
  std::string Number;     // as it was submitted
  std::string Name;       // the recipient's display name
};
using TPairRecords = std::vector<TPairRecord>;

// The pair file of a gateway and number inside ReplyFolder: the URL-encoded
// id, "#", the URL-encoded normalised number and ".tmp". "" when the name
// would not stay inside the folder.
std::string ReplyPairFileName(const std::string& ReplyFolder, const std::string& GatewayID,
                              const std::string& Number);

// The pairs of a file's text still in force at Now: one line a pair, four
// ";" fields, the name URL-decoded. Lines without a sender are skipped.
TPairRecords ParsePairRecords(const std::string& Text, TDateTime Now, int32_t ExpirationSeconds);
// The file's text: one CR LF ended line a pair. A pair whose sender or
// number holds CR, LF or ";" would shift the lines or fields: it is left
// out.
std::string PairRecordsText(const TPairRecords& Pairs);

// Lookup (Sender empty): the sender whose pair answers Number, or "" (with
// Collision set when several unrelated senders wrote to it; then the number
// may be sent the conflict text). Number and Name take the pair's values.
// Record (Sender given): Sender's pair gets Number, Name and now; the
// result is "".
std::string ResolveReplyPair(const std::string& GatewayID, std::string& Number, std::string& Name,
                             const std::string& Sender, bool& Collision);

}  // namespace gs
