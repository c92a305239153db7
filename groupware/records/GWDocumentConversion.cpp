#include "groupware/records/GWDocumentConversion.h"

#include <cstdio>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "crypto/MD5.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/ImageTools.h"
#include "mime/MimeUnitText.h"

namespace gs {

bool TGWDocumentConversion::HasExtension(const std::string& Name, const std::string& List) {
  const std::string ext = LowerCaseAscii(FileNameExt(Name));
  return !ext.empty() && HasCommonItem(ext + ";", List, ';');
}

bool TGWDocumentConversion::GetConversionType(const std::string& AttName, int32_t& Type) {
  if (HasExtension(AttName, kConvertPDFExts)) {
    Type = gwctPDFToImage;
  } else if (HasExtension(AttName, kConvertHTMLExts)) {
    Type = gwctHTMLToImage;
  } else if (HasExtension(AttName, kConvertOfficeExts)) {
    Type = gwctOfficeToPDF;
  } else {
    return false;
  }
  return true;
}

bool TGWDocumentConversion::IsThumbnailName(const std::string& AttName) {
  return HasExtension(AttName, kThumbnailNameExts);
}

bool TGWDocumentConversion::IsThumbnailAtt(const TAttachments& Attachments, size_t Index) {
  return Index == 0 && !Attachments.empty() && Attachments[0].Type_ == CalendarDefinition(kAttachmentFileKey) &&
         IsThumbnailName(Attachments[0].Name);
}

std::string QueueKey(const std::string& OriginalFile, const std::string& GroupID, const std::string& ObjectID,
                     int32_t Type) {
  char type[8];
  std::snprintf(type, sizeof type, "%02X", static_cast<unsigned>(Type) & 0xFFu);
  return MD5String(OriginalFile + GroupID + ObjectID + type, true);
}

std::string FormatConversionQueue(const std::vector<TGWDocumentConversionQueueItem>& Items) {
  std::string text;
  for (const TGWDocumentConversionQueueItem& item : Items) {
    text += URLEncode(item.OriginalFile) + ";" + URLEncode(item.Ticket) + ";" + std::to_string(item.Type_) + ";" +
            URLEncode(item.Data) + ";\r\n";
  }
  return text;
}

std::vector<TGWDocumentConversionQueueItem> ParseConversionQueue(const std::string& Text) {
  std::vector<TGWDocumentConversionQueueItem> items;
  TAnsiStringArray lines;
  SplitToArray(Text, '\n', lines, true);
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    TGWDocumentConversionQueueItem item;
    item.OriginalFile = URLDecode(GetToken(line, 0, ';'));
    item.Ticket = URLDecode(GetToken(line, 1, ';'));
    item.Type_ = AnsiToInt(GetToken(line, 2, ';'));
    item.Data = URLDecode(GetToken(line, 3, ';'));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace gs
