// Outside document converters: the office suite's console converter turns
// office and HTML documents into PDF or PNG files, an online conversion
// service does the same from an uploaded file, and Ghostscript renders a PDF
// page to PNG or extracts a PDF's text. Programs always start with an argument
// vector (never a shell) and are killed at their time-out; callers judge
// success by the output file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gs {

// A converter still running after this long is killed.
inline constexpr int32_t kConverterTimeoutMs = 60000;

// Runs argv with stdin from /dev/null and its output discarded, in WorkDir
// ("" keeps ours), for at most TimeoutMs; a child still running then is
// killed (its whole process group). True when the program was started; its
// exit code is not looked at.
bool RunConverter(const std::vector<std::string>& Argv, const std::string& WorkDir, int32_t TimeoutMs);

// The Ghostscript program: the setting GhostscriptPath ("gs" when empty), a
// bare name looked up on PATH; "" when it is not there or not executable.
std::string LocateGhostscript();

class TPDFTools {
public:
  // True when Ghostscript was found; looked for once per process unless
  // ForceRefresh asks again.
  static bool GSEngineReady(bool ForceRefresh);
  // Runs Ghostscript (-dSAFER, -dBATCH, -dNOPAUSE) with Device on PDFFile,
  // writing DestFile; PageStart / PageEnd of 0 leave that bound open. A source
  // whose name holds non-ASCII bytes is worked on as ATempFile + its
  // extension. True when the program was started.
  static bool GhostScript(const std::string& PDFFile, const std::string& ATempFile, const std::string& Device,
                          const std::string& DestFile, int32_t PageStart, int32_t PageEnd);
  // Page 1 as a 24-bit colour PNG: ImageFile becomes ImageFile + ".png".
  static bool CreatePDFImage(const std::string& PDFFile, const std::string& ATempFile, std::string& ImageFile);
  // The text of every page ("" on failure); TempFile is read and deleted.
  static std::string ExtractPDFText(const std::string& FileName, const std::string& TempFile);
  // Forgets the looked-up program: the next use looks for it again.
  static void Reset();
};

class TLibreOfficeConverter {
public:
  explicit TLibreOfficeConverter(std::string AInstallPath) : InstallPath(std::move(AInstallPath)) {}
  // The office converter: the setting LibreOfficePath, else "soffice" on PATH.
  std::string ProgramPath() const;
  // Converts OfficeFile to the format named by DestFile's extension (plus
  // OutputFilter) and moves the result onto DestFile. The converter runs
  // with a profile of its own under ATempFile, so two conversions never wait
  // for each other; a non-ASCII source is converted as ATempFile + its
  // extension. True when the result reached DestFile.
  bool ConvertDocument(const std::string& OfficeFile, const std::string& ATempFile, const std::string& DestFile,
                       const std::string& OutputFilter) const;
  // Uploads OfficeFile to LibreURL + "/convert-to" (http or https only, the
  // certificate checked) and stores the answer's body as DestFile.
  static bool ConvertDocumentOnline(const std::string& LibreURL, const std::string& OfficeFile,
                                    const std::string& DestFile);
  // The name the online service sees: Base64 of the file name ("/" as "_")
  // followed by its extension.
  static std::string UploadName(const std::string& OfficeFile);

  std::string InstallPath;
};

}  // namespace gs
