// Marks of a folder that are changed or read without an IMAP connection:
// the folder's subscription (a bit of the folder flags) and, for messages
// named by file, "\Seen" and the extended flags. Each operation opens and
// locks the folder itself, changes the store in memory and saves it, so a
// caller needs only the folder's identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imap/MailboxInfo.h"

namespace gs {

class TAnsiStrings;
class TMessageStoreObject;

// The folder-flags bit of a subscribed folder.
inline constexpr uint32_t kMailboxSubscribed = 512;

// One message's extended flags to set: only bit value 2 of Flags is read.
struct TExtendedFlagsEntry {
  std::string Name;
  uint32_t Flags = 0;
};

// Sets or clears the subscription bit of the folder; False when the folder
// cannot be opened or saved.
bool SetSubscribedFlag(TMessageStoreObject& Store, const std::string& Email, const TMailboxInfo& MailboxInfo);
bool DeleteSubscribedFlag(TMessageStoreObject& Store, const std::string& Email, const TMailboxInfo& MailboxInfo);
// Whether the folder at directory Path_ is subscribed, read from its
// counters file under the folder lock; False when it cannot be read.
bool GetSubscribedFlag(TMessageStoreObject& Store, const std::string& Path_);
// Marks the messages of NamesList "\Seen" (without a new mod-seq) and sets
// the extended flags of ExtendedFlagsList's messages; names that find no
// message are skipped. The result is the save's.
bool SetCustomFlags(TMessageStoreObject& Store, const std::string& Email, const TMailboxInfo& MailboxInfo,
                    const TAnsiStrings* NamesList, const std::vector<TExtendedFlagsEntry>* ExtendedFlagsList);

}  // namespace gs
