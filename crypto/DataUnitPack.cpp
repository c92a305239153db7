// Packing folders into archives and unpacking them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/iconvunit.h"
#include "crypto/DataUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

// ZIP files up to this size are packed in memory, so the local header is written once with final
// sizes. Larger ones are streamed and their header is written twice. Containers ignore the limit.
constexpr int64_t kInMemoryLimit = 50000000;
// The largest value an int32_t holds, so the cast to TArchiveEntry::Size cannot overflow once a
// file has passed this check.
constexpr int64_t kMaxEntrySize = 2147483647;

std::string Backslashed(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Lowercases the masks because names are lowercased before they are compared. An empty string
// gives an empty array, which callers read as "no masks".
TAnsiStringArray LowerMasks(const std::string& masks) {
  TAnsiStringArray out;
  if (!masks.empty()) SplitToArray(LowerCaseAscii(masks), ';', out, false);
  return out;
}

// An empty mask list matches nothing, so callers that treat "no masks" differently test for it
// first.
bool MatchesAnyMask(const std::string& Name, const TAnsiStringArray& Masks) {
  const std::string n = LowerCaseAscii(Name);
  for (const std::string& m : Masks)
    if (WildcardMatch(n, m, true)) return true;
  return false;
}

// A TDateTime counts days, so subtracting daysBack keeps the time of day: 7 gives this same moment
// a week ago.
int32_t NowDosDate(int32_t daysBack) {
  int32_t date = 0;
  TryDateTimeToFileDate(NowLocal() - daysBack, date);
  return date;
}

// Seconds since 1970 for a DOS date-time, as the file times are set.
bool DosDateToUnix(int32_t dosDate, int64_t& seconds) {
  TDateTime local = 0;
  if (!TryFileDateToDateTime(dosDate, local)) return false;
  // DOS times are local. The bias is in minutes and 1440 minutes make a day, so a bias of 300 adds
  // about 0.208 day, or five hours.
  return TryDateTimeToUnixSeconds(local + LocalBiasMinutesNow() / 1440.0, seconds);
}

// The state of one packing run. PackToArchive fills in the options, PackFolder reads them to
// choose files, and AddFileToArchive writes the entries and updates Added, AllAdded and ToDelete.
struct TPackRun {
  TStream* Archive = nullptr;
  // The archive's identity: it is never packed into itself, whatever the
  // spelling of its path and of the source.
  dev_t ArchiveDevice = 0;
  ino_t ArchiveInode = 0;
  TArchiveHeader Header;
  TAnsiStringArray Excludes;
  // A DOS date-time; 0 means no date test.
  int32_t DateLimit = 0;
  // Turns the date test round: files newer than DateLimit are skipped instead of older ones.
  bool OlderOnly = false;
  bool Recursive = false;
  bool IncludeHidden = false;
  int32_t MaxSize = 0;
  TZCompressionLevel Level = zcDefault;
  std::string Password;
  std::string Prefix;
  std::string EntryName;
  std::unique_ptr<TCipher_Cast256> Cipher;
  // Central directory records, gathered while the entries are written. It stays null for
  // containers, and when appending to a ZIP it starts with the records already there.
  std::unique_ptr<TMemoryStream> Central;
  uint32_t Added = 0;
  // One failed file clears this and the run goes on; PackToArchive then returns false. Links and
  // special files are only logged and leave it set.
  bool AllAdded = true;
  // Holds only files whose entry was written in full, so a file that failed is not deleted from
  // the source.
  std::vector<std::string> ToDelete;
  TArchiveFileCallback Callback = nullptr;
  void* UserData = nullptr;
};

void Report(const TPackRun& run, bool failed, const std::string& name, TArchiveEntry& entry, int64_t size) {
  if (run.Callback) run.Callback(failed, name.substr(0, 255), entry, size, run.UserData);
}

// Callers return right after this without touching AllAdded, so a skipped link or device does not
// make the run fail.
void LogNotRegular(const std::string& path) {
  LogError("Internal packer: " + path + " is a link or a special file and was not archived");
}

// An open file descriptor, closed on every way out.
class TFd {
public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) close(FFd);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been reused
  // for another file.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

// Writes one file as one entry at the archive's current position. Data is packed in memory for
// containers and small files, and streamed for large ZIP entries. Failures are logged and the run
// goes on with the next file.
void AddFileToArchive(TPackRun& run, const std::string& path, const std::string& entryName) {
  TArchiveEntry entry;
  // Only regular files are read: a FIFO or a device would block the run (or
  // never end), and a link may lead anywhere. Links are not stored as links
  // either: neither format here carries them.
  struct stat st {};
  // A failed lstat is not handled here: the open below then fails too and reports the file.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return LogNotRegular(path);
  // The path may change after lstat, so the flags repeat the check: O_NOFOLLOW makes a link fail
  // with ELOOP, and O_NONBLOCK keeps a FIFO from hanging the open.
  const TFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0 && (errno == ELOOP || errno == ENXIO)) return LogNotRegular(path);
  if (fd.Get() < 0) {
    LogError("Internal packer: Can not Open file " + path + " for reading");
    run.AllAdded = false;
    Report(run, true, entryName, entry, 0);
    return;
  }
  // Looks at the opened descriptor, not the path, so the answer holds for the very file that is
  // read below.
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return LogNotRegular(path);
  // Device and inode together identify a file under any path. The archive is passed over silently
  // and does not count as a failure.
  if (st.st_dev == run.ArchiveDevice && st.st_ino == run.ArchiveInode) return;
  THandleStream file(fd.Get());
  bool ok = false;
  int64_t reported = 0;
  try {
    const int64_t size = file.Size();
    if (size > kMaxEntrySize) {
      // The formats carry 32-bit sizes: such a file is reported, never
      // silently left out of an archive that claims success.
      LogError("Internal packer: File " + path + " is larger than 2 GiB and was not archived");
      run.AllAdded = false;
      Report(run, true, entryName, entry, size);
      return;
    }
    entry.Size = static_cast<int32_t>(size);
    entry.FileDate = FileAgeUtf8(path, true);
    entry.Flags = 0;
    if (size <= kInMemoryLimit || run.Header.IsContainer) {
      std::string data(static_cast<size_t>(size), '\0');
      int64_t got = 0;
      // Read may return less than asked, so it is repeated. Each request is capped at 1 GiB to fit
      // its 32-bit count. A file that shrank meanwhile ends the loop early and is caught by the
      // test below.
      while (got < size) {
        const int32_t n = file.Read(data.data() + got, static_cast<int32_t>(std::min<int64_t>(size - got, 1 << 30)));
        if (n <= 0) break;
        got += n;
      }
      if (got < size) {
        LogError("Internal packer: WriteFileData error. The file: " + path + " could not be read.");
        run.AllAdded = false;
        return;
      }
      // Has to come before the header is written: data is replaced by its packed form, whose
      // length the header stores, and entry is passed by reference to be completed.
      CodeEntryData(true, run.Password, run.Header, entry, data, run.Cipher, run.Level);
      if (run.Header.IsContainer) {
        // The container stores the name's length in a single byte, hence the cut at 255.
        const std::string name = Backslashed(entryName).substr(0, 255);
        // The record head is a length byte, the name, the 17-byte entry and a 4-byte data length.
        // For "a.txt" that makes 1 + 5 + 17 + 4 = 27 bytes.
        std::string head(1, static_cast<char>(name.size()));
        head += name + EncodeArchiveEntry(entry);
        const uint32_t len = static_cast<uint32_t>(data.size());
        // Lowest byte first: a length of 300 (0x12C) is stored as 2C 01 00 00.
        for (int i = 0; i < 4; ++i) head.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
        run.Archive->WriteBuffer(head.data(), static_cast<int32_t>(head.size()));
      } else {
        WriteLocalHeader(*run.Archive, entryName, entry, static_cast<uint32_t>(data.size()), run.Central.get());
      }
      if (!data.empty()) run.Archive->WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
      reported = static_cast<int64_t>(data.size());
    } else {
      const int64_t at = run.Archive->Position();
      // A placeholder that reserves the header's room, as the compressed size and CRC are not
      // known yet. Passing nullptr keeps this first pass out of the central directory, which would
      // otherwise list the file twice.
      WriteLocalHeader(*run.Archive, entryName, entry, 42, nullptr);
      uint32_t compressed = 0;
      if (!StreamCompressEntry(file, *run.Archive, run.Password, entry, compressed, run.Level))
        throw Exception("compression failed");
      const int64_t end = run.Archive->Position();
      // Goes back to overwrite the placeholder with the real values. The header must take the same
      // number of bytes as before, or it would run into the data behind it.
      run.Archive->SetPosition(at);
      WriteLocalHeader(*run.Archive, entryName, entry, compressed, run.Central.get());
      // Returns to the end of the data; the next entry would otherwise overwrite this one.
      run.Archive->SetPosition(end);
      reported = size;
    }
    ok = true;
    // Reached only when header and data were written without an exception, so the count and the
    // deletion list cover complete entries.
    ++run.Added;
    run.ToDelete.push_back(path);
  } catch (const std::exception& e) {
    LogError("Internal packer: Error during archiving of " + path + ": " + e.what());
    run.AllAdded = false;
  }
  Report(run, !ok, entryName, entry, reported);
}

bool IsHiddenOrSystem(int32_t attr) { return attr & (faHidden | faSysFile); }

// Walks one folder and calls itself for subfolders. root ends in "/", while sub is empty or ends
// in "\" because it is also part of the stored name: root "/data/" and sub "a\b\" read
// "/data/a/b/" and store "a\b\x.txt" after the prefix.
void PackFolder(TPackRun& run, const std::string& root, const std::string& sub, const std::string& fileMask) {
  TSearchRecUTF8 rec;
  const std::string folder = root + Slashed(sub);
  for (uint32_t err = FindFirstUtf8(folder + "*.*", 511, rec); err == 0; err = FindNextUtf8(rec)) {
    const std::string name = rec.Name;
    if (rec.Attr & faDirectory) {
      if (name == "." || name == "..") continue;
      if (!run.Recursive || (IsHiddenOrSystem(rec.Attr) && !run.IncludeHidden)) continue;
      // A linked folder is not entered: a loop would pack the same files
      // again and again, and a link to "/" the whole file system.
      if (rec.FindData.IsLink) {
        LogNotRegular(folder + name);
        continue;
      }
      // The file mask is handed down but not applied to folder names, so it selects files at every
      // level that is entered.
      PackFolder(run, root, sub + name + "\\", fileMask);
      continue;
    }
    if (!fileMask.empty() && !WildcardMatch(name, fileMask, true)) continue;
    if (IsHiddenOrSystem(rec.Attr) && !run.IncludeHidden) continue;
    bool excluded = false;
    for (const std::string& mask : run.Excludes) {
      // The form of the mask decides what it is compared with: an absolute mask with the full
      // path, one containing "\" with the path below root, a plain one such as "*.tmp" with the
      // file name alone.
      const std::string subject = IsAbsolutePath(mask)     ? LowerCaseAscii(Backslashed(root) + sub + name)
                                  : mask.find('\\') != std::string::npos ? LowerCaseAscii(sub + name)
                                                                         : LowerCaseAscii(name);
      if (WildcardMatch(subject, mask, true)) {
        excluded = true;
        break;
      }
    }
    if (excluded) continue;
    // Zero or a negative MaxSize means no limit.
    if (run.MaxSize > 0 && rec.Size > run.MaxSize) continue;
    if (run.DateLimit != 0) {
      // Compared unsigned because a DOS date keeps the years since 1980 in its top seven bits:
      // from 2044 on the highest bit is set and a signed value would be negative. A file dated
      // exactly at the limit is taken either way.
      const uint32_t when = static_cast<uint32_t>(rec.Time), limit = static_cast<uint32_t>(run.DateLimit);
      if (run.OlderOnly ? when > limit : when < limit) continue;
    }
    const std::string path = folder + name;
    // A given EntryName replaces only the file's own name; the prefix and the subfolder part stay.
    AddFileToArchive(run, path, run.Prefix + sub + (run.EntryName.empty() ? name : run.EntryName));
  }
  FindCloseUtf8(rec);
}

// Puts the current directory before a relative path: "out/a.zip" run from "/home" becomes
// "/home/out/a.zip". "." and ".." are not resolved, and if getcwd fails the path stays relative.
std::string AbsolutePath(const std::string& path) {
  std::string p = Slashed(path);
  if (!p.empty() && p[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd))) p = std::string(cwd) + "/" + p;
  }
  return p;
}

}  // namespace

// Opens or creates the archive, settles its format, walks the source, writes the ZIP directory,
// closes the file and only then deletes sources. True means that no step and no file failed.
bool PackToArchive(const std::string& ArchiveName, const std::string& Source, bool Append, const std::string& Prefix,
                   const std::string& ExcludeMasks, bool Recursive, int32_t MaxSize, int32_t Days,
                   TZCompressionLevel Level, const std::string& Password, bool CreateContainer, bool DeleteAfter,
                   bool IncludeHidden, TArchiveFileCallback Callback, void* UserData, bool UTF8,
                   const std::string& Comment, const std::string& EntryName) {
  (void)UTF8;
  if (ArchiveName.empty() || Source.empty()) return false;
  TPackRun run;
  // Separators are turned to "\" first, as the paths the masks are compared with use them.
  run.Excludes = LowerMasks(Backslashed(ExcludeMasks));
  if (Days != 0) {
    // Days = 7 packs files from the last seven days; Days = -30 packs those at least thirty days
    // old.
    run.DateLimit = NowDosDate(Days < 0 ? -Days : Days);
    run.OlderOnly = Days < 0;
  }
  run.Recursive = Recursive;
  run.IncludeHidden = IncludeHidden;
  run.MaxSize = MaxSize;
  run.Level = Level;
  run.Password = Password;
  run.Prefix = Prefix;
  run.EntryName = EntryName;
  run.Callback = Callback;
  run.UserData = UserData;
  const std::string archivePath = AbsolutePath(ArchiveName);

  const size_t slash = archivePath.find_last_of('/');
  const std::string archiveFolder = archivePath.substr(0, slash + 1);
  // Only logged here: if the folder really cannot be used, opening the archive below fails and
  // ends the call.
  if (!ForceDirectory(archiveFolder, true)) LogError("Internal packer: Folder " + archiveFolder + " not accessible");
  if (Append && !FileExistsUtf8(archivePath, true)) Append = false;

  std::unique_ptr<TFileStream> archive;
  try {
    archive = std::make_unique<TFileStream>(archivePath, Append ? fmOpenReadWrite : fmCreate);
  } catch (const std::exception&) {
    LogError("Internal packer: Can not open " + ArchiveName + " for writing");
    return false;
  }
  run.Archive = archive.get();
  struct stat archiveStat {};
  // Must follow the opening, since a new archive has no inode before it is created.
  if (fstat(archive->Handle(), &archiveStat) == 0) {
    run.ArchiveDevice = archiveStat.st_dev;
    run.ArchiveInode = archiveStat.st_ino;
  }
  std::string comment = Comment;
  std::string endRecord;
  bool result = true;
  bool complete = false;
  try {
    run.Header.IsContainer = CreateContainer ? 1 : 0;
    if (Append) {
      // The header is passed by reference and tested again below, so when appending, the format
      // found in the file decides, not CreateContainer.
      if (!DetectArchiveFormat(run.Header, *archive, archivePath, false)) return false;
      if (run.Header.IsContainer) {
        // A container has no directory at its end, so new records simply follow the last one.
        archive->Seek(0, soEnd);
      } else {
        int64_t first = 0;
        std::unique_ptr<TMemoryStream> central;
        std::string ownComment;
        if (FindCentralDirectory(*archive, first, &endRecord, &central, &ownComment) >= 0) {
          // New entries overwrite the old directory, which is written again after them.
          archive->SetPosition(Zip64DirectoryOffset(endRecord));
          // The old records come first and new ones are added behind them, so the rewritten
          // directory lists both.
          run.Central = std::move(central);
          // An existing archive keeps its own comment; the Comment argument serves new archives
          // only.
          comment = ownComment;
        } else {
          // With no directory to continue, entries go behind the existing bytes and the closing
          // records are written as for a new archive.
          Append = false;
          archive->Seek(0, soEnd);
          comment.clear();
        }
      }
    }
    if (!Append) {
      if (run.Header.IsContainer) {
        run.Header.Version = 3;
        TryDateTimeToFileDate(NowLocal(), run.Header.Date);
        WriteContainerHeader(run.Header, *archive);
      }
    }
    if (!run.Header.IsContainer && !run.Central) run.Central = std::make_unique<TMemoryStream>();
    // Only version 3 containers are written. Appending to another version returns false with
    // nothing added.
    if (run.Header.IsContainer && run.Header.Version != 3) {
      result = false;
    } else {
      const std::string source = Slashed(Source);
      if (DirectoryExistsUtf8(source, true)) {
        std::string root = source;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        PackFolder(run, root + "/", "", "");
      } else {
        const size_t cut = source.find_last_of('/');
        const std::string folder = cut == std::string::npos ? "./" : source.substr(0, cut + 1);
        PackFolder(run, folder, "", cut == std::string::npos ? source : source.substr(cut + 1));
      }
    }
    if (!run.Header.IsContainer) {
      // The new entries may be shorter than the old directory they overwrote; cutting here removes
      // what is left of it before the new one is written.
      if (Append) archive->SetSize(archive->Position());
      WriteCentralDirectory(*archive, comment, endRecord, Append, run.Added, run.Central.get());
      archive->SetSize(archive->Position());
    }
    // Set only after the closing records are written, so an exception before that keeps all source
    // files.
    complete = true;
  } catch (const std::exception& e) {
    LogError("Internal packer: Error during archiving of " + ArchiveName + ": " + e.what());
    result = false;
  }
  archive.reset();  // closed before any source is deleted
  if (!run.AllAdded) result = false;
  // Does not depend on result: when some files failed, those that were packed are still deleted.
  if (DeleteAfter && complete)
    for (const std::string& path : run.ToDelete) DeleteFileUtf8(path, true);
  return result;
}

// ---- unpacking --------------------------------------------------------------

namespace {

// An open folder below the destination, reached without following links.
class TDirHandle {
public:
  explicit TDirHandle(int fd = -1) : FFd(fd) {}
  ~TDirHandle() {
    if (FFd >= 0) close(FFd);
  }
  // The source is left with -1, so its destructor closes nothing.
  TDirHandle(TDirHandle&& o) noexcept : FFd(o.FFd) { o.FFd = -1; }
  TDirHandle& operator=(TDirHandle&& o) noexcept {
    // The swap gives the old descriptor to the moved-from object, whose destructor closes it. In
    // OpenParentFolder each parent folder is closed this way as the next is entered.
    std::swap(FFd, o.FFd);
    return *this;
  }
  int Fd() const { return FFd; }

private:
  int FFd;
};

// Opens (creating as needed) the folders of a safe relative path below dest;
// the last component of `parts` is the file name and is not opened.
bool OpenParentFolder(int destFd, const std::vector<std::string>& parts, TDirHandle& out) {
  // Works on a duplicate, because cur closes its descriptor while the destination's must stay open
  // for later entries.
  TDirHandle cur(fcntl(destFd, F_DUPFD_CLOEXEC, 0));
  if (cur.Fd() < 0) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // An empty part, as from a doubled separator, and "." both mean the current folder.
    if (parts[i].empty() || parts[i] == ".") continue;
    // EEXIST also comes back when a file or a link has the name; the openat below then refuses it.
    if (mkdirat(cur.Fd(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return false;
    // O_NOFOLLOW guards only the last component of a path, which is why the folders are opened one
    // at a time.
    TDirHandle next(openat(cur.Fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Fd() < 0) return false;
    cur = std::move(next);
  }
  out = std::move(cur);
  return true;
}

// The loop runs while start equals the length too, so a trailing separator yields an empty last
// part: "a\b.txt" gives "a" and "b.txt", "a\" gives "a" and "". UnpackArchive recognises folder
// entries by that empty part.
std::vector<std::string> SplitName(const std::string& name) {
  std::vector<std::string> parts;
  std::string n = Slashed(name);
  size_t start = 0;
  while (start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    parts.push_back(n.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

struct TUnpackRun {
  int DestFd = -1;
  std::string Dest;
  TAnsiStringArray Keep;
  TAnsiStringArray Include;
  std::string Password;
  TArchiveFileCallback Callback = nullptr;
  void* UserData = nullptr;
};

// Consulted only when OverwriteAll is off. A missing file is extracted. An existing one is kept if
// there are no Keep masks, else replaced unless its entry name matches one. A dangling link counts
// as existing, because links are not followed.
bool ShouldExtract(const TUnpackRun& run, int dirFd, const std::string& file, const std::string& entryName) {
  struct stat st {};
  if (fstatat(dirFd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (run.Keep.empty()) return false;
  return !MatchesAnyMask(entryName, run.Keep);
}

// Writes the bytes that `fill` produces into dir/file through a fresh
// temporary name, then moves it over the target (never through a link).
template <typename F>
bool WriteEntryFile(int dirFd, const std::string& file, int32_t fileDate, F&& fill) {
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name that is already taken, so a leftover file only moves the counter on:
  // ".x.txt.part123_0", then "_1". Cutting the name at 200 bytes leaves room for the suffix. Other
  // errors end the attempt at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = "." + file.substr(0, 200) + ".part" + std::to_string(getpid()) + "_" + std::to_string(attempt);
    fd = openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = false;
  {
    THandleStream out(fd);
    try {
      // An exception from fill counts as failure, so the temporary file is still closed and
      // removed below.
      ok = fill(out);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  int64_t seconds = 0;
  if (ok && fileDate != 0 && DosDateToUnix(fileDate, seconds)) {
    // Set after the last write, which would change the modification time again. The access time is
    // left alone, and a failure here does not cost the file.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    futimens(fd, times);
  }
  // Some file systems report a failed write only on close, so its result is checked before the old
  // file is replaced.
  if (close(fd) != 0) ok = false;
  // Both names are in the same folder, so the rename replaces the target in one step; on any
  // failure the previous file remains and only the temporary one is removed.
  if (ok && renameat(dirFd, tmp.c_str(), dirFd, file.c_str()) == 0) return true;
  unlinkat(dirFd, tmp.c_str(), 0);
  return false;
}

}  // namespace

namespace {

// Swallows what is written: walks over an entry of unknown size that is not
// extracted, to find where it ends.
class TDiscardStream : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  // Reports every byte as written; a smaller count would look like a failed write to the code
  // doing the extraction.
  int32_t Write(const void*, int32_t count) override { return count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

// A folder outside the destination, opened when an entry first needs it.
struct TOpenRoot {
  // Points into the caller's list, which has to outlive the run.
  const TArchiveRoot* Root = nullptr;
  std::string Folder;  // "/" separators, ending in "/"
  TDirHandle Dir;
};

// Whether the entry list ended where the archive does: at the end of a
// container, or after every record of the ZIP directory. A ZIP read without
// its directory was cut off (every ZIP ends with one).
bool EndedWhole(const TArchiveHeader& header, const TZipDirectory& directory, TStream& archive, int64_t headerAt) {
  // headerAt is where the failed header read began. In a container of 500 bytes, 500 is a proper
  // end, while 480 leaves 20 bytes that form no entry.
  if (header.IsContainer) return headerAt >= archive.Size();
  return directory.Loaded && directory.Read == directory.Count;
}

}  // namespace

// Extracts entry by entry and stops at the first ErrorCode: 1 password needed, 2 container data
// not decoded, 3 damaged archive or failed folder or ZIP entry, 4 archive not opened, 5
// unacceptable name. Files written before that stay. Missing arguments or an unusable destination
// return false with ErrorCode 0.
bool UnpackArchive(const std::string& ArchiveName, const std::string& DestFolder, int32_t& ErrorCode,
                   bool OverwriteAll, const std::string& KeepMasks, const std::string& IncludeMasks,
                   const std::string& Password, bool UTF8, TArchiveFileCallback Callback, void* UserData,
                   TArchiveNotify Notify, bool KeepInside, const std::vector<TArchiveRoot>* Roots) {
  (void)UTF8;
  (void)KeepInside;  // entries are always kept inside the destination (or their root)
  ErrorCode = 0;
  if (ArchiveName.empty() || DestFolder.empty()) return false;
  TUnpackRun run;
  run.Include = LowerMasks(IncludeMasks);
  run.Keep = LowerMasks(KeepMasks);
  run.Password = Password;
  run.Callback = Callback;
  run.UserData = UserData;
  std::string dest = Slashed(DestFolder);
  while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  dest += "/";
  TArchiveEntry zero;
  if (!ForceDirectory(dest, true)) {
    if (Callback) Callback(true, DestFolder.substr(0, 255), zero, 0, UserData);
    return false;
  }
  // Kept open for the whole run, so entries are reached from this folder even if its path is
  // changed meanwhile. The destination itself may be a link.
  TDirHandle destDir(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (destDir.Fd() < 0) {
    if (Callback) Callback(true, DestFolder.substr(0, 255), zero, 0, UserData);
    return false;
  }
  std::vector<TOpenRoot> roots;
  if (Roots) {
    for (const TArchiveRoot& r : *Roots) {
      // An empty prefix would match every entry and divert the whole archive.
      if (r.Prefix.empty() || r.Folder.empty()) continue;
      std::string folder = Slashed(r.Folder);
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      roots.push_back({&r, folder + "/", TDirHandle()});
    }
    // The longest prefix wins ("..\\spam\\rules\\" before "..\\spam\\").
    std::stable_sort(roots.begin(), roots.end(), [](const TOpenRoot& a, const TOpenRoot& b) {
      return a.Root->Prefix.size() > b.Root->Prefix.size();
    });
  }
  std::unique_ptr<TFileStream> archive;
  try {
    archive = std::make_unique<TFileStream>(Slashed(ArchiveName), fmOpenRead);
  } catch (const std::exception&) {
    ErrorCode = 4;
    return false;
  }
  TArchiveHeader header;
  TZipDirectory directory;
  if (!DetectArchiveFormat(header, *archive, ArchiveName, true, nullptr, &directory)) {
    ErrorCode = 3;
    return false;
  }
  std::unique_ptr<TCipher_Cast256> cipher;
  try {
    TArchiveEntryInfo info;
    TDiscardStream discard;
    // Past an entry that is not written; False when its data is cut off.
    const auto skip = [&](int64_t dataStart) {
      // The end can only be found by inflating the data; the call also moves the archive past the
      // descriptor.
      if (info.SizeUnknown) return !header.IsContainer && ExtractEntryStream(*archive, discard, Password, info);
      // Compares with what is left of the file rather than adding, since a huge 64-bit size could
      // overflow the sum.
      if (info.DataSize > archive->Size() - dataStart) return false;
      archive->SetPosition(dataStart + info.DataSize);
      return true;
    };
    for (;;) {
      const int64_t headerAt = archive->Position();
      // False means either the end or a damaged header; EndedWhole tells the two apart.
      if (!ReadEntryHeader(header, *archive, info, &directory)) {
        if (!EndedWhole(header, directory, *archive, headerAt)) ErrorCode = 3;
        break;
      }
      if (info.Entry.Encrypted && Password.empty()) {
        ErrorCode = 1;
        break;
      }
      // Where the entry goes: below the root its name begins with, if any,
      // else below the destination.
      int baseFd = destDir.Fd();
      std::string base = dest, name = info.Name;
      for (TOpenRoot& root : roots) {
        if (info.Name.compare(0, root.Root->Prefix.size(), root.Root->Prefix) != 0) continue;
        // Opened by the first entry that needs it and kept for later ones. On failure the break
        // leaves only the search over roots, and the ErrorCode test after it ends the run.
        if (root.Dir.Fd() < 0) {
          if (ForceDirectory(root.Folder, true))
            root.Dir = TDirHandle(open(root.Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          if (root.Dir.Fd() < 0) {
            ErrorCode = 3;
            break;
          }
        }
        baseFd = root.Dir.Fd();
        base = root.Folder;
        name = info.Name.substr(root.Root->Prefix.size());
        break;
      }
      if (ErrorCode != 0) break;
      const int64_t dataStart = archive->Position();
      if (name.empty()) {  // the root folder's own entry
        if (!skip(dataStart)) ErrorCode = 3;
        if (ErrorCode != 0) break;
        continue;
      }
      // Checked after the prefix is removed: with the prefix "..\spam\", the entry
      // "..\spam\rules\a.txt" is judged as "rules\a.txt", while ".." in the remainder is refused.
      if (!IsSafeEntryName(name)) {
        ErrorCode = 5;
        break;
      }
      const std::vector<std::string> parts = SplitName(name);
      const std::string target = base + Slashed(name);
      if (Notify) Notify(DestFolder.substr(0, 255), info.Name.substr(0, 255), target.substr(0, 255));
      const bool folderEntry = parts.back().empty();
      TDirHandle parent;
      // Runs for unselected entries too: ShouldExtract needs the open folder, and for a folder
      // entry creating the folders is all there is to do.
      if (!OpenParentFolder(baseFd, parts, parent)) {
        ErrorCode = 3;
        break;
      }
      bool selected = !folderEntry && (OverwriteAll || ShouldExtract(run, parent.Fd(), parts.back(), info.Name));
      // Include masks can only narrow the choice; they do not bring back a file that is to be
      // kept.
      if (selected && !run.Include.empty()) selected = MatchesAnyMask(info.Name, run.Include);
      if (!selected) {
        if (!skip(dataStart)) {
          ErrorCode = 3;
          break;
        }
        continue;
      }
      if (header.IsContainer) {
        // Tested before the buffer is allocated, so a damaged size field cannot ask for more
        // memory than the archive has bytes.
        if (info.DataSize > archive->Size() - dataStart) {
          ErrorCode = 3;
          break;
        }
        std::string data(static_cast<size_t>(info.DataSize), '\0');
        if (info.DataSize > 0) archive->ReadBuffer(data.data(), static_cast<int32_t>(info.DataSize));
        if (info.DataSize > 0 && !CodeEntryData(false, Password, header, info.Entry, data, cipher, zcDefault)) {
          ErrorCode = 2;
          if (Callback) Callback(true, target.substr(0, 255), info.Entry, info.DataSize, UserData);
          break;
        }
        const bool saved = WriteEntryFile(parent.Fd(), parts.back(), info.Entry.FileDate, [&](TStream& out) {
          if (!data.empty()) out.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
          return true;
        });
        if (Callback) Callback(!saved, target.substr(0, 255), info.Entry, static_cast<int64_t>(data.size()), UserData);
        continue;
      }
      // A ZIP entry is inflated straight into the temporary file, so data that turns out bad at
      // the end does not replace an existing file.
      const bool ok = WriteEntryFile(parent.Fd(), parts.back(), info.Entry.FileDate, [&](TStream& out) {
        return ExtractEntryStream(*archive, out, Password, info);
      });
      if (Callback) Callback(!ok, target.substr(0, 255), info.Entry, info.DataSize, UserData);
      if (!ok) {
        ErrorCode = 3;
        break;
      }
      // Computed only after extraction, because for an entry of unknown size that is when DataSize
      // and DescriptorSize are filled in.
      archive->SetPosition(dataStart + info.DataSize + info.DescriptorSize);
    }
  } catch (const std::exception&) {
    ErrorCode = 3;
  }
  return ErrorCode == 0;
}

// Returns false only without a list or when the archive cannot be opened. An unknown format or a
// damaged archive returns true with the entries read so far.
bool ListArchiveEntries(const std::string& ArchiveName, TAnsiStrings* List, bool UTF8) {
  if (!List) return false;
  std::unique_ptr<TFileStream> archive;
  try {
    archive = std::make_unique<TFileStream>(Slashed(ArchiveName), fmOpenRead);
  } catch (const std::exception&) {
    return false;
  }
  TArchiveHeader header;
  TZipDirectory directory;
  if (!DetectArchiveFormat(header, *archive, ArchiveName, true, nullptr, &directory)) return true;
  try {
    // The file does not change under the listing: its size is asked once,
    // not twice an entry (each ask is three seeks).
    const int64_t size = archive->Size();
    TArchiveEntryInfo info;
    while (ReadEntryHeader(header, *archive, info, &directory)) {
      const int64_t at = archive->Position();
      // size + 1 marks data that runs past the end: with size 1000, at 900 and 200 bytes of data,
      // next is 1001. The entry is still listed, then the loop stops.
      const int64_t next = info.DataSize > size - at ? size + 1 : at + info.DataSize;
      if (!info.Name.empty() && info.Name.back() != '\\') {
        // One line per file: name, packed size, DOS date, unpacked size, flags and 1 or 0 for
        // encrypted, separated by semicolons.
        std::string line = info.Name + ";" + std::to_string(info.DataSize) + ";" + std::to_string(info.Entry.FileDate) +
                           ";" + std::to_string(info.UncompressedSize) + ";" + std::to_string(info.Entry.Flags) + ";" +
                           std::to_string(info.Entry.Encrypted ? 1 : 0);
        // Characters that windows-1252 does not have are dropped, so the name shown may differ
        // from the one stored.
        if (!UTF8) line = IconvConvert("utf-8", "windows-1252//IGNORE", line);
        List->Add(line);
      }
      if (next > size) break;
      archive->SetPosition(next);
    }
  } catch (const std::exception&) {
  }
  return true;
}

}  // namespace gs
