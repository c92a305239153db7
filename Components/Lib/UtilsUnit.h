// Unit UtilsUnit: whole-file load and save, path text helpers, date and time conversions, the tick count and a byte-rate
// throttle, version comparison and the pending I/O result.
//
// The `UTF8` flag, file variables and the I/O result are those of FileUnit.
// Local time follows the system's zone rules; TickCount is monotonic.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "platform/VclBase.h"

namespace gs {

extern const char* const kSafeSaveSuffix;  // ".tmpmvx"

// ---- whole files -----------------------------------------------------------
std::string LoadFileToString(const std::string& fileName, bool deleteAfter, bool utf8, bool stripBOM,
                             bool* shortRead = nullptr);
std::string LoadFileToUTF8String(const std::string& fileName, bool deleteAfter, bool utf8, bool stripBOM,
                                 bool* shortRead = nullptr);
bool SaveStringToFile(const std::string& s, const std::string& fileName, bool deleteIfEmpty, bool append, bool utf8,
                      bool safe);
bool WriteStringToFileRaw(const std::string& s, const std::string& fileName, bool append, bool utf8);
bool OpenFileForWrite(TFileRec& f, const std::string& fileName, bool append, bool utf8);

// ---- paths -------------------------------------------------------------------
// The delimiter appended is "\" when slashes are turned into backslashes,
// "/" otherwise; collapsing reduces runs of either delimiter (a leading pair
// stays).
std::string NormalizeDirPath(const std::string& path, bool trailingDelim, bool slashToBackslash, bool replaceSlashes,
                             bool collapse);
std::string CollapseBackslashes(const std::string& s);
std::string ConvertPathDelimiters(const std::string& s, bool toBackslash);
bool IsAbsolutePath(const std::string& path);
std::string RemoveCharsInSet(const std::string& s, char replaceChar, const std::bitset<256>& extraSet,
                             bool allowSlash);
std::string URLHostPart(const std::string& url);
std::string GetTempDir(bool noFallback, bool utf8);
// Linux has no system directory: the program's directory unless noFallback.
std::string GetSystemDir(bool noFallback, bool utf8);
uint64_t DiskTotalBytes(const std::string& path, bool utf8);

// ---- time ----------------------------------------------------------------------
int64_t DateTimeToUnixTime(TDateTime value);
int64_t DateTimeToUnixTimeDef(TDateTime value);
TDateTime UnixTimeToDateTime(uint32_t seconds);
TDateTime UnixTimeToDateTimeDef(uint32_t seconds);
int64_t FileDateToUnixTime(int32_t fileDate);
int64_t FileDateToUnixTimeDef(int32_t fileDate);
int32_t UnixTimeToFileDate(uint32_t seconds);
TDateTime FileDateToDateTimeDef(int32_t fileDate);
int32_t DateToJulianDay(TDateTime value);
TDateTime JulianDayToDate(int32_t jdn);
TDateTime ParseDateText(const std::string& s);
std::string DateToSlashText(TDateTime value, bool emptyForZero);
std::u16string DateToSlashTextW(TDateTime value, bool emptyForZero);
uint32_t TickCount();

struct TBandWidthInfo {
  intptr_t Max = 0;    // bytes per second; 0 or less: unlimited
  uint32_t Next = 0;   // tick count before which the next transfer waits
  uint32_t Delay = 0;  // the last delay computed; no wait is ever longer
};
void BandWidthWait(int64_t len, TBandWidthInfo& info);

// ---- versions and the I/O result -----------------------------------------------
int64_t VersionNumber(const std::string& version, bool withBuild);
bool VersionAtLeast(const std::string& versionA, const std::string& versionB, bool useSuffix, bool withBuild);
bool IsRCVersion(const std::string& version);
int32_t PeekIOResult();
bool ClearIOResult();

}  // namespace gs
