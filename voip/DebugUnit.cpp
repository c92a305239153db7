/*
 * Appends one text at a time to the log file that a record names. DebugLog settles the flags,
 * reads the clock once, fills the date parts of the file name and enters the record's section;
 * then it either prints to standard output or confines the path to the log folder, opens the file,
 * writes and closes it. No descriptor is kept between calls, so a name that changes with the date
 * needs no extra handling. The clock pointer is the one piece of state all records share, and it
 * is atomic.
 */
#include "voip/DebugUnit.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constinit std::atomic<TDebugLogClock> gClock{nullptr};

// The pointer is loaded once, so a clock reset to null between the test and the call cannot be
// called.
TDateTime DebugLogNow() {
  const TDebugLogClock clock = gClock.load(std::memory_order_acquire);
  return clock ? clock() : NowLocal();
}

// The filled file name as a path inside the log folder; empty when it would
// leave it (an absolute name elsewhere, a ".." step, a control byte) or when
// no log folder is set.
std::string ConfinedLogPath(const std::string& name) {
  const std::string logFolder = ServerSettings().LogTexts[lxLogPath];
  if (logFolder.empty() || name.empty()) return std::string();
  // The closing delimiter makes the prefix test below compare whole folder names: under
  // "/var/log/" the path "/var/logs/a" is refused.
  const std::string folder = FolderWithDelimiter(ConvertPathDelimiters(logFolder, false));
  std::string path = ConvertPathDelimiters(name, false);
  if (!path.starts_with('/')) path = folder + path;
  if (!path.starts_with(folder) || path.size() == folder.size()) return std::string();
  // Without the cast, bytes above 127 would be negative where char is signed, and names in UTF-8
  // would be refused.
  for (char c : path)
    if (static_cast<unsigned char>(c) < 32) return std::string();
  size_t start = folder.size();
  // Compares whole steps between slashes, so "a/../b" is refused while "a..b" passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return std::string();
    start = end + 1;
  }
  return path;
}

int OpenForAppend(const std::string& path) {
  // O_APPEND puts each write at the current end of the file; O_NOFOLLOW makes the open fail when
  // the last step of the path is a symbolic link.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0644);
  // With O_CREAT, ENOENT points to a missing folder, so the folders are made and the open is tried
  // once more; other errors are returned as they are.
  if (fd < 0 && errno == ENOENT) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && ForceDirectory(path.substr(0, slash), true))
      fd = ::open(path.c_str(), kFlags, 0644);
  }
  return fd;
}

// Writes the parts one after another without joining them first: a batch
// of the real-time logger can run to megabytes.
bool WriteAll(int fd, std::initializer_list<std::string_view> parts) {
  iovec vec[4];
  int count = 0;
  for (std::string_view part : parts)
    if (!part.empty() && count < 4) vec[count++] = {const_cast<char*>(part.data()), part.size()};
  iovec* next = vec;
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may stop anywhere. With parts of 20, 100 and 2 bytes and 50 written, the first part
    // is skipped, the second moves on by 30 and has 70 left.
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

// Holds a record's section for one write.
class TSectionHold {
public:
  explicit TSectionHold(TCriticalSection& section) : FSection(section) { FSection.Enter(); }
  ~TSectionHold() { FSection.Leave(); }
  TSectionHold(const TSectionHold&) = delete;
  TSectionHold& operator=(const TSectionHold&) = delete;

private:
  TCriticalSection& FSection;
};

std::string Prefix(int32_t flags, TDateTime now) {
  std::string prefix;
  if (flags & kDebugTime) {
    TDecodedDateTime t{};
    TryDecodeDateTime(now, t);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                  t.Second);
    prefix += stamp;
  }
  if (flags & kDebugThreadID) prefix += "[" + IntToHexEven(static_cast<int64_t>(::gettid())) + "] ";
  return prefix;
}

}  // namespace

bool DebugLog(const std::string& Text, PDebugStruct Debug, int32_t /*Level*/, int32_t Flags) {
  // The default record is never set up: a call without one writes nothing.
  if (!Debug || !Debug->Init || (Debug->Flag & kDebugOff)) return false;
  // Flags given by the caller replace the record's set, they are not added to it. kDebugOff was
  // tested above on the record alone.
  const int32_t flags = Flags ? Flags : Debug->Flag;
  // One reading serves both the file name and the stamp, so a line written around midnight lands
  // in the file of the day it shows.
  const TDateTime now = DebugLogNow();
  const std::string fileName = ReplaceDateTags(Debug->FileName, now, '"');

  bool written = false;
  TSectionHold hold(Debug->CS);
  try {
    if (flags & kDebugConsole) {
      std::fwrite(Text.data(), 1, Text.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      return false;
    }
    const std::string path = ConfinedLogPath(fileName);
    if (path.empty()) return false;
    const int fd = OpenForAppend(path);
    if (fd < 0) return false;
    written = true;
    const std::string prefix = Prefix(flags, now);
    std::string_view body = Text;
    // Cutting "one\r\ntwo" at the line feed leaves "one\r", and the trim removes the carriage
    // return. A text without a line feed is written untrimmed.
    if (const size_t lf = Text.find('\n'); (flags & kDebugFirstLine) && lf != std::string::npos)
      body = TrimView(body.substr(0, lf));
    WriteAll(fd, {prefix, body, "\r\n"});
    ::close(fd);
  } catch (const std::exception&) {
  }
  return written;
}

TDebugLogClock SetDebugLogClock(TDebugLogClock clock) { return gClock.exchange(clock, std::memory_order_acq_rel); }

}  // namespace gs
