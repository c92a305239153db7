/*
 * Turns a filled HTML template into the text of a MIME mail with its pictures embedded. The folder
 * is listed and the template parsed at construction; each message then passes through filling,
 * tree building in ParserFromHTMLBody and writing in SaveParser. Content-IDs come from one
 * process-wide generator shared by all templates, so InitializeMailTemplate must run before mails
 * with pictures are made, and FinalizeMailTemplate after the last of them.
 */
#include "config/MailTemplate.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "mime/MimeUnitText.h"
#include "platform/Streams.h"

namespace gs {

namespace {

// Owned through a raw pointer. Readers only load it and take no hold on the object, so a generator
// may be freed only once no thread is still using it.
constinit std::atomic<TCIDGenerator*> gCIDGenerator{nullptr};

// Pictures are taken by their exact lower-case extensions only.
bool IsPictureName(const std::string& name) {
  // The dot == 0 test refuses a bare ".png", which has no stem; "logo.old.png" passes because only
  // the last dot counts.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot);
  return ext == ".jpg" || ext == ".png";
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- THTMLTemplate ----------------------------------------------------------------------

THTMLTemplate::THTMLTemplate(const std::string& TemplatePath) {
  // The file is taken as it is: a byte-order mark stays part of the text.
  Parse(LoadFileToString(TemplatePath, false, true, false));
  const size_t slash = TemplatePath.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? std::string() : TemplatePath.substr(0, slash + 1);
  TSearchRecUTF8 rec;
  for (uint32_t err = FindFirstUtf8((folder.empty() ? "./" : folder) + "*", faAnyFile, rec); err == 0;
       err = FindNextUtf8(rec))
    if ((rec.Attr & faDirectory) == 0 && IsPictureName(rec.Name)) FImageList.push_back(folder + rec.Name);
  FindCloseUtf8(rec);
  // The listing order of a folder is the file system's: name order makes the
  // Content-IDs of a message follow the same order everywhere.
  std::sort(FImageList.begin(), FImageList.end());
}

// The parser only appends, so the old elements are cleared first; without that a second Parse
// would add to the earlier template.
void THTMLTemplate::Parse(const std::string& Data) {
  FTemplateElement.Elements.clear();
  TTemplateParser::Parse(FTemplateElement, Data);
}

std::string THTMLTemplate::Materialize(const TVarMap* VarMap, TStringProcessor* Preproc) const {
  return FTemplateElement.Materiaze(VarMap, Preproc, true);
}

// ---- TMailTemplate --------------------------------------------------------------------------

TMailTemplate::TMailTemplate(const std::string& TemplateFile)
    : FHTMLTemplate(std::make_unique<THTMLTemplate>(TemplateFile)) {}

std::string TMailTemplate::Materialize(TCustomMailInfo& MailInfo, TStringProcessor* Preproc) {
  // The variables must outlive the filling, because the elements read their values straight from
  // this map.
  const std::unique_ptr<TVarMap> vars = MailInfo.CreateVariables();
  const TRetained<TMailStructure> tree = ParserFromHTMLBody(FHTMLTemplate->Materialize(vars.get(), Preproc));
  return SaveParser(*tree);
}

TRetained<TMailStructure> TMailTemplate::ParserFromHTMLBody(const std::string& HTMLBody) {
  TRetained<TMailStructure> root(new TMailStructure(new TContentTypeHeader("multipart/related", "", "", ""), false));
  root->AddCreateHeader(kMimeVersionHeader, "1.0");

  std::string html = HTMLBody;
  std::vector<TAttachment> attachments;
  // Names are swapped for "cid:" references before either text part is built, so both parts come
  // from the same final HTML. With the next ID 1700000000, src="logo.png" becomes
  // src="cid:1700000000". A picture the HTML does not name uses up no ID.
  for (const std::string& path : FHTMLTemplate->ImageList()) {
    const std::string name = FileNameOf(path);
    if (html.find(name) == std::string::npos) continue;
    attachments.push_back({NewContentID(), path});
    ReplaceInPlace(html, name, "cid:" + attachments.back().CID, true, true);
  }

  TMailStructure* alternative = root->AddMultiPart("multipart/alternative");
  alternative->AddBodyPartString("text/plain", HTMLToUTF8Text(html, kTemplateCharset), me8bit, kTemplateCharset,
                                 meBase64);
  alternative->AddBodyPartString("text/html", html, me8bit, kTemplateCharset, meBase64);

  for (const TAttachment& attachment : attachments) {
    const std::string name = FileNameOf(attachment.FilePath);
    auto* file = new TFileStream(attachment.FilePath, fmOpenRead | fmShareDenyNone);
    // The rfind cannot miss here: ImageList holds only names that passed IsPictureName, so an
    // extension is present.
    TMailStructure* part = root->AddAttachmentPart(MakeMimeType("image", name.substr(name.rfind('.'))), file, name,
                                                   true, kInlineDisposition);
    // The ID is empty when no generator was installed; the part then goes out without this header.
    if (!attachment.CID.empty()) part->AddCreateHeader(kContentIDHeader, "<" + attachment.CID + ">");
  }
  return root;
}

std::string TMailTemplate::SaveParser(TMailStructure& MailParser) {
  try {
    // The text is local to the try block, so a failure halfway drops the partial output instead of
    // returning it.
    std::string text;
    MailParser.SaveToString(text, false);
    return text;
  } catch (...) {
    return std::string();
  }
}

std::string TMailTemplate::NewContentID() {
  // Loaded once, so that the null test and the call use the same pointer.
  TCIDGenerator* generator = gCIDGenerator.load();
  return generator ? generator->Generate() : std::string();
}

std::string TMailTemplate::MakeMimeType(const std::string& Major, const std::string& Ext) {
  return Major + "/" + LowerCaseAscii(!Ext.empty() && Ext[0] == '.' ? Ext.substr(1) : Ext);
}

// ---- TCIDGenerator ----------------------------------------------------------------------------

TCIDGenerator::TCIDGenerator() {
  // std::time reports failure as -1; counting then starts at 0.
  const std::time_t now = std::time(nullptr);
  CidCounter = now == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(now);
}

std::string TCIDGenerator::Generate() {
  // The lock makes reading and raising the counter one step, so two threads cannot draw the same
  // number.
  std::lock_guard<std::mutex> guard(CS);
  return std::to_string(CidCounter++);
}

TCIDGenerator* CIDGenerator() { return gCIDGenerator.load(); }

// Ownership moves both ways in one atomic exchange; passing null leaves the process without a
// generator.
std::unique_ptr<TCIDGenerator> ReplaceCIDGenerator(std::unique_ptr<TCIDGenerator> generator) {
  return std::unique_ptr<TCIDGenerator>(gCIDGenerator.exchange(generator.release()));
}

void InitializeMailTemplate() {
  // Keeps a generator that is already there. The test and the store are separate steps, so this
  // must not run on two threads at once.
  if (!gCIDGenerator.load()) gCIDGenerator.store(new TCIDGenerator());
}

void FinalizeMailTemplate() { delete gCIDGenerator.exchange(nullptr); }

}  // namespace gs
