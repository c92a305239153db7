// Unit MailTemplate: HTML mail made from a template file and the pictures
// beside it.
//
// A template file is HTML in the template language (MailTemplateLanguage.h),
// read and parsed once; its folder is listed at the same time, and every
// ".jpg" or ".png" there (lower-case extension) is a candidate picture. For
// each message the template is filled (values HTML-escaped unless trusted)
// and wrapped into a MIME tree:
//
//   multipart/related               Content-Type, MIME-Version: 1.0
//     multipart/alternative
//       text/plain; charset=utf-8   the HTML's text, base64
//       text/html; charset=utf-8    the HTML, base64
//     image/png or image/jpg        one per picture the HTML names: base64,
//                                   inline, Content-ID: <n>
//
// A picture is attached when its file name occurs in the filled HTML; each
// occurrence becomes "cid:" + n, n being the next Content-ID of the process.
// The result starts with the first MIME header: the caller adds From, To,
// Subject and the rest in front.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/MailTemplateLanguage.h"
#include "mime/MimeStructure.h"

namespace gs {

inline constexpr const char* kMimeVersionHeader = "MIME-Version: ";
inline constexpr const char* kContentIDHeader = "Content-ID: ";
inline constexpr const char* kTemplateCharset = "utf-8";
inline constexpr const char* kInlineDisposition = "inline";

// The data of one message; each kind of server mail derives its own.
class TCustomMailInfo {
public:
  virtual ~TCustomMailInfo() = default;
  virtual std::unique_ptr<TVarMap> CreateVariables() = 0;
};

// One parsed template file and its candidate pictures.
class THTMLTemplate {
public:
  // A missing or unreadable file gives an empty template.
  explicit THTMLTemplate(const std::string& TemplatePath);
  void Parse(const std::string& Data);
  // The filled HTML.
  std::string Materialize(const TVarMap* VarMap, TStringProcessor* Preproc) const;
  // Full paths, in name order.
  const std::vector<std::string>& ImageList() const { return FImageList; }

private:
  TMultiElement FTemplateElement;
  std::vector<std::string> FImageList;
};

class TMailTemplate {
public:
  struct TAttachment {
    std::string CID;  // without angle brackets
    std::string FilePath;
  };

  explicit TMailTemplate(const std::string& TemplateFile);

  // The whole MIME message; "" when writing it out fails. A listed picture
  // that cannot be opened raises.
  std::string Materialize(TCustomMailInfo& MailInfo, TStringProcessor* Preproc);
  // The MIME tree of a finished HTML body.
  TRetained<TMailStructure> ParserFromHTMLBody(const std::string& HTMLBody);
  // The tree written out, headers included; "" on any error.
  static std::string SaveParser(TMailStructure& MailParser);

  const THTMLTemplate& HTMLTemplate() const { return *FHTMLTemplate; }

private:
  static std::string NewContentID();
  // Major + "/" + the extension without its dot, lower-cased.
  static std::string MakeMimeType(const std::string& Major, const std::string& Ext);

  std::unique_ptr<THTMLTemplate> FHTMLTemplate;
};

// Content-IDs unique within the process: the first is the start time in
// Unix seconds, each next one more.
class TCIDGenerator {
public:
  TCIDGenerator();
  explicit TCIDGenerator(int64_t Start) : CidCounter(Start) {}
  std::string Generate();

private:
  std::mutex CS;
  int64_t CidCounter;
};

// The process's generator (null outside the unit's life).
TCIDGenerator* CIDGenerator();
// Puts another generator in its place (a test's fixed start) and hands the
// old one back.
std::unique_ptr<TCIDGenerator> ReplaceCIDGenerator(std::unique_ptr<TCIDGenerator> generator);

void InitializeMailTemplate();
void FinalizeMailTemplate();

}  // namespace gs
