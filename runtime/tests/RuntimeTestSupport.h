// Settings served to the runtime core for one test, and the performance
// reports it makes.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitSettings.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/ScopedSettings.h"

namespace gs::test {

// Settings for one runtime test ("/" paths, web ports 80 and 443 unless
// changed), the snapshot before restored when it goes. Change a field with
// settings->Field = value.
class TTestSettings : public TScopedSettings {
public:
  // The base part is built first, so these defaults are written after its snapshot is taken, and a
  // test's own assignments come later still and win.
  TTestSettings() {
    (*this)->PathStyle = 1;
    (*this)->HTTPPort = 80;
    (*this)->HTTPSPort = 443;
  }
};

// Collects performance reports with a threshold of 0 s (any wait of 1 ms or more).
class TPerfCapture {
public:
  // Saves the threshold and callback before replacing them. Current() is set first because the
  // callback dereferences it without a null check, so it must point here before a report can
  // arrive.
  TPerfCapture() {
    Current() = this;
    FThreshold = PerfLogThreshold;
    FPrevious = PerfLogCallback;
    PerfLogThreshold = 0;
    // The lambda captures nothing and reaches the object through Current(). It takes the lock
    // because a report may come from a thread other than the one reading Lines().
    PerfLogCallback = [](const char* text) {
      std::lock_guard<std::mutex> guard(Current()->FLock);
      Current()->FLines.emplace_back(text);
      return true;
    };
  }
  // The callback is put back before Current() is cleared, so no new report finds a null pointer.
  // Keep one capture alive at a time: Current() holds one pointer and goes to null here, not back
  // to an earlier capture.
  ~TPerfCapture() {
    PerfLogCallback = FPrevious;
    PerfLogThreshold = FThreshold;
    Current() = nullptr;
  }
  TPerfCapture(const TPerfCapture&) = delete;
  TPerfCapture& operator=(const TPerfCapture&) = delete;

  // Returns a copy made under the lock, so a caller can walk it while more reports are being
  // added.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(FLock);
    return FLines;
  }
  // Lines that end with the text (the report's prefix holds the time).
  int Count(const std::string& text) {
    int n = 0;
    for (const std::string& line : Lines()) {
      // The size test comes first because the subtraction is unsigned and would wrap for a line
      // shorter than the text. For the text "open" and the line "5 open", the comparison starts at
      // 6 - 4 = 2 and matches. An empty text counts every line.
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++n;
    }
    return n;
  }

private:
  // A function-local static needs no definition in a .cpp file, and returning a reference lets the
  // constructor and destructor assign through it.
  static TPerfCapture*& Current() {
    static TPerfCapture* current = nullptr;
    return current;
  }
  // Guards FLines; the two saved values below are touched only by the constructor and destructor.
  std::mutex FLock;
  std::vector<std::string> FLines;
  int32_t FThreshold = 0;
  TLogCallback FPrevious = nullptr;
};

// Served domains, groups and names, served while the object lives.
class TTestDomains final : public IDomainServices {
public:
  // SetDomainServices hands back the services it replaces. The destructor reinstalls them, so
  // nested objects must go in the reverse order of their creation.
  TTestDomains() { FPrevious = SetDomainServices(this); }
  ~TTestDomains() { SetDomainServices(FPrevious); }
  TTestDomains(const TTestDomains&) = delete;
  TTestDomains& operator=(const TTestDomains&) = delete;

  // The comparison is exact and case-sensitive: "Example.test" does not match a listed
  // "example.test".
  bool IsLocalDomain(const std::string& domain) override {
    for (const std::string& d : Domains) {
      if (d == domain) return true;
    }
    return false;
  }
  // The first entry is the primary domain, so the order in which a test fills Domains matters.
  std::string PrimaryDomain() override { return Domains.empty() ? std::string() : Domains.front(); }
  void PrimaryUnknownUser(int32_t& action, std::string& targets) override {
    action = UnknownAction;
    targets = UnknownTargets;
  }
  // Entries are compared whole and not as patterns, so an entry "*.test" matches only the value
  // "*.test". An unknown group matches nothing.
  bool MatchPatternList(const std::string& value, const std::string& group) override {
    auto it = Groups.find(group);
    if (it == Groups.end()) return false;
    for (const std::string& entry : it->second) {
      if (entry == value) return true;
    }
    return false;
  }
  // The name is recorded before the search, so failed and repeated lookups show up in Resolved
  // too. Using find keeps a missing name from being inserted into Hosts.
  std::string ResolveHostIPv4(const std::string& name) override {
    Resolved.push_back(name);
    auto it = Hosts.find(name);
    return it == Hosts.end() ? std::string() : it->second;
  }

  // A test sets these directly. They have no lock, so they must not be changed while another
  // thread is calling in.
  std::vector<std::string> Domains;
  int32_t UnknownAction = 0;
  std::string UnknownTargets;
  std::map<std::string, std::vector<std::string>> Groups;
  std::map<std::string, std::string> Hosts;
  std::vector<std::string> Resolved;

private:
  IDomainServices* FPrevious = nullptr;
};

// Records what the directory cache and the IMAP queue are told, one line per
// call, while the object lives.
class TDirCacheRecorder final : public IDirectoryCache {
public:
  TDirCacheRecorder() { FPrevious = SetDirectoryCache(this); }
  ~TDirCacheRecorder() { SetDirectoryCache(FPrevious); }
  TDirCacheRecorder(const TDirCacheRecorder&) = delete;
  TDirCacheRecorder& operator=(const TDirCacheRecorder&) = delete;

  // A new file of 5 bytes at /a gives "AddFile /a 5 new". Tests compare such text, so spacing and
  // field order are part of the contract.
  void AddFile(const std::string& path, int64_t size, bool replacement) override {
    Add("AddFile " + path + " " + std::to_string(size) + (replacement ? " replace" : " new"));
  }
  void DeleteFile(const std::string& path, int64_t size) override {
    Add("DeleteFile " + path + " " + std::to_string(size));
  }
  // The whole batch becomes one line in the order given, for example "DeleteFiles /in a:5 b:7".
  void DeleteFiles(const std::string& folder, const std::vector<TDirCacheFileInfo>& files) override {
    std::string line = "DeleteFiles " + folder;
    for (const TDirCacheFileInfo& f : files) line += " " + f.Name + ":" + std::to_string(f.Size);
    Add(line);
  }
  // The new size stands before the replace or new word and the previous size after it: "MoveFile
  // /a /b 10 replace 4".
  void MoveFile(const std::string& source, const std::string& destination, int64_t newSize, bool replacement,
                int64_t previousSize) override {
    Add("MoveFile " + source + " " + destination + " " + std::to_string(newSize) + (replacement ? " replace " : " new ") +
        std::to_string(previousSize));
  }
  void CopyDirectory(const std::string& source, const std::string& destination, bool recurse, bool move) override {
    Add("CopyDirectory " + source + " " + destination + (recurse ? " recurse" : "") + (move ? " move" : ""));
  }
  void DeleteDirectory(const std::string& folder) override { Add("DeleteDirectory " + folder); }
  // Folder flags, when given, follow the folder.
  void AddDirectory(const std::string& folder, uint32_t flags) override {
    // Flags are written in decimal and zero flags add nothing, so flags of 3 on /in give
    // "AddDirectory /in 3".
    Add("AddDirectory " + folder + (flags ? " " + std::to_string(flags) : std::string()));
  }
  void DBCacheInit(bool reinitialise) override { Add(reinitialise ? "DBCacheInit reinit" : "DBCacheInit"); }
  // The unnamed bool arguments here and in the tree variant are left out of the line, so a test
  // cannot tell calls apart by them.
  void QueueIMAPUpdate(const std::string& path, bool) override { Add("IMAP " + path); }
  void QueueIMAPUpdateTree(const std::string& folder, bool, bool) override { Add("IMAPTree " + folder); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(FLock);
    return FCalls;
  }

private:
  // Each callback ends here, so FCalls holds the lines in the order in which the calls obtained
  // the lock.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(FLock);
    FCalls.push_back(line);
  }
  std::mutex FLock;
  std::vector<std::string> FCalls;
  IDirectoryCache* FPrevious = nullptr;
};

// Serves a settings record of bytes 'S' and a domain list, records the
// changes logged, and captures the runtime core's error lines.
class TSettingsStoreRecorder final : public ISettingsStore {
public:
  // Lines() is static and outlives the object, so it is emptied before the log hook goes in;
  // otherwise a test would see lines from an earlier recorder.
  TSettingsStoreRecorder() {
    FPrevious = SetSettingsStore(this);
    Lines().clear();
    FPreviousLog = SetRuntimeErrorLog([](const std::string& text) {
      Lines().push_back(text);
      return true;
    });
  }
  ~TSettingsStoreRecorder() {
    SetSettingsStore(FPrevious);
    SetRuntimeErrorLog(FPreviousLog);
  }
  TSettingsStoreRecorder(const TSettingsStoreRecorder&) = delete;
  TSettingsStoreRecorder& operator=(const TSettingsStoreRecorder&) = delete;

  bool ConfigLoaded() override { return Loaded; }
  // Only whether record is null matters, its bytes are not read: size 4 gives "SSSS" for null and
  // "RRRR" otherwise. The size must not be negative, since the cast would turn it into a huge
  // length.
  std::string SettingsImage(const void* record, int32_t size) override {
    ImageSizes.push_back(size);
    return std::string(static_cast<size_t>(size), record ? 'R' : 'S');
  }
  // The data is filled in even when HasDomains is false, so the caller has to go by the return
  // value.
  bool DomainsImage(std::string& data) override {
    data = Domains;
    return HasDomains;
  }
  void IncrementAVUpdateCounter() override { ++AVUpdateCounter; }
  void LogConfigChange(const std::string& who, const std::string& action) override {
    Changes.push_back(who + ":" + action);
  }
  // Static because the log hook captures nothing and so has no object to write to.
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

  bool Loaded = true;
  bool HasDomains = true;
  std::string Domains = std::string(96, 'd');
  std::vector<int32_t> ImageSizes;
  std::vector<std::string> Changes;
  int AVUpdateCounter = 0;

private:
  ISettingsStore* FPrevious = nullptr;
  TRuntimeLogHook FPreviousLog = nullptr;
};

// The runtime core's failure lines (which otherwise go to the central log
// writer's error log).
class TRuntimeErrorCapture : public TLineCaptureBase<TRuntimeErrorCapture> {
public:
  // The base is constructed before FPrevious, so the capture exists by the time the hook that
  // calls Current()->Add is installed.
  TRuntimeErrorCapture()
      : FPrevious(SetRuntimeErrorLog([](const std::string& text) {
          Current()->Add(text);
          return true;
        })) {}
  // This body runs before the base is destroyed, so the hook is gone before the capture it writes
  // to.
  ~TRuntimeErrorCapture() { SetRuntimeErrorLog(FPrevious); }

private:
  TRuntimeLogHook FPrevious;
};

}  // namespace gs::test
