// The central log writer: one entry for every component's log lines.
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Components/Lib/BaseClassUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "mime/MimeUnitDates.h"
#include "net/SocketsUnit.h"
#include "platform/CpuRelax.h"
#include "platform/DateTimeCore.h"
#include "platform/DescriptorIO.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/ServiceUnit.h"

namespace gs {

constinit std::atomic<bool> LoggingEnabled{true};
constinit std::atomic<bool> LogAPIErrors{true};

namespace {

enum TLogSwitchKind : uint8_t { skMode, skBoolean, skPositive, skAlways, skNever };

struct TLogTypeInfo {
  const char* Stem;  // "" for the types without a stem of their own
  TLogSwitchKind Kind;
  TLogSetting Setting;  // for modes, Booleans and positive integers
  bool WithServerID;
  bool AtOnce;  // written line by line by the direct writer
};

constexpr TLogTypeInfo kLogTypes[kLogTypeCount] = {
    {"s", skMode, lsSMTPLogMode, true, false},
    {"p", skMode, lsPOP3LogMode, true, false},
    {"m", skMode, lsIMAPLogMode, true, false},
    {"c", skMode, lsControlLogMode, true, false},
    {"antivirus\\", skMode, lsAVLogMode, true, false},
    {"i", skMode, lsIMLogMode, true, false},
    {"im\\", skNever, lsSMTPLogMode, false, false},
    {"g", skMode, lsGWLogMode, true, false},
    {"f", skMode, lsFTPLogMode, true, false},
    {"antispam\\", skMode, lsASLogMode, true, false},
    {"sip\\", skMode, lsSIPLogMode, true, false},
    {"maintenance\\", skMode, lsMaintenanceLogMode, true, true},
    {"e", skAlways, lsSMTPLogMode, true, true},
    {"reports\\", skAlways, lsSMTPLogMode, true, true},
    {"webmail\\", skAlways, lsSMTPLogMode, true, true},
    {"syncml\\", skAlways, lsSMTPLogMode, true, true},
    {"im-presence\\", skNever, lsSMTPLogMode, false, false},
    {"webdav\\", skAlways, lsSMTPLogMode, true, true},
    {"", skAlways, lsSMTPLogMode, true, true},
    {"", skAlways, lsSMTPLogMode, true, true},
    {"queue\\", skBoolean, lsQueueLogEnabled, true, true},
    {"sms\\", skMode, lsSMSLogMode, true, false},
    {"", skAlways, lsSMTPLogMode, true, true},
    {"", skAlways, lsSMTPLogMode, true, true},
    {"syncpush\\", skMode, lsSyncPushLogMode, true, false},
    {"activesync\\", skAlways, lsSMTPLogMode, true, true},
    {"loganalyzer\\la", skAlways, lsSMTPLogMode, true, true},
    {"", skAlways, lsSMTPLogMode, true, false},
    {"api\\", skBoolean, lsAPILogEnabled, true, true},
    {"dns\\", skBoolean, lsDNSLogEnabled, true, false},
    {"vovizo\\", skMode, lsIMLogMode, true, false},
    {"rovlet\\", skMode, lsRovletLogMode, true, false},
    {"performance\\", skPositive, lsPerformanceLogLevel, true, true},
    {"sql\\", skPositive, lsSQLLogLevel, true, true},
    {"adsync\\", skMode, lsADSyncLogMode, true, false},
    {"kerberos\\", skMode, lsKerberosLogMode, true, false},
    {"", skAlways, lsSMTPLogMode, true, false},
    {"php-fpm\\", skAlways, lsSMTPLogMode, false, false},
    {"conferencing\\", skMode, lsMeetingLogMode, true, false},
    {"directorycache\\", skMode, lsDirectoryCacheLogMode, true, false},
    {"voip\\conf\\", skMode, lsSIPLogMode, true, false},
    {"voip\\echo\\", skMode, lsSIPLogMode, true, false},
    {"voip\\voicemail\\", skMode, lsSIPLogMode, true, false},
    {"voip\\ivr\\", skMode, lsSIPLogMode, true, false},
    {"voip\\root\\", skMode, lsSIPLogMode, true, false},
    {"isapi\\", skMode, lsISAPILogMode, true, false},
    {"auth\\", skMode, lsAuthLogMode, true, true},
    {"socks\\", skMode, lsSOCKSLogMode, true, false},
    {"cisco\\", skMode, lsCiscoSyncLogMode, true, false},
    {"", skMode, lsControlLogMode, false, false},  // the migrator: under the temporary folder
};
constexpr const char* kMigratorStem = "mig";
constexpr int kSourceWidth = 15;
constexpr const char* kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kRedactedValue = "***";

// One buffered type's state; guarded by lock 9.
struct TLogData {
  TDateTime LogDate = 0;
  int32_t LogIndex = 0;
  std::string Value;
};
TLogData* gLogData = nullptr;  // made by the unit's start-up

// Guarded by lock 9.
char gServerID[256] = {};
int gSyslogSockets[2] = {-1, -1};  // IPv4, IPv6

std::atomic<TDBLogWriter> gDBLogWriter{nullptr};
std::atomic<TLogClock> gLogClock{nullptr};
thread_local bool tInDBCopy = false;
thread_local bool tInSyslogCopy = false;

// Mode 0 or above 5 writes nothing; 2 only level 2; 1 and 3 levels 1-3;
// 4 and 5 up to their own number and keep whole messages.
bool ModeAllows(int32_t mode, uint8_t level, bool& debugMode) {
  debugMode = mode == 4 || mode == 5;
  if (level > 7) return false;
  switch (mode) {
    case 1:
    case 3:
      return level >= 1 && level <= 3;
    case 2:
      return level == 2;
    case 4:
    case 5:
      return level >= 1 && level <= mode;
    default:
      return false;
  }
}

std::string WithDelimiter(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

std::string SlashStem(const char* stem) {
  std::string s(stem);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Four hex digits, or eight past 0xFFFF, written at out; returns how many.
size_t PutHex(char* out, uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  size_t n = 0;
  for (int shift = value <= 0xFFFF ? 12 : 28; shift >= 0; shift -= 4) out[n++] = kDigits[(value >> shift) & 15];
  return n;
}

void AppendTwo(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

std::string StampText(TDateTime stamp, int32_t format) {
  TDecodedDateTime d{};
  if (!TryDecodeDateTime(stamp, d)) return std::string();
  std::string out;
  out.reserve(24);
  auto clock = [&] {
    AppendTwo(out, d.Hour);
    out += ':';
    AppendTwo(out, d.Minute);
    out += ':';
    AppendTwo(out, d.Second);
  };
  switch (format) {
    case 0:
      clock();
      return out;
    case 1:
      out += std::to_string(d.Year);
      out += '-';
      AppendTwo(out, d.Month);
      out += '-';
      AppendTwo(out, d.Day);
      out += ' ';
      clock();
      return out;
    case 3:
      clock();
      out += ':';
      out += static_cast<char>('0' + d.Millisecond / 100);
      AppendTwo(out, d.Millisecond % 100);
      return out;
    default:
      return RFC822DateText(stamp, true);
  }
}

// The message's first line, trimmed: what the database and syslog copies carry.
std::string FirstLine(const std::string& message) {
  const size_t lf = message.find('\n');
  return Trim(std::string_view(message).substr(0, lf));
}

// Serialises the appends to the log files in the order lock 9 gave out, so
// that a full buffer can be written after lock 9 is released (the next lines
// are buffered meanwhile) without a later write overtaking it. Taken under
// lock 9; recursive, as a nested log call under lock 9 may write too.
constinit std::recursive_mutex gFileWriteLock;

// The file of the day (rotation by E's index). The stem is made here, when a
// file is written, not for every line.
std::string LogFileName(TLogType logType, TDateTime day, TLogData& e) {
  std::string stem;
  LogFileStem(logType, stem, 0, false, false);
  std::string name = DailyLogFileName(stem, day);
  const int32_t maxKB = ServerSettings().Log[lsMaxLogSizeKB];
  if (maxKB > 0) name = SelectLogRotation(name, e.LogIndex, maxKB);
  return name;
}

// Appends to the file; a folder that is missing is made first. Takes no
// other lock and logs nothing.
void WriteToLogFile(const std::string& name, std::string_view data, TLogType logType) {
  const int fd = detail::OpenLogFileAppend(name, logType);
  if (fd < 0) return;
  int64_t written = 0;
  detail::WriteLogBytes(fd, data, written);
  close(fd);
}

// Under lock 9: appends the line (with CR LF) or the buffer, which is cleared
// afterwards whether or not the write went through.
void AppendToLogFile(TLogType logType, TDateTime day, TLogData& e, const std::string* line) {
  std::lock_guard<std::recursive_mutex> files(gFileWriteLock);
  const std::string name = LogFileName(logType, day, e);
  if (line) {
    std::string text = *line;
    text += "\r\n";
    WriteToLogFile(name, text, logType);
  } else {
    WriteToLogFile(name, e.Value, logType);
    e.Value.clear();
  }
}

// A full buffer taken out under lock 9, written once lock 9 is released.
struct TDeferredLogWrite {
  std::unique_lock<std::recursive_mutex> Files;
  std::string Name;
  std::string Data;
  TLogType Type = ltNone;

  void Run() {
    if (!Files.owns_lock()) return;
    WriteToLogFile(Name, Data, Type);
    Files.unlock();
  }
};

// Under lock 9. A buffer that passes its size is handed to `deferred`
// rather than written here.
void DirectWrite(TLogType logType, const std::string& line, TDateTime stamp, uint32_t threadId, uint32_t flags,
                 int32_t bufferSize, TDeferredLogWrite& deferred) {
  const TDateTime day = std::floor(stamp);
  if (!gLogData) {
    // Before the start-up or after the finalisation: line by line.
    if (flags & kLogFlagFlush) return;
    TLogData scratch;
    AppendToLogFile(logType, day, scratch, &line);
    return;
  }
  TLogData& e = gLogData[logType];
  if (kLogTypes[logType].AtOnce) {
    if (!(flags & kLogFlagFlush)) AppendToLogFile(logType, day, e, &line);
    return;
  }
  const TDateTime old = e.LogDate;
  e.LogDate = day;
  if (old != day || (flags & kLogFlagFlush)) {
    if (!e.Value.empty()) AppendToLogFile(logType, old, e, nullptr);
    e.LogIndex = 0;
  }
  if (flags & kLogFlagFlush) return;
  const bool buffering = bufferSize != 0;
  const bool writeNow = !buffering || threadId == 0;
  if (buffering) {
    e.Value += line;
    e.Value += "\r\n";
  }
  if (writeNow) {
    AppendToLogFile(logType, e.LogDate, e, buffering ? nullptr : &line);
  } else if (e.Value.size() > static_cast<size_t>(static_cast<uint32_t>(bufferSize))) {
    deferred.Files = std::unique_lock<std::recursive_mutex>(gFileWriteLock);
    deferred.Name = LogFileName(logType, e.LogDate, e);
    deferred.Type = logType;
    deferred.Data.reserve(e.Value.capacity());
    deferred.Data.swap(e.Value);  // e keeps an empty buffer of the same size
  }
}

void CopyToDatabase(TLogType logType, const std::string& source, const std::string& message, uint8_t level,
                    uint32_t threadId, TDateTime stamp, const std::string& connection) {
  const TDBLogWriter writer = gDBLogWriter.load(std::memory_order_acquire);
  if (!writer || tInDBCopy) return;
  tInDBCopy = true;
  try {
    TDBLogRow row;
    row.Connection = connection;
    row.LogType = logType;
    row.Level = level;
    row.ServerID = gServerID;
    row.Source = source;
    row.ThreadId = IntToHexEven(threadId);
    row.Stamp = StampText(stamp, 1);
    row.Message = FirstLine(message);
    if (DBThreadSession(true)) {
      try {
        writer(row);
      } catch (...) {
      }
      DBThreadSession(false);
    }
  } catch (...) {
  }
  tInDBCopy = false;
}

std::string ExecutableName() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  const std::string full(path, static_cast<size_t>(n));
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Sends to the entry's address only (no broadcast).
void SendSyslogDatagram(const std::string& entry, const std::string& datagram) {
  std::string host;
  uint16_t port = kDefaultSyslogPort;
  if (!SplitAddressPort(Trim(entry), host, port)) return;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return;
  const int slot = found->ai_family == AF_INET6 ? 1 : 0;
  if (gSyslogSockets[slot] < 0) gSyslogSockets[slot] = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (gSyslogSockets[slot] >= 0) {
    SendSomeTo(gSyslogSockets[slot], datagram.data(), datagram.size(), 0, found->ai_addr, found->ai_addrlen);
  }
  freeaddrinfo(found);
}

void CopyToSyslog(TLogType logType, const std::string& source, const std::string& message, uint32_t threadId,
                  TDateTime stamp, const std::string& servers) {
  if (servers.empty() || tInSyslogCopy) return;
  tInSyslogCopy = true;
  try {
    std::string stem;
    LogFileStem(logType, stem, 0, false, true);
    std::string tag = ExecutableName() + "." + stem;
    for (char& c : tag) {
      if (c == '\\') c = '.';
    }
    TDecodedDateTime d{};
    TryDecodeDateTime(stamp, d);
    std::string datagram = kSyslogPriority;
    datagram += kShortMonths[(d.Month >= 1 && d.Month <= 12) ? d.Month - 1 : 0];
    datagram += ' ';
    AppendTwo(datagram, d.Day);
    datagram += ' ';
    datagram += StampText(stamp, 0);
    datagram += ' ' + tag + '[' + IntToHexEven(threadId) + "]: " + source + ' ' + FirstLine(message);
    size_t start = 0;
    while (start <= servers.size()) {
      const size_t end = std::min(servers.find(';', start), servers.size());
      if (end > start) SendSyslogDatagram(servers.substr(start, end - start), datagram);
      start = end + 1;
    }
  } catch (...) {
  }
  tInSyslogCopy = false;
}

// ASCII lower case; other bytes stay (the patterns are ASCII).
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Case-insensitive prefix test at pos.
bool StartsAt(std::string_view text, size_t pos, std::string_view word) {
  if (text.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (AsciiLower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

constexpr std::string_view kQuotedValueStops = "\"";

// Replaces the value from `from` up to the first byte in `stops` (or the line end).
size_t MaskValue(std::string& text, size_t from, std::string_view stops) {
  // In a quoted value a backslash escapes the byte after it (JSON's \").
  const bool quoted = stops == kQuotedValueStops;
  size_t end = from;
  while (end < text.size() && text[end] != '\r' && text[end] != '\n' && stops.find(text[end]) == std::string::npos) {
    end += quoted && text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
  }
  if (end == from) return from;
  text.replace(from, end - from, kRedactedValue);
  return from + std::strlen(kRedactedValue);
}

// A key is recognised at its terminator (":", "=" or the blank after PASS).
// Header values run to the line end, key=value pairs to the next separator;
// PASS stands at a line start.
struct TSecretPattern {
  char Terminator;
  std::string_view Key;
  std::string_view Stops;
  bool LineStart;
};
constexpr TSecretPattern kSecretPatterns[] = {
    {':', "authorization", "", false}, {':', "password", "", false}, {'=', "password", ";& \t", false},
    {'=', "pwd", ";& \t", false},      {' ', "pass", "", true},
};

// The one key ended by a blank is PASS, so a blank counts only after "ss":
// the blanks after "is" and "as" in prose are passed over.
bool IsSecretTerminator(std::string_view text, size_t pos) {
  const char c = text[pos];
  return c == ':' || c == '=' ||
         (c == ' ' && pos > 1 && AsciiLower(text[pos - 1]) == 's' && AsciiLower(text[pos - 2]) == 's');
}

// The first position from pos on that may end a key: ":", "=", or a blank
// after "ss". Most lines have none, so the scan goes 16 bytes a step.
size_t NextSecretTerminator(std::string_view text, size_t pos) {
#if defined(__SSE2__)
  const char* data = text.data();
  const size_t size = text.size();
  // The blocks look two bytes back; before that only ":" and "=" end a key.
  for (; pos < 2 && pos < size; ++pos) {
    if (data[pos] == ':' || data[pos] == '=') return pos;
  }
  // Bit i: byte at+i may end a key.
  const auto hits = [data](size_t at) {
    const __m128i lowerS = _mm_set1_epi8('s');
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at - 1));
    const __m128i twoBefore = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at - 2));
    const __m128i afterSS =
        _mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8(' ')),
                      _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(before, caseBit), lowerS),
                                    _mm_cmpeq_epi8(_mm_or_si128(twoBefore, caseBit), lowerS)));
    const __m128i keyEnd =
        _mm_or_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8(':')), _mm_cmpeq_epi8(here, _mm_set1_epi8('=')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(keyEnd, afterSS)));
  };
  for (; pos + 16 <= size; pos += 16) {
    const unsigned mask = hits(pos);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
  }
  if (pos < size && size >= 18) {
    // The tail as one block ending at the text's end, bits before pos dropped.
    const size_t start = size - 16;
    const unsigned mask = hits(start) >> (pos - start);
    return mask != 0 ? pos + static_cast<size_t>(__builtin_ctz(mask)) : std::string_view::npos;
  }
#endif
  for (; pos < text.size(); ++pos) {
    if (IsSecretTerminator(text, pos)) return pos;
  }
  return std::string_view::npos;
}

// The next secret value at or after pos: its start and stop bytes, or npos.
size_t NextSecretValue(std::string_view text, size_t pos, std::string_view& stops) {
  for (; (pos = NextSecretTerminator(text, pos)) != std::string_view::npos; ++pos) {
    const char c = text[pos];
    for (const TSecretPattern& p : kSecretPatterns) {
      if (c != p.Terminator) continue;
      // "password = x" and JSON's "password":"x": blanks and a closing quote
      // may stand between the key and its terminator.
      size_t keyEnd = pos;
      if (c != ' ') {
        while (keyEnd > 0 && (text[keyEnd - 1] == ' ' || text[keyEnd - 1] == '\t')) --keyEnd;
        if (keyEnd > 0 && text[keyEnd - 1] == '"') --keyEnd;
      }
      if (keyEnd < p.Key.size() || !StartsAt(text, keyEnd - p.Key.size(), p.Key)) continue;
      const size_t keyStart = keyEnd - p.Key.size();
      if (p.LineStart && keyStart > 0 && text[keyStart - 1] != '\n' && text[keyStart - 1] != ' ' &&
          text[keyStart - 1] != '\t') {
        continue;
      }
      size_t from = pos + 1;
      while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
      stops = p.Stops;
      // A quoted value ends at its closing quote.
      if (from < text.size() && text[from] == '"' && c != ' ') {
        ++from;
        stops = kQuotedValueStops;
      }
      return from;
    }
  }
  return std::string_view::npos;
}

// ---- credentials in protocol lines ----
//
// Mail protocols carry credentials as command arguments, not as key/value
// pairs: IMAP "tag LOGIN user password", SMTP "AUTH PLAIN <base64>" and
// IMAP "tag AUTHENTICATE PLAIN <base64>", and after an AUTH command without
// an initial response the client's base64 answers on lines of their own.
// Only the first words of a line are looked at, so lines of other kinds
// cost little.

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsBase64Word(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '=')) {
      return false;
    }
  }
  return true;
}

// A word without letters or digits ("<<<", ">>", "->") marks a direction.
bool IsMarkerWord(std::string_view w) {
  for (char c : w) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A server reply code ("235", "334", "250-").
bool IsReplyCode(std::string_view w) {
  if (w.size() == 4 && w[3] == '-') w.remove_suffix(1);
  return w.size() == 3 && w[0] >= '1' && w[0] <= '5' && w[1] >= '0' && w[1] <= '9' && w[2] >= '0' && w[2] <= '9';
}

bool WordIs(std::string_view w, std::string_view lowerWord) {
  return w.size() == lowerWord.size() && StartsAt(w, 0, lowerWord);
}

// The mechanism word of AUTH: what tells the command from prose such as
// "auth failed for ...".
bool IsSaslMechanism(std::string_view w) {
  constexpr std::string_view kMechanisms[] = {"plain",    "login",     "cram-md5",    "digest-md5",
                                              "ntlm",     "gssapi",    "xoauth2",     "oauthbearer",
                                              "external", "anonymous", "scram-sha-1", "scram-sha-256"};
  for (std::string_view m : kMechanisms) {
    if (WordIs(w, m)) return true;
  }
  return false;
}

struct TLineWord {
  std::string_view Text;
  size_t Offset;  // in the line
};

// The first words of a line, at most kMax of them, read as they are asked
// for: most lines are settled by their first two words.
class TLineWords {
public:
  static constexpr size_t kMax = 6;
  explicit TLineWords(std::string_view line) : Line(line) {}
  // Word i, or null when the line has fewer words (or i >= kMax).
  const TLineWord* operator()(size_t i) {
    while (Count <= i && Count < kMax) {
      while (Pos < Line.size() && IsBlank(Line[Pos])) ++Pos;
      if (Pos >= Line.size()) return nullptr;
      const size_t start = Pos;
      while (Pos < Line.size() && !IsBlank(Line[Pos])) ++Pos;
      Words[Count++] = {Line.substr(start, Pos - start), start};
    }
    return i < Count ? &Words[i] : nullptr;
  }

private:
  std::string_view Line;
  TLineWord Words[kMax];
  size_t Count = 0;
  size_t Pos = 0;
};

// Where the secret of a line starts (npos: none). expect: an AUTH exchange
// is under way, so a line holding only a base64 word is a client answer.
size_t ProtocolSecretStart(std::string_view line, bool& expect) {
  TLineWords words(line);
  // w(i): word i, which the caller knows is there.
  auto w = [&words](size_t i) -> const TLineWord& { return *words(i); };
  size_t first = 0;
  while (words(first) && IsMarkerWord(w(first).Text)) ++first;
  if (!words(first)) return std::string_view::npos;
  if (IsReplyCode(w(first).Text)) {
    // The server's challenge keeps the exchange going; any other reply ends it.
    expect = expect && w(first).Text == "334";
    return std::string_view::npos;
  }
  // The verb stands first or after a tag.
  for (size_t v = first; words(v) && v <= first + 1; ++v) {
    if (WordIs(w(v).Text, "login")) {
      // tag LOGIN user password: the password is the rest of the line, one
      // word or a quoted string. A quoted user name may hold blanks. Prose
      // ("Login policy ...", "login failed for bob from ...") has no tag
      // before the verb or more words after the user.
      if (v != first + 1 || !words(v + 1)) break;
      size_t afterUser = w(v + 1).Offset + w(v + 1).Text.size();
      if (w(v + 1).Text.front() == '"') {
        size_t q = w(v + 1).Offset + 1;
        while (q < line.size() && line[q] != '"') q += line[q] == '\\' ? 2 : 1;
        afterUser = std::min(q + 1, line.size());
      }
      while (afterUser < line.size() && IsBlank(line[afterUser])) ++afterUser;
      if (afterUser >= line.size()) break;
      size_t restEnd = line.size();
      while (restEnd > afterUser && IsBlank(line[restEnd - 1])) --restEnd;
      const std::string_view rest = line.substr(afterUser, restEnd - afterUser);
      if (rest.front() != '"' && rest.find_first_of(" \t") != std::string_view::npos) break;
      return afterUser;
    }
    if (WordIs(w(v).Text, "auth") || WordIs(w(v).Text, "authenticate")) {
      // AUTH mechanism [initial-response]: nothing else on the line, so that
      // prose such as "SMTP AUTH LOGIN failed for bob" stays as it is.
      if (!words(v + 1) || !IsSaslMechanism(w(v + 1).Text) || words(v + 3)) break;
      if (words(v + 2) && !IsBase64Word(w(v + 2).Text)) break;
      expect = true;
      return words(v + 2) ? w(v + 2).Offset : std::string_view::npos;
    }
  }
  if (!expect) return std::string_view::npos;
  // IMAP's challenge is "+" and a word; an answer is one base64 word (or
  // "*" to cancel), perhaps behind a direction marker.
  if (w(first).Text == "+") return std::string_view::npos;
  if (!words(first + 1) && (IsBase64Word(w(first).Text) || w(first).Text == "*")) return w(first).Offset;
  expect = false;
  return std::string_view::npos;
}

#if defined(__SSE2__)
// The three bytes from each of 16 starts: b0 at the starts, b1 and b2 one and
// two bytes on, and the same with letters lowered (the patterns are ASCII:
// or-ing in 0x20 lowers a letter and makes no other byte a letter).
struct TWindows {
  __m128i b2, l0, l1, l2;
  TWindows(const char* at) {
    const __m128i caseBit = _mm_set1_epi8(0x20);
    b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
    l0 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), caseBit);
    l1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)), caseBit);
    l2 = _mm_or_si128(b2, caseBit);
  }
  __m128i Starts(char c0, char c1, char c2) const {
    return _mm_and_si128(_mm_cmpeq_epi8(l0, _mm_set1_epi8(c0)),
                         _mm_and_si128(_mm_cmpeq_epi8(l1, _mm_set1_epi8(c1)), _mm_cmpeq_epi8(l2, _mm_set1_epi8(c2))));
  }
  __m128i Verbs() const { return _mm_or_si128(Starts('a', 'u', 't'), Starts('l', 'o', 'g')); }
};
#endif

// Whether one of the text's three-byte windows passes: block(TWindows) gives
// a lane mask for 16 starts at a time (the starts left over in one block
// that ends with the text), one(at) tests one start where there is no SSE2.
template <typename TBlock, typename TOne>
bool AnyWindow(std::string_view text, [[maybe_unused]] const TBlock& block, const TOne& one) {
  [[maybe_unused]] const char* data = text.data();
  const size_t size = text.size();
#if defined(__SSE2__)
  if (size >= 18) {
    const auto hits = [&](size_t at) { return _mm_movemask_epi8(block(TWindows(data + at))) != 0; };
    size_t at = 0;
    for (; at + 18 <= size; at += 16) {
      if (hits(at)) return true;
    }
    return at + 2 < size && hits(size - 18);
  }
#endif
  for (size_t at = 0; at + 2 < size; ++at) {
    if (one(at)) return true;
  }
  return false;
}

bool VerbStartsAt(std::string_view text, size_t at) { return StartsAt(text, at, "aut") || StartsAt(text, at, "log"); }

// False when no line of the text can hold a LOGIN, AUTH or AUTHENTICATE
// verb: none holds "log" or "aut" in any case. Outside an AUTH exchange only
// these verbs mark a secret or begin an exchange, so most lines are settled
// by this one scan, 16 bytes a step.
bool MayHoldProtocolVerb(std::string_view text) {
#if defined(__SSE2__)
  const auto block = [](const TWindows& w) { return w.Verbs(); };
#else
  const int block = 0;
#endif
  return AnyWindow(text, block, [text](size_t at) { return VerbStartsAt(text, at); });
}

// False when neither scan can find anything in the text (outside an AUTH
// exchange): no byte may end a key (":", "=", a blank after "ss") and no
// "aut" or "log" starts anywhere, in any case. One pass 16 starts a step
// settles most lines, which would otherwise be read by both scans. Key ends
// are looked for from the third byte on (a window's last byte): no key fits
// before one of the first two bytes.
bool MayHoldSecretNarrow(std::string_view text) {
#if defined(__SSE2__)
  const auto block = [](const TWindows& w) {
    const __m128i keyEnd = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(w.b2, _mm_set1_epi8(':')), _mm_cmpeq_epi8(w.b2, _mm_set1_epi8('='))),
        _mm_and_si128(
            _mm_cmpeq_epi8(w.b2, _mm_set1_epi8(' ')),
            _mm_and_si128(_mm_cmpeq_epi8(w.l0, _mm_set1_epi8('s')), _mm_cmpeq_epi8(w.l1, _mm_set1_epi8('s')))));
    return _mm_or_si128(keyEnd, w.Verbs());
  };
#else
  const int block = 0;
#endif
  return AnyWindow(text, block,
                   [text](size_t at) { return IsSecretTerminator(text, at + 2) || VerbStartsAt(text, at); });
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GS_LOG_WIDE_WINDOWS 1
// Lanes where v holds c. A function of its own: a lambda that returns a
// 256-bit vector is taken by some compilers as built without AVX.
__attribute__((target("avx2"))) inline __m256i BytesAre(__m256i v, char c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

// The same pass 32 starts a step, where the processor has AVX2; texts too
// short for one block go the narrow way.
__attribute__((target("avx2"))) bool MayHoldSecretWide(std::string_view text) {
  const char* data = text.data();
  const size_t size = text.size();
  if (size < 34) return MayHoldSecretNarrow(text);
  const auto hits = [data](size_t at) __attribute__((target("avx2"))) {
    const __m256i caseBit = _mm256_set1_epi8(0x20);
    const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 2));
    const __m256i l0 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at)), caseBit);
    const __m256i l1 = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 1)), caseBit);
    const __m256i l2 = _mm256_or_si256(b2, caseBit);
    const __m256i keyEnd =
        _mm256_or_si256(_mm256_or_si256(BytesAre(b2, ':'), BytesAre(b2, '=')),
                        _mm256_and_si256(BytesAre(b2, ' '), _mm256_and_si256(BytesAre(l0, 's'), BytesAre(l1, 's'))));
    const __m256i aut = _mm256_and_si256(BytesAre(l0, 'a'), _mm256_and_si256(BytesAre(l1, 'u'), BytesAre(l2, 't')));
    const __m256i log = _mm256_and_si256(BytesAre(l0, 'l'), _mm256_and_si256(BytesAre(l1, 'o'), BytesAre(l2, 'g')));
    return _mm256_movemask_epi8(_mm256_or_si256(keyEnd, _mm256_or_si256(aut, log))) != 0;
  };
  size_t at = 0;
  for (; at + 34 <= size; at += 32) {
    if (hits(at)) return true;
  }
  return at + 2 < size && hits(size - 34);
}
#endif

bool MayHoldSecret(std::string_view text) {
#if defined(GS_LOG_WIDE_WINDOWS)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) return MayHoldSecretWide(text);
#endif
  return MayHoldSecretNarrow(text);
}

// Masks the secrets of protocol lines; out null: only tells whether there is
// one. expect carries an AUTH exchange from line to line.
bool RedactProtocolLines(std::string_view text, bool& expect, std::string* out) {
  if (!expect && !MayHoldProtocolVerb(text)) return false;
  bool found = false;
  size_t done = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    size_t lineEnd = end;
    if (lineEnd > start && text[lineEnd - 1] == '\r') --lineEnd;
    const size_t from = ProtocolSecretStart(text.substr(start, lineEnd - start), expect);
    if (from != std::string_view::npos) {
      found = true;
      if (!out) return true;
      out->append(text, done, start + from - done);
      out->append(kRedactedValue);
      done = lineEnd;
    }
    start = end + 1;
  }
  if (out && found) out->append(text, done, std::string_view::npos);
  return found;
}

thread_local bool tAuthExchange = false;

// Lock 9 is held for a buffer append: a writer that finds it taken retries a
// moment before it sleeps, as a sleep and a wake-up cost far more.
void LockLogWriter() {
  constexpr int kSpins = 64;
  if (detail::gThreadLocksReady.load(std::memory_order_relaxed)) {
    detail::TThreadLockState& state = detail::gThreadLocks[kLogWriterThreadLock];
    for (int spin = 0; spin < kSpins; ++spin) {
      if (state.Lock.try_lock()) {
        state.EnterTicks = 0;
        return;
      }
      CpuRelax();
    }
  }
  ThreadLock(kLogWriterThreadLock, kLogWriterLockTag);
}

}  // namespace

void RedactLogSecrets(std::string& text, bool* authExchange) {
  if (!(authExchange && *authExchange) && !MayHoldSecret(text)) return;
  std::string_view stops;
  for (size_t pos = 0; (pos = NextSecretValue(text, pos, stops)) != std::string_view::npos;) {
    pos = MaskValue(text, pos, stops);
  }
  bool local = false;
  bool& expect = authExchange ? *authExchange : local;
  std::string masked;
  if (RedactProtocolLines(text, expect, &masked)) text.swap(masked);
}

void SetLogServerID(const std::string& id) {
  TThreadLockGuard guard(kLogWriterThreadLock, kLogWriterLockTag);
  const size_t n = std::min(id.size(), sizeof(gServerID) - 1);
  std::memcpy(gServerID, id.data(), n);
  gServerID[n] = '\0';
}

std::string LogServerID() {
  TThreadLockGuard guard(kLogWriterThreadLock, kLogWriterLockTag);
  return gServerID;
}

TDBLogWriter SetDBLogWriter(TDBLogWriter writer) {
  NoteSeam("SetDBLogWriter", writer != nullptr);
  return gDBLogWriter.exchange(writer, std::memory_order_acq_rel);
}

void SetLogClock(TLogClock clock) { gLogClock.store(clock); }

uint32_t CurrentLogThreadId() {
  static thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

namespace {

// Whether the type's switch lets a line of this level through, and whether
// its mode is the debug mode; the type is in range.
bool LogTypeOn(const TServerSettings& settings, TLogType logType, uint8_t level, bool& debug) {
  const TLogTypeInfo& info = kLogTypes[logType];
  bool on = true;
  debug = false;
  switch (info.Kind) {
    case skMode:
      on = ModeAllows(settings.Log[info.Setting], level, debug);
      break;
    case skBoolean:
      on = settings.Log[info.Setting] != 0;
      break;
    case skPositive:
      on = settings.Log[info.Setting] > 0;
      break;
    case skAlways:
      break;
    case skNever:
      on = false;
      break;
  }
  return on;
}

}  // namespace

bool LogFileStem(TLogType logType, std::string& stem, uint8_t level, bool requireOn, bool nameOnly, bool* debugMode) {
  if (debugMode) *debugMode = false;
  if (static_cast<unsigned>(logType) >= kLogTypeCount) {
    stem.clear();
    return false;
  }
  const TLogTypeInfo& info = kLogTypes[logType];
  const TServerSettings& settings = ServerSettings();
  bool debug = false;
  const bool on = LogTypeOn(settings, logType, level, debug);
  if (debugMode) *debugMode = debug;
  if (logType == ltMigrator) {
    stem = nameOnly ? std::string(kMigratorStem) : WithDelimiter(settings.LogTexts[lxTempPath]) + kMigratorStem;
    return on;
  }
  if ((on || !requireOn) && !nameOnly) {
    stem = WithDelimiter(settings.LogTexts[lxLogPath]) + SlashStem(info.Stem);
    if (info.WithServerID) {
      TThreadLockGuard guard(kLogWriterThreadLock, kLogWriterLockTag);
      stem += gServerID;
    }
  } else {
    stem = info.Stem;
  }
  return on;
}

std::string RotatedLogFileName(const std::string& name, int32_t index) {
  char suffix[16];
  std::snprintf(suffix, sizeof(suffix), "-%02d", static_cast<int>(index));
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

std::string SelectLogRotation(const std::string& name, int32_t& index, int32_t maxKB) {
  bool first = index == 0;
  for (;;) {
    const std::string candidate = RotatedLogFileName(name, index);
    const int64_t size = FileSizeByName(candidate, true);
    if (size >= 0) {
      first = true;
    } else if (!first) {
      index = 0;
      first = true;
      continue;
    }
    if (size / 1024 <= maxKB) return candidate;
    ++index;
  }
}

std::string DailyLogFileName(const std::string& stem, TDateTime day) {
  TDecodedDateTime d{};
  TryDecodeDateTime(day, d);
  char date[16];
  std::snprintf(date, sizeof(date), "%04d%02d%02d", d.Year % 10000, d.Month % 100, d.Day % 100);
  return stem + date + kLogFileExtension;
}

namespace {

constexpr std::string_view kLineBreak = "\r\n";

// StampText's text. A thread keeps the last text it made: a busy thread's
// lines mostly fall in the same second (the same millisecond for format 3),
// and decoding a stamp costs more than the rest of the line. The text stays
// valid until the thread's next call.
const std::string& StampTextOfThread(TDateTime stamp, int32_t format) {
  constexpr int64_t kMsPerDay = 86400000;
  thread_local int32_t tFormat = -1;
  thread_local int64_t tKey = -1;
  thread_local std::string tText;
  // Stamps from 1899-12-30 to 9999-12-31.
  const bool cached = (format == 0 || format == 1 || format == 3) && stamp >= 0 && stamp < 2958466;
  if (!cached) {
    tText = StampText(stamp, format);
    tKey = -1;  // no key of a cached text
    return tText;
  }
  // The day and millisecond TryDecodeDateTime rounds the stamp to.
  int64_t day = static_cast<int64_t>(std::trunc(stamp));
  // llround's result for this product, which is not negative: its whole
  // part is exact, and so is the fraction taken from it.
  const double msOfDay = (stamp - std::trunc(stamp)) * kMsPerDay;
  int64_t ms = static_cast<int64_t>(msOfDay);
  if (msOfDay - static_cast<double>(ms) >= 0.5) ++ms;
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++day;
  }
  const int64_t key = day * kMsPerDay + (format == 3 ? ms : ms - ms % 1000);
  if (key != tKey || format != tFormat) {
    tText = StampText(stamp, format);
    tKey = key;
    tFormat = format;
  }
  return tText;
}

// This process's id, refreshed in a forked child (whose threads keep the
// parent's caches), so that no line pays for a getpid call.
constinit std::atomic<int> gLogProcessId{0};

void RefreshLogProcessId() { gLogProcessId.store(static_cast<int>(getpid()), std::memory_order_relaxed); }

int LogProcessId() {
  int pid = gLogProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    RefreshLogProcessId();
    pid = gLogProcessId.load(std::memory_order_relaxed);
  }
  return pid;
}

// "[pid kind] " of the writing process: the service processes of one server
// share the log folder and so its files. Kept per thread until the process
// id or kind changes.
const std::string& ProcessTagOfThread(uint8_t serviceType) {
  thread_local int tPid = 0;
  thread_local int tType = -1;
  thread_local std::string tTag;
  const int pid = LogProcessId();
  if (pid != tPid || serviceType != tType) {
    std::string kind = ServiceTypeName(serviceType, true, true);
    if (kind.empty()) kind = std::to_string(serviceType);
    tTag = "[" + std::to_string(pid) + " " + kind + "] ";
    tPid = pid;
    tType = serviceType;
  }
  return tTag;
}

// FormatLogLine's text, appended to line, and then end.
void AppendLogLine(std::string& line, uint32_t threadId, const std::string& source, const std::string& message,
                   TDateTime stamp, uint32_t flags, bool debugMode, std::string_view end = {}) {
  const TServerSettings& settings = ServerSettings();
  // The padded source, the thread id, the stamp and a blank go in one
  // append (a long source or stamp in one of its own).
  constexpr size_t kStampRoom = 32;
  char head[kSourceWidth + 12 + kStampRoom + 1];
  size_t used = 0;
  if (source.size() < kSourceWidth) {
    std::memcpy(head, source.data(), source.size());
    std::memset(head + source.size(), ' ', kSourceWidth - source.size());
    used = kSourceWidth;
  } else {
    line += source;
  }
  head[used++] = ' ';
  head[used++] = '[';
  used += PutHex(head + used, threadId);
  head[used++] = ']';
  head[used++] = ' ';
  const std::string& stampText = StampTextOfThread(stamp, settings.Log[lsLogTimeFormat]);
  if (stampText.size() <= kStampRoom) {
    std::memcpy(head + used, stampText.data(), stampText.size());
    used += stampText.size();
  } else {
    line.append(head, used);
    line += stampText;
    used = 0;
  }
  head[used++] = ' ';
  line.append(head, used);
  // After the stamp, so that the columns before it stay where readers look.
  line += ProcessTagOfThread(settings.CurrentServiceType);
  size_t n = 0;
  // Only the first line: the body then holds no line feed.
  const bool firstLine = !(flags & kLogFlagAllLines) && !debugMode;
  if (firstLine) {
    const size_t lf = message.find('\n');
    if (lf != std::string::npos) n = lf + 1;
  }
  if (n == 0) n = message.size();
  const int32_t maxLength = settings.Log[lsMaxLogLineLength];
  if (maxLength > 0 && static_cast<size_t>(maxLength) < n) n = static_cast<size_t>(maxLength);
  if (n > 0 && message[n - 1] == '\n') --n;
  if (n > 0 && message[n - 1] == '\r') --n;
  // Continuation lines are indented by one space.
  const std::string_view body(message.data(), n);
  size_t start = 0;
  for (size_t lf; !firstLine && (lf = body.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    line.append(body, start, lf + 1 - start);
    line += ' ';
  }
  line.append(body, start, std::string_view::npos);
  line += end;
}

}  // namespace

std::string FormatLogLine(uint32_t threadId, const std::string& source, const std::string& message, TDateTime stamp,
                          uint32_t flags, bool debugMode) {
  std::string line;
  line.reserve(message.size() + 48);
  AppendLogLine(line, threadId, source, message, stamp, flags, debugMode);
  return line;
}

void WriteLogLine(uint32_t threadId, TLogType logType, const std::string& source, const std::string& message,
                  uint8_t level, uint32_t flags) {
  try {
    if (!LoggingEnabled.load(std::memory_order_relaxed)) return;
    // The on/off check alone: the file's stem is made only when a file is written.
    bool debugMode = false;
    if (static_cast<unsigned>(logType) >= kLogTypeCount || !LogTypeOn(ServerSettings(), logType, level, debugMode)) {
      return;
    }
    // The stamp is read first: the work on it overlaps the scans below.
    const TLogClock clock = gLogClock.load(std::memory_order_relaxed);
    const TDateTime stamp = clock ? clock() : NowLocalCached();
    // Not a conditional of a temporary and source: that would copy source.
    static const std::string kSystemSource = kLogSystemSource;
    const std::string& src = source.empty() && !(flags & kLogFlagFlush) ? kSystemSource : source;
    // Most lines hold no secret: they are not copied.
    // The thread's AUTH exchange runs on over its following lines.
    std::string redacted;
    std::string_view stops;
    bool expect = tAuthExchange;
    const bool secret =
        (expect || MayHoldSecret(message)) &&
        (NextSecretValue(message, 0, stops) != std::string_view::npos || RedactProtocolLines(message, expect, nullptr));
    if (secret) {
      redacted = message;
      RedactLogSecrets(redacted, &tAuthExchange);
    } else {
      tAuthExchange = expect;
    }
    const std::string& text = secret ? redacted : message;
    // Settings are read before the lock, to keep it short.
    const TServerSettings& settings = ServerSettings();
    const bool fileLog = !settings.Log[lsFileLogOff];
    const bool timed = settings.Log[lsPerformanceLogLevel] > 0;
    const bool viaFastLogger = settings.Log[lsFastLoggerEnabled] != 0;
    const int32_t bufferSize = settings.Log[lsLogBufferSize];
    const bool copies = !(flags & kLogFlagFlush);
    // References into the snapshot, which stays readable: no copy a line.
    static const std::string kNoText;
    const std::string& connection =
        copies && settings.Log[lsDBLogEnabled] ? settings.LogTexts[lxDBLogConnection] : kNoText;
    const bool debugOutput = copies && settings.Log[lsDebugOutputLog];
    const std::string& syslogServers =
        copies && settings.Log[lsSyslogEnabled] ? settings.LogTexts[lxSyslogServers] : kNoText;

    // The fast logger orders its lines by stamp under a lock of its own, so
    // they are handed over without lock 9: callers on many threads do not
    // queue behind one another's buffer appends and copies.
    TFastLogger* fast = fileLog && viaFastLogger ? FastLogger() : nullptr;
    // A line that only goes to the fast logger is copied into its cache: it
    // is made in a buffer the thread keeps, with no allocation of its own
    // (nothing between here and AddLine logs, so no nested call reuses it).
    thread_local std::string tLine;
    std::string line;
    std::string& made = fast && copies && !debugOutput ? tLine : line;
    made.clear();
    // The line break goes on with the line when only the fast logger takes it.
    const bool fastOnly = &made == &tLine;
    AppendLogLine(made, threadId, src, text, stamp, flags, debugMode, fastOnly ? kLineBreak : std::string_view());
    if (fast) {
      const uint32_t start = timed ? TickCount() : 0;
      if (copies && !made.empty()) {
        if (fastOnly) {
          FastLoggerAddLine(*fast, stamp, logType, made);
        } else {
          FastLoggerAddLine(*fast, stamp, logType, made + "\r\n");
        }
      }
      if (timed) LogPerformance(static_cast<int32_t>(TickCount() - start), kFileLogPerformanceText, false);
    }
    const bool direct = fileLog && !fast;
    if (!direct && !(copies && (!connection.empty() || debugOutput || !syslogServers.empty()))) return;

    TDeferredLogWrite deferred;
    LockLogWriter();
    try {
      if (direct) {
        const uint32_t start = timed ? TickCount() : 0;
        DirectWrite(logType, line, stamp, threadId, flags, bufferSize, deferred);
        if (timed) LogPerformance(static_cast<int32_t>(TickCount() - start), kFileLogPerformanceText, false);
      }
      if (copies) {
        if (!connection.empty()) CopyToDatabase(logType, src, text, level, threadId, stamp, connection);
        if (debugOutput) {
          // The debugger output of this platform: the process's error stream.
          int64_t written = 0;
          detail::WriteLogBytes(STDERR_FILENO, line + "\n", written);
        }
        if (!syslogServers.empty()) CopyToSyslog(logType, src, text, threadId, stamp, syslogServers);
      }
    } catch (...) {
    }
    ThreadUnlock(kLogWriterThreadLock);
    deferred.Run();
  } catch (...) {
  }
}

void WriteLog(TLogType logType, const std::string& source, const std::string& message, uint8_t level, uint32_t flags) {
  WriteLogLine(CurrentLogThreadId(), logType, source, message, level, flags);
}

void WriteLogFmt(TLogType logType, const std::string& source, const std::string& format,
                 std::initializer_list<TVarRec> args, uint8_t level, uint32_t flags) {
  std::string text;
  try {
    text = FormatAnsi(format, args);
  } catch (...) {
    text = format;
  }
  WriteLogLine(CurrentLogThreadId(), logType, source, text, level, flags);
}

void WriteLogException(TLogType logType, const std::string& source, const std::exception& e, uint8_t level,
                       uint32_t flags) {
  WriteLog(logType, source, std::string(kLogExceptionPrefix) + e.what(), level, flags);
}

void LogExceptionTrace(const std::string& message, const std::exception& e, const std::string& source) {
  std::string text = message.empty() ? std::string() : message + "\r\n";
  try {
    text += TExceptionHelper::GetStackTrace(e);
  } catch (...) {
  }
  WriteLogLine(CurrentLogThreadId(), ltError, source, text, 1, kLogFlagAllLines);
}

void LogException(const std::exception& e) { LogExceptionTrace(std::string(), e, std::string()); }

void LogAPIError(const std::string& functionName, const std::string& parameters, bool quoted, int32_t errorCode) {
  if (!LogAPIErrors.load(std::memory_order_relaxed)) return;
  const int32_t code = errorCode != 0 ? errorCode : errno;
  const std::string systemText = code > 0 ? std::string(std::strerror(code)) : std::string();
  const std::string params = quoted ? parameters : "'" + parameters + "'";
  const std::string text = FormatAnsi(
      kLogAPIErrorText, {ServiceTypeName(CurrentServiceType(), true, false), functionName, params, code, systemText});
  WriteLogLine(0, ltError, kLogSystemSource, text, 1, 0);
}

void LogConfigChange(const std::string& who, const std::string& action, const std::string& object, bool created,
                     uint8_t level) {
  if (ServerSettings().Log[lsMaintenanceLogMode] == 0) return;
  const std::string by = who.empty() ? "System" : who;
  const std::string what = !action.empty() ? action : created ? "created" : "updated";
  WriteLog(ltMaintenance, kLogSystemSource, Trim(by + " " + what + " " + object), level, 0);
}

void LogMaintenance(const std::string& message) {
  if (ServerSettings().Log[lsMaintenanceLogMode] == 0) return;
  WriteLog(ltMaintenance, kLogSystemSource, message, 1, 0);
}

namespace {

// The foundation's hooks. Errors go to the error log as "SYSTEM" lines; the
// debug lines come from the database layer, so they go to its log; the
// writer times its own writes into the performance log, so a performance
// line written while one is being written is dropped rather than recursing.
bool FoundationErrorLine(const char* text) {
  WriteLogLine(CurrentLogThreadId(), ltError, kLogSystemSource, text ? text : "", 1, 0);
  return true;
}

bool FoundationDebugLine(const char* text) {
  WriteLogLine(CurrentLogThreadId(), ltSQL, kLogSystemSource, text ? text : "", 1, 0);
  return true;
}

bool FoundationPerformanceLine(const char* text) {
  static thread_local bool tWriting = false;
  if (tWriting) return false;
  tWriting = true;
  WriteLogLine(CurrentLogThreadId(), ltPerformance, kLogSystemSource, text ? text : "", 1, 0);
  tWriting = false;
  return true;
}

}  // namespace

void SwitchPerformanceLog() {
  const int32_t level = ServerSettings().Log[lsPerformanceLogLevel];
  TLogCallback expected = level > 0 ? nullptr : FoundationPerformanceLine;
  if (level > 0) PerfLogLevel.store(static_cast<uint8_t>(std::min(level, 255)), std::memory_order_relaxed);
  // Only our own hook is switched: a caller that set another keeps it.
  PerfLogCallback.compare_exchange_strong(expected, level > 0 ? FoundationPerformanceLine : nullptr);
}

void FlushLogBuffers() {
  for (int type = 0; type < kLogTypeCount; ++type) {
    if (kLogTypes[type].AtOnce) continue;
    TThreadLockGuard guard(kLogWriterThreadLock, kLogWriterLockTag);
    if (gLogData && !gLogData[type].Value.empty()) {
      AppendToLogFile(static_cast<TLogType>(type), gLogData[type].LogDate, gLogData[type], nullptr);
    }
  }
}

namespace detail {

bool LogTextMayHoldSecret(std::string_view text, bool wide) {
  return wide ? MayHoldSecret(text) : MayHoldSecretNarrow(text);
}

bool LogTextHoldsSecret(std::string_view text) {
  std::string_view stops;
  bool expect = false;
  return NextSecretValue(text, 0, stops) != std::string_view::npos || RedactProtocolLines(text, expect, nullptr);
}

int OpenLogFileAppend(const std::string& name, TLogType logType) {
  // A name without a folder means no log folder is set: such lines are not
  // written, least of all into whatever the process's current folder is.
  // Errors alone go to the host's standard error then, so that someone sees
  // them; the caller closes a copy of it as it would close a file.
  if (name.empty() || name.front() != '/') return logType == ltError ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
  int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) ForceDirectory(name.substr(0, slash), true);
    fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  }
  return fd;
}

bool WriteLogBytes(int fd, std::string_view data, int64_t& written) {
  size_t done = 0;
  const bool ok = WriteFully(fd, data, &done);
  written = static_cast<int64_t>(done);
  return ok;
}

void InitializeLogWriter() {
  {
    TThreadLockGuard guard(kLogWriterThreadLock, kLogWriterLockTag);
    if (!gLogData) gLogData = new TLogData[kLogTypeCount];
  }
  // From here on the foundation's error and debug lines are this writer's:
  // without it they reach no one in a loaded library. The performance hook
  // waits for the settings (SwitchPerformanceLog): its presence alone turns
  // performance timing on everywhere (and the statement batching of
  // migrations off).
  RefreshLogProcessId();
  static std::once_flag forkHandler;
  std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, RefreshLogProcessId); });
  ErrorLogCallback = FoundationErrorLine;
  DebugLogCallback = FoundationDebugLine;
}

// Buffered lines are written, not dropped: the locks outlive this, so the
// flush can still take lock 9.
void FinalizeLogWriter() {
  // Only our own hooks are emptied: a caller that set others keeps them.
  if (ErrorLogCallback == FoundationErrorLine) ErrorLogCallback = nullptr;
  if (DebugLogCallback == FoundationDebugLine) DebugLogCallback = nullptr;
  TLogCallback ours = FoundationPerformanceLine;
  PerfLogCallback.compare_exchange_strong(ours, nullptr);
  FlushLogBuffers();
  TThreadLockGuard guard(kLogWriterThreadLock, kLogWriterLockTag);
  delete[] gLogData;
  gLogData = nullptr;
  for (int& fd : gSyslogSockets) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace detail

}  // namespace gs
