/*
 * Talks to the AVG daemon over a TCP connection opened anew for each scan or database query. Bytes
 * from the socket go through TAVGReplyReader, which reduces them to one status and text; the
 * greeting has to be read before any command is sent, or each status would belong to the previous
 * step. The connections share only the ready flag and the reply timeout, both atomic. Status 0
 * stands for any failed exchange and is neither a success nor an infection.
 */
#include "security/AV_AVG.h"

#include <atomic>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "net/SocketsUnit.h"
#include "security/ContentSecuritySettings.h"

namespace gs {

namespace {

constexpr const char* kParmCommand = "PARM ";
constexpr const char* kScanCommand = "SCAN ";
constexpr const char* kLineEnd = "\r\n";
// Both positions count from 0: the third line, and the fourth word on it.
constexpr size_t kDatabaseLine = 2;
constexpr size_t kVersionWord = 3;
constexpr int kVersionWordTries = 20;

std::atomic<bool> gReady{false};
std::atomic<uint32_t> gReplyTimeout{kAVGReplyTimeoutMs};

// One connection to the daemon; closed when it goes.
class TAVGConnection {
public:
  bool Open() {
    const TContentSecuritySettings& settings = ContentSecuritySettings();
    return FSocket.WinsockOpen(settings.AVGHost, std::string(), settings.AVGPort, false) == 0;
  }

  // Reads one reply; its status (0 when none came complete).
  int32_t ReadReply(TAVGReplyReader& reader) {
    char buffer[kAVGReadChunk];
    const int32_t wait = static_cast<int32_t>(gReplyTimeout.load());
    // The timeout applies to each wait, not to the whole reply. If the loop ends early, the
    // reader's status is still 0.
    while (FSocket.Connected() && FSocket.WaitForData(wait)) {
      const int32_t n = FSocket.ReadData(buffer, static_cast<int32_t>(sizeof buffer));
      if (n <= 0) break;
      if (reader.Feed(std::string_view(buffer, static_cast<size_t>(n)))) break;
    }
    return reader.Status();
  }

  // Sends a command line; its reply's status.
  int32_t Command(const std::string& line, TAVGReplyReader& reader) {
    const std::string text = line + kLineEnd;
    if (!FSocket.WriteAll(text.data(), text.size(), text.size(), gReplyTimeout.load())) return 0;
    return ReadReply(reader);
  }

private:
  TCustomWinSocket FSocket;
};

// The explicit length 4 brings the NUL into the set; without it the string would end before that
// byte.
bool PathFitsScanLine(const std::string& path) { return path.find_first_of(std::string("\"\r\n\0", 4)) == std::string::npos; }

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace

// Pieces may split a line anywhere, so text is gathered until a whole line can be judged.
// "220-Hi\r\n220 Ok\r\n" loses its first line, and the rest gives status 220.
bool TAVGReplyReader::Feed(std::string_view Data) {
  if (FComplete) return true;
  FTotal += Data.size();
  // Counts all bytes received, since FText shrinks whenever continuation lines are dropped.
  if (FTotal > kAVGReplyMax) {
    FStatus = 0;
    FComplete = true;
    return true;
  }
  if (FKeepRaw) FRaw.append(Data);
  FText.append(Data);
  for (size_t lf; (lf = FText.find('\n')) != std::string::npos && FText.size() >= 4 && FText[3] == '-';)
    FText.erase(0, lf + 1);
  // Complete only when the sole line feed is the last byte held; a partial status line waits for
  // the next piece.
  if (!FText.empty() && FText.find('\n') == FText.size() - 1) {
    FStatus = AnsiToInt(FText.substr(0, 3));
    FComplete = true;
  }
  return FComplete;
}

std::string AVGVirusName(const std::string& Text) {
  const size_t colon = Text.find(':');
  const std::string name = colon == std::string::npos ? std::string() : Trim(std::string_view(Text).substr(colon + 1));
  return name.empty() ? std::string(kAVUnknownVirus) : name;
}

// For a line "220-a b c 12/34 2024-05-17", word 3 is the version "12/34" and word 4 the date,
// passed on as 2024, 5, 17. With fewer than three lines Info is left as it came.
void AVGDBInfoFromGreeting(const std::string& Raw, TAVDBInfo& Info) {
  size_t from = 0;
  for (size_t line = 0; line < kDatabaseLine; ++line) {
    const size_t lf = Raw.find('\n', from);
    if (lf == std::string::npos) return;
    from = lf + 1;
  }
  // If the line has no line feed, the huge count makes substr run to the end of the text.
  std::string line = Trim(std::string_view(Raw).substr(from, Raw.find('\n', from) - from));
  for (char& c : line)
    if (c == '\t') c = ' ';
  const std::vector<std::string> words = Words(line);
  const auto word = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
  size_t at = kVersionWord;
  std::string version = word(at);
  // Moves right until a word contains a slash. Running past the last word gives an empty version,
  // and the date is then empty too.
  for (int tries = 0; tries < kVersionWordTries && !version.empty() && version.find('/') == std::string::npos;
       ++tries)
    version = word(++at);
  Info.Version = AVShortText(version, kAVDBVersionMax);
  const std::string date = word(at + 1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dash; (dash = date.find('-', start)) != std::string::npos; start = dash + 1)
    parts.push_back(date.substr(start, dash - start));
  parts.push_back(date.substr(start));
  // AVDateText leaves Date alone when it fails, so the daemon's own date text is stored instead.
  if (parts.size() != 3 || !AVDateText(AnsiToInt(parts[0]), AnsiToInt(parts[1]), AnsiToInt(parts[2]), Info.Date))
    Info.Date = AVShortText(date, kAVDBDateMax);
}

// Makes no contact with the daemon; a daemon that is down shows only when a scan or query fails to
// connect.
void AVGStart() { gReady.store(true); }
bool AVGReady() { return gReady.load(); }
void AVGStop() { gReady.store(false); }

bool AVGScanFile(const std::string& FileName, std::string& VirusName, int32_t& Flags, int32_t* Code) {
  if (!AVGReady()) return false;
  // The name travels in one quoted protocol line: nothing in it may end the
  // quotes or the line.
  if (!PathFitsScanLine(FileName)) {
    if (Code) *Code = kAVCodeNoEngine;
    return false;
  }
  TAVGConnection daemon;
  if (!daemon.Open()) return false;
  TAVGReplyReader greeting;
  if (!AVGStatusOK(daemon.ReadReply(greeting))) return false;
  const std::string parm = ContentSecuritySettings().AVGParm;
  if (!parm.empty()) {
    TAVGReplyReader reply;
    if (!AVGStatusOK(daemon.Command(kParmCommand + parm, reply))) return false;
  }
  TAVGReplyReader reply;
  // Any status but 403 counts as not reported, including the 0 of a timeout or a lost connection.
  if (daemon.Command(kScanCommand + ("\"" + FileName + "\""), reply) != kAVGInfectedStatus) return false;
  Flags |= kAVFlagVirus;
  VirusName = AVGVirusName(reply.Text());
  return true;
}

bool AVGDBInfo(TAVDBInfo& Info) {
  Info = TAVDBInfo();
  if (!AVGReady()) return false;
  TAVGConnection daemon;
  if (daemon.Open()) {
    // The raw bytes are needed because Text() no longer holds the leading continuation lines,
    // where the database line may be.
    TAVGReplyReader greeting(true);
    if (AVGStatusOK(daemon.ReadReply(greeting))) AVGDBInfoFromGreeting(greeting.Raw(), Info);
  }
  return true;
}

uint32_t SetAVGReplyTimeout(uint32_t Ms) { return gReplyTimeout.exchange(Ms); }

}  // namespace gs
