/*
 * Keeps the one settings record of the process and carries it from the settings file to the
 * snapshot other subsystems read. Start-up checks the layout, sets the defaults and publishes
 * them; a load then replaces the record but does not publish it, so the caller must do that next.
 * The database log switch also depends on a pause flag kept beside the record. The same XOR pass
 * serves the settings file and the record files in both directions. The rest writes queue files
 * through a temporary name, normalizes login names and reads or sets the variant fields of account
 * records.
 */
#include "db/StructureUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/ThreadLocks.h"
#include "platform/DescriptorIO.h"
#include "platform/PathLayer.h"
#include "platform/PrivateFile.h"

namespace gs {

namespace {

// Constant initialization makes the record usable before any dynamic initializer runs, but the
// built-in defaults arrive only with InitializeStructureUnit.
constinit TMailServer gMailServer;
// Set by PauseDBLog and cleared only by SetDBLogEnabled. Loading or publishing the record leaves
// it alone, so a pause outlasts a reload of the settings.
std::atomic<bool> gDBLogPaused{false};

constexpr TScrambleKey kDefaultScrambleKey = {0x5A, 0x3C, 0x96, 0xE1, 0x2B, 0x7D, 0xC4, 0x18,
                                              0x6F, 0xA3, 0x0E, 0xD2, 0x47, 0xB9, 0x81, 0x35};
// Guards gScrambleKey, whose 16 bytes cannot be read or replaced in one step; without it a reader
// could get half of each of two keys.
std::mutex gKeyLock;
constinit TScrambleKey gScrambleKey = kDefaultScrambleKey;

// The record's part of the snapshot; the database log switch as the running
// process sees it.
void CopyRecordSettings(const TMailServer& m, TServerSettings& s) {
  s.PerformanceLogLevel = m.Get(TMailServer::PerformanceLogLevel);
  s.LockDiagnosticsLevel = m.Get(TMailServer::LockDiagnosticsLevel);
  s.KasperskyEnabled = m.Get(TMailServer::KasperskyEnabled);
  s.KasperskyNoHost = m.Get(TMailServer::KasperskyNoHost);
  // The record's field is 5 bytes long, so kStartModeServices must not exceed 5.
  for (size_t type = 0; type < kStartModeServices; ++type) {
    s.ServiceStartModes[type] = m.Get(TMailServer::ServiceStartModes, type);
  }
  s.MailPath = m.Get(TMailServer::MailPath);
  s.PathStyle = m.Get(TMailServer::PathStyle);
  s.ArchiveEnabled = m.Get(TMailServer::ArchiveEnabled);
  s.TempPath = m.Get(TMailServer::TempPath);
  s.ServerIDAfterCounter = m.Get(TMailServer::ServerIDAfterCounter);
  s.POPBeforeSMTPMinutes = m.Get(TMailServer::POPBeforeSMTPMinutes);
  s.DomainShieldEnabled = m.Get(TMailServer::DomainShieldEnabled);
  s.InvalidAddressFallback = m.Get(TMailServer::InvalidAddressFallback);
  // The cluster switch is what tells the other services of a changed file.
  s.CrossProcessInvalidation = m.Get(TMailServer::ClusterInvalidation);
  // Copies one service's list and mode into the slot with the given number. Slots without a call
  // below are not written here, so a service that gains access fields in the record needs its own
  // call.
  const auto access = [&](size_t type, auto list, auto mode) {
    s.ServiceAccess[type].List = m.Get(list);
    s.ServiceAccess[type].Mode = m.Get(mode);
  };
  access(0, TMailServer::SMTPAccessList, TMailServer::SMTPAccessMode);
  access(1, TMailServer::POP3AccessList, TMailServer::POP3AccessMode);
  access(2, TMailServer::ControlAccessList, TMailServer::ControlAccessMode);
  access(3, TMailServer::IMAccessList, TMailServer::IMAccessMode);
  access(4, TMailServer::GWAccessList, TMailServer::GWAccessMode);
  access(6, TMailServer::SOCKSAccessList, TMailServer::SOCKSAccessMode);
  access(8, TMailServer::IMAPAccessList, TMailServer::IMAPAccessMode);
  access(10, TMailServer::FTPAccessList, TMailServer::FTPAccessMode);
  access(12, TMailServer::SIPAccessList, TMailServer::SIPAccessMode);
  access(24, TMailServer::RovletAccessList, TMailServer::RovletAccessMode);
// The list macros expand this once per name, so each listed name must exist both as a record field
// and, with its prefix, as a snapshot index.
#define GS_LOG_SETTING_COPY(name) s.Log[ls##name] = static_cast<int32_t>(m.Get(TMailServer::name));
  GS_LOG_SETTINGS(GS_LOG_SETTING_COPY)
#undef GS_LOG_SETTING_COPY
  s.Log[lsDBLogEnabled] = m.Get(TMailServer::DBLogEnabled) && !gDBLogPaused.load(std::memory_order_relaxed);
#define GS_LOG_TEXT_COPY(name) s.LogTexts[lx##name] = m.Get(TMailServer::name);
  GS_LOG_TEXTS(GS_LOG_TEXT_COPY)
#undef GS_LOG_TEXT_COPY
  s.ServerName = m.Get(TMailServer::ServerName);
  s.ServerSender = m.Get(TMailServer::ServerSender);
  s.ServerSenderName = m.Get(TMailServer::ServerSenderName);
  s.HTTPPort = m.Get(TMailServer::HTTPPort);
  s.HTTPSPort = m.Get(TMailServer::HTTPSPort);
  // This reads the process-wide record and not m, so m has to be that same record, as it is in
  // PublishMailServerSettings.
  s.ServerHostSetting = ServerHostSetting();
  s.ActiveSyncDBConnection = m.Get(TMailServer::ActiveSyncDBConnection);
#define GS_BACKUP_FIELD_COPY(name) s.Backup.name = m.Get(TMailServer::name);
  GS_BACKUP_TEXTS(GS_BACKUP_FIELD_COPY)
  GS_BACKUP_NUMBERS(GS_BACKUP_FIELD_COPY)
#undef GS_BACKUP_FIELD_COPY
}

// A fresh file beside the queue file (0600, created exclusively, so never
// through a link planted at a name); it takes the queue file's name once
// complete, so the queue never sees half a message either.
int CreateQueueFile(const std::string& native, std::string& temp) {
  // The template is rebuilt on each call because mkostemp overwrites the X's with the name it
  // picks. The caller needs that name in temp for the later rename or unlink.
  temp = native + ".XXXXXX";
  return mkostemp(temp.data(), O_CLOEXEC);
}

// Copies the message file behind the header: False on a read or write error.
bool CopyMessage(int in, int out) {
  // One block is reused for the whole file, so memory stays at 64 KB whatever the message size. A
  // read may return less than a block and just the n bytes read are written; a message of 70000
  // bytes takes at least two rounds.
  std::string buffer(kQueueCopyBlock, '\0');
  for (;;) {
    const ssize_t n = ReadSome(in, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteFully(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
  }
}

// The part after "://" (the whole text without one) up to the next "/".
std::string URLHost(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', start);
  return url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

}  // namespace

void TMailServer::SetDefaults() {
  // Clear has to come first, as it would wipe the values set below. A field whose default is not
  // zero needs its own Set here.
  Clear();
  Set(ServerName, kDefaultServerName);
  Set(SimpleAccountCacheSize, kDefaultSimpleAccountCacheSize);
  Set(SIPPort, kDefaultSIPPort);
  Set(SpamFolderName, kDefaultSpamFolderName);
  Set(RecipientsPerSpoolFile, kDefaultRecipientsPerSpoolFile);
  Set(GroupByDomain, true);
  Set(DelayWarningMinutes, kDefaultDelayWarningMinutes);
  Set(MaxQueueMinutes, kDefaultMaxQueueMinutes);
  Set(SMSExpireMins, kDefaultSMSExpireMins);
  Set(SMSStaleClaimMinutes, kDefaultSMSStaleClaimMinutes);
  Set(SMSSecretParameters, kDefaultSMSSecretParameters);
  Set(SMSSenderReplyExpiration, kDefaultSMSSenderReplyExpiration);
}

TMailServer& MailServer() { return gMailServer; }

void PublishMailServerSettings() {
  ChangeServerSettings([](TServerSettings& s) { CopyRecordSettings(gMailServer, s); });
}

TSettingsFileResult LoadMailServerFile(const std::string& fileName) {
  const std::string native = NativePath(fileName, true);
  struct stat info {};
  // Just a file that does not exist counts as Missing. Any other stat failure goes on to the read,
  // which then decides between an image and Unreadable.
  if (stat(native.c_str(), &info) != 0 && errno == ENOENT) return TSettingsFileResult::Missing;
  std::string image;
  if (!ReadSmallFile(native, image, kMaxSettingsFileSize)) {
    LogErrorFmt(kSettingsFileUnreadable, {fileName});
    return TSettingsFileResult::Unreadable;
  }
  // The cut keeps the memcpy below within the record when a longer image was read.
  if (image.size() > TMailServer::kSize) image.resize(TMailServer::kSize);
  // Scrambled from its first byte on, so any leading part unscrambles alone.
  XorScrambleBuffer(image.data(), static_cast<int64_t>(image.size()), 0);
  // The image is laid over the defaults in a local record, so a failed read never leaves the
  // shared one half filled. Defaults survive only past the image's end: SIPPort at byte 8847 keeps
  // 5060 with an 8000-byte image, while a full image replaces it, even with 0.
  TMailServer loaded;
  loaded.SetDefaults();
  std::memcpy(loaded.Data(), image.data(), image.size());
  {
    // Reading and unscrambling are finished by now, so the lock is held for the assignment alone.
    TThreadLockGuard guard(0, "StructureUnit_Load");
    gMailServer = loaded;
  }
  return TSettingsFileResult::Loaded;
}

bool DBLogEnabledLive() {
  return gMailServer.Get(TMailServer::DBLogEnabled) && !gDBLogPaused.load(std::memory_order_relaxed);
}
void PauseDBLog() {
  // The flag is raised before the snapshot changes, so a later PublishMailServerSettings still
  // publishes 0 although the record says enabled.
  gDBLogPaused.store(true, std::memory_order_relaxed);
  ChangeServerSettings([](TServerSettings& s) { s.Log[lsDBLogEnabled] = 0; });
}
void SetDBLogEnabled(bool enabled) {
  // Record, pause flag and snapshot change together here. The pause ends even when the switch is
  // set to off, so the live state then follows the record alone.
  gMailServer.Set(TMailServer::DBLogEnabled, enabled);
  gDBLogPaused.store(false, std::memory_order_relaxed);
  ChangeServerSettings([enabled](TServerSettings& s) { s.Log[lsDBLogEnabled] = enabled; });
}

// ---- scrambling ----------------------------------------------------------------------

TScrambleKey ScrambleKey() {
  // Returns a copy, so the caller works on without holding the lock.
  std::lock_guard<std::mutex> guard(gKeyLock);
  return gScrambleKey;
}

void SetScrambleKey(const TScrambleKey& key) {
  std::lock_guard<std::mutex> guard(gKeyLock);
  gScrambleKey = key;
}

TScrambleKey DefaultScrambleKey() { return kDefaultScrambleKey; }

void XorScrambleBuffer(void* buffer, int64_t count, int64_t start) {
  if (count <= 0) return;
  // The key is fetched once per call, so a key set meanwhile cannot split one buffer between two
  // tables.
  const TScrambleKey key = ScrambleKey();
  auto* bytes = static_cast<uint8_t*>(buffer);
  // A negative start would index before the table; it counts on from its remainder.
  const size_t first = static_cast<size_t>(((start % 16) + 16) % 16);
  // Byte i takes key[(first + i) % 16]: the key turned to begin at first
  // serves whole 16-byte blocks in two 8-byte words, and the tail by byte.
  std::array<uint8_t, 16> turned;
  // With first 5, turned[0] is key[5] and turned[11] wraps round to key[0].
  for (size_t k = 0; k < turned.size(); ++k) turned[k] = key[(first + k) % 16];
  // Key and data words are loaded and stored by the same memcpy, so the machine's byte order
  // cancels out and the buffer needs no alignment.
  uint64_t low = 0, high = 0;
  std::memcpy(&low, turned.data(), 8);
  std::memcpy(&high, turned.data() + 8, 8);
  const size_t n = static_cast<size_t>(count);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, bytes + i, 8);
    std::memcpy(&b, bytes + i + 8, 8);
    a ^= low;
    b ^= high;
    std::memcpy(bytes + i, &a, 8);
    std::memcpy(bytes + i + 8, &b, 8);
  }
  // i is a multiple of 16 when the tail starts, so turned carries on at its first byte. For 40
  // bytes the blocks cover 0 to 31 and the tail takes turned[0] to turned[7].
  for (; i < n; ++i) bytes[i] ^= turned[i % 16];
}

std::string UnscrambleRecords(std::string_view bytes, size_t recordSize) {
  // A size of 0 would divide by zero in the next line and never advance the loop.
  if (recordSize == 0) return std::string();
  // With 25 bytes and records of 10, 25 % 10 = 5 bytes are dropped and two records remain.
  std::string records(bytes.substr(0, bytes.size() - bytes.size() % recordSize));
  // The key starts afresh at each record, so a record can be unscrambled without knowing its place
  // in the file. For a size that is no multiple of 16 this differs from one pass over the whole:
  // with 24-byte records the second begins with key[0], not key[8].
  for (size_t at = 0; at < records.size(); at += recordSize) {
    XorScrambleBuffer(records.data() + at, static_cast<int64_t>(recordSize), 0);
  }
  return records;
}

bool SaveScrambledRecords(const std::string& fileName, std::string_view records, size_t recordSize) {
  // A partial record is refused here because UnscrambleRecords would drop it silently. Empty
  // records pass and write an empty file.
  if (recordSize == 0 || records.size() % recordSize != 0) return false;
  // Scrambling is its own inverse, so the same pass scrambles the plain records.
  return WritePrivateFile(NativePath(fileName, true), UnscrambleRecords(records, recordSize));
}

bool LoadScrambledRecords(const std::string& fileName, size_t recordSize, size_t maxRecords, std::string& records) {
  // Cleared first, so the caller finds no old records after a failure.
  records.clear();
  if (recordSize == 0) return false;
  std::string bytes;
  // Up to one partial record more than allowed, which is dropped.
  const size_t limit = maxRecords < SIZE_MAX / recordSize - 1 ? recordSize * (maxRecords + 1) - 1 : SIZE_MAX;
  // With records of 10 and maxRecords 3 the limit is 39 bytes: three records and a partial one of
  // 9, while 40 bytes would be a fourth record. The comparison above keeps the product from
  // overflowing and falls back to SIZE_MAX.
  if (!ReadSmallFile(NativePath(fileName, true), bytes, limit)) return false;
  records = UnscrambleRecords(bytes, recordSize);
  return true;
}

std::string MailServerLayoutError(const TFieldSpan* fields, size_t count, size_t recordSize) {
  // Stays false when the table has no marker field at all, so a missing marker gives the warning
  // just as a moved one does.
  bool markerInPlace = false;
  for (size_t i = 0; i < count; ++i) {
    if (std::string_view(fields[i].Name) == "OldLayoutEnd") markerInPlace = fields[i].Offset == TMailServer::kOldLayoutEnd;
  }
  return markerInPlace && recordSize == TMailServer::kSize && LayoutFault(fields, count, recordSize) == nullptr
             ? std::string()
             : std::string(kMailServerLayoutWarning);
}

// ---- queue file writer and record accessors -------------------------------------------

bool AppendToQueueFile(const std::string& queueFileName, const std::string& messageFileName,
                       const std::string& header) {
  const std::string queueNative = NativePath(queueFileName, true);
  std::string temp;
  int out = CreateQueueFile(queueNative, temp);
  // The folder is created only after a first failure, which spares the usual case the extra work.
  // The second attempt gets a fresh template.
  if (out < 0 && ForceDirectory(NativeDirPart(queueNative), true)) out = CreateQueueFile(queueNative, temp);
  if (out < 0) {
    LogErrorFmt(kQueueOpenWriteError, {queueFileName});
    return false;
  }
  // For a failed header write only, while out is still open. After the close further down, the
  // clean-up repeats just the two unlinks, since closing a descriptor twice could hit one opened
  // elsewhere in between.
  const auto discard = [&] {
    close(out);
    unlink(temp.c_str());
    unlink(queueNative.c_str());
  };
  if (!header.empty() && !WriteFully(out, header)) {
    // errno is saved before discard, whose close and unlink calls may change it.
    const int err = errno;
    discard();
    throw Exception(SysErrorMessage(WinErrorFromErrno(err)));
  }
  bool result = false;
  const int in = open(NativePath(messageFileName, true).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    LogErrorFmt(kQueueOpenReadError, {messageFileName});
  } else {
    result = CopyMessage(in, out);
    if (!result) LogError(kQueueJoinError);
    close(in);
  }
  // close can report a write error that was held back, so its result counts before the file gets
  // its final name.
  if (close(out) != 0) result = false;
  // Both names lie in the same folder, so the rename swaps the complete file in as one step.
  if (result && rename(temp.c_str(), queueNative.c_str()) != 0) {
    LogErrorFmt(kQueueOpenWriteError, {queueFileName});
    result = false;
  }
  if (!result) {
    // Removing the queue name as well means that an older file under it does not survive a failed
    // attempt.
    unlink(temp.c_str());
    unlink(queueNative.c_str());
  }
  return result;
}

std::string CutAtSemicolon(const std::string& text) { return text.substr(0, text.find(';')); }

namespace {

// Writes the normalized bytes of an already trimmed name at out; out may be
// the name's own start, as no byte is written ahead of the one read.
char* NormalizeTrimmedLoginInto(std::string_view kept, char* out) {
  for (char c : kept) {
    // Quotes go after the trim, so blanks inside them are kept and become underscores: a quoted "
    // A" gives "_a".
    if (c == '"') continue;
    *out++ = c == ' ' ? '_' : LowerAscii(c);
  }
  return out;
}

}  // namespace

std::string NormalizeLoginName(std::string_view name) {
  // Lower-casing leaves the trimmed bytes (32 and below) as they are, so the
  // trim comes first and the rest is lowered on its way into the result.
  const std::string_view kept = TrimView(name);
  // Each byte read writes at most one, so the trimmed length is enough room; the resize then cuts
  // off what dropped quotes left over.
  std::string result(kept.size(), '\0');
  result.resize(static_cast<size_t>(NormalizeTrimmedLoginInto(kept, result.data()) - result.data()));
  return result;
}

void NormalizeLoginNameInPlace(std::string& name, size_t limit) {
  // The limit applies before the trim: two blanks and "Bob" with limit 3 leave two blanks and "B",
  // which gives "b".
  if (name.size() > limit) name.resize(limit);
  char* const start = name.data();
  const char* const end = NormalizeTrimmedLoginInto(TrimView(name), start);
  name.resize(static_cast<size_t>(end - start));
}

int32_t UserNumberLimit(TUserSetting& setting, int32_t value, bool set) {
  if (!set) {
    // The sum is made unsigned, as a high half of 32768 or more would overflow a signed product.
    // The cast back restores negative values: two halves of 65535 read as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(setting.Get(TUserSetting::NumberLimitHi)) * 65536u +
                                setting.Get(TUserSetting::NumberLimitLo));
  }
  // For 70000 the low half is 4464 and the high half 1, since 65536 + 4464 = 70000.
  const auto bits = static_cast<uint32_t>(value);
  setting.Set(TUserSetting::NumberLimitLo, static_cast<uint16_t>(bits & 0xFFFF));
  setting.Set(TUserSetting::NumberLimitHi, static_cast<uint16_t>(bits >> 16));
  return 0;
}

int32_t UserSettingID(const TUserSetting& setting) {
  using S = TUserSetting;
  // Attribute selects which field holds the identifier, because the kinds overlay the same bytes.
  // There is no default case: an unlisted value falls out of the switch to the throw.
  switch (setting.Get(S::Attribute)) {
    case aaUser:
      // The four bytes lie apart in the record, U_ID_1 being the highest: 1, 2, 3, 4 give
      // 0x01020304, or 16909060.
      return static_cast<int32_t>(static_cast<uint32_t>(setting.Get(S::U_ID_1)) << 24 |
                                  static_cast<uint32_t>(setting.Get(S::U_ID_2)) << 16 |
                                  static_cast<uint32_t>(setting.Get(S::U_ID_3)) << 8 | setting.Get(S::U_ID_4));
    case aaMailingList:
    case aaListServer:
    case aaGroup: return setting.Get(S::U_ID_Group);
    case aaExecutable: return setting.Get(S::U_ID_Executable);
    case aaNotification: return setting.Get(S::U_ID_Notification);
    case aaStaticRoute: return setting.Get(S::U_ID_StaticRoute);
    case aaCatalog: return setting.Get(S::U_ID_Catalog);
    case aaResource: return setting.Get(S::U_ID_Resource);
  }
  throw Exception(kUnknownUserType);
}

void SetUserSettingID(TUserSetting& setting, int32_t id) {
  using S = TUserSetting;
  // Attribute must already hold the account's kind, as it decides which bytes are written;
  // changing it afterwards makes UserSettingID read another field.
  switch (setting.Get(S::Attribute)) {
    case aaUser: {
      const auto bits = static_cast<uint32_t>(id);
      setting.Set(S::U_ID_1, static_cast<uint8_t>(bits >> 24));
      setting.Set(S::U_ID_2, static_cast<uint8_t>(bits >> 16));
      setting.Set(S::U_ID_3, static_cast<uint8_t>(bits >> 8));
      setting.Set(S::U_ID_4, static_cast<uint8_t>(bits));
      return;
    }
    case aaMailingList:
    case aaListServer:
    case aaGroup: setting.Set(S::U_ID_Group, id); return;
    case aaExecutable: setting.Set(S::U_ID_Executable, id); return;
    case aaNotification: setting.Set(S::U_ID_Notification, id); return;
    case aaStaticRoute: setting.Set(S::U_ID_StaticRoute, id); return;
    case aaCatalog: setting.Set(S::U_ID_Catalog, id); return;
    case aaResource: setting.Set(S::U_ID_Resource, id); return;
  }
  throw Exception(kUnknownUserType);
}

bool SplitSubjectAndBody(const std::string& text, std::string& subject, std::string& body) {
  static constexpr std::string_view kSubjectLabel = "Subject: ";
  // Without a line feed lf is npos, and the first line is the whole text.
  const size_t lf = text.find('\n');
  const std::string firstLine = text.substr(0, lf);
  if (text.compare(0, kSubjectLabel.size(), kSubjectLabel) == 0) {
    // The label's eight letters and colon go; the blank goes with the trim.
    subject = Trim(std::string_view(firstLine).substr(8));
    body = lf == std::string::npos ? std::string() : Trim(std::string_view(text).substr(lf + 1));
  } else {
    subject = Trim(firstLine);
    // Without the label the first line serves twice: "Hi", a line feed and "Text" give the subject
    // "Hi" and a body that still begins with "Hi".
    body = Trim(text);
  }
  return true;
}

std::string ServerHostSetting() {
  const TMailServer& settings = MailServer();
  return settings.Get(TMailServer::HostName) + settings.Get(TMailServer::HostNameExtra);
}

std::string ConfiguredURLHost() { return URLHost(MailServer().Get(TMailServer::MeetingHostURL)); }

// ---- unit start-up -------------------------------------------------------------------

void InitializeStructureUnit() {
  // The layout is checked before any field is set, so a faulty table stops start-up with an
  // exception instead of putting values at wrong offsets. Publishing last gives the subsystems the
  // defaults until a settings file is loaded.
  const std::string fault = MailServerLayoutError(TMailServer::kLayout, TMailServer::kFieldCount, TMailServer::kSize);
  if (!fault.empty()) throw Exception(fault);
  gMailServer.SetDefaults();
  PublishMailServerSettings();
}

// The published settings stay: the lower subsystems, which stop later, still
// write their last lines where the settings say.
void FinalizeStructureUnit() {}

}  // namespace gs
