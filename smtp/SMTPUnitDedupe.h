// Part of unit SMTPUnit; include SMTPUnit.h.
// Bookkeeping that outlives one delivery step: the addresses a message was
// already delivered to and archived for (shared by every record carrying the
// message, and kept with it in the queue as text), and the number of
// distinct recipient domains each sending account has in its open sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

class THashObjectCollection;
class TDedupeSet;

inline constexpr const char* kDedupeSentParam = "sent";
inline constexpr const char* kDedupeArchivedParam = "archived";

// The reference-counted sets of one message. Keys match as the hash
// collection matches them (ASCII case ignored). The count has its own lock;
// each set is split into shards with a lock each, so that the many threads
// that may hold one message do not queue on a single lock.
class TDedupeObject {
public:
  // One reference; the sets filled from Data when it is not empty: the
  // exported text, or a plain ";" list of sent keys.
  explicit TDedupeObject(const std::string& Data = std::string());
  ~TDedupeObject();
  TDedupeObject(const TDedupeObject&) = delete;
  TDedupeObject& operator=(const TDedupeObject&) = delete;

  void Retain();
  // One reference less; the last one clears Ref and frees the object.
  static void Release(TDedupeObject*& Ref);
  int32_t RefCount();

  // True when Email is already in the set; else it is added and the answer
  // is False.
  bool AlreadySent(const std::string& Email);
  bool AlreadyArchived(const std::string& Email);

  // "sent=" keys "&archived=" keys: each key URL-encoded and followed by
  // ";", so keys holding ";" (the archive's "address;direction") come back
  // whole.
  std::string Export();

private:
  bool CheckAndAdd(TDedupeSet& set, const std::string& key);

  std::mutex FCS;  // the count
  int32_t FRefCount = 1;
  std::unique_ptr<TDedupeSet> FEmailsSent;
  std::unique_ptr<TDedupeSet> FEmailsArchived;
};

class TParalelRecipientsCounter;

// The distinct recipient domains of one session's sending account, added
// into the process-wide total of that account.
class TRealRecipientCounter {
public:
  // Counter may be null: the domains are then only remembered.
  TRealRecipientCounter(const TUserSetting& UserSetting_, TParalelRecipientsCounter* ParalelRecipientsCounter_);
  // Takes this counter's domains off the account's total.
  ~TRealRecipientCounter();
  TRealRecipientCounter(const TRealRecipientCounter&) = delete;
  TRealRecipientCounter& operator=(const TRealRecipientCounter&) = delete;

  // The first time a domain is seen, the account's total rises by one.
  void AddRecipient(const std::string& RecipientDomain);
  // The account's total over all its live counters.
  int64_t GetRecipientsCount();
  const std::string& SenderEmail() const { return FSenderEmail; }

private:
  void ReleaseDomains();

  std::unique_ptr<THashObjectCollection> FHash;
  std::string FSenderEmail;
  TParalelRecipientsCounter* FParalelRecipientsCounter;
};

// Per sending account, the total of its live counters; an account is listed
// only while its total is above 0.
class TParalelRecipientsCounter {
public:
  TParalelRecipientsCounter();
  ~TParalelRecipientsCounter();
  TParalelRecipientsCounter(const TParalelRecipientsCounter&) = delete;
  TParalelRecipientsCounter& operator=(const TParalelRecipientsCounter&) = delete;

  // Count may be negative; the total never falls below 0.
  void Inc(const std::string& SenderEmail, int32_t Count);
  int64_t GetCount(const std::string& SenderEmail);

private:
  std::mutex FCS;
  std::unique_ptr<THashObjectCollection> FHash;
};

// The process's counter: made by the unit's start-up, freed at shut-down.
TParalelRecipientsCounter* ParalelRecipientsCounter();

}  // namespace gs
