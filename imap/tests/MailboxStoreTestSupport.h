// A folder store as small as the folder lock and the store files need: the
// items of the index in list order, their two name indexes, and a groupware
// change id the test sets. Shared by the lock and store-file suites, the
// store-file fuzz harness and the benchmark.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "imap/MailboxIndexFiles.h"
#include "imap/MessageStoreItem.h"

namespace gs::test {

class TTestStore : public IMailboxItemList, public TMailboxStoreFiles {
public:
  explicit TTestStore(const std::string& Folder = std::string(), bool Selected = false)
      : TMailboxStoreFiles(static_cast<IMailboxItemList&>(*this)), FParent(*this) {
    Path = Folder;
    IsSelected = Selected;
  }
  ~TTestStore() override { ForgetItems(); }

  // IMailboxItemList
  void ForgetItems() override {
    for (auto& item : Items) item->MakeOrphan();
    Items.clear();
    Hash.clear();
    FullHash.clear();
  }
  TMessageStoreItem* AddIndexLine(bool Merge, std::string_view Line) override {
    const std::string key(Line.substr(0, Line.find(',')));
    TMessageStoreItem* item = nullptr;
    if (Merge) {
      auto found = Hash.find(key);
      if (found != Hash.end()) {
        item = found->second;
        item->ImportString(Line, true, 0, FCounter, GWMode);
      }
    }
    if (!item) {
      Items.push_back(std::make_unique<TMessageStoreItem>(&FParent, key));
      item = Items.back().get();
      if (!item->ImportString(Line, false, static_cast<intptr_t>(Items.size()), FCounter, GWMode)) {
        Items.pop_back();
        return nullptr;
      }
    }
    if (item->ModSeq() == 0) UnassignedModSeq = true;
    return item;
  }
  int32_t GetItemCount() override { return static_cast<int32_t>(Items.size()); }
  TMessageStoreItem* GetItem(int32_t I) override { return Items[static_cast<size_t>(I)].get(); }
  bool GWLinkGetChangeID(int32_t& ChangeID) override {
    ChangeID = LinkChangeID;
    return HasLink;
  }

  // The UIDs of the items in list order.
  std::vector<uint32_t> UIDs() const {
    std::vector<uint32_t> uids;
    for (const auto& item : Items) uids.push_back(item->UID());
    return uids;
  }
  std::vector<uint64_t> ModSeqs() const {
    std::vector<uint64_t> seqs;
    for (const auto& item : Items) seqs.push_back(item->ModSeq());
    return seqs;
  }

  std::vector<std::unique_ptr<TMessageStoreItem>> Items;
  std::unordered_map<std::string, TMessageStoreItem*> Hash, FullHash;
  bool HasLink = false;
  int32_t LinkChangeID = 0;

private:
  // What the items reach of their store.
  class TParent : public IMessageStoreParent {
  public:
    explicit TParent(TTestStore& Store) : S(Store) {}
    void AddNameKey(const std::string& Key, TMessageStoreItem* Item) override { S.Hash[Key] = Item; }
    void DeleteNameKey(const std::string& Key) override { S.Hash.erase(Key); }
    void AddFullKey(const std::string& Full, TMessageStoreItem* Item) override { S.FullHash[Full] = Item; }
    void DeleteFullKey(const std::string& Full) override { S.FullHash.erase(Full); }
    uint64_t NextModSeq() override { return S.NextModSeq(); }
    std::string FolderPath() const override { return S.Path; }
    bool GWMode() const override { return S.GWMode; }

  private:
    TTestStore& S;
  };
  TParent FParent;
};

// One index line: name, UID, flags, keywords, size, time, mod-seq, extended flags.
inline std::string IndexLine(const std::string& Name, uint32_t UID, uint64_t ModSeq, uint32_t Flags = 0) {
  return Name + "," + std::to_string(UID) + "," + std::to_string(Flags) + ",,1000,1500000000," +
         std::to_string(ModSeq) + ",0";
}

}  // namespace gs::test
