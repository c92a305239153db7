// Sets of IMAP UIDs as sorted runs of closed intervals, with their text form
// ("5,9:12"), and the expunged list of a folder: which UIDs were expunged at
// which modification sequence, kept in "imapexpunged.dat" so that a client
// resynchronising from an older mod-seq learns what vanished since.
//
// UIDs are unsigned 32-bit and mod-seqs unsigned 64-bit, in memory and in
// text: a UID above 2147483647 reads as itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gs {

// One closed interval of UIDs.
struct TUIDSequence {
  uint32_t Min_ = 0;
  uint32_t Max_ = 0;

  bool Contains(uint32_t UID) const { return Min_ <= UID && UID <= Max_; }
  // "Min_" alone or "Min_:Max_".
  std::string ToString() const;
};

// A set of UIDs. Add keeps the intervals ascending, disjoint and not
// adjacent; FromString takes them in the order the text gives. The intervals
// are held by value in blocks of bounded size, so that an insert or a merge
// moves at most one block, and are found by halving. A set read in another
// order is searched one interval after the other, and put in order before
// anything is added to it, so that no UID is lost in a merge.
class TUIDSequences {
public:
  TUIDSequences() = default;
  TUIDSequences(const TUIDSequences&) = delete;
  TUIDSequences& operator=(const TUIDSequences&) = delete;

  // Adds min_..max_ (taken as max_..min_ when given the wrong way round),
  // merging it with every interval it overlaps or touches.
  void Add(uint32_t min_, uint32_t max_);
  // Add of each interval of Seq, in Seq's order.
  void AddUIDS(const TUIDSequences& Seq);
  bool Contains(uint32_t UID) const;
  // The text form; "" for the empty set.
  std::string ToString() const;
  void AppendTo(std::string& Text) const;
  // Replaces the content by the intervals of S, in text order, neither
  // sorted nor merged. Numbers are read as far as they go ("" and text
  // without digits give 0).
  void FromString(std::string_view S);
  // The first interval, removed; nullptr for the empty set.
  std::unique_ptr<TUIDSequence> PopFirst();
  // Max_ of the last interval; 0 for the empty set.
  uint64_t GetMaxUID() const;

  size_t Count() const { return FCount; }
  bool Empty() const { return FCount == 0; }
  void Clear();
  // The intervals in list order.
  std::vector<TUIDSequence> Items() const;
  template <class F>
  void ForEach(F&& f) const {
    for (const TBlock& block : FBlocks)
      for (const TUIDSequence& item : block) f(item);
  }

private:
  using TBlock = std::vector<TUIDSequence>;
  struct TPos {
    size_t Block = 0;
    size_t Index = 0;
  };

  // The first interval whose Max_ + 1 reaches UID (so it holds UID, touches
  // it from below or lies above it); End() when none does.
  TPos FirstReaching(uint64_t UID) const;
  TPos End() const { return {FBlocks.size(), 0}; }
  bool AtEnd(TPos p) const { return p.Block >= FBlocks.size(); }
  const TUIDSequence& At(TPos p) const { return FBlocks[p.Block][p.Index]; }
  TUIDSequence& At(TPos p) { return FBlocks[p.Block][p.Index]; }
  void Next(TPos& p) const;
  void InsertBefore(TPos p, TUIDSequence item);
  void Append(TUIDSequence item);
  // Removes the intervals after p up to and excluding last.
  void EraseAfter(TPos p, TPos last);

  // Puts a set read out of order in order.
  void Normalize();

  std::vector<TBlock> FBlocks;
  size_t FCount = 0;
  // Ascending, disjoint and not adjacent.
  bool FOrdered = true;
};

// One entry of the expunged list: the UIDs expunged at ModSeq.
struct TExpungeItem {
  uint64_t ModSeq = 0;
  TUIDSequences UIDS;
};

class TExpungedDB {
public:
  TExpungedDB() = default;
  TExpungedDB(const TExpungedDB&) = delete;
  TExpungedDB& operator=(const TExpungedDB&) = delete;

  // Records UID as expunged at ModSeq: in AllUID always, as a new entry only
  // when ModSeq is above the last entry's.
  void AddUID(uint64_t ModSeq, uint32_t UID);
  bool ContainsUID(uint32_t UID) const { return FAllUID.Contains(UID); }
  // The UIDs of the entries newer than ModSeq (an empty set when none is);
  // nullptr when the list is empty or begins after ModSeq, so it cannot
  // answer for it.
  std::unique_ptr<TUIDSequences> GetExpungedSince(uint64_t ModSeq) const;
  // The same as text; False (Expunges unchanged) when the list cannot answer.
  bool GetExpungedSince(uint64_t ModSeq, std::string& Expunges) const;
  uint64_t GetMaxModSeq() const;
  uint64_t GetMaxUID() const { return FAllUID.GetMaxUID(); }
  bool IsConsistent(uint64_t MaxModSeq, uint64_t MaxUID) const;
  // Empties the list and AllUID.
  void Compress();

  // The list from "imapexpunged.dat" (a missing file is an empty list); False
  // when the file exists and cannot be read, the list then unchanged.
  bool LoadFromFile(const std::string& FName);
  // Parses the file's content: one entry per LF-ended line.
  void LoadFromString(std::string_view Content);
  // Compacts the list when it has grown beyond 3000 entries and writes it;
  // FSize receives the bytes written (0 on failure).
  bool SaveToFile(const std::string& FName, int64_t& FSize);
  // Compaction and the file's text, as SaveToFile writes it.
  std::string SaveToString();

  size_t Count() const { return FSortedByModSeq.size(); }
  const TExpungeItem& Entry(size_t index) const { return *FSortedByModSeq[index]; }
  const TUIDSequences& AllUID() const { return FAllUID; }

private:
  void Compact();

  std::vector<std::unique_ptr<TExpungeItem>> FSortedByModSeq;
  TUIDSequences FAllUID;
};

// Lenient unsigned readers shared with the index lines: blanks are skipped,
// then an optional "+", then decimal digits as far as they go and as far as
// the type holds them; no digits give 0.
uint32_t ReadUID(std::string_view Text);
uint64_t ReadModSeq(std::string_view Text);

}  // namespace gs
