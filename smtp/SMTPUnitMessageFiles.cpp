#include "smtp/SMTPUnitMessageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/DomainUnit.h"
#include "mime/MimeUnit.h"
#include "platform/DescriptorIO.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

inline constexpr const char* kLineBreak = "\r\n";
inline constexpr const char* kToLine = "To: ";

class TFd {
public:
  explicit TFd(int fd = -1) : Fd(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  bool Close() {
    const bool ok = Fd < 0 || close(Fd) == 0;
    Fd = -1;
    return ok;
  }
  int Fd;
};

void StoreLog(const std::string& text) { WriteLogLine(CurrentLogThreadId(), ltError, kStoreLogSource, text, 1, 0); }

int OpenForWriting(const std::string& name) {
  return open(NativePath(name, true).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Sixteen bytes, compared all at once where the processor can.
typedef char TSixteenBytes __attribute__((vector_size(16)));

// Whether a line feed followed by a "." starts among the 16 * Steps bytes
// at data (which reads one byte more): the comparisons of all the steps
// are tested together.
template <int Steps>
bool AnyStuffed(const char* data) {
  const TSixteenBytes lineFeeds = TSixteenBytes{} + '\n';
  const TSixteenBytes dots = TSixteenBytes{} + '.';
  TSixteenBytes found{};
  for (int step = 0; step < Steps; ++step) {
    TSixteenBytes here, next;
    std::memcpy(&here, data + 16 * step, 16);
    std::memcpy(&next, data + 16 * step + 1, 16);
    found |= (here == lineFeeds) & (next == dots);
  }
  uint64_t halves[2];
  std::memcpy(halves, &found, 16);
  return (halves[0] | halves[1]) != 0;
}

// The first i from `from` on where data[i] is a line feed and data[i + 1]
// a "." (size when there is none). Thirty-two bytes a step, then sixteen:
// stuffed lines are rare, line feeds and dots are not, so looking for
// either alone stops on every line.
size_t NextStuffedLine(const char* data, size_t from, size_t size) {
  size_t i = from;
  for (; i + 33 <= size; i += 32)
    if (AnyStuffed<2>(data + i)) break;
  for (; i + 17 <= size; i += 16)
    if (AnyStuffed<1>(data + i)) break;
  for (; i + 1 < size; ++i)
    if (data[i] == '\n' && data[i + 1] == '.') return i;
  return size;
}

// Removes the dot-stuffing of one block in place: a "." that begins a line
// goes. atLineStart tells whether the block begins a line; it is left
// telling whether the next one does.
size_t UnstuffBlock(char* data, size_t size, bool& atLineStart) {
  if (size == 0) return 0;
  const bool endsLine = data[size - 1] == '\n';
  size_t in = atLineStart && data[0] == '.' ? 1 : 0, out = 0;
  for (;;) {
    const size_t stuffed = NextStuffedLine(data, in, size);
    const size_t end = stuffed == size ? size : stuffed + 1;
    if (out != in) std::memmove(data + out, data + in, end - in);
    out += end - in;
    if (stuffed == size) break;
    in = stuffed + 2;
  }
  atLineStart = endsLine;
  return out;
}

// Copies source to dest without dot-stuffing, at most limit bytes; written
// counts the bytes dest got.
bool UnstuffCopy(int source, int dest, int64_t limit, int64_t& written) {
  std::vector<char> block(kStoreCopyBlock);
  bool atLineStart = true;
  while (limit > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(block.size())));
    const ssize_t got = ReadSome(source, block.data(), want);
    if (got < 0) return false;
    if (got == 0) break;
    limit -= got;
    const size_t kept = UnstuffBlock(block.data(), static_cast<size_t>(got), atLineStart);
    if (!WriteFully(dest, {block.data(), kept})) return false;
    written += static_cast<int64_t>(kept);
  }
  return true;
}

// The unstuffed text of one received file, and what the file was when it
// was read; and the empty claim files that copies replaced, held open.
//
// ext4 without a journal passes over recently freed inodes when it picks
// one for a new file, checking each on the way; a claim freed between two
// copies' allocations (the rename over it frees it) makes every following
// ".cpy" look further, so a message for many mailboxes slows down mailbox
// by mailbox. Holding the replaced claims and letting them go together,
// after the copies, keeps their freeing out of the way. The names are
// not touched: only the freeing of the empty, nameless inodes waits.
struct TUnstuffedFile {
  std::string Source;
  struct stat Status {};
  // The text, in room that is not cleared before the read fills it.
  std::unique_ptr<char[]> Room;
  size_t RoomSize = 0;
  size_t Length = 0;
  std::array<int, kStoreClaimsHeldMax> HeldClaims{};
  size_t HeldCount = 0;

  TUnstuffedFile() = default;
  TUnstuffedFile(const TUnstuffedFile&) = delete;
  TUnstuffedFile& operator=(const TUnstuffedFile&) = delete;
  ~TUnstuffedFile() { ReleaseClaims(); }

  std::string_view Text() const { return {Room.get(), Length}; }
  // Room for size bytes; False when it cannot be had (the room is then
  // given up).
  bool Reserve(size_t size) {
    Length = 0;
    if (size <= RoomSize) return true;
    Room.reset();
    RoomSize = 0;
    Room.reset(new (std::nothrow) char[size]);
    if (!Room) return false;
    RoomSize = size;
    return true;
  }

  void ReleaseClaims() {
    for (size_t n = 0; n < HeldCount; ++n) close(HeldClaims[n]);
    HeldCount = 0;
  }
  // Holds the file now at native (a path reference only: no read, no
  // wait on a special file), so that it is not freed when replaced.
  void HoldClaim(const std::string& native) {
    if (HeldCount == HeldClaims.size()) ReleaseClaims();
    const int fd = open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) HeldClaims[HeldCount++] = fd;
  }

  bool Holds(const std::string& source, const struct stat& st) const {
    return !Source.empty() && Source == source && Status.st_dev == st.st_dev && Status.st_ino == st.st_ino &&
           Status.st_size == st.st_size && Status.st_mtim.tv_sec == st.st_mtim.tv_sec &&
           Status.st_mtim.tv_nsec == st.st_mtim.tv_nsec && Status.st_ctim.tv_sec == st.st_ctim.tv_sec &&
           Status.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  }
};

// The kept file of this thread's outermost TStoreCopyScope, if one lives.
thread_local TUnstuffedFile* tKeptFile = nullptr;

// Reads size bytes of source into the kept room and takes their
// dot-stuffing off.
bool ReadUnstuffed(int source, TUnstuffedFile& kept, size_t size) {
  size_t done = 0;
  if (!ReadFully(source, kept.Room.get(), size, &done)) return false;
  bool atLineStart = true;
  kept.Length = UnstuffBlock(kept.Room.get(), done, atLineStart);
  return true;
}

// Writes the kept text to dest.
bool WriteKept(const TUnstuffedFile& kept, int dest, int64_t& written) {
  if (!WriteFully(dest, kept.Text())) return false;
  written = static_cast<int64_t>(kept.Length);
  return true;
}

// UnstuffCopy of source (named name, whose status is st), served from the
// kept file when the scope holds it.
bool StoreCopy(const std::string& name, int source, const struct stat& st, int dest, int64_t& written) {
  TUnstuffedFile* kept = tKeptFile;
  if (!kept || st.st_size > kStoreCopyKeepMax) return UnstuffCopy(source, dest, st.st_size, written);
  if (!kept->Holds(name, st)) {
    kept->Source.clear();
    // Nothing is read yet without the room: the copy goes block by block.
    const auto size = static_cast<size_t>(st.st_size);
    if (!kept->Reserve(size)) return UnstuffCopy(source, dest, st.st_size, written);
    if (!ReadUnstuffed(source, *kept, size)) return false;
    kept->Source = name;
    kept->Status = st;
  }
  return WriteKept(*kept, dest, written);
}

// The kept file when it is the source, unchanged since it was read: the
// copy is then made without opening the source again. The path is looked
// at as open would take it (links followed), and a file changed in any way
// (contents, permissions, replaced) no longer matches.
const TUnstuffedFile* KeptUnchanged(const std::string& source) {
  const TUnstuffedFile* kept = tKeptFile;
  if (!kept || kept->Source.empty() || kept->Source != source) return nullptr;
  struct stat st {};
  if (stat(NativePath(source, true).c_str(), &st) != 0 || !kept->Holds(source, st)) return nullptr;
  return kept;
}

bool DigitsOnly(const std::string& text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A remaining entry's destination host, its route's first hop taken off.
std::string EntryHost(TSMTPConnection& c, std::string& entry) {
  std::string host = c.ForwardToHost ? c.DynamicHost : std::string();
  std::string hop;
  if (SourceRoutesTrusted(c) && ParseSourceRoute(entry, hop)) host = hop;
  return host;
}

bool EntryInDomain(const std::string& entry, const std::string& domain) {
  const std::string lower = LowerCaseAscii(entry);
  const std::string mark = "@" + domain;
  for (size_t at = lower.find(mark); at != std::string::npos; at = lower.find(mark, at + 1)) {
    const size_t after = at + mark.size();
    if (after == lower.size() || lower[after] == ' ' || lower[after] == ';' || lower[after] == '>') return true;
  }
  return false;
}

}  // namespace

// ---- the line reader -----------------------------------------------------------

TMessageFileReader::TMessageFileReader(size_t MaxLine) : FBuffer(kStoreCopyBlock), FMaxLine(MaxLine) {}

TMessageFileReader::~TMessageFileReader() {
  if (FFd >= 0) close(FFd);
}

bool TMessageFileReader::Open(const std::string& FileName) {
  if (FFd >= 0) close(FFd);
  FPos = FLen = 0;
  FFailed = false;
  FFd = open(NativePath(FileName, true).c_str(), O_RDONLY | O_CLOEXEC);
  return FFd >= 0;
}

bool TMessageFileReader::Fill() {
  if (FFd < 0) return false;
  const ssize_t n = ReadSome(FFd, FBuffer.data(), FBuffer.size());
  if (n < 0) FFailed = true;
  FPos = 0;
  FLen = n > 0 ? static_cast<size_t>(n) : 0;
  return FLen > 0;
}

bool TMessageFileReader::ReadLine(std::string& Line, int64_t& Bytes) {
  Line.clear();
  Bytes = 0;
  bool any = false;
  for (;;) {
    if (FPos == FLen && !Fill()) {
      if (any && !Line.empty() && Line.back() == '\r') Line.pop_back();
      return any;
    }
    any = true;
    const char* start = FBuffer.data() + FPos;
    const void* lf = std::memchr(start, '\n', FLen - FPos);
    const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : FLen - FPos;
    // One byte past the limit is kept, so that a CR before the LF can go.
    const size_t room = FMaxLine + 1 > Line.size() ? FMaxLine + 1 - Line.size() : 0;
    Line.append(start, std::min(take, room));
    Bytes += static_cast<int64_t>(take + (lf ? 1 : 0));
    FPos += take + (lf ? 1 : 0);
    if (lf) break;
  }
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  if (Line.size() > FMaxLine) Line.resize(FMaxLine);
  return true;
}

// ---- message-store files ---------------------------------------------------------

bool ConvertPOPToIMAP(const std::string& Target, TSMTPConnection& Connection, bool KeepDate, TDateTime Date) {
  const std::string temp = Target + kStoreCopySuffix;
  const std::string& source = Connection.FileName;
  bool tempMade = false;
  bool result = false;
  try {
    TFd out(OpenForWriting(temp));
    if (out.Fd < 0 && EnsureDirectory(ParentDirectory(Target), true)) out.Fd = OpenForWriting(temp);
    if (out.Fd < 0) {
      StoreLog(FormatAnsi(kConvertTempFailedFormat, {temp, int32_t{FileExistsUtf8(temp, true)}}));
      return false;
    }
    tempMade = true;
    const TUnstuffedFile* held = KeptUnchanged(source);
    TFd in(held ? -1 : open(NativePath(source, true).c_str(), O_RDONLY | O_CLOEXEC));
    if (!held && in.Fd < 0) {
      StoreLog(FormatAnsi(kConvertSourceFailedFormat, {source, int32_t{FileExistsUtf8(source, true)}}));
    } else {
      // The source's date is read only when the copy is to keep it.
      const int32_t sourceDate = KeepDate && Date == 0 ? FileDateByName(source, true) : -1;
      struct stat st {};
      int64_t written = 0;
      const bool copied = held ? WriteKept(*held, out.Fd, written)
                               : fstat(in.Fd, &st) == 0 && StoreCopy(source, in.Fd, st, out.Fd, written);
      in.Close();
      // The copy's data must be on its way to the disk before the copy takes
      // Target's name: where blocks are allocated late, the new name could
      // otherwise reach the disk first and a power loss leave the message
      // empty. ext4 starts this by itself when the rename replaces a file
      // (a claimed name), but not for a new name, as in storage conversion.
      // Not waiting for it; a failed request leaves things as they were.
      if (copied) sync_file_range(out.Fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      if (out.Close() && copied) {
        int64_t before = 0;
        bool missing = true;
        FileSizeOrMissing(Target, before, missing);
        // An empty file at Target is a claimed name, about to be replaced.
        if (tKeptFile && !missing && before == 0) tKeptFile->HoldClaim(NativePath(Target, true));
        result = MoveFileUtf8(temp, Target, true);
        if (result) {
          if (KeepDate && sourceDate != -1 && Date == 0) FileSetDateUtf8(Target, sourceDate, true);
          if (Date > 0) FileSetDateUtf8(Target, DateTimeToFileDate(Date), true);
          if (IDirectoryCache* cache = DirectoryCache()) {
            // Target is now the copy, of the size written to it.
            cache->AddFile(Target, written - before, !missing);
            cache->QueueIMAPUpdate(Target, true);
          }
        }
      }
    }
  } catch (const std::exception&) {
    result = false;
  }
  if (!result && tempMade) DeleteFileUtf8(temp, true);
  return result;
}

TStoreCopyScope::TStoreCopyScope() : FOuter(tKeptFile == nullptr) {
  if (FOuter) tKeptFile = new TUnstuffedFile();
}

TStoreCopyScope::~TStoreCopyScope() {
  if (!FOuter) return;
  delete tKeptFile;
  tKeptFile = nullptr;
}

bool MoveShortFile(const std::string& Source, const std::string& Target) { return MoveFileUtf8(Source, Target, true); }

// ---- returned messages -------------------------------------------------------------

bool AppendReturnedMessage(const std::string& ReportFile, TSMTPConnection& Connection, const std::string& Boundary,
                           bool Whole, bool SkipEnvelope) {
  const bool limited = !(Whole && SMTPEngineSettings().ReturnWholeMessage);
  return AppendReturnedPart(ReportFile, Connection, Boundary, limited ? kReturnedMessageLimit : 0, false, SkipEnvelope);
}

bool AppendReturnedPart(const std::string& ReportFile, TSMTPConnection& Connection, const std::string& Boundary,
                        size_t Limit, bool HeadersOnly, bool SkipEnvelope) {
  TFd report(open(NativePath(ReportFile, true).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (report.Fd < 0) return false;
  TMessageFileReader reader(kReturnedLineMax);
  const bool opened = reader.Open(Connection.FileName);
  const bool limited = Limit != 0 || HeadersOnly;
  std::string text, line;
  int64_t bytes = 0;
  bool written = true;
  if (opened) {
    bool started = !SkipEnvelope;
    bool pendingLine = false;
    if (SkipEnvelope) {
      // Past the first line naming a recipient and the "To: " lines after it.
      while (!pendingLine && reader.ReadLine(line, bytes)) {
        if (line.find(kToLine) == std::string::npos) continue;
        while (reader.ReadLine(line, bytes)) {
          if (line.rfind(kToLine, 0) != 0) {
            pendingLine = true;
            break;
          }
        }
        break;
      }
      started = pendingLine;
    }
    size_t total = 0;
    while (started && (pendingLine || reader.ReadLine(line, bytes))) {
      pendingLine = false;
      if (line == "." || (HeadersOnly && line.empty())) break;
      text += line;
      text += kLineBreak;
      total += line.size();
      if (Limit != 0 && total >= Limit) break;
      if (text.size() >= kStoreCopyBlock) {
        written = WriteFully(report.Fd, text) && written;
        text.clear();
      }
    }
  }
  if (opened && limited) text += std::string(kLineBreak) + kLineBreak;
  text += Boundary + "--" + kLineBreak;
  written = WriteFully(report.Fd, text) && written;
  return report.Close() && written && opened && !reader.Failed();
}

// ---- dial-up -------------------------------------------------------------------------

bool HasDialHeader(const std::string& File) {
  const std::string listFile = ConfigPath() + kDialHeaderFile;
  if (!FileExistsUtf8(listFile, true)) return false;
  std::string list = kLineBreak;
  for (const std::string& raw : SplitText(LoadFileToString(listFile, false, true, true), '\n')) {
    const std::string entry = LowerCaseAscii(Trim(StripComments(raw, 0)));
    if (!entry.empty()) list += entry + kLineBreak;
  }
  std::string block;
  if (!ReadFileHeaderBlock(File, block)) return false;
  for (const std::string& raw : SplitText(block, '\n')) {
    const std::string line = Trim(raw);
    if (line.empty()) break;
    if (PosNoCase(kLineBreak + line + kLineBreak, list) > 0) return true;
  }
  return false;
}

bool TriggerDialUp(const std::string& File, bool Force) {
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  bool dial = Force;
  if (!Force && settings.DialQueueLength > 0) dial = SMTPMailFlow().ItemsToSend() >= settings.DialQueueLength;
  if (!dial && !File.empty() && settings.DialOnHeader) dial = HasDialHeader(File);
  if (!dial) return false;
  if (IServiceRequests* services = ServiceRequests())
    services->NotifyService(kControlServiceType, kDialUpMessage, 0, 0);
  return true;
}

// ---- recipients per spool file -----------------------------------------------------------

int32_t GetDomainSMTPLimit(const std::string& Domain) {
  int32_t result = SMTPEngineSettings().RecipientsPerSpoolFile;
  const std::string file = ConfigPath() + kSMTPLimitsExceptionsFile;
  if (!FileExistsUtf8(file, true)) return result;
  for (const std::string& line : SplitText(LoadFileToString(file, false, true, true), '\n')) {
    const size_t colon = line.find(':');
    if (Trim(std::string_view(line).substr(0, colon)) != Domain) continue;
    if (colon != std::string::npos) {
      const std::string value = Trim(std::string_view(line).substr(colon + 1));
      if (!value.empty() && AnsiToInt(value) != 0) result = AnsiToInt(value);
    }
    break;
  }
  return result;
}

// ---- source routes ---------------------------------------------------------------------------

bool ParseSourceRoute(std::string& Address, std::string& FirstHop) {
  if (Address.empty()) return false;
  const size_t at = Address.find('@');
  const bool routed = (at == 1 && Address[0] == '<') || at == 0;
  if (!routed || Address.find(':') == std::string::npos) return false;

  const std::string bare = ExtractAddress(Address, true);
  char separator = ':';
  const size_t comma = bare.find(',');
  if (comma != std::string::npos && bare.find(' ') > comma) separator = ',';
  const size_t end = bare.find(separator);
  if (bare.empty() || bare[0] != '@' || end == std::string::npos) return false;

  std::string hop = Trim(std::string_view(bare).substr(1, end - 1));
  std::replace(hop.begin(), hop.end(), '#', ':');
  if (hop.size() >= 2 && hop.front() == '[' && hop.back() == ']')
    hop = Trim(std::string_view(hop).substr(1, hop.size() - 2));
  FirstHop = hop;
  Address = ExtractAddress(bare.substr(end + 1));
  return true;
}

std::string StripSourceRoute(const std::string& Address) {
  // A recipient entry may carry its DSN parameter after the address.
  const size_t parameter = Address.find(kNotifyParameter);
  const std::string tail = parameter == std::string::npos ? std::string() : Address.substr(parameter);
  std::string address = Address.substr(0, parameter), hop;
  bool routed = false;
  // Each pass takes one hop off and shortens the text.
  while (ParseSourceRoute(address, hop)) routed = true;
  return routed ? address + tail : Address;
}

bool SourceRoutesTrusted(const TSMTPConnection& Connection) { return Connection.Auth || Connection.IsLocalIP; }

bool IsOwnRouteHop(const std::string& Hop) {
  const std::string address = Hop.substr(0, Hop.find(':'));
  if (address.empty()) return false;
  return (";" + SMTPEngineSettings().GivenIPList + ";").find(";" + address + ";") != std::string::npos;
}

// ---- the spool writer's steps -----------------------------------------------------------


void RewriteSenderSRS(std::string& Result, const std::string& Address) {
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  std::string domain;
  if (settings.SRSOwnDomain) {
    domain = GetAddressDomain(Address);
    if (!IsLocalDomain(domain)) domain.clear();
  }
  if (domain.empty()) domain = DomainByIndex(0);
  Result = SMTPContentSecurity().SRSEncodeAddress(settings.SRSSecret, Address, domain).substr(0, 255);
}

void SelectRecipientsForHost(TSMTPConnection& Connection, std::string& Remaining, const std::string& Domain,
                             const std::string& Host, bool ByHost, std::vector<std::string>& Lines, int32_t Limit) {
  std::string host = Host;
  if (!SMTPEngineSettings().GroupByDomain && !ByHost) {
    ByHost = true;
    host.clear();
  }
  TAnsiStringArray entries;
  SplitToArray(Remaining, ';', entries, false);
  Remaining.clear();
  int32_t added = 0;
  for (std::string& entry : entries) {
    if (Trim(entry).empty()) continue;
    if (added >= Limit) {
      Remaining += entry + ";";
      continue;
    }
    std::string candidate = entry;
    const bool belongs = ByHost ? EntryHost(Connection, candidate) == host : EntryInDomain(candidate, Domain);
    if (belongs) {
      Lines.push_back(kToLine + candidate);
      ++added;
    } else {
      Remaining += entry + ";";
    }
  }
}

TDateTime ParseDeferredDelivery(const std::string& FileName) {
  try {
    std::string value = GetHeaderValue(FileName, kDeferredDeliveryHeader, rhFirst, std::string(), std::string());
    const size_t comma = value.find(", ");
    if (comma != std::string::npos) value.erase(0, comma + 2);
    value = Trim(value);
    std::replace(value.begin(), value.end(), ':', ' ');
    TAnsiStringArray fields;
    SplitToArray(value, ' ', fields, true);
    if (fields.size() < 6) return 0;
    for (const size_t n : {0, 2, 3, 4, 5})
      if (!DigitsOnly(fields[n])) return 0;
    int32_t year = AnsiToInt(fields[2]);
    if (year < 1000) year += 2000;
    TDateTime date = 0, time = 0;
    if (!TryEncodeDate(year, MonthNameToNumber(fields[1], 1), AnsiToInt(fields[0]), date) ||
        !TryEncodeTime(AnsiToInt(fields[3]), AnsiToInt(fields[4]), AnsiToInt(fields[5]), 0, time))
      return 0;
    return date + time;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace gs
