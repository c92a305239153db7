/*
 * Converts documents by running Ghostscript or the office program as child processes, or by
 * posting the file to an online converter. Program paths come from the settings or PATH, and both
 * program routes go through RunConverter, which limits the run time. The Ghostscript path is
 * looked up once and then shared under a mutex, while the office program is resolved for each
 * conversion. Temporary names are built from the base name the caller passes, so conversions
 * running at the same time need different base names.
 */
#include "groupware/records/GWDocumentTools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/records/ImageTools.h"
#include "mime/MimeHeaders.h"
#include "net/HTTPUnit.h"
#include "platform/ProcessSpawn.h"

namespace gs {

namespace {

constexpr const char* kDefaultGhostscript = "gs";
constexpr const char* kDefaultOffice = "soffice";
constexpr const char* kOnlineConvertPath = "/convert-to";
constexpr const char* kOnlineUserAgent = "User-Agent: Tarnvek\r\nConnection: close\r\n";
constexpr int kStopGraceMs = 2000;

// The class state of TPDFTools: the program found and whether it was looked for.
std::mutex gGSLock;
std::string gGSPath;
// True with an empty gGSPath means the search was made and found nothing, so it is not repeated on
// each call.
bool gGSLookedUp = false;

// A program named by a setting: a bare name is looked up on PATH; the file
// must be an executable regular file.
std::string ResolveProgram(const std::string& setting, const char* fallback) {
  std::string name = setting.empty() ? std::string(fallback) : setting;
  if (name.find('/') == std::string::npos) name = TSpawnedProcess::FindProgram(name);
  struct stat st {};
  // Directories usually carry the execute bit too, so X_OK alone would accept one; hence the
  // S_ISREG test.
  if (name.empty() || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(name.c_str(), X_OK) != 0)
    return std::string();
  return name;
}

// A file name the programs cannot take for an option: a relative name that
// begins with "-" gets "./" in front.
std::string AsOperand(const std::string& name) {
  return !name.empty() && name[0] == '-' ? "./" + name : name;
}

// The source a converter works on: the name itself, or, for a name holding
// non-ASCII bytes, a copy at ATempFile + its extension (Copy then names it).
std::string WorkSource(const std::string& source, const std::string& tempBase, std::string& copy) {
  copy.clear();
  if (!HasNonAsciiChars(source, 0)) return source;
  const std::string target = tempBase + FileNameExt(source);
  // If the copy fails, the original name is used and copy stays empty, which tells the caller
  // there is nothing to delete.
  if (!CopyFileUtf8(source, target, false, true, false)) return source;
  copy = target;
  return target;
}

}  // namespace

// True means only that the program was started: its exit code is not looked at, and a run stopped
// after TimeoutMs also gives True. Callers that need the result must check the output file.
bool RunConverter(const std::vector<std::string>& Argv, const std::string& WorkDir, int32_t TimeoutMs) {
  TSpawnedProcess child;
  TSpawnOptions options;
  options.OutputFile = "/dev/null";
  options.WorkDir = WorkDir;
  if (!child.Spawn(Argv, options)) return false;
  if (!child.Wait(TimeoutMs)) child.Stop(kStopGraceMs);
  return true;
}

std::string LocateGhostscript() {
  return ResolveProgram(GroupwareRecordsSettings().GhostscriptPath, kDefaultGhostscript);
}

// Takes gGSLock itself, and the mutex is not recursive, so it must not be called with the lock
// held.
bool TPDFTools::GSEngineReady(bool ForceRefresh) {
  std::lock_guard<std::mutex> lock(gGSLock);
  if (ForceRefresh || !gGSLookedUp) {
    gGSPath = LocateGhostscript();
    gGSLookedUp = true;
  }
  return !gGSPath.empty();
}

// Forgets a failed search as well as a found path; the next GSEngineReady resolves the setting
// again.
void TPDFTools::Reset() {
  std::lock_guard<std::mutex> lock(gGSLock);
  gGSPath.clear();
  gGSLookedUp = false;
}

bool TPDFTools::GhostScript(const std::string& PDFFile, const std::string& ATempFile, const std::string& Device,
                            const std::string& DestFile, int32_t PageStart, int32_t PageEnd) {
  if (!GSEngineReady(false)) return false;
  std::string program;
  {
    std::lock_guard<std::mutex> lock(gGSLock);
    // Copied so that the lock is not held during the conversion, which may take long.
    program = gGSPath;
  }
  std::string copy;
  const std::string source = WorkSource(PDFFile, ATempFile, copy);
  // -dSAFER keeps a document from reading or writing files of its own;
  // "%" would make Ghostscript number the output per page, so it is
  // doubled to stand for itself.
  std::string output;
  for (char c : DestFile) output += c == '%' ? std::string("%%") : std::string(1, c);
  std::vector<std::string> argv = {program, "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + Device};
  // Page 0 means no limit on that side; 0 and 0 convert the whole document.
  if (PageStart != 0) argv.push_back("-dFirstPage=" + std::to_string(PageStart));
  if (PageEnd != 0) argv.push_back("-dLastPage=" + std::to_string(PageEnd));
  argv.push_back("-sOutputFile=" + output);
  argv.push_back("-q");
  argv.push_back(AsOperand(source));
  const bool started = RunConverter(argv, std::string(), kConverterTimeoutMs);
  // Set only when WorkSource made a copy, so the caller's own file is never deleted here.
  if (!copy.empty()) DeleteFileUtf8(copy, true);
  return started;
}

bool TPDFTools::CreatePDFImage(const std::string& PDFFile, const std::string& ATempFile, std::string& ImageFile) {
  // The caller's name is changed even when the conversion then fails: "/tmp/a" becomes
  // "/tmp/a.png".
  ImageFile += ".png";
  return GhostScript(PDFFile, ATempFile, "png16m", ImageFile, 1, 1);
}

std::string TPDFTools::ExtractPDFText(const std::string& FileName, const std::string& TempFile) {
  // The "_pdf" suffix keeps a copy of the source apart from the text output, which goes to
  // TempFile itself.
  if (!GhostScript(FileName, TempFile + "_pdf", "txtwrite", TempFile, 0, 0)) return std::string();
  return LoadFileToString(TempFile, true, true, false);
}

std::string TLibreOfficeConverter::ProgramPath() const {
  return ResolveProgram(GroupwareRecordsSettings().LibreOfficePath, kDefaultOffice);
}

bool TLibreOfficeConverter::ConvertDocument(const std::string& OfficeFile, const std::string& ATempFile,
                                            const std::string& DestFile, const std::string& OutputFilter) const {
  const std::string program = ProgramPath();
  if (program.empty()) return false;
  std::string copy;
  std::error_code ec;
  const std::filesystem::path source =
      std::filesystem::absolute(WorkSource(OfficeFile, ATempFile, copy), ec);
  std::string destExt = FileNameExt(DestFile);
  if (!destExt.empty()) destExt.erase(0, 1);
  const std::string folder = source.parent_path().string();
  // A profile of its own lets this run work beside another office instance; with a shared profile
  // the call would be handed to the running one or refused.
  const std::string profile = ATempFile + ".profile";
  // Nothing is put between extension and filter, so OutputFilter must bring its own colon: "pdf"
  // and ":writer_pdf_Export" give "pdf:writer_pdf_Export".
  const std::vector<std::string> argv = {program,
                                         "-env:UserInstallation=file://" + std::filesystem::absolute(profile, ec).string(),
                                         "--headless",
                                         "--invisible",
                                         "--convert-to",
                                         destExt + OutputFilter,
                                         "--outdir",
                                         folder,
                                         source.string()};
  bool result = false;
  if (RunConverter(argv, folder, kConverterTimeoutMs)) {
    std::filesystem::path produced = source;
    // The office program names its output after the source, in the --outdir folder: "/tmp/t1.docx"
    // converted to PDF appears as "/tmp/t1.pdf".
    produced.replace_extension(FileNameExt(DestFile));
    // With equal extensions the produced name would be the source itself, and the move would take
    // the source away.
    result = produced.string() != source.string() && MoveFileWriteThrough(produced.string(), DestFile, true);
  }
  std::filesystem::remove_all(profile, ec);
  if (!copy.empty()) DeleteFileUtf8(copy, true);
  return result;
}

// Base64 keeps the name ASCII, "/" is replaced as it would read as a path separator, and the plain
// extension still shows the format: "a.doc" becomes "YS5kb2M=.doc".
std::string TLibreOfficeConverter::UploadName(const std::string& OfficeFile) {
  std::string name = std::filesystem::path(OfficeFile).filename().string();
  std::string encoded = Base64EncodeStr(name);
  for (char& c : encoded)
    if (c == '/') c = '_';
  return encoded + FileNameExt(name);
}

bool TLibreOfficeConverter::ConvertDocumentOnline(const std::string& LibreURL, const std::string& OfficeFile,
                                                  const std::string& DestFile) {
  bool shortRead = false;
  const std::string data = LoadFileToString(OfficeFile, false, true, false, &shortRead);
  // A partly read document is not uploaded.
  if (shortRead) return false;
  std::string format = FileNameExt(DestFile);
  if (!format.empty()) format.erase(0, 1);
  const std::string boundary = "----=_Part_" + THeaderTools::GenerateBoundary();
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n";
  body += "Content-Disposition: form-data; name=\"format\"\r\n\r\n" + format + "\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Type: application/octet-stream; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n";
  body += "Content-Disposition: form-data; name=\"data\"; filename=\"" + UploadName(OfficeFile) + "\"\r\n\r\n";
  body += data + "\r\n--" + boundary + "--\r\n";
  std::string headers = kOnlineUserAgent;
  headers += "Content-Type: multipart/form-data; boundary=\"" + boundary + "\"\r\n";
  // Counts the multipart body alone; the "POST" line put before it in the call below is not
  // included.
  headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  int32_t error = 0;
  const std::string answer = DownloadURL(LibreURL + kOnlineConvertPath, false, "POST\r\n" + body, headers, 0,
                                         std::string(), nullptr, false, &error, false, 0, nullptr);
  // The answer is the name of a file holding the converted document, not its content; it is moved
  // to DestFile, or deleted if the move fails.
  if (answer.empty()) return false;
  if (MoveFileWriteThrough(answer, DestFile, false)) return true;
  DeleteFileUtf8(answer, false);
  return false;
}

}  // namespace gs
