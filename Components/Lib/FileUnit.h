// Unit FileUnit: the framework's file-system layer. Every operation that takes
// a path takes a `UTF8` flag: set, the path bytes are UTF-8; clear, they are in
// the system code page. How paths, attributes and errors map onto Linux is
// decided once in platform/PathLayer.h; file variables and the per-thread I/O
// result are those of platform/FileVars.h; the copy, move and tree workers
// are platform/FileTransfer.h.
//
// Failures are reported by result (False, -1, 0 or a Windows error number);
// nothing here raises except where the buffered file object says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/DateTimeCore.h"
#include "platform/FileTransfer.h"
#include "platform/FileVars.h"
#include "platform/PathLayer.h"
#include "platform/VclBase.h"

namespace gs {

extern const char* const kUnknownExt;      // ".unknown"

// ---- path tests (no file-system access) ------------------------------------
bool IsPathPrefix(const std::string& base, const std::string& path, char delim);
bool IsSubPath(const std::string& base, const std::string& path, bool proper, bool dotIsRoot);

// ---- enumeration (UTF-8 names) ---------------------------------------------
constexpr uintptr_t kFindHandleClosed = ~static_cast<uintptr_t>(0);

struct TSearchRecUTF8 {
  int32_t Time = 0;    // DOS date-time, local with the bias in force now
  int32_t TZTime = 0;  // DOS date-time, local with the bias at that date
  int64_t Size = 0;
  int32_t Attr = 0;
  std::string Name;    // UTF-8, no path
  int32_t ExcludeAttr = 0;
  uintptr_t FindHandle = kFindHandleClosed;
  TFindEntry FindData;

  TSearchRecUTF8() = default;
  ~TSearchRecUTF8();
  TSearchRecUTF8(const TSearchRecUTF8&) = delete;
  TSearchRecUTF8& operator=(const TSearchRecUTF8&) = delete;
};

uint32_t FindFirstUtf8(const std::string& path, int32_t attr, TSearchRecUTF8& f);
uint32_t FindNextUtf8(TSearchRecUTF8& f);
void FindCloseUtf8(TSearchRecUTF8& f);

// ---- queries ---------------------------------------------------------------
bool FileExistsUtf8(const std::string& fileName, bool utf8);
int32_t FileAgeUtf8(const std::string& fileName, bool utf8);
bool DirectoryExistsUtf8(const std::string& dir, bool utf8);
int32_t FileGetAttrUtf8(const std::string& fileName, bool utf8);
int32_t FileGetAttrByName(const std::string& fileName, bool utf8);
int64_t FileSizeByName(const std::string& fileName, bool utf8);
int64_t FileSizeByNameUtf8(const std::string& fileName, bool utf8);
int32_t FileDateByName(const std::string& fileName, bool utf8);
int32_t FileDateByNameUtf8(const std::string& fileName, bool utf8);
int64_t SearchRecSize(const TSearchRecUTF8& f);
int64_t SearchRecUtf8Size(const TSearchRecUTF8& f);
int32_t SearchRecTime(const TSearchRecUTF8& f);
// The time stamp SearchRecTime gives a file last written at unixSeconds,
// with the zone's bias (minutes, UTC = local + bias) given: a listing of
// many files looks the bias up once, not once a file. 0 outside 1980..2107.
int32_t ListedFileDate(int64_t unixSeconds, int32_t biasMinutes);

// ---- changes ---------------------------------------------------------------
bool DeleteFileUtf8(const std::string& fileName, bool utf8);
bool CreateDirUtf8(const std::string& dir, bool utf8);
bool ForceDirectory(const std::string& dir, bool utf8);
bool RemoveDirUtf8(const std::string& dir, bool utf8);
bool FileSetDateUtf8(const std::string& fileName, int32_t age, bool utf8);
bool CopyFileUtf8(const std::string& src, const std::string& dst, bool failIfExists, bool utf8, bool viaTemp);
bool MoveFileUtf8(const std::string& src, const std::string& dst, bool utf8);
bool MoveFileWriteThrough(const std::string& src, const std::string& dst, bool utf8);
bool MoveFileUtf8Ex(const std::string& src, const std::string& dst, bool utf8, bool writeThrough);

// ---- directory trees -------------------------------------------------------
struct TDeleteDirCounters {
  intptr_t Tag = 0;  // owned by the callers
  uint64_t DirCount = 0;
  uint64_t FileCount = 0;
};

// Symbolic links inside a tree are removed, copied or moved as links; a walk
// never descends through one.
bool DeleteDirRec(const std::string& dir, const std::string& mask, bool recurse, bool utf8, bool keepRoot,
                  bool logFailures, bool resetAttributes, TDeleteDirCounters* counters);
bool DeleteDirRecUtf8(const std::string& dir, const std::string& mask, bool recurse, bool utf8, bool keepRoot,
                      bool logFailures, bool resetAttributes, TDeleteDirCounters* counters);
bool CopyDirRec(const std::string& src, const std::string& dst, const std::string& subPath, bool recurse,
                bool move, bool utf8, std::string* errText, bool skipExisting);
bool CopyDirRecUtf8(const std::string& src, const std::string& dst, const std::string& subPath, bool recurse,
                    bool move, bool utf8, std::string* errText, bool skipExisting);
bool DirHasNoFiles(const std::string& dir);

// ---- file variables --------------------------------------------------------
void AssignFileUtf8(TFileRec& f, const std::string& fileName, bool utf8);
void AssignTextUtf8(TTextRec& t, const std::string& fileName, bool utf8);
void ResetFileUtf8(TFileRec& f, int32_t mode, uint32_t recSize, bool utf8);
void RewriteFileUtf8(TFileRec& f, uint32_t recSize, bool utf8);
void AppendTextUtf8(TTextRec& t, bool utf8);
void RewriteTextUtf8(TTextRec& t, bool utf8);
int64_t FileSize64(TFileRec& f);
int64_t FilePos64(TFileRec& f);
void Seek64(TFileRec& f, int64_t n);
void WriteTextStr(TTextRec& t, const std::string& s);
void WriteLnTextStr(TTextRec& t, const std::string& s);
bool WriteTextDirect(TTextRec& t, const std::string& s);
void ReadLnTextStr(TTextRec& t, std::string& s);
void ReadLnShortStr(TTextRec& t, std::string& s, int32_t maxLen);
// Reads one line through a caller-owned buffer (capacity = Buffer.size(),
// BufLen unread bytes at its front). False when no byte is left.
bool ReadBufferedLine(TFileRec& f, std::string& line, std::string& buffer, int64_t& bufLen, bool keepEOL,
                      bool* noLF = nullptr);

// ---- chunked block transfer (record size 1, FileUnitBlocks.cpp) --------------
constexpr int64_t kFileBlockSize = 0x20000;
// "Full" forms report the count moved; "Check" forms raise EInOutError 100
// ("Read beyond end of file") or 101 ("Disk full") when less moved. An I/O
// error raises in both.
void BlockReadFull64(TFileRec& f, void* buf, int64_t count, int64_t& bytesDone);
void BlockReadFull64Ex(TFileRec& f, void* buf, int64_t count, int64_t& bytesDone);
void BlockReadFull(TFileRec& f, void* buf, int32_t count, int32_t& bytesDone);
void BlockReadFullEx(TFileRec& f, void* buf, int32_t count, int32_t& bytesDone);
void BlockReadCheck64(TFileRec& f, void* buf, int64_t count);
void BlockReadCheck(TFileRec& f, void* buf, int32_t count);
void BlockReadCheckEx(TFileRec& f, void* buf, int32_t count);
void BlockWriteFull64(TFileRec& f, const void* buf, int64_t count, int64_t& bytesDone);
void BlockWriteFull(TFileRec& f, const void* buf, int32_t count, int32_t& bytesDone);
void BlockWriteCheck64(TFileRec& f, const void* buf, int64_t count);
void BlockWriteCheck64Ex(TFileRec& f, const void* buf, int64_t count);
void BlockWriteCheck(TFileRec& f, const void* buf, int32_t count);
void BlockWriteCheckEx(TFileRec& f, const void* buf, int32_t count);

// ---- file names and templates ----------------------------------------------
std::string RemoveInvalidFileNameChars(const std::string& s);
std::string SafeFileExt(const std::string& fileName, bool useUnknown);
std::string AddFileNameSuffix(const std::string& fileName, const std::string& suffix);
std::string ReplaceDateTags(const std::string& s, TDateTime dateTime, char delim);

// ---- throttling ------------------------------------------------------------
class TSleepInfo : public TObject {
public:
  TSleepInfo() = default;
  int32_t SleepCount() const { return FSleepCount.load(); }
  void SetSleepCount(int32_t v) { FSleepCount.store(v); }
  int32_t SleepDelay() const { return FSleepDelay.load(); }
  void SetSleepDelay(int32_t v) { FSleepDelay.store(v); }
  void Reset() { FItemCounter = 0; }
  void CheckSleep(int32_t& itemCounter);
  void CheckSleep() { CheckSleep(FItemCounter); }

private:
  std::atomic<int32_t> FSleepCount{0};
  std::atomic<int32_t> FSleepDelay{0};
  int32_t FItemCounter = 0;
};

// Shared instance that never sleeps (null outside load..unload).
class TNilSleepInfo : public TSleepInfo {
public:
  static TNilSleepInfo* GetInstance();
};

// ---- buffered file object ----------------------------------------------------
// A file used for reading (CreateReset) or writing (CreateRewrite), with a
// 128 KiB read buffer that parsers may scan in place. Names are UTF-8. Reads
// are buffered; writes go straight to the file.
class TFileObj : public TObject {
public:
  static std::unique_ptr<TFileObj> CreateReset(const std::string& aFileName);
  static std::unique_ptr<TFileObj> CreateRewrite(const std::string& aFileName, bool dummy = false);
  ~TFileObj() override;
  TFileObj(const TFileObj&) = delete;
  TFileObj& operator=(const TFileObj&) = delete;

  void Close();
  void AllocateBuffer(intptr_t aBufSize = 0);
  void DeallocateBuffer();

  void BlockRead(void* buffer, int64_t count, int64_t& bytesRead);
  void BlockRead(void* buffer, int64_t count);
  void BlockWrite(const void* buffer, int64_t count);
  void Write(const std::string& s);
  void Writeln(const std::string& s);
  char LookAnsiChar();
  char ReadAnsiChar();
  uint8_t ReadByte();
  std::string Readln();
  void Readln(std::string& s);
  bool GetBufferData(const char*& p, intptr_t& count);
  void SetBufferPosition(const char* p);
  void Seek(int64_t aPosition) { SetPosition(aPosition); }
  void SeekBack(int64_t aCount) { SetPosition(Position() - aCount); }
  void CopyFrom(TFileObj& aSrcFile, int64_t byteCount);

  bool WriteEnabled() const { return FWriteEnabled; }
  bool Opened() const { return FOpened; }
  int64_t Position();
  void SetPosition(int64_t value);
  int64_t FileSize();
  bool Eof() { return Position() >= FileSize(); }

protected:
  TFileObj() = default;
  virtual void AssignFileName(const std::string& aFileName);
  // The opening half of the two constructors, for descendants' factories.
  void OpenReset(const std::string& aFileName);
  void OpenRewrite(const std::string& aFileName);

private:
  void InvalidateBuffer();
  bool Refill();
  // True when at least one byte is buffered at the current position.
  bool EnsureData();

  bool FOpened = false;
  TFileRec FF;
  std::unique_ptr<char[]> FBuffer;
  intptr_t FBufferAllocated = 0;
  intptr_t FBufferSize = 0;
  bool FBufferValid = false;
  int64_t FBufferPosition = 0;
  intptr_t FBufferCount = 0;
  intptr_t FBufferIndex = 0;
  bool FWriteEnabled = false;
  uint64_t FFileSize = 0;
};

void InitializeFileUnit();
void FinalizeFileUnit();

}  // namespace gs
