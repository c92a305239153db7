// 64-bit file offsets and sizes on 32-bit builds too.
#define _FILE_OFFSET_BITS 64

#include "mime/MimeUnitFiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>

#include "Components/Lib/BaseClassUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "mime/MailParser.h"
#include "platform/DescriptorIO.h"
#include "platform/SafeSave.h"

namespace gs {

namespace {

// Edits headers at the top of message files, copies files with leading dots doubled or undoubled,
// and fetches body text. A header edit reads the header block into memory, changes it there, then
// writes the new block followed by the source from the old block's length on, so the body is
// copied without being parsed. That length must be taken before the block changes. Fetching body
// text instead goes through TMailParser, on a temporary unstuffed copy where asked. Failures come
// back as false or an empty file name.
constexpr size_t kMaxHeaderBlock = 65535;
constexpr int32_t kMaxHeaderLines = 2048;
constexpr size_t kCopyBlock = 65535;
constexpr const char* kAddFailed = "Mime Class: Could not add file header (%s->%s)";
constexpr const char* kChangeFailed = "Mime Class: Could not change file header (%s->%s)";
constexpr const char* kDefaultBodyTypes = "text/(html|plain)";
constexpr const char* kMultipartTypes = "multipart/.*";

// A descriptor closed when it goes out of scope.
struct TFd {
  int fd = -1;
  explicit TFd(int f) : fd(f) {}
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

std::string TrimValue(const std::string& value) {
  size_t b = 0, e = value.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(value[b])) ++b;
  while (e > b && blank(value[e - 1])) --e;
  return value.substr(b, e - b);
}

// The value as it may stand in a header: a line break followed by a space
// or TAB is a fold and stays (as CR LF); any other CR or LF would start a
// line of its own and becomes a space.
std::string SafeHeaderValue(const std::string& value) {
  const std::string v = TrimValue(value);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\r' && v[i] != '\n') {
      out += v[i];
      continue;
    }
    size_t j = i + 1;
    if (v[i] == '\r' && j < v.size() && v[j] == '\n') ++j;
    if (j < v.size() && (v[j] == ' ' || v[j] == '\t')) out += "\r\n";
    else out += ' ';
    // CR LF counts as one break, and the loop goes on at j, so the blank of a fold is kept: a, CR
    // LF, b gives "a b", while a, CR LF, space, b stays as it is.
    i = j - 1;
  }
  return out;
}

// The name is joined as it stands and must bring its own colon.
std::string HeaderLine(const std::string& name, const std::string& value) {
  return name + SafeHeaderValue(value) + "\r\n";
}

// Values are repaired, but a name with a line break is refused by the callers, as it would put
// extra lines into the block.
bool NameIsSafe(const std::string& name) { return name.find_first_of("\r\n") == std::string::npos; }

// Where a header goes when not at the top: before the line that ends the
// block (after the last LF that precedes its final byte).
void InsertBeforeLastLine(std::string& block, const std::string& line) {
  size_t pos = 0;
  if (block.size() >= 2) {
    // The search starts one byte before the final LF, so that LF is not found. In "A: 1", CR LF,
    // CR LF (8 bytes) it finds the LF at 5, and the line goes in at 6, before the empty line.
    const size_t lf = block.rfind('\n', block.size() - 2);
    if (lf != std::string::npos) pos = lf + 1;
  }
  block.insert(pos, line);
}

std::string FileExtension(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  const size_t slash = fileName.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return fileName.substr(dot);
}

// Without a new name the extension is doubled, so "a.eml" gives "a.eml.eml" beside the source. A
// name without extension gives itself, and the file is then rewritten in place.
std::string TargetName(const std::string& fileName, const std::string& newFileName) {
  return newFileName.empty() ? fileName + FileExtension(fileName) : newFileName;
}

bool IsLineStartBlank(const std::string& s, size_t pos) { return pos < s.size() && (s[pos] == ' ' || s[pos] == '\t'); }

}  // namespace

bool ReadFileHeaderBlock(const std::string& fileName, std::string& headerBlock) {
  headerBlock.clear();
  TFd f(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return false;
  // A header longer than the block limit is cut there, so no more is read.
  std::string data(kMaxHeaderBlock, '\0');
  size_t have = 0;
  while (have < data.size()) {
    const ssize_t r = ReadSome(f.fd, data.data() + have, data.size() - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  data.resize(have);
  size_t lineStart = 0;
  int32_t lines = 0;
  for (size_t lf = data.find('\n'); lf != std::string::npos; lf = data.find('\n', lineStart)) {
    const size_t len = lf - lineStart + 1;
    // len includes the LF. The block ends with an empty line or one holding a single dot, with or
    // without CR; the test on lines lets an empty first line pass.
    if (lines > 0 && (len == 1 || (len == 2 && (data[lineStart] == '.' || data[lineStart] == '\r')) ||
                      (len == 3 && data.compare(lineStart, 3, ".\r\n") == 0))) {
      headerBlock = data.substr(0, lf + 1);
      return true;
    }
    lineStart = lf + 1;
    // The cut loses nothing in an edit: the lines after it are copied along with the body, from
    // the block's length on.
    if (++lines == kMaxHeaderLines) {
      headerBlock = data.substr(0, lineStart);
      return true;
    }
  }
  headerBlock = std::move(data);
  return true;
}

// bodyOffset is the length of the block as it was read from the source, not that of headerBlock.
bool WriteHeaderAndCopyBody(const std::string& sourceFile, const std::string& destFile, int64_t bodyOffset,
                            const std::string& headerBlock) {
  TFd src(::open(sourceFile.c_str(), O_RDONLY | O_CLOEXEC));
  const bool sourceOpen = src.fd >= 0 && lseek(src.fd, bodyOffset, SEEK_SET) == bodyOffset;
  // Without a source the destination gets the header alone; a destination
  // that is the source itself is then left as it is.
  if (!sourceOpen && ResolveLinkTarget(sourceFile) == ResolveLinkTarget(destFile)) return false;
  const bool written = SaveFileSafelyWith(destFile, kSafeSaveSuffix, [&](int fd) {
    if (!WriteWholeFd(fd, headerBlock.data(), headerBlock.size())) return false;
    if (!sourceOpen) return true;
    std::string buf(kCopyBlock, '\0');
    for (;;) {
      const ssize_t r = ReadSome(src.fd, buf.data(), buf.size());
      if (r < 0) return false;
      if (r == 0) return true;
      if (!WriteWholeFd(fd, buf.data(), static_cast<size_t>(r))) return false;
    }
  });
  // A file with the header alone may have been written, but that still counts as failure.
  return sourceOpen && written;
}

std::string AddFileHeader(const std::string& fileName, const std::string& headerName, const std::string& value,
                          const std::string& newFileName, bool atTop) {
  const std::string target = TargetName(fileName, newFileName);
  std::string block;
  if (NameIsSafe(headerName) && ReadFileHeaderBlock(fileName, block)) {
    // The body begins here in the source. With a 400 byte block and a 20 byte line, 420 bytes are
    // written and the copy starts at 400.
    const int64_t oldLength = static_cast<int64_t>(block.size());
    const std::string line = HeaderLine(headerName, value);
    if (atTop) block.insert(0, line);
    else InsertBeforeLastLine(block, line);
    if (WriteHeaderAndCopyBody(fileName, target, oldLength, block)) return target;
  }
  LogErrorFmt(kAddFailed, {fileName, target});
  return std::string();
}

void ReplaceHeaderInBlock(std::string& block, const std::string& headerName, const std::string& value,
                          bool addIfMissing, bool removeOnly) {
  const std::string trimmed = Trim(headerName);
  size_t start = std::string::npos;
  if (!headerName.empty() && block.compare(0, headerName.size(), headerName) == 0) {
    start = 0;
  } else if (!trimmed.empty()) {
    // Only the first match is taken. Without its outer blanks "Subject: " also finds "subject:x".
    // The name must carry its colon, or "To" would match "Topic:" too.
    for (size_t lf = block.find('\n'); lf != std::string::npos; lf = block.find('\n', lf + 1)) {
      if (SameTextAscii(std::string_view(block).substr(lf + 1, trimmed.size()), trimmed)) {
        start = lf + 1;
        break;
      }
    }
  }
  const std::string line = removeOnly ? std::string() : HeaderLine(headerName, value);
  if (start == std::string::npos) {
    if (addIfMissing && !removeOnly) InsertBeforeLastLine(block, line);
    return;
  }
  // The line and its continuation lines, as far as the last one ends with LF.
  size_t end = start;
  // For a header folded over two lines end moves past both, so no continuation line is left behind
  // to join the header above.
  for (size_t lf = block.find('\n', start); lf != std::string::npos; lf = block.find('\n', lf + 1)) {
    end = lf + 1;
    if (!IsLineStartBlank(block, end)) break;
  }
  block.replace(start, end - start, line);
}

std::string ChangeFileHeader(const std::string& fileName, const std::string& headerName, const std::string& value,
                             bool addIfMissing, const std::string& newFileName, bool removeOnly, bool isMask) {
  const std::string target = TargetName(fileName, newFileName);
  std::string block;
  if (NameIsSafe(headerName) && ReadFileHeaderBlock(fileName, block)) {
    const int64_t oldLength = static_cast<int64_t>(block.size());
    if (isMask) {
      // The mask is held against each name with its colon added, so "X-*" fits "X-Test:".
      const std::string mask = Trim(headerName);
      // Names are taken from the block as it was; each is changed in the
      // block as it stands, so repeated headers go one after the other.
      std::vector<std::string> names;
      for (size_t pos = 0; pos < block.size();) {
        size_t lf = block.find('\n', pos);
        if (lf == std::string::npos) lf = block.size();
        const std::string_view lineText = std::string_view(block).substr(pos, lf - pos);
        const size_t colon = lineText.find(':');
        // Continuation lines are passed over, since a colon in folded text would look like the end
        // of a name.
        if (!lineText.empty() && lineText[0] != ' ' && lineText[0] != '\t' && colon != std::string_view::npos) {
          std::string name = Trim(lineText.substr(0, colon)) + ":";
          if (WildcardMatch(name, mask, true)) names.push_back(std::move(name));
        }
        pos = lf + 1;
      }
      for (const std::string& name : names) ReplaceHeaderInBlock(block, name, value, false, removeOnly);
    } else {
      ReplaceHeaderInBlock(block, headerName, value, addIfMissing, removeOnly);
    }
    if (WriteHeaderAndCopyBody(fileName, target, oldLength, block)) return target;
  }
  LogErrorFmt(kChangeFailed, {fileName, target});
  return std::string();
}

std::string RemoveFileHeader(const std::string& fileName, const std::string& headerName,
                             const std::string& newFileName, bool isMask) {
  // A header that is not there is no failure: the target is still written, with the block
  // unchanged, and its name returned.
  return ChangeFileHeader(fileName, headerName, std::string(), false, newFileName, true, isMask);
}

bool CopyFileWithDotStuffing(const std::string& sourceFile, bool removeStuffing, const std::string& destFile) {
  if (sourceFile.empty()) return false;
  TFd src(::open(sourceFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd < 0) return false;
  std::string pending;
  bool atLineStart = true;
  return SaveFileSafelyWith(destFile, kSafeSaveSuffix, [&](int fd) {
    std::string in(kCopyBlock, '\0');
    std::string out;
    // The first byte of a line decides alone, except for a "." whose next
    // byte (a second "." or the line's end) may lie in the next read.
    for (;;) {
      const ssize_t r = ReadSome(src.fd, in.data(), in.size());
      if (r < 0) return false;
      out.clear();
      for (ssize_t i = 0; i < r; ++i) {
        const char c = in[static_cast<size_t>(i)];
        // Removing turns "..a" into ".a" and leaves ".a" alone; adding turns ".a" into "..a".
        if (!pending.empty()) {
          // pending is the "." that began the line.
          if (removeStuffing) out += c == '.' ? "." : std::string(".") + c;
          else out += std::string("..") + c;
          pending.clear();
          atLineStart = c == '\n';
          continue;
        }
        if (atLineStart && c == '.') {
          pending = ".";
          atLineStart = false;
          continue;
        }
        out += c;
        atLineStart = c == '\n';
      }
      if (r == 0) {
        // A lone "." at the end without line end is one byte: left alone.
        out += pending;
        return WriteWholeFd(fd, out.data(), out.size());
      }
      if (!WriteWholeFd(fd, out.data(), out.size())) return false;
    }
  });
}

std::string WildcardToRegex(const std::string& mask) { return ReplaceFlags(mask, "*", ".*", rfReplaceAll); }

std::string MaskListToRegex(const std::string& mask, bool isList) {
  if (!isList) return WildcardToRegex(mask);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t semi = mask.find(';', pos);
    if (!out.empty() || pos > 0) out += '|';
    out += "(" + WildcardToRegex(mask.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos)) + ")";
    if (semi == std::string::npos) return out;
    pos = semi + 1;
  }
}

namespace {

// A private copy of a file beside it under a unique name, removed with the
// object: concurrent readers of one file each get their own.
class TUnstuffedCopy {
public:
  explicit TUnstuffedCopy(const std::string& fileName) {
    std::string pattern = fileName + ".XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return;
    ::close(fd);
    // Set before the copy is made, so that the destructor also removes a file whose copying
    // failed.
    FName = pattern;
    if (!CopyFileWithDotStuffing(fileName, true, FName)) FailedCopy = true;
  }
  ~TUnstuffedCopy() {
    if (!FName.empty()) unlink(FName.c_str());
  }
  TUnstuffedCopy(const TUnstuffedCopy&) = delete;
  TUnstuffedCopy& operator=(const TUnstuffedCopy&) = delete;
  const std::string& Name() const { return FName; }
  // Name() is empty when no file could be created; FailedCopy marks one that exists but could not
  // be filled.
  bool FailedCopy = false;

private:
  std::string FName;
};

}  // namespace

// body comes from the first part that fits the mask, while allBodies gets every part found.
// lineCount is set only when true is returned.
bool GetMessageBodyText(const std::string& fileName, std::string& body, int32_t maxLength, int32_t& lineCount,
                        const std::string& mimeTypeMask, TMIMEPartInfo* partInfo, bool /*unused1*/,
                        bool skipAttachments, bool excludeMask, std::string* partName, bool maskIsList,
                        bool /*unused2*/, std::vector<std::string>* allBodies, bool* truncated, bool dotStuffed) {
  body.clear();
  if (truncated) *truncated = false;
  // Declared before the parsed message, so the temporary file is deleted only after the message
  // has been released.
  std::unique_ptr<TUnstuffedCopy> copy;
  std::string source = fileName;
  try {
    if (dotStuffed) {
      copy = std::make_unique<TUnstuffedCopy>(fileName);
      if (copy->Name().empty() || copy->FailedCopy) return false;
      source = copy->Name();
    }
    TRetained<TMailParser> msg(TMailParser::ParseFile(source, false));
    if (!msg) return false;
    TMimeFindAttributes attrib;
    if (!mimeTypeMask.empty()) {
      attrib.MatchMimeType = MaskListToRegex(mimeTypeMask, maskIsList);
    } else {
      attrib.MatchMimeType = kDefaultBodyTypes;
      // A part without Content-Type counts as plain text by the MIME rules, so the default mask
      // takes it too.
      attrib.MatchNoContentType = true;
    }
    // The lookahead turns the mask round: for "text/html" it refuses text/html and the multipart
    // types and accepts image/png. Multiparts are refused because they are containers for other
    // parts.
    if (excludeMask) attrib.MatchMimeType = "^(?!(" + attrib.MatchMimeType + ")|(multipart/.*)).*$";
    attrib.SkipAttachments = skipAttachments;
    std::vector<TMailStructure*> found;
    msg->FindAllParts(attrib, found, allBodies ? 0 : 1);
    if (found.empty()) return false;
    // These texts are added to what the list already holds and are not cut by maxLength.
    if (allBodies)
      for (TMailStructure* part : found) allBodies->push_back(part->BodyText(false));
    TMailStructure* first = found.front();
    // Without a Content-Type header, partName and partInfo are left as the caller set them.
    if (TContentTypeHeader* ct = first->ContentType(false)) {
      if (partName) *partName = ct->Name().substr(0, 255);
      if (partInfo) {
        partInfo->Charset = ct->Charset();
        partInfo->Part = first->PartId();
        TMimeFindAttributes multi;
        multi.MatchMimeType = kMultipartTypes;
        partInfo->Multipart = msg->FindPart(multi) != nullptr;
      }
    }
    body = first->BodyText(false);
    // A maxLength of 0 or less sets no limit. The cut length comes from UTF8SafeLength, as a cut
    // at exactly maxLength could split a multi-byte character.
    if (maxLength > 0 && body.size() > static_cast<size_t>(maxLength)) {
      if (truncated) *truncated = true;
      body.resize(static_cast<size_t>(UTF8SafeLength(body, maxLength)));
    }
    // Counted after the cut, as LFs plus one: "a", LF, "b" gives 2, and so does "a", LF.
    lineCount = body.empty() ? 0 : static_cast<int32_t>(std::count(body.begin(), body.end(), '\n')) + 1;
    return true;
  } catch (const std::exception& e) {
    TLoggerService::Log(e);
    body.clear();
    return false;
  }
}

}  // namespace gs
