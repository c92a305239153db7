/*
 * Stores sets of message UIDs as intervals in small blocks and, on top of them, a list of expunged
 * UIDs grouped by ModSeq. Add keeps a set sorted, with a gap between neighbours, by merging
 * whatever the new interval overlaps or touches, and lookups by halving rely on that. FromString
 * keeps the intervals as written and only marks the set when they are out of order; the next Add
 * then sorts it. TExpungedDB answers what was expunged after a ModSeq by walking its entries from
 * the newest back, and merges old entries when it is saved.
 */
#include "imap/UIDSequences.h"

#include <algorithm>
#include <charconv>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/UtilsUnit.h"
#include "imap/IMAPStoreSettings.h"

namespace gs {

namespace {

// Intervals per block: a block split moves half of it, an insert at most
// all of it; small enough to stay in the first-level cache.
constexpr size_t kBlockSize = 256;

// The expunged list is compacted when it has more entries than this ...
constexpr size_t kCompactAbove = 3000;
// ... down to about this many.
constexpr size_t kCompactTarget = 6000;
constexpr size_t kCompactMinPosition = 10;

// Gives the number at the start of the text: "12x" reads as 12 and text without digits as 0.
// Leading spaces, a plus sign and numbers that do not fit are left to the loop below, since
// from_chars fails on them.
template <class T>
T ReadUnsigned(std::string_view text) {
  T value = 0;
  // The usual case: digits that fit.
  if (!text.empty() && static_cast<unsigned>(text[0] - '0') <= 9 &&
      std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc())
    return value;
  value = 0;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] == '+') ++i;
  constexpr T kLimit = static_cast<T>(~T(0));
  for (; i < text.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit > 9) break;
    // For 32 bits, "4294967296" stops before its last digit: 429496729 equals kLimit / 10 and 6
    // exceeds the remainder 5, so 429496729 is returned.
    if (value > kLimit / 10 || (value == kLimit / 10 && digit > kLimit % 10)) break;  // would not fit
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

void AppendNumber(std::string& out, uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Also takes off the carriage return that stays on a line split at the line feed.
std::string_view TrimExpungeField(std::string_view s) {
  while (!s.empty() && IsBlankOrControl(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankOrControl(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

uint32_t ReadUID(std::string_view Text) { return ReadUnsigned<uint32_t>(Text); }
uint64_t ReadModSeq(std::string_view Text) { return ReadUnsigned<uint64_t>(Text); }

// ---- TUIDSequence ---------------------------------------------------------------

std::string TUIDSequence::ToString() const {
  std::string text;
  AppendNumber(text, Min_);
  if (Max_ != Min_) {
    text += ':';
    AppendNumber(text, Max_);
  }
  return text;
}

// ---- TUIDSequences --------------------------------------------------------------

void TUIDSequences::Clear() {
  FBlocks.clear();
  FCount = 0;
  FOrdered = true;
}

// Sorts the set by adding its intervals anew. They are copied out first, as Clear drops them;
// Clear also sets FOrdered, without which Add would call this method again without end.
void TUIDSequences::Normalize() {
  const std::vector<TUIDSequence> items = Items();
  Clear();
  for (const TUIDSequence& s : items) Add(s.Min_, s.Max_);
}

void TUIDSequences::Next(TPos& p) const {
  if (++p.Index >= FBlocks[p.Block].size()) {
    ++p.Block;
    p.Index = 0;
  }
}

TUIDSequences::TPos TUIDSequences::FirstReaching(uint64_t UID) const {
  // Blocks by their last interval, then the interval inside the block; both
  // by halving. In a set built by Add both orders agree.
  const auto block = std::partition_point(FBlocks.begin(), FBlocks.end(), [UID](const TBlock& b) {
    // The + 1 lets an interval that ends just below UID count as reaching it: 1:4 is found for 5,
    // so Add can join the two. In 64 bits the highest UID does not wrap to 0.
    return uint64_t(b.back().Max_) + 1 < UID;
  });
  if (block == FBlocks.end()) return End();
  const auto item = std::partition_point(block->begin(), block->end(), [UID](const TUIDSequence& s) {
    return uint64_t(s.Max_) + 1 < UID;
  });
  TPos p{size_t(block - FBlocks.begin()), size_t(item - block->begin())};
  // Only an unsorted set (from FromString) can leave the block without a
  // match; the next block's first interval then stands in.
  if (p.Index >= block->size()) {
    ++p.Block;
    p.Index = 0;
  }
  return p;
}

// Checks no order: the caller must know that item belongs last, or clear FOrdered as FromString
// does.
void TUIDSequences::Append(TUIDSequence item) {
  if (FBlocks.empty() || FBlocks.back().size() >= kBlockSize) {
    FBlocks.emplace_back();
    FBlocks.back().reserve(kBlockSize);
  }
  FBlocks.back().push_back(item);
  ++FCount;
}

void TUIDSequences::InsertBefore(TPos p, TUIDSequence item) {
  if (AtEnd(p)) {
    Append(item);
    return;
  }
  TBlock& block = FBlocks[p.Block];
  block.insert(block.begin() + static_cast<ptrdiff_t>(p.Index), item);
  ++FCount;
  // A full block grows to 257 and splits into 128 and 129. The insert into FBlocks may move the
  // blocks, so the reference block must not be used after it.
  if (block.size() > kBlockSize) {
    TBlock upper(block.begin() + kBlockSize / 2, block.end());
    upper.reserve(kBlockSize);
    block.resize(kBlockSize / 2);
    FBlocks.insert(FBlocks.begin() + static_cast<ptrdiff_t>(p.Block) + 1, std::move(upper));
  }
}

// Removes the intervals strictly between p and last; both stay, and last may be the end position.
void TUIDSequences::EraseAfter(TPos p, TPos last) {
  TPos first = p;
  Next(first);
  if (AtEnd(first) || (first.Block == last.Block && first.Index == last.Index)) return;
  // Within one block, or the tail of first's block, whole blocks between,
  // and the head of last's block.
  if (first.Block == last.Block) {
    TBlock& block = FBlocks[first.Block];
    block.erase(block.begin() + static_cast<ptrdiff_t>(first.Index),
                block.begin() + static_cast<ptrdiff_t>(last.Index));
    FCount -= last.Index - first.Index;
    return;
  }
  TBlock& head = FBlocks[first.Block];
  FCount -= head.size() - first.Index;
  head.resize(first.Index);
  size_t lastBlock = last.Block;
  if (lastBlock < FBlocks.size()) {
    TBlock& tail = FBlocks[lastBlock];
    tail.erase(tail.begin(), tail.begin() + static_cast<ptrdiff_t>(last.Index));
    FCount -= last.Index;
  }
  for (size_t b = first.Block + 1; b < lastBlock; ++b) FCount -= FBlocks[b].size();
  // Empty blocks must not remain, since searches and GetMaxUID read back() without a check; head
  // is empty when the removed run began at its first interval.
  const size_t eraseFrom = head.empty() ? first.Block : first.Block + 1;
  FBlocks.erase(FBlocks.begin() + static_cast<ptrdiff_t>(eraseFrom),
                FBlocks.begin() + static_cast<ptrdiff_t>(std::min(lastBlock, FBlocks.size())));
}

void TUIDSequences::Add(uint32_t min_, uint32_t max_) {
  if (min_ > max_) std::swap(min_, max_);
  if (!FOrdered) Normalize();
  TPos p = FirstReaching(min_);
  // Nothing reaches min_: the new interval goes last.
  if (AtEnd(p)) {
    Append({min_, max_});
    return;
  }
  TUIDSequence& first = At(p);
  // It lies wholly above max_ and does not touch it: a new interval before it.
  if (first.Min_ > uint64_t(max_) + 1) {
    InsertBefore(p, {min_, max_});
    return;
  }
  // A run from p: every interval that begins at or before max_ + 1.
  uint32_t newMax = std::max(first.Max_, max_);
  first.Min_ = std::min(first.Min_, min_);
  TPos q = p;
  Next(q);
  // With 1:3, 6:8 and 12:14 in the set, adding 4:11 starts at 1:3, takes in the other two, as 6
  // and 12 are not above 12, and leaves 1:14.
  while (!AtEnd(q) && uint64_t(At(q).Min_) <= uint64_t(max_) + 1) {
    newMax = std::max(newMax, At(q).Max_);
    Next(q);
  }
  At(p).Max_ = newMax;
  EraseAfter(p, q);
}

void TUIDSequences::AddUIDS(const TUIDSequences& Seq) {
  if (&Seq == this) return;  // a set already holds itself
  Seq.ForEach([this](const TUIDSequence& s) { Add(s.Min_, s.Max_); });
}

bool TUIDSequences::Contains(uint32_t UID) const {
  if (!FOrdered) {
    bool found = false;
    ForEach([&](const TUIDSequence& s) { found = found || s.Contains(UID); });
    return found;
  }
  // One lookup is enough because an ordered set holds no touching intervals; with 1:4 and 5:9 side
  // by side, UID 5 would stop at 1:4.
  const TPos p = FirstReaching(UID);
  return !AtEnd(p) && At(p).Contains(UID);
}

void TUIDSequences::AppendTo(std::string& Text) const {
  bool first = true;
  // Stored order is kept, so "7,3:5" read by FromString is written back the same until an Add
  // sorts the set.
  ForEach([&](const TUIDSequence& s) {
    if (!first) Text += ',';
    first = false;
    AppendNumber(Text, s.Min_);
    if (s.Max_ != s.Min_) {
      Text += ':';
      AppendNumber(Text, s.Max_);
    }
  });
}

std::string TUIDSequences::ToString() const {
  std::string text;
  AppendTo(text);
  return text;
}

void TUIDSequences::FromString(std::string_view S) {
  Clear();
  if (S.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t comma = S.find(',', start);
    const std::string_view piece = S.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                   : comma - start);
    const size_t colon = piece.find(':');
    TUIDSequence item;
    item.Min_ = ReadUID(piece.substr(0, colon));
    item.Max_ = colon == std::string_view::npos ? item.Min_ : ReadUID(piece.substr(colon + 1));
    // A reversed interval, or one that leaves no gap after the previous, clears FOrdered: "1:4,6"
    // stays ordered, "1:4,5" does not.
    if (item.Min_ > item.Max_ || (FCount > 0 && uint64_t(FBlocks.back().back().Max_) + 1 >= item.Min_))
      FOrdered = false;
    Append(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// Hands the first stored interval to the caller, or null when the set is empty; it is the lowest
// only in an ordered set.
std::unique_ptr<TUIDSequence> TUIDSequences::PopFirst() {
  if (FCount == 0) return nullptr;
  TBlock& block = FBlocks.front();
  auto first = std::make_unique<TUIDSequence>(block.front());
  block.erase(block.begin());
  if (block.empty()) FBlocks.erase(FBlocks.begin());
  if (--FCount == 0) FOrdered = true;
  return first;
}

uint64_t TUIDSequences::GetMaxUID() const { return FCount == 0 ? 0 : FBlocks.back().back().Max_; }

std::vector<TUIDSequence> TUIDSequences::Items() const {
  std::vector<TUIDSequence> items;
  items.reserve(FCount);
  ForEach([&](const TUIDSequence& s) { items.push_back(s); });
  return items;
}

// ---- TExpungedDB ----------------------------------------------------------------

void TExpungedDB::AddUID(uint64_t ModSeq, uint32_t UID) {
  FAllUID.Add(UID, UID);
  // Entries are appended only with a rising ModSeq, the order that GetExpungedSince and Compact
  // depend on.
  if (FSortedByModSeq.empty() || FSortedByModSeq.back()->ModSeq < ModSeq) {
    auto item = std::make_unique<TExpungeItem>();
    item->ModSeq = ModSeq;
    item->UIDS.Add(UID, UID);
    FSortedByModSeq.push_back(std::move(item));
  }
}

// Null says that the list does not reach back to ModSeq, an empty set that it holds nothing newer.
// With entries at 10, 20 and 30, asking for 5 gives null, 20 gives the UIDs of 30, and 30 gives an
// empty set.
std::unique_ptr<TUIDSequences> TExpungedDB::GetExpungedSince(uint64_t ModSeq) const {
  if (FSortedByModSeq.empty() || ModSeq < FSortedByModSeq.front()->ModSeq) return nullptr;
  auto result = std::make_unique<TUIDSequences>();
  for (size_t i = FSortedByModSeq.size(); i-- > 0;) {
    const TExpungeItem& item = *FSortedByModSeq[i];
    if (item.ModSeq <= ModSeq) break;
    result->AddUIDS(item.UIDS);
  }
  return result;
}

bool TExpungedDB::GetExpungedSince(uint64_t ModSeq, std::string& Expunges) const {
  const std::unique_ptr<TUIDSequences> since = GetExpungedSince(ModSeq);
  if (!since) return false;
  Expunges = since->ToString();
  return true;
}

uint64_t TExpungedDB::GetMaxModSeq() const {
  return FSortedByModSeq.empty() ? 0 : FSortedByModSeq.back()->ModSeq;
}

bool TExpungedDB::IsConsistent(uint64_t MaxModSeq, uint64_t MaxUID) const {
  return GetMaxModSeq() <= MaxModSeq && GetMaxUID() <= MaxUID;
}

// Empties the whole list, whatever the name suggests; merging entries is done by Compact.
void TExpungedDB::Compress() {
  FSortedByModSeq.clear();
  FAllUID.Clear();
}

void TExpungedDB::LoadFromString(std::string_view Content) {
  Compress();
  size_t start = 0;
  while (start < Content.size()) {
    size_t end = Content.find('\n', start);
    if (end == std::string_view::npos) end = Content.size();
    const std::string_view line = Content.substr(start, end - start);
    start = end + 1;
    auto item = std::make_unique<TExpungeItem>();
    // A line such as "120&5:7,9" gives ModSeq 120 with the UIDs 5 to 7 and 9; text after a second
    // ampersand is ignored.
    const size_t amp = line.find('&');
    item->ModSeq = ReadModSeq(TrimExpungeField(line.substr(0, amp)));
    if (amp != std::string_view::npos) {
      std::string_view uids = line.substr(amp + 1);
      uids = uids.substr(0, uids.find('&'));
      item->UIDS.FromString(TrimExpungeField(uids));
    }
    FAllUID.AddUIDS(item->UIDS);
    FSortedByModSeq.push_back(std::move(item));
  }
}

bool TExpungedDB::LoadFromFile(const std::string& FName) {
  TSmallFilesCache* cache = IMAPStoreFilesCache();
  // The cache gives a missing file the time 0 or less.
  const bool exists = cache ? cache->GetFileTime(FName) > 0 : FileExistsUtf8(FName, true);
  if (!exists) {
    // A missing file counts as an empty list and succeeds, while a failed read below returns false
    // and leaves the present list as it was.
    Compress();
    return true;
  }
  std::string content;
  if (cache) {
    if (!cache->GetFile(FName, content)) return false;
  } else {
    bool shortRead = true;  // stays set when the file cannot be opened
    content = LoadFileToString(FName, false, true, false, &shortRead);
    if (shortRead) return false;
  }
  LoadFromString(content);
  return true;
}

void TExpungedDB::Compact() {
  const size_t count = FSortedByModSeq.size();
  if (count <= kCompactAbove) return;
  // With 7000 entries K is 1000 and 6002 remain; with 3001 it is 10 and 2993 remain.
  const size_t k = std::max(count > kCompactTarget ? count - kCompactTarget : 0, kCompactMinPosition);
  // 1-based K absorbs K-1 down to 2, newest first; the first stays.
  TExpungeItem& keeper = *FSortedByModSeq[k - 1];
  // Merged UIDs take the keeper's higher ModSeq, so GetExpungedSince may report more of them than
  // before but not fewer. Keeping the first entry leaves the oldest ModSeq that can be asked for
  // unchanged.
  for (size_t i = k - 1; i >= 2; --i) keeper.UIDS.AddUIDS(FSortedByModSeq[i - 1]->UIDS);
  FSortedByModSeq.erase(FSortedByModSeq.begin() + 1, FSortedByModSeq.begin() + static_cast<ptrdiff_t>(k - 1));
}

std::string TExpungedDB::SaveToString() {
  Compact();
  std::string text;
  for (const auto& item : FSortedByModSeq) {
    AppendNumber(text, item->ModSeq);
    text += '&';
    item->UIDS.AppendTo(text);
    text += "\r\n";
  }
  return text;
}

bool TExpungedDB::SaveToFile(const std::string& FName, int64_t& FSize) {
  FSize = 0;
  const std::string text = SaveToString();
  TSmallFilesCache* cache = IMAPStoreFilesCache();
  // Through a temporary name and a rename, so a failed save keeps the old file.
  const bool stored = cache ? cache->AddFile(FName, text) : SaveStringToFile(text, FName, false, false, true, true);
  // FSize stays 0 after a failed save.
  if (stored) FSize = static_cast<int64_t>(text.size());
  return stored;
}

}  // namespace gs
