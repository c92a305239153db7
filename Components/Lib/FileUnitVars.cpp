// Part of unit FileUnit: file variables, the buffered line reader, file-name
// helpers and the sleep throttle.

#include <chrono>
#include <cstring>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/TypesUnit.h"
#include "platform/RandomSource.h"

namespace gs {

namespace {

// Puts the unit's names on the platform's file variables, and adds a line reader, file-name
// helpers and a sleep throttle. The Assign functions turn the name into a native path, which is
// why the later open calls ignore their utf8 flag. ReadBufferedLine keeps no state of its own: the
// caller passes the same buffer and bufLen from call to call. The shared TNilSleepInfo lives from
// InitializeFileUnit to FinalizeFileUnit, and its sleep count stays 0 unless someone sets it.
TNilSleepInfo* gNilSleepInfo = nullptr;

constexpr size_t kShortStringMax = 255;

bool ValidDateTime(TDateTime value) {
  TDecodedDateTime d{};
  return TryDecodeDateTime(value, d);
}

}  // namespace

// ---- file variables --------------------------------------------------------

void AssignFileUtf8(TFileRec& f, const std::string& fileName, bool utf8) {
  AssignFileVar(f, NativePath(fileName, utf8));
}

void AssignTextUtf8(TTextRec& t, const std::string& fileName, bool utf8) {
  AssignTextVar(t, NativePath(fileName, utf8));
}

void ResetFileUtf8(TFileRec& f, int32_t mode, uint32_t recSize, bool /*utf8*/) {
  // Only the access bits count; files are never locked against other openers.
  const int access = mode & 3;
  // Mode 3 is what RewriteFileUtf8 passes to OpenFileVar, so a reset asking for it gets 2 instead.
  OpenFileVar(f, access == 3 ? 2 : access, recSize);
}

void RewriteFileUtf8(TFileRec& f, uint32_t recSize, bool /*utf8*/) { OpenFileVar(f, 3, recSize); }
void AppendTextUtf8(TTextRec& t, bool /*utf8*/) { AppendTextVar(t); }
void RewriteTextUtf8(TTextRec& t, bool /*utf8*/) { RewriteTextVar(t); }
int64_t FileSize64(TFileRec& f) { return FileSizeVar(f); }
int64_t FilePos64(TFileRec& f) { return FilePosVar(f); }
void Seek64(TFileRec& f, int64_t n) { SeekVar(f, n); }
void WriteTextStr(TTextRec& t, const std::string& s) { WriteTextVar(t, s); }
void WriteLnTextStr(TTextRec& t, const std::string& s) { WriteLnTextVar(t, s); }
bool WriteTextDirect(TTextRec& t, const std::string& s) { return WriteTextDirectVar(t, s); }

void ReadLnTextStr(TTextRec& t, std::string& s) {
  ReadLnTextVar(t, s);
  InOutCheck();
}

void ReadLnShortStr(TTextRec& t, std::string& s, int32_t maxLen) {
  ReadLnTextStr(t, s);
  if (s.size() > kShortStringMax) s.resize(kShortStringMax);
  // A negative maxLen leaves only the 255-byte limit in force. Both limits count bytes.
  if (maxLen >= 0 && s.size() > static_cast<size_t>(maxLen)) s.resize(static_cast<size_t>(maxLen));
}

bool ReadBufferedLine(TFileRec& f, std::string& line, std::string& buffer, int64_t& bufLen, bool keepEOL,
                      bool* noLF) {
  if (noLF) *noLF = false;
  line.clear();
  const int64_t capacity = static_cast<int64_t>(buffer.size());
  // Brings a count outside the buffer back into range, since the searches and moves below rely on
  // it.
  if (bufLen < 0 || bufLen > capacity) bufLen = bufLen < 0 ? 0 : capacity;
  const char* lf = bufLen > 0 ? static_cast<const char*>(std::memchr(buffer.data(), '\n', bufLen)) : nullptr;
  if (!lf) {
    int64_t got = 0;
    // Reads at most once per call, into the free space behind the unread bytes, and only if those
    // hold no line feed. A full buffer is not read into: with a capacity of 8, "abcdefgh" comes
    // back as one piece with noLF set.
    if (capacity > bufLen) BlockReadVar(f, buffer.data() + bufLen, capacity - bufLen, &got);
    bufLen += got;
    if (bufLen == 0) return false;
    lf = static_cast<const char*>(std::memchr(buffer.data(), '\n', bufLen));
  }
  int64_t consumed;
  if (lf) {
    consumed = lf - buffer.data() + 1;
  } else {
    consumed = bufLen;
    if (noLF) *noLF = true;
  }
  int64_t keep = consumed;
  // With "ab\r\r\nc" buffered, 5 bytes are consumed and 2 kept, giving "ab" and leaving "c". A
  // piece without a line feed keeps any trailing CR.
  if (!keepEOL && lf) {
    keep = consumed - 1;
    while (keep > 0 && buffer[keep - 1] == '\r') --keep;
  }
  line.assign(buffer.data(), static_cast<size_t>(keep));
  // The unread rest moves to the front, where the next call expects it. The two ranges may
  // overlap, hence memmove.
  std::memmove(buffer.data(), buffer.data() + consumed, static_cast<size_t>(bufLen - consumed));
  bufLen -= consumed;
  return true;
}

// ---- file names and templates ------------------------------------------------

std::string RemoveInvalidFileNameChars(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The cast keeps bytes from 128 up, as in UTF-8 names, which would be negative and dropped
    // where char is signed.
    if (static_cast<unsigned char>(c) < 32 || std::strchr("\"'*/:<>?\\|", c)) continue;
    out.push_back(c);
  }
  return out;
}

std::string SafeFileExt(const std::string& fileName, bool useUnknown) {
  const size_t dot = fileName.find_last_of('.');
  const size_t delim = fileName.find_last_of("\\/:");
  std::string ext;
  // The dot counts only behind the last delimiter, so "dir.d/file" has no extension. The result
  // includes the dot: "a.t?t" gives ".tt".
  if (dot != std::string::npos && (delim == std::string::npos || dot > delim))
    ext = RemoveInvalidFileNameChars(fileName.substr(dot));
  if (ext.empty() && useUnknown) return kUnknownExt;
  return ext;
}

std::string AddFileNameSuffix(const std::string& fileName, const std::string& suffix) {
  const size_t delim = fileName.find_last_of("\\/:");
  std::string name = delim == std::string::npos ? fileName : fileName.substr(delim + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.resize(dot);
  std::string sfx = suffix;
  if (sfx.empty()) {
    // An empty suffix becomes a random number padded to four digits, such as 0042. Nothing checks
    // whether that name is taken.
    sfx = FormatAnsi("%.4d", {static_cast<int32_t>(RandomBelow(9999))});
  }
  // The directory part is not returned: "dir/a.txt" with suffix "_1" gives "a_1.txt".
  return name + sfx + SafeFileExt(fileName, false);
}

std::string ReplaceDateTags(const std::string& s, TDateTime dateTime, char delim) {
  std::string result = s;
  size_t from = 0;
  for (;;) {
    const size_t pos = result.find(delim, from);
    if (pos == std::string::npos) break;
    // The clock is read once, at the first tag, so all tags in the string show the same moment.
    if (dateTime == 0) dateTime = NowLocal();
    const std::string format = GetToken(result.substr(from), 1, delim);
    // The 2 covers both delimiters. In "a%yyyy%b" with '%', 6 characters go at position 1, the
    // year goes in there, and the search resumes at 5.
    result.erase(pos, format.size() + 2);
    // A date that cannot be decoded leaves the tag's own text, without its delimiters.
    const std::string text = ValidDateTime(dateTime) ? FormatDateTimeAnsi(format, dateTime) : format;
    result.insert(std::min(pos, result.size()), text);
    // Go on after the inserted text, so a date holding the delimiter cannot loop.
    from = std::min(pos, result.size()) + text.size();
  }
  return result;
}

// ---- throttling ----------------------------------------------------------------

void TSleepInfo::CheckSleep(int32_t& itemCounter) {
  ++itemCounter;
  const int32_t count = SleepCount();
  // With a count of 100 and a delay of 10, every hundredth call sleeps 10 ms and restarts the
  // counter. A count of 0 or less never sleeps and lets the counter run on.
  if (count > 0 && itemCounter >= count) {
    const int32_t delay = SleepDelay();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    itemCounter = 0;
  }
}

TNilSleepInfo* TNilSleepInfo::GetInstance() { return gNilSleepInfo; }

void InitializeFileUnit() {
  gNilSleepInfo = new TNilSleepInfo;
}

void FinalizeFileUnit() {
  ReleaseOrFreeAndNil(gNilSleepInfo);
}

}  // namespace gs
