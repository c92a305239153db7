// What the document conversion can make of a file (by its extension), the
// queued conversion items, their keys and the text of the queue files that
// keep waiting items across a restart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "groupware/records/GWAttachments.h"

namespace gs {

// The extension lists; each item ends with ";".
inline constexpr const char* kConvertPDFExts = ".pdf;";
inline constexpr const char* kConvertHTMLExts = ".html;.html;";
inline constexpr const char* kConvertOfficeExts =
    ".doc;.docx;.docm;.odt;.rtf;.xls;.xlsx;.xlsm;.ods;.ppt;.pps;.pptx;.pptm;.odp;.odg;.odp;.odf;";
inline constexpr const char* kThumbnailNameExts =
    ".doc;.docx;.docm;.odt;.rtf;.xls;.xlsx;.xlsm;.ods;.ppt;.pps;.pptx;.pptm;.odp;.odg;.odp;.odf;"
    ".jpg;.png;.pdf;.html;.html;";
inline constexpr const char* kDirectImageExts = ".jpg;.png;";

// One queued conversion.
struct TGWDocumentConversionQueueItem {
  std::string Data;          // gwctConvert: the new file name; else empty
  std::string OriginalFile;  // absolute path of the source
  std::string Ticket;        // access ticket of the queuing group session
  int32_t Type_ = gwctOfficeToPDF;
};

class TGWDocumentConversion {
public:
  // The lower-cased extension of Name (dot included) is an item of List; a
  // name without extension matches nothing.
  static bool HasExtension(const std::string& Name, const std::string& List);
  // PDF, then HTML, then office documents; False leaves Type unchanged.
  static bool GetConversionType(const std::string& AttName, int32_t& Type);
  static bool IsThumbnailName(const std::string& AttName);
  // Only the first attachment, a file whose name can have a thumbnail.
  static bool IsThumbnailAtt(const TAttachments& Attachments, size_t Index);
};

// 32 lower-case hex digits of MD5(OriginalFile + GroupID + ObjectID + the
// type as two hex digits).
std::string QueueKey(const std::string& OriginalFile, const std::string& GroupID, const std::string& ObjectID,
                     int32_t Type);

// Queue file text: one line per item, its four fields URL-encoded, each
// followed by ";"; lines joined with CR LF.
std::string FormatConversionQueue(const std::vector<TGWDocumentConversionQueueItem>& Items);
// The items of a queue file's text: lines trimmed, empty ones skipped, a
// missing field empty, a type that is no number 0.
std::vector<TGWDocumentConversionQueueItem> ParseConversionQueue(const std::string& Text);

}  // namespace gs
