// Unit SmallFilesCache: an in-memory cache of small configuration and data
// files keyed by file name. Reads come from memory and fall back to the disk;
// writes go to memory and the disk, at once (write-through) or through a
// queue that a background thread empties (write-behind). Files larger than
// the per-file limit, or that would overflow the total, go straight to disk.
//
// Keys are the caller's file names as given: names are case-sensitive here,
// so the key is also the name that is read and written.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "Components/Lib/SystemSyncObjects.h"
#include "platform/VclBase.h"

namespace gs {

// Parts of a cached file (DirtyMask, ContentType).
inline constexpr int32_t kCacheTime = 1;
inline constexpr int32_t kCacheContent = 2;
// Command number of the cross-process invalidation request.
inline constexpr int32_t kInvalidateCommand = 4133;
extern const char* const kInvalidateCommandName;  // "invalidate"

class TSmallCacheElement : public TObject {
public:
  int32_t DirtyMask = 0;
  int32_t ContentType = 0;
  int32_t FileTime = 0;  // DOS date-time; 0 or less: the file does not exist
  std::string Data;
  std::string FileName;
};

// A set of the server's service-type ordinals (0..32).
struct TSetOfServiceType {
  uint64_t Bits = 0;
  bool Contains(uint8_t serviceType) const { return serviceType < 64 && (Bits >> serviceType & 1); }
};
inline constexpr TSetOfServiceType ServiceSetOf(uint8_t serviceType) { return {uint64_t(1) << serviceType}; }

class TSmallFilesCache : public TObject {
public:
  TSmallFilesCache(int64_t Capacity_, int32_t MaxFileSize_, bool WriteImmediately_);
  ~TSmallFilesCache() override;
  TSmallFilesCache(const TSmallFilesCache&) = delete;
  TSmallFilesCache& operator=(const TSmallFilesCache&) = delete;

  bool GetFile(const std::string& FileName, std::string& Data, bool BelieveNonExistence = false,
               bool* pErr = nullptr);
  int32_t GetFileTime(const std::string& FileName);
  bool AddFile(const std::string& FileName, const std::string& Data, bool UpdateDirectoryCache = false);
  bool SetFileTime(const std::string& FileName, int32_t FileTime);
  bool Invalidate(const std::string& FileName);
  void InvalidateDirectory(const std::string& Path);
  int64_t GetSize();
  int32_t GetCount();

  static bool IsInImportantFolder(const std::string& FFileName);
  static bool RemoteInvalidate(uint8_t Service, const std::string& FileName);
  static bool RemoteInvalidate(TSetOfServiceType ServicesList, const std::string& FileName);
  static bool RemoteInvalidate(const std::string& FileName);
  // The receiving side of an invalidation request ("cmd;name", both Base64).
  void PipeProc(const std::string& Value, std::string& FResult);

  bool PerformOperation(const std::string& FileName, const std::string& Data, int32_t FileTime, int32_t DirtyMask,
                        bool UpdateDirectoryCache);
  bool WaitExport(std::string& FileName, std::string& Data, int32_t& FileTime, int32_t& DirtyMask);
  // Stops the write-behind thread after it has written everything queued.
  void Terminate();

  // Write-through when True. Create sets it; a process that wants
  // write-behind clears it before the first write.
  bool WriteImmediately = true;

private:
  void ReportIfDue();
  bool ReadElement(const std::string& FileName, int32_t Wanted, std::string& Data, int32_t& FileTime,
                   bool BelieveNonExistence, bool* pErr);
  bool StoreElement(const std::string& FileName, const std::string& Data, int32_t FileTime, int32_t DirtyMask,
                    bool FromDisk, bool UpdateDirectoryCache);
  bool PopDirty(std::string& FileName, std::string& Data, int32_t& FileTime, int32_t& DirtyMask);
  // Removes the element from the table and the queue and frees it (under CS).
  void DropElement(const std::string& Key);
  void Execute();

  std::mutex CS;
  TSyncEvent Event{false, false};
  std::unordered_map<std::string, std::unique_ptr<TSmallCacheElement>> Hash;
  std::thread ProcessingThread;
  bool ProcessingThreadStarted = false;
  bool Terminated = false;
  std::deque<TSmallCacheElement*> DirtyList;
  int64_t Size = 0;
  int64_t Capacity;
  int32_t MaxFileSixe;
  TDateTime LastReportTime;
  int32_t ReportingCounter = 0;
};

}  // namespace gs
