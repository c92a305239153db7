// The process-wide holder of the server-wide rule set.
#include "security/ContentFilterUnit.h"

#include <sys/stat.h>

#include <memory>

#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

constinit TContentFilterSingelton* gHolder = nullptr;

// An existing rule file that gave no rule set ("" when both were usable or
// missing).
std::string UnusableFile(const TRuleSetLoad& load, const std::string& userFile) {
  if (load.System.Exists && !load.System.IsRuleFile) return ContentFiltersConfigFile(kContentSystemFileName);
  if (load.User.Exists && !load.User.IsRuleFile) return userFile;
  return std::string();
}

// Path, change time and size of both rule files: enough to see a rewrite,
// a touch, a new file, a removed one or another configuration folder.
std::string RuleFilesStamp() {
  std::string stamp;
  for (const char* name : {kContentSystemFileName, kContentFileName}) {
    const std::string path = ContentFiltersConfigFile(name);
    struct stat st {};
    stamp += path + "|";
    if (stat(path.c_str(), &st) != 0)
      stamp += "-";
    else
      stamp += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
               std::to_string(st.st_size);
    stamp += '\n';
  }
  return stamp;
}

}  // namespace

TContentFilterSingletonItem::~TContentFilterSingletonItem() { ClearContentFilters(ContentFilter); }

TContentFilterSingelton::~TContentFilterSingelton() {
  std::lock_guard<std::mutex> guard(CS);
  if (NewestItem) ReleaseItem(NewestItem);
}

TContentFilterSingletonItem* TContentFilterSingelton::GetInstance() {
  std::lock_guard<std::mutex> guard(CS);
  if (!NewestItem) return nullptr;
  RetainItem(NewestItem);
  return NewestItem;
}

void TContentFilterSingelton::ReleaseInstance(TContentFilterSingletonItem*& Item) {
  if (!Item) return;
  std::lock_guard<std::mutex> guard(CS);
  ReleaseItem(Item);
}

void TContentFilterSingelton::ReleaseItem(TContentFilterSingletonItem*& Item) {
  if (--Item->RefCount == 0) delete Item;
  Item = nullptr;
}

void TContentFilterSingelton::RetainItem(TContentFilterSingletonItem* Item) { ++Item->RefCount; }

bool TContentFilterSingelton::ReLoad(const std::string& /*FName*/) {
  auto item = std::make_unique<TContentFilterSingletonItem>();
  // Stamped before reading: a change while the files are read is seen at
  // the next check.
  const std::string stamp = RuleFilesStamp();
  const std::string userFile = ContentFiltersConfigFile(kContentFileName);
  // Disk access outside the lock: readers are never held up by it.
  const TRuleSetLoad load = LoadContentFilterFiles(userFile, item->ContentFilter, true);
  const std::string unusable = UnusableFile(load, userFile);
  bool kept = false;
  {
    std::lock_guard<std::mutex> guard(CS);
    kept = !unusable.empty() && NewestItem;
    FLoadedStamp = stamp;
    if (!kept) {
      if (NewestItem) ReleaseItem(NewestItem);
      NewestItem = item.release();
    }
  }
  if (!unusable.empty())
    WriteLog(ltError, kLogSystemSource,
             kContentFiltersUnusableText + unusable + (kept ? kContentFiltersKeptText : ""), 1, 0);
  return load.Result;
}

bool TContentFilterSingelton::ReLoadWhenChanged() {
  // Without a configuration folder the names would be taken from the
  // process's current folder.
  if (ConfigPath().empty()) return false;
  const std::string stamp = RuleFilesStamp();
  {
    std::lock_guard<std::mutex> guard(CS);
    if (NewestItem && stamp == FLoadedStamp) return false;
  }
  ReLoad();
  return true;
}

void ReloadChangedContentFilters() {
  if (gHolder) gHolder->ReLoadWhenChanged();
}

TContentFilterSingelton* ContentFilterHolder() { return gHolder; }

TContentFilterInstance::TContentFilterInstance()
    : FHolder(gHolder), FItem(FHolder ? FHolder->GetInstance() : nullptr) {}

TContentFilterInstance::~TContentFilterInstance() {
  if (FItem) FHolder->ReleaseInstance(FItem);
}

const TContentFilters& TContentFilterInstance::Filters() const { return FItem ? FItem->ContentFilter : FNone; }

void InitializeContentFilterUnit() {
  if (!gHolder) gHolder = new TContentFilterSingelton;
}

void FinalizeContentFilterUnit() {
  delete gHolder;
  gHolder = nullptr;
}

}  // namespace gs
