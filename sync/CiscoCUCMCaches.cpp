/*
 * Keeps two in-memory maps, each behind its own mutex: lists by lower-cased key and list type, and
 * encrypted credentials by a keyed hash of the password. A list is duplicated before Store moves
 * it in and again when GetItemCopy hands it out. InitializeCiscoCUCMCaches has to run before the
 * first password is stored, because a hash made under a different key no longer finds its entry.
 */
#include "sync/CiscoCUCMCaches.h"

#include <cstring>
#include <utility>

#include "Components/Lib/StringUnitTrim.h"
#include "crypto/MD5.h"
#include "platform/RandomSource.h"

namespace gs {

namespace {

constexpr size_t kPasswordKeySize = 32;
// Written by the unit's start-up and finalisation only.
unsigned char gPasswordKey[kPasswordKeySize] = {};

std::string PasswordHashKey(const std::string& Password) {
  return HMACSHA256(std::string(reinterpret_cast<const char*>(gPasswordKey), kPasswordKeySize), Password);
}

}  // namespace

// A type without its own case ends up in DigestCredentials, so a new enumerator needs a case here.
std::unique_ptr<TDuplicableList>& TCiscoRequestHashItem::Slot(TCiscoRequestHashItemType ItemType) {
  switch (ItemType) {
    case itListPhone: return ListPhone;
    case itListUser: return ListUser;
    case itExtendedPhones: return ExtendedPhones;
    case itDigestCredentials: break;
  }
  return DigestCredentials;
}

std::unique_ptr<TDuplicableList> TCiscoRequestHashItem::GetProperty(TCiscoRequestHashItemType ItemType) const {
  const std::unique_ptr<TDuplicableList>& list = Slot(ItemType);
  return list ? CopyList(*list) : nullptr;
}

void TCiscoRequestHashItem::SetProperty(TCiscoRequestHashItemType ItemType, const TDuplicableList* Val) {
  Slot(ItemType) = Val ? CopyList(*Val) : nullptr;
}

std::unique_ptr<TDuplicableList> TCiscoRequestCache::GetItemCopy(const std::string& Key,
                                                                 TCiscoRequestHashItemType ItemType) {
  std::lock_guard<std::mutex> guard(CS);
  const auto it = Hash.find(LowerCaseAscii(Key));
  // The copy is made while the lock is held, since a concurrent Store could free the list.
  return it == Hash.end() ? nullptr : it->second->GetProperty(ItemType);
}

void TCiscoRequestCache::Store(const std::string& Key, TCiscoRequestHashItemType ItemType,
                               std::unique_ptr<TDuplicableList> Copy) {
  std::unique_ptr<TDuplicableList> old;  // freed after the lock is left
  std::lock_guard<std::mutex> guard(CS);
  // A null Copy still creates the item, so Count grows although GetItemCopy keeps answering null.
  std::unique_ptr<TCiscoRequestHashItem>& item = Hash[LowerCaseAscii(Key)];
  if (!item) item = std::make_unique<TCiscoRequestHashItem>();
  old = std::exchange(item->Slot(ItemType), std::move(Copy));
}

void TCiscoRequestCache::Clear() {
  // Declared before the guard, so the swapped-out lists are destroyed after the mutex is released.
  std::map<std::string, std::unique_ptr<TCiscoRequestHashItem>> old;
  std::lock_guard<std::mutex> guard(CS);
  old.swap(Hash);
}

size_t TCiscoRequestCache::Count() {
  std::lock_guard<std::mutex> guard(CS);
  return Hash.size();
}

std::string TPasswordCache::GetPassword(const std::string& Password) {
  const std::string key = PasswordHashKey(Password);
  std::lock_guard<std::mutex> guard(CS);
  const auto it = Hash.find(key);
  return it == Hash.end() ? std::string() : it->second;
}

void TPasswordCache::SetPassword(const std::string& Password, const std::string& Encrypted) {
  const std::string key = PasswordHashKey(Password);
  std::lock_guard<std::mutex> guard(CS);
  Hash[key] = Encrypted;
}

void TPasswordCache::Clear() {
  std::lock_guard<std::mutex> guard(CS);
  Hash.clear();
}

void InitializeCiscoCUCMCaches() { RandomBytes(gPasswordKey, kPasswordKeySize); }

void FinalizeCiscoCUCMCaches() { std::memset(gPasswordKey, 0, kPasswordKeySize); }

}  // namespace gs
