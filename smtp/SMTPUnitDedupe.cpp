#include "smtp/SMTPUnitDedupe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnitText.h"
#include "mime/MimeUnit.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

// A set of keys spread by their hash over shards, each with its own lock and
// hash table: threads asking about different keys seldom wait for one
// another. Keys match with the case of ASCII letters ignored; a stored key
// keeps the text it was first asked with.
//
// The export lists the keys in an order that queue files keep, so the tables
// keep the layout they always had: a key's hash is h * 31 + byte over its
// lowered bytes; a shard's table starts with 10 buckets, picks a bucket by
// the hash's magnitude modulo their number, puts a new key at the head of its
// chain, and, when it holds more than round(0.75 * buckets) keys before an
// insert, grows to 2 * buckets + 1, moving the chains bucket by bucket, each
// from its head. A key's node holds its text and lies in the shard's one
// block of nodes, so a new key costs no allocation of its own, and chains
// and buckets name nodes by 4-byte offsets, so the buckets stay small.
class TDedupeSet {
public:
  // True when key was there already; else it is added.
  bool CheckAndAdd(std::string_view key);
  // Every key URL-encoded and followed by ";": shard after shard, each in its
  // table's bucket order.
  std::string Export();

private:
  static constexpr unsigned kShardBits = 6;
  static constexpr uint32_t kInitialBuckets = 10;
  static constexpr size_t kFirstBlock = 256;

  // A node is named by its offset in the block + 1; 0 names none.
  struct TNode {
    uint32_t Next;
    int32_t Hash;
    uint32_t Size;
    // The key's bytes follow the node.
    const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view View() const { return std::string_view(Text(), Size); }
  };

  struct TFree {
    void operator()(void* block) const { std::free(block); }
  };

  struct alignas(64) TShard {
    std::mutex Lock;
    // Empty until the shard's first key.
    std::vector<uint32_t> Buckets;
    // 2^64 / Buckets.size(), rounded up: a bucket without a division.
    uint64_t Reciprocal = 0;
    uint32_t Count = 0, Threshold = 0;
    // The nodes one after another; doubled when full (moving it moves no
    // name, the names being offsets).
    std::unique_ptr<char, TFree> Block;
    size_t BlockUsed = 0, BlockSize = 0;

    const TNode& Node(uint32_t name) const { return *reinterpret_cast<const TNode*>(Block.get() + name - 1); }
    TNode& Node(uint32_t name) { return *reinterpret_cast<TNode*>(Block.get() + name - 1); }
    size_t BucketOf(int32_t hash) const;
    void Resize(uint32_t buckets);
    uint32_t NewNode(std::string_view key, int32_t hash);
  };

  // The upper bits of the key's hash times a large odd constant: the table
  // inside a shard picks its bucket from the whole hash, so the two choices
  // do not follow each other.
  TShard& ShardOf(int32_t hash) {
    return FShards[(static_cast<uint32_t>(hash) * 0x9E3779B9u) >> (32 - kShardBits)];
  }

  std::array<TShard, size_t{1} << kShardBits> FShards;
};

namespace {

inline uint32_t Lowered(char c) { return static_cast<uint8_t>(LowerAscii(c)); }

// h * 31 + byte over the lowered bytes, four at a time: the same sum with a
// shorter chain of multiplications.
int32_t DedupeHash(std::string_view text) {
  uint32_t h = 0;
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    h = h * (31u * 31u * 31u * 31u) + Lowered(text[i]) * (31u * 31u * 31u) + Lowered(text[i + 1]) * (31u * 31u) +
        Lowered(text[i + 2]) * 31u + Lowered(text[i + 3]);
  }
  for (; i < text.size(); ++i) h = h * 31u + Lowered(text[i]);
  return static_cast<int32_t>(h);
}

}  // namespace

size_t TDedupeSet::TShard::BucketOf(int32_t hash) const {
  // Unsigned magnitude, so the most negative hash has a bucket too; the
  // remainder by multiplying with the rounded-up reciprocal is exact for
  // every 32-bit dividend and divisor.
  const uint32_t magnitude = hash < 0 ? 0u - static_cast<uint32_t>(hash) : static_cast<uint32_t>(hash);
  const uint64_t fraction = Reciprocal * magnitude;
  // The upper 64 bits of fraction * buckets, from two 32-bit halves (no
  // 128-bit type on every target); neither sum can overflow.
  const uint64_t buckets = Buckets.size();
  const uint64_t high = (fraction >> 32) * buckets, low = (fraction & 0xFFFFFFFFu) * buckets;
  return static_cast<size_t>((high + (low >> 32)) >> 32);
}

void TDedupeSet::TShard::Resize(uint32_t buckets) {
  std::vector<uint32_t> old(buckets, 0);
  old.swap(Buckets);
  Reciprocal = ~uint64_t{0} / buckets + 1;
  // Halves round to even, as the tables always did.
  Threshold = static_cast<uint32_t>(std::nearbyint(static_cast<double>(buckets) * 0.75));
  for (uint32_t head : old) {
    while (head) {
      TNode& node = Node(head);
      const uint32_t next = node.Next;
      uint32_t& slot = Buckets[BucketOf(node.Hash)];
      node.Next = slot;
      slot = head;
      head = next;
    }
  }
}

uint32_t TDedupeSet::TShard::NewNode(std::string_view key, int32_t hash) {
  const size_t need = (sizeof(TNode) + key.size() + alignof(TNode) - 1) & ~(alignof(TNode) - 1);
  // Names are 32-bit: a shard beyond that takes no more keys.
  if (key.size() > UINT32_MAX - sizeof(TNode) || BlockUsed + need >= UINT32_MAX) throw std::bad_alloc();
  if (BlockSize - BlockUsed < need) {
    size_t size = BlockSize ? BlockSize * 2 : kFirstBlock;
    while (size - BlockUsed < need) size *= 2;
    void* grown = std::realloc(Block.get(), size);
    if (!grown) throw std::bad_alloc();
    static_cast<void>(Block.release());
    Block.reset(static_cast<char*>(grown));
    BlockSize = size;
  }
  auto* node = new (Block.get() + BlockUsed) TNode{0, hash, static_cast<uint32_t>(key.size())};
  if (!key.empty()) std::memcpy(node + 1, key.data(), key.size());
  BlockUsed += need;
  return static_cast<uint32_t>(BlockUsed - need + 1);
}

bool TDedupeSet::CheckAndAdd(std::string_view key) {
  const int32_t hash = DedupeHash(key);
  TShard& shard = ShardOf(hash);
  std::lock_guard<std::mutex> guard(shard.Lock);
  if (shard.Buckets.empty()) shard.Resize(kInitialBuckets);
  for (uint32_t name = shard.Buckets[shard.BucketOf(hash)]; name;) {
    const TNode& n = shard.Node(name);
    name = n.Next;
    if (n.Hash != hash || n.Size != key.size()) continue;
    // Most repeats come in the case they were first asked in.
    if (std::memcmp(n.Text(), key.data(), key.size()) == 0 || SameTextAscii(n.View(), key)) return true;
  }
  if (shard.Count > shard.Threshold) shard.Resize(2 * static_cast<uint32_t>(shard.Buckets.size()) + 1);
  const uint32_t name = shard.NewNode(key, hash);
  uint32_t& slot = shard.Buckets[shard.BucketOf(hash)];
  shard.Node(name).Next = slot;
  slot = name;
  ++shard.Count;
  return false;
}

std::string TDedupeSet::Export() {
  std::string keys;
  for (TShard& shard : FShards) {
    std::lock_guard<std::mutex> guard(shard.Lock);
    for (const uint32_t head : shard.Buckets)
      for (uint32_t name = head; name; name = shard.Node(name).Next)
        keys += URLEncode(std::string(shard.Node(name).View())) + ";";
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
