#include "smtp/SMTPUnitDedupe.h"

#include <exception>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/hashtable.h"
#include "Components/Lib/StringUnitText.h"
#include "mime/MimeUnit.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

// A set of keys: the hash collection, whose table a check-and-add reaches
// in one step.
class TDedupeSet final : public THashObjectCollection {
public:
  tHashTable& Table() { return FHash->table(); }
};

namespace {

constexpr const char* kSentPrefix = "sent=";
constexpr const char* kArchivedKey = "archived=";

// The undecoded value of name in an "&" list ("" when absent).
std::string RawParamValue(const std::string& name, const std::string& list) {
  const std::string key = name + "=";
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = std::min(list.find('&', at), list.size());
    if (list.compare(at, key.size(), key) == 0 && at + key.size() <= end) {
      return list.substr(at + key.size(), end - at - key.size());
    }
    at = end + 1;
  }
  return std::string();
}

// The keys of one exported list. Each key is encoded on its own and
// followed by a literal ";". A list without one was written with the whole
// list encoded at once (its separators encoded too): it is decoded first and
// split after, as it was written.
void AddKeys(THashObjectCollection& set, const std::string& raw, bool encodedKeys) {
  TAnsiStringArray items;
  if (!encodedKeys || raw.find(';') == std::string::npos) {
    SplitToArray(encodedKeys ? URLDecode(raw) : raw, ';', items, false);
    for (const std::string& item : items) {
      if (!item.empty()) set.Add(item, &set);
    }
    return;
  }
  SplitToArray(raw, ';', items, false);
  for (const std::string& item : items) {
    const std::string key = URLDecode(item);
    if (!key.empty()) set.Add(key, &set);
  }
}

}  // namespace

// ---- TDedupeObject ---------------------------------------------------------------------

// The sets hold a marker, never freed: the set itself.
TDedupeObject::TDedupeObject(const std::string& Data)
    : FEmailsSent(std::make_unique<TDedupeSet>()), FEmailsArchived(std::make_unique<TDedupeSet>()) {
  if (Data.empty()) return;
  if (Data.compare(0, 5, kSentPrefix) == 0 && Data.find(kArchivedKey, 5) != std::string::npos) {
    AddKeys(*FEmailsSent, RawParamValue(kDedupeSentParam, Data), true);
    AddKeys(*FEmailsArchived, RawParamValue(kDedupeArchivedParam, Data), true);
  } else {
    AddKeys(*FEmailsSent, Data, false);
  }
}

TDedupeObject::~TDedupeObject() = default;

void TDedupeObject::Retain() {
  std::lock_guard<std::mutex> guard(FCS);
  ++FRefCount;
}

void TDedupeObject::Release(TDedupeObject*& Ref) {
  TDedupeObject* object = Ref;
  if (!object) return;
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(object->FCS);
    last = --object->FRefCount <= 0;
  }
  if (!last) return;
  Ref = nullptr;
  delete object;
}

int32_t TDedupeObject::RefCount() {
  std::lock_guard<std::mutex> guard(FCS);
  return FRefCount;
}

bool TDedupeObject::CheckAndAdd(TDedupeSet& set, const std::string& key) {
  try {
    // The key object (a copy of the key and its hash) is made before the
    // lock is taken, and freed after it when the key was there already.
    auto probe = std::make_unique<tStringNoCase>(key);
    std::lock_guard<std::mutex> guard(FCS);
    tHashTable& table = set.Table();
    if (table.containsKey(probe.get())) return true;
    table.setValue(probe.release(), &set);
    return false;
  } catch (const std::exception&) {
    // Out of memory: count the key as new, so the message is not lost.
    return false;
  }
}

bool TDedupeObject::AlreadySent(const std::string& Email) { return CheckAndAdd(*FEmailsSent, Email); }

bool TDedupeObject::AlreadyArchived(const std::string& Email) { return CheckAndAdd(*FEmailsArchived, Email); }

std::string TDedupeObject::Keys(TDedupeSet& set) {
  std::string keys;
  std::lock_guard<std::mutex> guard(FCS);
  for (auto it = set.GetHashIterator(); it->validEntry(); it->next()) keys += URLEncode(it->getKey()) + ";";
  return keys;
}

std::string TDedupeObject::Export() {
  return kSentPrefix + Keys(*FEmailsSent) + "&" + kArchivedKey + Keys(*FEmailsArchived);
}

// ---- TRealRecipientCounter ------------------------------------------------------------

TRealRecipientCounter::TRealRecipientCounter(const TUserSetting& UserSetting_,
                                             TParalelRecipientsCounter* ParalelRecipientsCounter_)
    : FHash(std::make_unique<THashObjectCollection>()),
      FSenderEmail(SMTPAccountServices().AccountAddress(UserSetting_)),
      FParalelRecipientsCounter(ParalelRecipientsCounter_) {}

TRealRecipientCounter::~TRealRecipientCounter() { ReleaseDomains(); }

void TRealRecipientCounter::AddRecipient(const std::string& RecipientDomain) {
  if (FHash->Get(RecipientDomain)) return;
  FHash->Add(RecipientDomain, FHash.get());
  if (FParalelRecipientsCounter) FParalelRecipientsCounter->Inc(FSenderEmail, 1);
}

int64_t TRealRecipientCounter::GetRecipientsCount() {
  return FParalelRecipientsCounter ? FParalelRecipientsCounter->GetCount(FSenderEmail) : 0;
}

void TRealRecipientCounter::ReleaseDomains() {
  const int32_t count = FHash->Count();
  if (FParalelRecipientsCounter && count > 0) FParalelRecipientsCounter->Inc(FSenderEmail, -count);
  FHash->Clear();
}

// ---- TParalelRecipientsCounter --------------------------------------------------------

TParalelRecipientsCounter::TParalelRecipientsCounter() : FHash(std::make_unique<THashObjectCollection>()) {}

TParalelRecipientsCounter::~TParalelRecipientsCounter() { FHash->ClearAndFree(); }

void TParalelRecipientsCounter::Inc(const std::string& SenderEmail, int32_t Count) {
  std::lock_guard<std::mutex> guard(FCS);
  auto* total = static_cast<TInt64Object*>(FHash->Get(SenderEmail));
  if (!total) {
    total = new TInt64Object(0);
    FHash->Add(SenderEmail, total);
  }
  total->Val += Count;
  if (total->Val < 0) total->Val = 0;
  if (total->Val == 0) {
    FHash->Delete(SenderEmail);
    delete total;
  }
}

int64_t TParalelRecipientsCounter::GetCount(const std::string& SenderEmail) {
  std::lock_guard<std::mutex> guard(FCS);
  const auto* total = static_cast<const TInt64Object*>(FHash->Get(SenderEmail));
  return total ? total->Val : 0;
}

}  // namespace gs
