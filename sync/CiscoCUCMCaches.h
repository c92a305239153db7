// Part of unit CiscoCUCMSynchronizationUnit: the answers of the phone system
// that provisioning asks for again and again (all phones, all users, a
// phone's first line, a user's encrypted digest credentials), kept per key,
// and the encrypted credentials the phone system reported for a password.
// Lists go in and come out only as deep copies, so no caller ever touches a
// cached object outside the cache's lock. Entries never expire; the owner
// empties the caches.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "sync/CiscoCUCMData.h"

namespace gs {

enum TCiscoRequestHashItemType : uint8_t { itListPhone, itListUser, itExtendedPhones, itDigestCredentials };

using TDuplicableList = TCiscoList<TDuplicableObject>;

// The four lists of one key, each null until first set.
class TCiscoRequestHashItem : public TObject {
public:
  // A copy of the list of that type; null when it was never set.
  std::unique_ptr<TDuplicableList> GetProperty(TCiscoRequestHashItemType ItemType) const;
  // Replaces the list of that type with a copy of Val (null: no list).
  void SetProperty(TCiscoRequestHashItemType ItemType, const TDuplicableList* Val);
  static std::unique_ptr<TDuplicableList> CopyList(const TDuplicableList& List) { return gs::CopyList(List); }

  std::unique_ptr<TDuplicableList> ListPhone;
  std::unique_ptr<TDuplicableList> ListUser;
  std::unique_ptr<TDuplicableList> ExtendedPhones;
  std::unique_ptr<TDuplicableList> DigestCredentials;

  // The field that holds the list of that type.
  std::unique_ptr<TDuplicableList>& Slot(TCiscoRequestHashItemType ItemType);
  const std::unique_ptr<TDuplicableList>& Slot(TCiscoRequestHashItemType ItemType) const {
    return const_cast<TCiscoRequestHashItem*>(this)->Slot(ItemType);
  }
};

// Keys compare without regard to ASCII letter case.
class TCiscoRequestCache : public TObject {
public:
  // A copy the caller owns; null when the key or its list of that type is
  // missing. CastList<TCiscoPhone> and the like give it its item class.
  std::unique_ptr<TDuplicableList> GetItemCopy(const std::string& Key, TCiscoRequestHashItemType ItemType);
  // Stores a copy of Val under the key (Val stays the caller's).
  template <class T>
  void SetItemCopy(const std::string& Key, TCiscoRequestHashItemType ItemType, const TCiscoList<T>* Val) {
    static_assert(std::is_base_of_v<TDuplicableObject, T>);
    std::unique_ptr<TDuplicableList> copy;
    if (Val) {
      copy = std::make_unique<TDuplicableList>();
      for (const auto& item : *Val) copy->push_back(item->Duplicate());
    }
    Store(Key, ItemType, std::move(copy));
  }
  void Clear();
  size_t Count();

private:
  void Store(const std::string& Key, TCiscoRequestHashItemType ItemType, std::unique_ptr<TDuplicableList> Copy);

  std::mutex CS;
  std::map<std::string, std::unique_ptr<TCiscoRequestHashItem>> Hash;
};

// Which encrypted digest credentials the phone system reported right after
// a password was set. Only in memory; a password is kept as its HMAC-SHA-256
// under a key made at random for the process, and compared exactly.
class TPasswordCache : public TObject {
public:
  // '' when none is stored for the password.
  std::string GetPassword(const std::string& Password);
  void SetPassword(const std::string& Password, const std::string& Encrypted);
  void Clear();

private:
  std::mutex CS;
  std::map<std::string, std::string> Hash;
};

// The unit: makes the process's password key; the finalisation wipes it.
void InitializeCiscoCUCMCaches();
void FinalizeCiscoCUCMCaches();

}  // namespace gs
