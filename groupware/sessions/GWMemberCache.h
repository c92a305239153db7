// Unit GWMemberCache: the members of a shared folder (the accounts its
// rights rows let read it, groups expanded) filtered by a search, with the
// last list a session asked for kept for its next request.
#pragma once

#include <cstdint>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/TypesUnit.h"
#include "groupware/records/GroupwareAPI.h"

namespace gs {

// A search over members: each non-empty field must be contained (case
// ignored by the Windows-1252 rules, so UTF-8 letters beyond ASCII compare
// byte for byte).
class TMemberFilter : public TRetainableObject {
public:
  // Data: "everywhere=", "email=", "name=" pairs joined by "&", or a plain
  // search text (matched everywhere).
  explicit TMemberFilter(const std::string& Data);
  bool IsEqual(const TMemberFilter& B) const {
    return Name == B.Name && Email == B.Email && Everywhere == B.Everywhere;
  }

  std::string Name;
  std::string Email;
  std::string Everywhere;
};

class TFolderMemberInfo : public TObject {
public:
  bool FilterMatches(const TMemberFilter& Filter) const;
  // By name, case ignored.
  static int32_t Compare(const TFolderMemberInfo& A, const TFolderMemberInfo& B);

  std::string Email;  // the account's primary address
  std::string Name;   // the account's display name
};

class TMemberInfoList : public TGenericList<TFolderMemberInfo> {
public:
  ~TMemberInfoList() override { ClearAndFree(); }
};

class TMemberCacheItem : public TRetainableObject {
public:
  TMemberCacheItem(const std::string& AFolder, TIntfRef<TMemberFilter> AFilter);
  ~TMemberCacheItem() override;
  void Sort();

  TMemberInfoList* MemberList;
  TIntfRef<TMemberFilter> Filter;
  std::string Folder;
};

// One a session (its MemberCache); holds the last list only. No lock: the
// session's own calls use it.
class TMemberCache : public TObject {
public:
  // The list of the folder for the filter: the kept one when folder and
  // filter are equal, else a new one that replaces it. No filter: every
  // member.
  TIntfRef<TMemberCacheItem> QueryMemberList(const std::string& GroupSessionId, const std::string& Folder,
                                             const TIntfRef<TMemberFilter>& AFilter);

private:
  TIntfRef<TMemberCacheItem> FCacheItem;
};

// The session's member cache, made on first use.
TMemberCache& SessionMemberCache(TGWSessionObject& Session);
// A new counted object whose first reference the result holds.
template <class T, class... A>
TIntfRef<T> MakeRetained(A&&... Args) {
  T* object = new T(std::forward<A>(Args)...);
  TIntfRef<T> ref(object);
  TRetainableObject::Release(object);
  return ref;
}

}  // namespace gs
