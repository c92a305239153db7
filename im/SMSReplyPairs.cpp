/*
 * Remembers which mail sender wrote to a phone number, so that an answer from that number can find
 * its way back. ResolveReplyPair does both halves: given a sender it records a pair, without one
 * it looks for a match. Both load the number's file, lose expired pairs in parsing, change the
 * list in memory and write the whole text back under gPairFilesLock. The folder comes from the
 * running SMS service; without one nothing is recorded or found.
 */
#include "im/SMSReplyPairs.h"

#include <algorithm>
#include <mutex>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "im/SMSClassUnit.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"
#include "im/SMSSubmitUnit.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

// One pair file is read, changed and written again as one step: the
// gateway thread records at a send while another may look up an answer.
constinit std::mutex gPairFilesLock;

constexpr double kSecondsPerDay = 86400.0;

bool BreaksPairLine(const std::string& field) { return field.find_first_of("\r\n;") != std::string::npos; }

bool InForce(const TPairRecord& pair, TDateTime now, int32_t expirationSeconds) {
  TDateTime used = 0;
  if (!TryFileDateToDateTime(pair.Timestamp, used)) return false;
  return !(now > used + expirationSeconds / kSecondsPerDay);
}

// "@" as "%": the IM gateway's form of a mail address begins with the
// address's own form.
std::string GatewayForm(std::string sender) {
  std::replace(sender.begin(), sender.end(), '@', '%');
  return sender;
}

bool SameSender(const TPairRecord& a, const TPairRecord& b) {
  const std::string x = GatewayForm(a.Sender), y = GatewayForm(b.Sender);
  return x.starts_with(y) || y.starts_with(x);
}

std::string ReplyFolder() {
  const TSMSService* service = SMSService();
  return service ? service->QueueFolder + kSMSReplyFolder : std::string();
}

int32_t NormalizedLength() {
  // 0 keeps the whole number: every number would otherwise share one file.
  const int32_t length = SMSSettings().LocalNumberLen;
  return length > 0 ? length : -1;
}

void SavePairs(const std::string& fileName, const TPairRecords& pairs) {
  SaveStringToFile(PairRecordsText(pairs), fileName, true, false, false, true);
}

// The request is marked internal and names no user, so SubmitSMSRequest asks for no login even
// with RequireAuth set. Each value is encoded because a bare "&" in it would end the parameter
// early.
void SendConflictText(const std::string& gatewayID, const std::string& number, const std::string& name) {
  const TSMSSettings& settings = SMSSettings();
  if (!settings.SenderReplyConflict || settings.SenderReplyConflictText.empty()) return;
  SubmitSMSRequest("number=" + URLEncode(number) + "&name=" + URLEncode(name) + "&id=" + URLEncode(gatewayID) +
                       "&data=" + URLEncode(settings.SenderReplyConflictText) + "&",
                   true);
}

}  // namespace

std::string ReplyPairFileName(const std::string& ReplyFolder, const std::string& GatewayID,
                              const std::string& Number) {
  const std::string name = URLEncode(GatewayID) + "#" +
                           URLEncode(TGSMSMSClass::NormalizeNumber(Number, NormalizedLength())) +
                           kReplyPairExtension;
  // The encoding keeps "/" and ".": a name holding "/" would leave the
  // folder.
  if (ReplyFolder.empty() || name.find('/') != std::string::npos) return std::string();
  return ReplyFolder + name;
}

TPairRecords ParsePairRecords(const std::string& Text, TDateTime Now, int32_t ExpirationSeconds) {
  TPairRecords pairs;
  for (const std::string& line : SplitText(Text, '\n')) {
    TPairRecord pair;
    pair.Sender = GetToken(line, 0, ';');
    if (pair.Sender.empty()) continue;
    pair.Timestamp = static_cast<int32_t>(AnsiToInt64(GetToken(line, 1, ';')));
    pair.Number = GetToken(line, 2, ';');
    pair.Name = URLDecode(GetToken(line, 3, ';'));
    // Expired pairs go no further than this, so the next save also removes them from the file.
    if (InForce(pair, Now, ExpirationSeconds)) pairs.push_back(std::move(pair));
  }
  return pairs;
}

std::string PairRecordsText(const TPairRecords& Pairs) {
  std::string text;
  for (const TPairRecord& pair : Pairs) {
    if (pair.Sender.empty() || BreaksPairLine(pair.Sender) || BreaksPairLine(pair.Number)) continue;
    text += pair.Sender + ";" + std::to_string(pair.Timestamp) + ";" + pair.Number + ";" + URLEncode(pair.Name) +
            "\r\n";
  }
  return text;
}

std::string ResolveReplyPair(const std::string& GatewayID, std::string& Number, std::string& Name,
                             const std::string& Sender, bool& Collision) {
  Collision = false;
  const TDateTime now = SMSNow();
  const std::string fileName = ReplyPairFileName(ReplyFolder(), GatewayID, Number);
  if (fileName.empty()) return std::string();
  const int32_t stamp = DateTimeToFileDate(now);
  std::string result;
  {
    std::lock_guard guard(gPairFilesLock);
    TPairRecords pairs =
        ParsePairRecords(LoadFileToString(fileName, false, false, false), now, SMSSettings().SenderReplyExpiration);
    // Nothing in force is left, so the file goes; a record below creates it anew, a lookup ends
    // without a match.
    if (pairs.empty() && FileExistsUtf8(fileName, false)) DeleteFileUtf8(fileName, false);

    if (!Sender.empty()) {
      // The match is exact here, unlike SameSender: a sender's mail and IM forms keep separate
      // pairs, which the lookup reconciles.
      auto own = std::find_if(pairs.begin(), pairs.end(), [&](const TPairRecord& p) { return p.Sender == Sender; });
      if (own == pairs.end()) {
        own = pairs.emplace(pairs.end());
        own->Sender = Sender;
      }
      own->Number = Number;
      own->Name = Name;
      own->Timestamp = stamp;
      SavePairs(fileName, pairs);
      return std::string();
    }

    if (pairs.empty()) return std::string();
    TPairRecord* chosen = nullptr;
    if (pairs.size() == 1) {
      chosen = &pairs[0];
    } else if (pairs.size() == 2 && SameSender(pairs[0], pairs[1])) {
      // Two forms of one sender are no conflict: the later use wins, and on equal stamps the first
      // pair. Three or more pairs collide without being compared.
      chosen = pairs[1].Timestamp > pairs[0].Timestamp ? &pairs[1] : &pairs[0];
    }
    if (chosen) {
      result = chosen->Sender;
      if (!chosen->Number.empty()) Number = chosen->Number;
      if (!chosen->Name.empty()) Name = chosen->Name;
      // An answer renews the chosen pair's expiration; the other pair keeps its old stamp and can
      // run out.
      chosen->Timestamp = stamp;
    } else {
      Collision = true;
    }
    // Saved after a collision too: no stamp has changed, but expired pairs leave the file.
    SavePairs(fileName, pairs);
  }
  // Queued outside the lock: the submission writes files of its own.
  if (Collision) SendConflictText(GatewayID, Number, Name);
  return result;
}

}  // namespace gs
