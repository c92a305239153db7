/*
 * Lists the names in an archive through libarchive, which is loaded when the first listing asks
 * for it. Calls binds the functions once under a lock, and ListPackedArchive then walks the
 * headers with a reader of its own, handing each name to Visit until the archive ends, Visit stops
 * it or a limit is passed. The shared state lives from InitializePackedArchiveList to
 * FinalizePackedArchiveList, and no listing may run outside that span.
 */
#include "security/PackedArchiveList.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <mutex>

#include "Components/Lib/iconvunit.h"
#include "platform/LibraryLoader.h"

namespace gs {

namespace {

// The pointer types come from the library's header, so a call with wrong arguments does not
// compile. Bind fills them by name.
struct TArchiveCalls {
  TLoadedLibrary Library;
  decltype(&archive_read_new) ReadNew = nullptr;
  decltype(&archive_read_support_filter_all) SupportFilterAll = nullptr;
  decltype(&archive_read_support_format_all) SupportFormatAll = nullptr;
  decltype(&archive_read_open_filename) OpenFilename = nullptr;
  decltype(&archive_read_next_header) NextHeader = nullptr;
  decltype(&archive_read_free) ReadFree = nullptr;
  decltype(&archive_error_string) ErrorString = nullptr;
  decltype(&archive_filter_bytes) FilterBytes = nullptr;
  decltype(&archive_entry_pathname_utf8) PathnameUtf8 = nullptr;
  decltype(&archive_entry_pathname) Pathname = nullptr;
};

struct TArchiveState {
  std::mutex Lock;
  TArchiveCalls Calls;
  // Set at the first attempt, so a missing library is not searched for again at each listing.
  bool Tried = false;
};

TArchiveState* gState = nullptr;

bool BindAll(TArchiveCalls& c) {
  const TLoadedLibrary& l = c.Library;
  return l.Bind(c.ReadNew, "archive_read_new") && l.Bind(c.SupportFilterAll, "archive_read_support_filter_all") &&
         l.Bind(c.SupportFormatAll, "archive_read_support_format_all") &&
         l.Bind(c.OpenFilename, "archive_read_open_filename") &&
         l.Bind(c.NextHeader, "archive_read_next_header") && l.Bind(c.ReadFree, "archive_read_free") &&
         l.Bind(c.ErrorString, "archive_error_string") && l.Bind(c.FilterBytes, "archive_filter_bytes") &&
         l.Bind(c.PathnameUtf8, "archive_entry_pathname_utf8") && l.Bind(c.Pathname, "archive_entry_pathname");
}

// The bound calls; raises when the library is missing.
const TArchiveCalls& Calls() {
  if (!gState) throw EPackedArchiveError("archive reader not started");
  std::lock_guard<std::mutex> guard(gState->Lock);
  TArchiveCalls& c = gState->Calls;
  if (!c.Library.Loaded() && !gState->Tried) {
    gState->Tried = true;
    // A library that lacks one of the functions is unloaded again, so Loaded() also means that all
    // pointers are bound.
    if (c.Library.Load({"libarchive.so.13", "libarchive.so"}) && !BindAll(c)) c.Library.Unload();
  }
  if (!c.Library.Loaded()) throw EPackedArchiveError("Cannot load library: libarchive.so.13");
  // The caller uses the reference without the lock; the pointers do not change once bound, until
  // the state is deleted.
  return c;
}

// Owns the archive handle and frees it on each way out of the listing, exceptions included.
struct TReader {
  const TArchiveCalls& C;
  struct archive* A;
  explicit TReader(const TArchiveCalls& c) : C(c), A(c.ReadNew()) {}
  ~TReader() {
    if (A) C.ReadFree(A);
  }
  TReader(const TReader&) = delete;
  TReader& operator=(const TReader&) = delete;
  std::string Error() const {
    const char* text = C.ErrorString(A);
    return text ? text : "unknown archive error";
  }
};

}  // namespace

TArchiveWalk ListPackedArchive(const std::string& FileName, const TArchiveLimits& Limits,
                               const std::function<bool(const std::string& Name)>& Visit) {
  const TArchiveCalls& c = Calls();
  TReader reader(c);
  if (!reader.A) throw EPackedArchiveError("out of memory");
  c.SupportFilterAll(reader.A);
  c.SupportFormatAll(reader.A);
  if (c.OpenFilename(reader.A, FileName.c_str(), 64 * 1024) != ARCHIVE_OK) throw EPackedArchiveError(reader.Error());
  // With MaxEntries 100 the 101st header gives LimitPassed, while an archive of exactly 100
  // entries ends as Done, because the end is tested before the count.
  int64_t count = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = c.NextHeader(reader.A, &entry);
    if (rc == ARCHIVE_EOF) return TArchiveWalk::Done;
    // A warning still delivers a usable entry, so the walk goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw EPackedArchiveError(reader.Error());
    // Reaching this header may have unpacked the data of the entries before
    // it (compressed tar, solid blocks).
    if (++count > Limits.MaxEntries || c.FilterBytes(reader.A, 0) > Limits.MaxUnpackedBytes)
      return TArchiveWalk::LimitPassed;
    // Null when the name has no UTF-8 form; the raw bytes are then taken unconverted. With
    // neither, Visit gets an empty name.
    const char* utf8 = c.PathnameUtf8(entry);
    std::string name;
    if (utf8) {
      name = utf8;
      // Most names are plain ASCII and need no conversion.
      const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
      if (!ascii) name = IconvConvert("utf-8", "windows-1252//IGNORE", name);
    } else if (const char* raw = c.Pathname(entry)) {
      name = raw;
    }
    // The length is measured after conversion, in windows-1252 bytes for converted names.
    if (name.size() > Limits.MaxNameLength) return TArchiveWalk::LimitPassed;
    if (Visit(name)) return TArchiveWalk::Stopped;
  }
}

// Does not load anything itself: false until a first listing has loaded the library.
bool PackedArchiveLibraryLoaded() {
  if (!gState) return false;
  std::lock_guard<std::mutex> guard(gState->Lock);
  return gState->Calls.Library.Loaded();
}

void InitializePackedArchiveList() { gState = new TArchiveState; }

void FinalizePackedArchiveList() {
  delete gState;
  gState = nullptr;
}

}  // namespace gs
