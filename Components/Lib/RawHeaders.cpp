/*
 * Extracts mail-style header values from files, from strings and from a text file already open.
 * THeaderLines feeds ReadHeaderValue line by line from a file or a string, and the short getters
 * call it with a fixed mode. ReadPartHeaders instead consumes a block from the caller's open file,
 * returning its raw text along with the parsed content fields. In both scans a blank line ends the
 * block, a line starting with a space or tab continues the one before, and byte and line limits
 * bound the work. GetHeaderLineValue searches a block in memory and does not join continuation
 * lines.
 */
#include "Components/Lib/RawHeaders.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnit.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";
// This byte never occurs in valid UTF-8, so it can mark the end of a raw header without clashing
// with such text.
constexpr char kRawSeparator = '\xFF';
constexpr size_t kMaxNameAsWritten = 255;
// A file scan never needs more than this: beyond it the line text alone
// exceeds kRawHeaderMaxBytes even if every line read had a two-byte line end.
constexpr size_t kFileScanBytes = kRawHeaderMaxBytes + 1 + 2 * (kRawHeaderMaxLines + 1);
constexpr size_t kFileChunk = 8192;

// The colon is part of each name, so the name's length is also the offset where the value starts.
constexpr const char* kContentTypeName = "content-type:";
constexpr const char* kContentTransferEncodingName = "content-transfer-encoding:";
constexpr const char* kContentDispositionName = "content-disposition:";
constexpr const char* kContentIdName = "content-id:";

// Only s is lowered while comparing; lowerPrefix must already be in lower case, or its capitals
// never match. An empty prefix matches any line.
bool StartsNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i)
    if (LowerAscii(s[i]) != lowerPrefix[i]) return false;
  return true;
}

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

std::string_view TrimSpacesView(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Lines of a header block, from a string (a line runs to LF and loses its
// trailing blanks) or from the start of a file (ended by LF, CR LF or CR, as
// the text-file reader ends them, and kept as read). Counts what it hands out.
class THeaderLines {
public:
  explicit THeaderLines(std::string_view text) : FData(text), FFromText(true) {}
  explicit THeaderLines(const std::string& fileName) : FFromText(false) {
    AssignFileUtf8(FFile, fileName, true);
    ResetFileUtf8(FFile, 0, 1, true);
    // IOResult returns the last I/O error and resets it, so a file that cannot be opened shows up
    // only through Opened.
    FOpen = IOResult() == 0;
  }
  ~THeaderLines() {
    if (FOpen) CloseFileVar(FFile);
    IOResult();
  }
  THeaderLines(const THeaderLines&) = delete;
  THeaderLines& operator=(const THeaderLines&) = delete;

  bool Opened() const { return FFromText || FOpen; }
  // FBytes holds line text without line ends. Next counts a line before handing it out, so the
  // check belongs after each Next.
  bool OverLimits() const { return FBytes > kRawHeaderMaxBytes || FLines > kRawHeaderMaxLines; }

  // The view points into the message text or into FBuffer, which can move when more is read.
  // Whatever is needed from a line must be copied before the next call.
  bool Next(std::string_view& line) {
    if (FFromText) return NextFromText(line);
    return NextFromFile(line);
  }

private:
  bool NextFromText(std::string_view& line) {
    if (FPos >= FData.size()) return false;
    const size_t lf = FData.find('\n', FPos);
    const size_t end = lf == std::string_view::npos ? FData.size() : lf;
    size_t last = end;
    // The trim stops at FPos so it cannot run into the previous line. A line of blanks alone
    // becomes empty here and so ends the headers, whereas from a file it stays as read and counts
    // as a continuation.
    while (last > FPos && (FData[last - 1] == ' ' || FData[last - 1] == '\t' || FData[last - 1] == '\r' ||
                           FData[last - 1] == '\n'))
      --last;
    line = FData.substr(FPos, last - FPos);
    FPos = lf == std::string_view::npos ? FData.size() : lf + 1;
    Count(line);
    return true;
  }

  bool NextFromFile(std::string_view& line) {
    for (;;) {
      const size_t end = FBuffer.find_first_of("\r\n", FPos);
      // A CR at the end of what was read may still be followed by its LF.
      if (end != std::string::npos && (FBuffer[end] == '\n' || end + 1 < FBuffer.size() || FEof)) {
        line = std::string_view(FBuffer).substr(FPos, end - FPos);
        FPos = end + 1;
        if (FBuffer[end] == '\r' && FPos < FBuffer.size() && FBuffer[FPos] == '\n') ++FPos;
        Count(line);
        return true;
      }
      // Fill sets FEof whenever it returns False, so a CR left at the end of the buffer is
      // accepted on the next round instead of looping for ever. If the buffer ends in "A: 1\r" and
      // the next chunk begins with "\n", this extra read makes the two bytes one line end.
      if (Fill() || end != std::string::npos) continue;
      if (FPos >= FBuffer.size()) return false;
      line = std::string_view(FBuffer).substr(FPos);  // the last line, or the cut at the scan bound
      FPos = FBuffer.size();
      Count(line);
      return true;
    }
  }

  // Appends the next chunk of the file; False at its end or at the scan bound.
  bool Fill() {
    if (!FOpen || FEof || FBuffer.size() >= kFileScanBytes) {
      FEof = true;
      return false;
    }
    // The last chunk is cut so that the buffer cannot grow past kFileScanBytes. Text already
    // handed out is kept, which leaves FPos valid after the resize.
    const size_t want = std::min(kFileChunk, kFileScanBytes - FBuffer.size());
    const size_t old = FBuffer.size();
    FBuffer.resize(old + want);
    int64_t got = 0;
    BlockReadVar(FFile, FBuffer.data() + old, static_cast<int64_t>(want), &got);
    FBuffer.resize(old + static_cast<size_t>(got));
    if (got <= 0 || IOResult() != 0) FEof = true;
    return got > 0;
  }

  void Count(std::string_view line) {
    FBytes += line.size();
    ++FLines;
  }

  std::string_view FData;
  std::string FBuffer;
  TFileRec FFile;
  size_t FPos = 0;
  size_t FBytes = 0, FLines = 0;
  bool FFromText;
  bool FOpen = false;
  bool FEof = false;
};

// Whatever ended the line in the source, the raw text gets CR LF, so its length can differ from
// the bytes read.
void AppendRawLine(std::string& out, std::string_view line) {
  out.append(line);
  out += kCRLF;
}

}  // namespace

std::string ReadHeaderValue(const std::string& fileName, const std::string& headerName, bool& found, int32_t mode,
                            const std::string& startAfter, const std::string& messageText) {
  found = false;
  if (fileName.empty() && messageText.empty()) return std::string();
  const std::string name = LowerCaseAscii(Trim(headerName));
  const std::string after = LowerCaseAscii(Trim(startAfter));
  const bool raw = mode == rhRawMarked || mode == rhRaw;

  // Message text wins over the file when both are given. The explicit string_view selects the text
  // constructor; a plain std::string would be taken as a file name.
  std::unique_ptr<THeaderLines> lines = messageText.empty() ? std::make_unique<THeaderLines>(fileName)
                                                            : std::make_unique<THeaderLines>(std::string_view(messageText));
  std::string result;
  int32_t count = 0;
  if (lines->Opened()) {
    // With startAfter given, lines are passed over until one begins with it. That line is not
    // itself tested for the header, and if there is no such line nothing is found.
    bool active = after.empty();
    std::string_view line;
    bool pending = false;
    // When pending is set, the continuation loop below has already read the line that follows a
    // header. It is examined without another Next, or a header standing there would be lost.
    while (pending || lines->Next(line)) {
      pending = false;
      if (lines->OverLimits() || line.empty()) break;
      if (!active) {
        active = StartsNoCase(line, after);
        continue;
      }
      if (!StartsNoCase(line, name)) continue;

      found = true;
      std::string value;
      if (raw) {
        // The name is copied from the line, not from the argument, to keep its original case:
        // "SUBJECT: Hi" found by "subject:" gives "SUBJECT:" and then " Hi" with CR LF.
        value.assign(line.substr(0, std::min(name.size(), kMaxNameAsWritten)));
        AppendRawLine(value, line.substr(name.size()));
      } else {
        value.assign(TrimSpacesView(line.substr(name.size())));
      }
      // Continuation lines, bounded like the outer scan.
      bool over = false;
      while (lines->Next(line)) {
        if (!IsContinuation(line)) {
          pending = true;
          break;
        }
        if ((over = lines->OverLimits())) break;
        if (raw) {
          AppendRawLine(value, line);
        } else {
          value += ' ';
          value.append(line.substr(1));
        }
      }
      // Joining can put a space in front: an empty "Subject:" line continued by " Hi" gives " Hi",
      // trimmed here to "Hi".
      if (!raw) value = TrimSpaces(value);
      ++count;
      if (mode == rhFirst) {
        result = std::move(value);
        break;
      }
      // In marked mode the separator follows each value, the last one included; the joined and raw
      // modes set values end to end with nothing between. A value cut short by the limits is still
      // stored before the scan stops.
      if (mode == rhLast) result = std::move(value);
      else if (mode == rhRawMarked) result.append(value) += kRawSeparator;
      else if (mode == rhJoined || mode == rhRaw) result += value;
      if (over) break;
    }
  }
  // A file that could not be opened gives "0" here, while the early return for no source at all
  // gives an empty text.
  if (mode == rhCount) return std::to_string(count);
  if (mode < rhFirst || mode > rhRaw) return std::string();
  return result;
}

// Drops the found flag, so a missing header and one with an empty value look the same;
// ReadHeaderValue tells them apart.
std::string GetHeaderValue(const std::string& fileName, const std::string& headerName, int32_t mode,
                           const std::string& startAfter, const std::string& messageText) {
  bool found = false;
  return ReadHeaderValue(fileName, headerName, found, mode, startAfter, messageText);
}

std::string GetFileHeader(const std::string& fileName, const std::string& headerName) {
  return GetHeaderValue(fileName, headerName, rhFirst, std::string(), std::string());
}

std::string GetStringHeader(const std::string& messageText, const std::string& headerName) {
  return GetHeaderValue(std::string(), headerName, rhFirst, std::string(), messageText);
}

std::string ReadPartHeaders(TTextRec& file, std::string& contentType, std::string& charset, std::string& boundary,
                            std::string& name, std::string& transferEncoding, std::string* contentTypeLine,
                            std::string* disposition, std::string* contentId, const std::string& firstLine,
                            bool skipLeadingBlank) {
  contentType.clear();
  charset.clear();
  boundary.clear();
  name.clear();
  transferEncoding.clear();
  if (contentTypeLine) contentTypeLine->clear();
  if (disposition) disposition->clear();
  if (contentId) contentId->clear();

  std::string raw, line;
  size_t lineCount = 0;
  // firstLine is treated as a line already read: it goes into raw and through the loop, but does
  // not count towards the line limit.
  bool pending = !firstLine.empty();
  bool sawHeader = pending, skipped = false;
  if (pending) {
    line = firstLine;
    AppendRawLine(raw, line);
  }
  // raw contains the CR LF added to each line, so line ends count towards the byte limit here,
  // unlike in THeaderLines.
  auto over = [&] { return raw.size() > kRawHeaderMaxBytes || lineCount > kRawHeaderMaxLines; };
  auto readLine = [&] {
    ReadLnTextVar(file, line);
    AppendRawLine(raw, line);
    ++lineCount;
  };
  for (;;) {
    if (!pending) {
      if (EofTextVar(file)) break;
      readLine();
    }
    pending = false;
    if (over()) break;
    if (line.empty()) {
      // Only a blank line in front of the headers is skipped; after them it
      // ends the block.
      if (skipLeadingBlank && !skipped && !sawHeader) {
        // Clearing raw keeps the skipped blank line out of the returned text. The flag allows this
        // once; a second blank line ends the block.
        skipped = true;
        raw.clear();
        continue;
      }
      break;
    }
    sawHeader = true;
    std::string header = line;
    bool stop = false;
    // Reads ahead until a line that is no continuation, which stays in line for the next round.
    // When a limit is reached, stop lets the header gathered so far be parsed before the outer
    // loop ends.
    while (!(stop = over()) && !EofTextVar(file)) {
      readLine();
      if (!IsContinuation(line)) {
        pending = true;
        break;
      }
      // One space replaces the first blank of the continuation: "text/plain;" followed by a tab
      // and "charset=x" becomes "text/plain; charset=x".
      header += ' ';
      header.append(line, 1);
    }

    const auto valueAfter = [&](size_t nameLength) { return Trim(std::string_view(header).substr(nameLength)); };
    if (StartsNoCase(header, kContentTransferEncodingName)) {
      transferEncoding = LowerCaseAscii(valueAfter(std::string_view(kContentTransferEncodingName).size()));
    } else if (StartsNoCase(header, kContentTypeName)) {
      const std::string value = valueAfter(std::string_view(kContentTypeName).size());
      // "Text/HTML; charset=x" gives "text/html". Without a ";" find returns npos and the whole
      // value is taken as the type.
      contentType = LowerCaseAscii(Trim(std::string_view(value).substr(0, value.find(';'))));
      name = ExtractParamValue("name", header, ';', false, true, '"');
      boundary = ExtractParamValue("boundary", header, ';', false, true, '"');
      charset = ExtractParamValue("charset", header, ';', false, true, '"');
      if (contentTypeLine) *contentTypeLine = header;
    } else if (StartsNoCase(header, kContentDispositionName)) {
      // The disposition's file name is a fallback, used only while name is still empty.
      if (name.empty()) name = ExtractParamValue("filename", header, ';', false, true, '"');
      if (disposition) *disposition = valueAfter(std::string_view(kContentDispositionName).size());
    } else if (StartsNoCase(header, kContentIdName)) {
      if (contentId) *contentId = valueAfter(std::string_view(kContentIdName).size());
    }
    if (stop) break;
  }
  return raw;
}

std::string ReadFilePartHeaders(const std::string& fileName, bool skipLeadingBlank) {
  TTextRec file;
  AssignTextUtf8(file, fileName, true);
  ResetTextVar(file);
  if (IOResult() != 0) return std::string();
  std::string contentType, charset, boundary, name, encoding;
  // Only the raw text is wanted here; the parsed fields land in locals and are dropped.
  std::string raw = ReadPartHeaders(file, contentType, charset, boundary, name, encoding, nullptr, nullptr, nullptr,
                                    std::string(), skipLeadingBlank);
  CloseTextVar(file);
  // Resets any error left by reading or closing, so that it does not surface in a later, unrelated
  // IOResult check.
  IOResult();
  return raw;
}

std::string GetHeaderLineValue(const std::string& block, const std::string& headerName) {
  if (headerName.empty()) return std::string();
  const std::string key = LowerCaseAscii(headerName);
  size_t start = std::string::npos;
  // Lines that follow an LF are tried first; the start of the block is considered only when none
  // of them matches.
  for (size_t lf = block.find('\n'); lf != std::string::npos; lf = block.find('\n', lf + 1)) {
    if (StartsNoCase(std::string_view(block).substr(lf + 1), key)) {
      start = lf + 1;
      break;
    }
  }
  if (start == std::string::npos) {
    if (block.size() <= key.size() || !StartsNoCase(block, key)) return std::string();
    start = 0;
  }
  // The cut begins on the last character of the name, so the name should end in a blank. For
  // "Subject: " and the line "Subject: Hi", from is 0 + 9 - 1 = 8, the space, and Trim leaves
  // "Hi". A value with no LF after it gives an empty result.
  const size_t from = start + key.size() - 1;
  const size_t lf = block.find('\n', from);
  if (lf == std::string::npos) return std::string();
  return Trim(std::string_view(block).substr(from, lf + 1 - from));
}

std::string GetMessageFileCharset(const std::string& fileName) {
  std::string charset = ExtractParamValue("charset", GetFileHeader(fileName, "Content-Type: "), ';', false, true, '"');
  if (charset.empty()) {
    // Without a charset parameter, the subject may still name one in a MIME encoded word of the
    // form "=?charset?encoding?text?=".
    const std::string subject = GetFileHeader(fileName, "Subject: ");
    if (subject.find("=?") != std::string::npos) charset = GetToken(subject, 1, '?');
  }
  return charset;
}

// Decides by the subtype alone, with parameters cut off first: "multipart/signed; micalg=x" gives
// "signed", and "application/pkcs7-mime" matches through "pkcs". A missing header or a type
// without a slash gives an empty subtype and so False.
bool IsSignedMessageFile(const std::string& fileName) {
  const std::string type = GetFileHeader(fileName, "Content-Type: ");
  const std::string mediaType = type.substr(0, type.find(';'));
  const size_t slash = mediaType.find('/');
  const std::string subtype =
      slash == std::string::npos ? std::string() : LowerCaseAscii(Trim(std::string_view(mediaType).substr(slash + 1)));
  return subtype == "signed" || subtype.find("pkcs") != std::string::npos;
}

}  // namespace gs
