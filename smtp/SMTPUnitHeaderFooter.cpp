/*
 * Adds header, footer and top texts to message files, each in a plain and an HTML form. LoadTags
 * reads the specs and flags from a tags file, TagsApply decides by the direction of the mail, and
 * TagMessage then has ApplyHeaderFooter resolve the specs and write a new file. LoadTags must run
 * before TagsApply, which needs the SenderLocal it sets. Failures lean towards delivery: a text
 * that cannot be loaded counts as empty, and a message that cannot be edited is handed on
 * unchanged.
 */
#include "smtp/SMTPUnitHeaderFooter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/DomainUnit.h"
#include "mime/MailParser.h"
#include "mime/MimeUnitAddress.h"
#include "platform/Streams.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

// Gives a new file that the caller owns, or an empty name when the copy failed.
std::string TempCopy(const std::string& fileName) {
  const std::string copy = ServiceTempFileName(".tmp", false);
  return CopyFileUtf8(fileName, copy, false, true, false) ? copy : std::string();
}

void DeleteIfExists(const std::string& fileName) {
  if (!fileName.empty() && FileExistsUtf8(fileName, true)) DeleteFileUtf8(fileName, true);
}

// Parses Source, adds the texts and writes the result to Target; False when
// the message could not be parsed or written.
bool WriteWithTexts(const std::string& source, const std::string& target, TSMTPConnection* connection,
                    const std::string (&texts)[6]) {
  TMailStructure* mail = TMailParser::ParseFile(source, false);
  if (!mail) return false;
  // The texts may hang the message under a new root, which then owns it.
  try {
    // mail is passed by reference and may point to a different root afterwards. Ownership is
    // therefore taken only after the call, or in the handler, where it covers whichever root is
    // current; taking it earlier would hold the old one.
    AddHeaderFooterTexts(mail, connection, texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]);
  } catch (...) {
    TRetained<TMailStructure> owned(mail);
    throw;
  }
  TRetained<TMailStructure> owned(mail);
  owned->SaveToFile(target, false);
  // Success is judged by the file being there, not by a result of the save.
  return FileExistsUtf8(target, true);
}

}  // namespace

std::string HeaderFooterPart(const std::string& Texts, int32_t Part) {
  // "a.txt; a.html" gives "a.txt" for part 0 and "a.html" for part 1. Without a ";" the whole text
  // is part 0 and part 1 is empty. Only the first ";" splits.
  const size_t semi = Texts.find(';');
  if (Part == 0) return Trim(Texts.substr(0, semi));
  return semi == std::string::npos ? std::string() : Trim(Texts.substr(semi + 1));
}

std::string HeaderFooterText(const std::string& Spec, int32_t Part, bool Inline) {
  const std::string part = HeaderFooterPart(Spec, Part);
  if (part.empty()) return std::string();
  if (Inline) {
    // An inline part without the prefix gives no text; it is not tried as a file name. Splitting
    // came before decoding, so a ";" inside the first text has to be written as %3B.
    if (!StartsWithStr(part, kInlineTextPrefix, false)) return std::string();
    return URLDecode(part.substr(std::char_traits<char>::length(kInlineTextPrefix)));
  }
  try {
    return LoadFileToString(ConfigFilePath(part, std::string(), false), false, true, false);
  } catch (...) {
    return std::string();
  }
}

void AddHeaderFooterTexts(TMailStructure*& Mail, TSMTPConnection* Connection, const std::string& TextHeader,
                          const std::string& HtmlHeader, const std::string& TextFooter, const std::string& HtmlFooter,
                          const std::string& TextTop, const std::string& HtmlTop) {
  // The order must match both the texts array of ApplyHeaderFooter and the arguments of the call
  // below. An empty text leaves its stream null.
  const std::string* texts[6] = {&TextHeader, &HtmlHeader, &TextFooter, &HtmlFooter, &TextTop, &HtmlTop};
  TStream* streams[6] = {};
  for (int i = 0; i < 6; ++i) {
    if (texts[i]->empty()) continue;
    const std::string text = Connection ? SMTPContentSecurity().ExpandVariables(*Connection, *texts[i], false, false) : *texts[i];
    streams[i] = new TStringStream(text);
  }
  // The structure frees the streams.
  Mail = TMailStructure::AddHeaderFooter(Mail, streams[0], streams[1], streams[2], streams[3], streams[4], streams[5],
                                         true);
}

// Returns the name of the file to use from now on, which need not be OutFile: when nothing was
// added it is FileName itself with DeleteSource, otherwise a fresh copy. An empty name means that
// even the copy failed.
std::string ApplyHeaderFooter(const std::string& FileName, const std::string& HeaderSpec, const std::string& FooterSpec,
                              const std::string& TopSpec, TSMTPConnection* Connection, bool DeleteSource,
                              const std::string& OutFile, bool Inline, bool DotStuffed) {
  const std::string texts[6] = {HeaderFooterText(HeaderSpec, 0, Inline), HeaderFooterText(HeaderSpec, 1, Inline),
                                HeaderFooterText(FooterSpec, 0, Inline), HeaderFooterText(FooterSpec, 1, Inline),
                                HeaderFooterText(TopSpec, 0, Inline),    HeaderFooterText(TopSpec, 1, Inline)};
  const auto unchanged = [&]() { return DeleteSource ? FileName : TempCopy(FileName); };
  bool any = false;
  for (const std::string& text : texts) any = any || !text.empty();
  if (!any) return unchanged();

  const std::string out = OutFile.empty() ? ServiceTempFileName(".tmp", false) : OutFile;
  // Declared outside the try so that the intermediate files can still be found and deleted after
  // an exception.
  std::string unstuffed, written;
  bool done = false;
  try {
    std::string source = FileName;
    if (DotStuffed) {
      // The parser must see the plain message, so the extra dots are taken out here and put back
      // once the texts are in.
      unstuffed = ConvertDotStuffing(FileName, 1, false, std::string());
      source = unstuffed;
    }
    if (!source.empty()) {
      // The stuffed result goes to OutFile itself, so the plain one is
      // written beside it first.
      written = DotStuffed ? ServiceTempFileName(".tmp", false) : out;
      if (WriteWithTexts(source, written, Connection, texts))
        done = !DotStuffed || !ConvertDotStuffing(written, 0, true, out).empty();
    }
  } catch (...) {
    done = false;
  }
  DeleteIfExists(unstuffed);
  // Without dot stuffing, written is the result file itself and must stay.
  if (DotStuffed) DeleteIfExists(written);
  if (!done) {
    // A half-written result is not handed on.
    DeleteIfExists(out);
    return unchanged();
  }
  // The source goes only after the result is complete, since the fallback above still needs it.
  if (DeleteSource) DeleteFileUtf8(FileName, true);
  return out;
}

// True means texts may be added. False comes only for a single recipient whose account has an SMS
// entry in its forward list; no recipient, several recipients, an unknown account or an exception
// all give True.
bool CheckRecipientSMSForward(TSMTPConnection& Connection) {
  if (Connection.Recipient.empty() || Connection.Recipients != 1) return true;
  try {
    TUserSetting account;
    if (!GetAccountSetting(ExtractAddress(GetListItem(Connection.Recipient, 0), true), account)) return true;
    const std::string forward = account.Get(UserFields::ForwardTo);
    size_t start = 0;
    for (;;) {
      const size_t end = forward.find(';', start);
      // The last item has no ";" after it, and npos as the length then takes the rest of the
      // string.
      const std::string item = Trim(forward.substr(start, end == std::string::npos ? end : end - start));
      if (StartsWithStr(item, kSMSForwardPrefix, false)) return false;
      if (end == std::string::npos) return true;
      start = end + 1;
    }
  } catch (...) {
    return true;
  }
}

void ParseTagsText(const std::string& Text, TRecipientTags& Tags) {
  Tags = TRecipientTags();
  std::vector<std::string> lines;
  size_t start = 0;
  // Lines 1, 2, 5 and 6 are read; the rest of the file is not looked at.
  while (lines.size() < 6 && start <= Text.size()) {
    // A last line without a newline ends at the text size; start then moves past that size and the
    // loop stops. Empty text still gives one empty line.
    const size_t end = std::min(Text.find('\n', start), Text.size());
    lines.push_back(Trim(StripComments(Text.substr(start, end - start), 0)));
    start = end + 1;
  }
  // Pads a short file with empty lines, so the fixed indexes below always exist.
  lines.resize(6);
  Tags.HeaderSpec = lines[0];
  Tags.FooterSpec = lines[1];
  const char* flags = lines[4].c_str();
  char* end = nullptr;
  const long long value = std::strtoll(flags, &end, 10);
  // The whole line must be a number that fits 32 bits. "3" gives 3, while "3x", an empty line or a
  // value out of range gives 0, which makes TagsApply refuse.
  Tags.Flags = (end && *end == '\0' && end != flags && value >= INT32_MIN && value <= INT32_MAX)
                   ? static_cast<int32_t>(value)
                   : 0;
  Tags.TopSpec = lines[5];
}

void LoadTags(TSMTPConnection& Connection, TRecipientTags& Tags) {
  Tags = TRecipientTags();
  std::string domain = GetAddressDomain(Connection.IsLocal ? Connection.LocalUserEmail : Connection.From);
  // A message with an empty sender, such as a bounce, is treated as coming from the first domain.
  if (domain.empty()) domain = DomainByIndex(0);
  Tags.SenderLocal = !domain.empty() && IsLocalDomain(domain, true);
  // The sender's domain names a folder only when it is one of ours: any
  // other text from the envelope never becomes part of a path.
  std::string file;
  if (Tags.SenderLocal) {
    const std::string own = ConfigFilePath(domain + "/" + kTagsFile, std::string(), false);
    if (FileExistsUtf8(own, true)) file = own;
  }
  // Used when the sender is not local or its domain has no tags file of its own.
  if (file.empty()) file = ConfigFilePath(kTagsFile, std::string(), false);
  std::string text;
  try {
    text = LoadFileToString(file, false, true, false);
  } catch (...) {
    text.clear();
  }
  // ParseTagsText resets the whole structure, so the value is carried across the call.
  const bool senderLocal = Tags.SenderLocal;
  ParseTagsText(text, Tags);
  Tags.SenderLocal = senderLocal;
}

bool TagsApply(TSMTPConnection& Connection, int32_t RecipientIndex, const TRecipientTags& Tags) {
  if ((Tags.HeaderSpec.empty() && Tags.FooterSpec.empty() && Tags.TopSpec.empty()) || Tags.Flags == 0) return false;
  const bool recipientLocal = IsRecipientLocal(Connection, RecipientIndex);
  // Exactly one of the four directions is tested: a local sender writing to a remote recipient
  // needs kTagLocalToRemote, whatever other bits are set.
  const int32_t flag = Tags.SenderLocal ? (recipientLocal ? kTagLocalToLocal : kTagLocalToRemote)
                                        : (recipientLocal ? kTagRemoteToLocal : kTagRemoteToRemote);
  return (Tags.Flags & flag) != 0;
}

std::string TagMessage(TSMTPConnection& Connection, const TRecipientTags& Tags, const std::string& Source) {
  // Both ways leave Source in place and return a separate file for this recipient, so other
  // recipients can still be served from the untagged message.
  if (CheckRecipientSMSForward(Connection))
    return ApplyHeaderFooter(Source, Tags.HeaderSpec, Tags.FooterSpec, Tags.TopSpec, &Connection, false, std::string(),
                             false, true);
  return TempCopy(Source);
}

}  // namespace gs
