// Unit ContentFilterUnit: the content filter's rule model
// (security/ContentFilterUnitTypes.h), its rule files
// (security/ContentFilterUnitFiles.h), and the process-wide holder that hands
// the newest server-wide rule set to the threads that judge messages.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/VclBase.h"
#include "security/ContentFilterUnitFiles.h"
#include "security/ContentFilterUnitTypes.h"

namespace gs {

// Logged when "content.xml" or "content-system.xml" exists but gives no rule
// set: the text, the file's path, and the second text when the rule set in
// force stays.
inline constexpr const char* kContentFiltersUnusableText = "Content filters: could not read ";
inline constexpr const char* kContentFiltersKeptText = ", the rule set in force stays";

// One published rule set with the count of its holders.
class TContentFilterSingletonItem : public TObject {
public:
  TContentFilterSingletonItem() = default;
  ~TContentFilterSingletonItem() override;

  int32_t RefCount = 1;
  TContentFilters ContentFilter;
};

// Hands the newest rule set to concurrent readers: a reader takes it with
// GetInstance, reads it (it stays valid however often ReLoad runs) and gives
// it back with ReleaseInstance; a superseded set is freed when its last
// holder gives it back.
class TContentFilterSingelton : public TObject {
public:
  TContentFilterSingelton() = default;
  ~TContentFilterSingelton() override;
  TContentFilterSingelton(const TContentFilterSingelton&) = delete;
  TContentFilterSingelton& operator=(const TContentFilterSingelton&) = delete;

  // The newest rule set, retained; nullptr before the first ReLoad.
  TContentFilterSingletonItem* GetInstance();
  // Gives a set back; Item becomes nullptr.
  void ReleaseInstance(TContentFilterSingletonItem*& Item);
  // Loads "content.xml" with "content-system.xml" of the configuration folder
  // (FName is not used) outside the lock and publishes the result. When
  // either file exists but cannot be read (or is no rule file) while a rule
  // set is in force, that set stays and the failure is logged: a half-written
  // file must not switch filtering off. Returns the load's result.
  bool ReLoad(const std::string& FName = std::string());
  // ReLoad when no rule set is published yet or when either rule file of the
  // configuration folder changed (written, touched, made or removed) since
  // the last ReLoad; nothing while no configuration folder is known. True
  // when it reloaded.
  bool ReLoadWhenChanged();

private:
  // Called with CS held.
  void ReleaseItem(TContentFilterSingletonItem*& Item);
  void RetainItem(TContentFilterSingletonItem* Item);

  std::mutex CS;
  TContentFilterSingletonItem* NewestItem = nullptr;
  // Under CS: the rule files' stamps as the last ReLoad found them.
  std::string FLoadedStamp;
};

// The process's holder; nullptr outside the unit's lifetime.
TContentFilterSingelton* ContentFilterHolder();

// The newest rule set for one scope: taken from the holder on construction
// and given back on destruction. Filters() is empty when there is none.
class TContentFilterInstance {
public:
  TContentFilterInstance();
  ~TContentFilterInstance();
  TContentFilterInstance(const TContentFilterInstance&) = delete;
  TContentFilterInstance& operator=(const TContentFilterInstance&) = delete;

  const TContentFilters& Filters() const;
  const TContentFilterSingletonItem* Item() const { return FItem; }

private:
  TContentFilterSingelton* FHolder;
  TContentFilterSingletonItem* FItem;
  TContentFilters FNone;
};

// The process holder's ReLoadWhenChanged: the library runs it once its
// settings are read and again at every tick, so the server's rule files are
// in force from the start and a change to them is taken up.
void ReloadChangedContentFilters();

void InitializeContentFilterUnit();
void FinalizeContentFilterUnit();

}  // namespace gs
