#include "smtp/SMTPUnitDedupe.h"

#include <array>
#include <exception>
#include <string_view>
#include <typeinfo>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/hashtable.h"
#include "Components/Lib/StringUnitText.h"
#include "mime/MimeUnit.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

// One key of a set: its text, hashed (h * 31 + byte) and compared with the
// case of ASCII letters ignored, as the hash collection matches texts. A
// stored key owns its text; the key a question is asked with only points at
// the caller's, so that asking makes no copy.
class TDedupeKey final : public tComparable {
public:
  // Points at text, which must outlive the key.
  explicit TDedupeKey(std::string_view text) : FText(text), FHash(HashOf(text)) {}
  // A stored key with a copy of asked's text.
  static std::unique_ptr<TDedupeKey> Stored(const TDedupeKey& asked) {
    return std::unique_ptr<TDedupeKey>(new TDedupeKey(asked));
  }
  TDedupeKey& operator=(const TDedupeKey&) = delete;

  int32_t doCompare(const TObject* object2) const override {
    if (!object2 || typeid(*object2) != typeid(TDedupeKey)) throw ECompareException("TDedupeKey: other key kind");
    const std::string_view other = static_cast<const TDedupeKey*>(object2)->FText;
    const size_t n = FText.size() < other.size() ? FText.size() : other.size();
    for (size_t i = 0; i < n; ++i) {
      const uint8_t x = static_cast<uint8_t>(LowerAscii(FText[i])), y = static_cast<uint8_t>(LowerAscii(other[i]));
      if (x != y) return static_cast<int32_t>(x) - static_cast<int32_t>(y);
    }
    return static_cast<int32_t>(FText.size()) - static_cast<int32_t>(other.size());
  }
  int32_t hashCode() const override { return FHash; }
  std::string_view Text() const { return FText; }

private:
  TDedupeKey(const TDedupeKey& asked) : tComparable(), FOwned(asked.FText), FText(FOwned), FHash(asked.FHash) {}
  static int32_t HashOf(std::string_view text) {
    uint32_t h = 0;
    for (const char c : text) h = h * 31u + static_cast<uint8_t>(LowerAscii(c));
    return static_cast<int32_t>(h);
  }

  std::string FOwned;
  std::string_view FText;
  int32_t FHash;
};

}  // namespace

// A set of keys spread by their hash over shards, each with its own lock and
// hash table: threads asking about different keys seldom wait for one
// another. A shard's table is made with its first key, so a set that stays
// small costs little more than one.
class TDedupeSet {
public:
  // True when key was there already; else it is added.
  bool CheckAndAdd(const std::string& key);
  // Every key URL-encoded and followed by ";": shard after shard, each in its
  // table's iteration order.
  std::string Export();

private:
  static constexpr unsigned kShardBits = 6;
  static constexpr int32_t kInitialBuckets = 10;

  struct alignas(64) TShard {
    std::mutex Lock;
    // Owns its keys; each entry holds a marker, never freed: the table.
    std::unique_ptr<tHashTable> Keys;
  };

  // The upper bits of the key's hash times a large odd constant: the table
  // inside a shard picks its bucket from the whole hash, so the two choices
  // do not follow each other.
  TShard& ShardOf(int32_t hash) {
    return FShards[(static_cast<uint32_t>(hash) * 0x9E3779B9u) >> (32 - kShardBits)];
  }

  std::array<TShard, size_t{1} << kShardBits> FShards;
};

bool TDedupeSet::CheckAndAdd(const std::string& key) {
  const TDedupeKey asked(key);
  TShard& shard = ShardOf(asked.hashCode());
  std::lock_guard<std::mutex> guard(shard.Lock);
  if (!shard.Keys) shard.Keys = std::make_unique<tHashTable>(kInitialBuckets, 0.75, nullptr, true);
  if (shard.Keys->containsKey(&asked)) return true;
  std::unique_ptr<TDedupeKey> added = TDedupeKey::Stored(asked);
  shard.Keys->setValue(added.get(), shard.Keys.get());
  added.release();
  return false;
}

std::string TDedupeSet::Export() {
  std::string keys;
  for (TShard& shard : FShards) {
    std::lock_guard<std::mutex> guard(shard.Lock);
    if (!shard.Keys) continue;
    for (auto it = shard.Keys->getIterator(); it->validEntry(); it->next())
      keys += URLEncode(std::string(static_cast<const TDedupeKey*>(it->getKeyObject())->Text())) + ";";
  }
  return keys;
}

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
void AddKeys(TDedupeSet& set, const std::string& raw, bool encodedKeys) {
  TAnsiStringArray items;
  if (!encodedKeys || raw.find(';') == std::string::npos) {
    SplitToArray(encodedKeys ? URLDecode(raw) : raw, ';', items, false);
    for (const std::string& item : items) {
      if (!item.empty()) set.CheckAndAdd(item);
    }
    return;
  }
  SplitToArray(raw, ';', items, false);
  for (const std::string& item : items) {
    const std::string key = URLDecode(item);
    if (!key.empty()) set.CheckAndAdd(key);
  }
}

}  // namespace

// ---- TDedupeObject ---------------------------------------------------------------------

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
    return set.CheckAndAdd(key);
  } catch (const std::exception&) {
    // Out of memory: count the key as new, so the message is not lost.
    return false;
  }
}

bool TDedupeObject::AlreadySent(const std::string& Email) { return CheckAndAdd(*FEmailsSent, Email); }

bool TDedupeObject::AlreadyArchived(const std::string& Email) { return CheckAndAdd(*FEmailsArchived, Email); }

std::string TDedupeObject::Export() {
  return kSentPrefix + FEmailsSent->Export() + "&" + kArchivedKey + FEmailsArchived->Export();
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
