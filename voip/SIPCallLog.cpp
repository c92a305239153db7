/*
 * Turns a released call into one text line and appends it to the server's log and to the monthly
 * logs of the two accounts involved. WriteCallLogs drives this: CallLogLine builds the line,
 * CallLogAccountFolder finds each account's folder and AppendLine writes. RedialNumberFromLog goes
 * the other way and picks a number out of a log's text by token position. Writer and reader
 * therefore share the order of the blank-separated fields, and a change to one needs the same
 * change in the other.
 */
#include "voip/SIPCallLog.h"

#include <string_view>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr const char* kMonthFileFormat = "yyyymm\".log\"";

// The cast keeps bytes from 0x80 up, such as UTF-8 text; where char is signed they would be
// negative and turn into blanks.
std::string Clean(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

// The names as readers decode them: letters, digits, "-", ".", "/" and "_"
// as they are, every other byte as %XX.
std::string EncodeName(const std::string& name) {
  const std::string encoded = URLEncode(name);
  std::string result;
  result.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // A literal "%5F" in a name is not mistaken for an underscore, because its percent sign
    // arrives encoded, as "%255F".
    if (encoded.compare(i, 3, "%5F") == 0 || encoded.compare(i, 3, "%5f") == 0) {
      result += '_';
      i += 2;
    } else {
      result += encoded[i];
    }
  }
  return result;
}

// Keeps the field three characters wide: 5 becomes "005" and 1000 becomes "100".
std::string StatusCodeText(int32_t code) {
  std::string text = std::to_string(code);
  if (text.size() < 3) text.insert(0, 3 - text.size(), '0');
  return text.substr(0, 3);
}

}  // namespace

std::string CallLogAccountFolder(const std::string& address) {
  if (address.empty()) return std::string();
  TUserSetting account;
  if (!GetAccountSetting(address, account)) return std::string();
  if (account.Get(TUserSetting::Attribute) != aaUser) return std::string();
  return FullMailboxPath(account.Get(UserFields::MailBoxPath));
}

namespace {

void AppendLine(const std::string& line, const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  if (slash != std::string::npos) ForceDirectory(fileName.substr(0, slash + 1), true);
  SaveStringToFile(line, fileName, false, true, false, false);
}

// Empty tokens are kept, so two blanks in a row do not shift the fields after them. The views
// point into the text behind line, which must outlive them.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (;;) {
    const size_t blank = line.find(' ', start);
    tokens.push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return tokens;
}

}  // namespace

std::string CallLogLine(const TSIPCallLogEntry& Entry) {
  std::string line = FormatDateTimeAnsi("yyyy-mm-dd hh:nn:ss", Entry.Start);
  line += ' ';
  line += FormatDateTimeAnsi("hh:nn:ss", Entry.End_ - Entry.Start);
  for (const std::string* field : {&Entry.From, &Entry.URI}) line += ' ' + Clean(*field);
  line += ' ' + StatusCodeText(Entry.StatusCode);
  line += ' ';
  // scsNone has an empty word and leaves two blanks in a row; the call type still lands at token
  // 7, counted from 0, where RedialNumberFromLog looks for it.
  line += kSIPCallStatusWords[Entry.Status];
  line += ' ';
  line += kSIPCallTypeWords[Entry.Type_];
  for (const std::string* field : {&Entry.CallerIPPort, &Entry.CallID, &Entry.To_, &Entry.Trunk})
    line += ' ' + Clean(*field);
  line += ' ' + EncodeName(Entry.FromName) + ' ' + EncodeName(Entry.ToName) + "\r\n";
  return line;
}

std::string CallLogMonthFile(TDateTime Moment) { return FormatDateTimeAnsi(kMonthFileFormat, Moment); }

void WriteCallLogs(const TSIPCallLogEntry& Entry, TDateTime Now) {
  const TVoIPSettings& settings = VoIPSettings();
  if (settings.SIPCallLog && !settings.SIPCallLogFile.empty()) {
    const std::string fileName = ConfigFilePath(ReplaceDateTags(settings.SIPCallLogFile, Now, '"'), "", false);
    if (!fileName.empty()) AppendLine(CallLogLine(Entry), fileName);
  }
  if (!settings.SIPUserCallLogs) return;
  const std::string month = CallLogMonthFile(Now);
  TSIPCallLogEntry copy = Entry;
  const std::pair<const std::string*, TSIPCallType> sides[] = {{&Entry.From, sctDialOut}, {&Entry.To_, sctDialIn}};
  for (const auto& [address, type] : sides) {
    // An empty folder means the address is no ordinary account here, so a call between an account
    // and an outside number is logged on one side only.
    const std::string folder = CallLogAccountFolder(*address);
    if (folder.empty()) continue;
    copy.Type_ = type;
    AppendLine(CallLogLine(copy), folder + kSIPCallLogFolder + month);
  }
}

// Reads from the front and overwrites Number at each usable line, so the last one wins. Number
// stays untouched when the result is false.
bool RedialNumberFromLog(const std::string& Text, bool (*Skip)(const std::string& Value, void* Context),
                         void* Context, std::string& Number) {
  bool found = false;
  std::string_view rest(Text);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::vector<std::string_view> tokens = Tokens(line);
    const bool incoming = tokens.size() > 7 && tokens[7] == kSIPCallTypeWords[sctDialIn];
    // Tokens 0 to 2 are date, time and duration, 3 is From and 4 is URI; shorter lines are
    // skipped.
    const size_t wanted = incoming ? 3 : 4;
    if (tokens.size() <= wanted || tokens[wanted].empty()) continue;
    const std::string value(tokens[wanted]);
    if (Skip && Skip(value, Context)) continue;
    Number = value;
    found = true;
  }
  return found;
}

}  // namespace gs
