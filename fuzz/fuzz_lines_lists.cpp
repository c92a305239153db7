// Line and list texts from outside: the four line readers (the stream reader,
// the buffered file object, the caller-buffered line read and the text file
// variable) over the same bytes, the string lists' name=value and delimited
// forms, and the top-reply splitter. Each reader must give exactly the lines
// its line-end rule cuts, so no byte is lost or invented at a buffer seam.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StreamTools.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/TopReplyAnalyzerUnit.h"
#include "crypto/Hash.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "platform/FileVars.h"
#include "platform/Streams.h"

namespace {

std::string gFile;
gs::TTopReplyAnalyzer* gAnalyzer = nullptr;

enum TLineEnd { leLF, leCR, leAny };

// The lines a reader must give: LF ends a line (one CR before it dropped), or
// CR (with an LF right after it), or any of LF, CR LF and CR. No empty line
// follows a final line end.
std::vector<std::string> ExpectedLines(const std::string& s, TLineEnd rule) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool lf = c == '\n' && rule != leCR;
    const bool cr = c == '\r' && rule != leLF;
    if (!lf && !cr) {
      line += c;
      continue;
    }
    if (lf && rule == leLF && !line.empty() && line.back() == '\r') line.pop_back();
    if (cr && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void WriteFile(const std::string& text) {
  std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string WithoutLineEnds(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }), s.end());
  return s;
}

// The stream reader hands out and hashes every byte once, also where lines
// run past its longest run and are cut.
void CheckStreamReader(const std::string& text, bool exactLines) {
  std::vector<std::string> lines;
  gs::TStreamReader reader(new gs::TStringStream(text), true);
  auto hash = gs::THash_SHA1::Class().Create();
  hash->Init();
  reader.SetHash(hash.get());
  std::string joined;
  while (!reader.Eof()) {
    lines.push_back(reader.Readline());
    joined += lines.back();
  }
  hash->Done();
  FUZZ_CHECK(reader.Position() == static_cast<int64_t>(text.size()));
  FUZZ_CHECK(hash->DigestString(0) == gs::THash_SHA1::Class().CalcString(nullptr, text));
  FUZZ_CHECK(WithoutLineEnds(joined) == WithoutLineEnds(text));
  // Only a first read finds the end: an empty stream gives one empty line.
  if (exactLines) FUZZ_CHECK(lines == (text.empty() ? std::vector<std::string>{""} : ExpectedLines(text, leLF)));
}

void CheckReaders(const std::string& text, uint8_t options) {
  CheckStreamReader(text, true);
  if ((options & 0x80) && !text.empty()) {
    std::string longText;
    while (longText.size() < 70000) longText += text;
    CheckStreamReader(longText, text.find('\n') != std::string::npos);
  }
  std::vector<std::string> lines;

  WriteFile(text);
  lines.clear();
  {
    auto file = gs::TFileObj::CreateReset(gFile);
    file->AllocateBuffer(1 + options % 7);  // tiny buffers put line ends on the seams
    while (!file->Eof()) lines.push_back(file->Readln());
  }
  FUZZ_CHECK(lines == ExpectedLines(text, leCR));

  // The caller's buffer: with the line ends kept, the pieces are the text.
  gs::TFileRec rec;
  gs::AssignFileVar(rec, gFile);
  gs::OpenFileVar(rec, 0, 1);
  std::string buffer(1 + options % 5, '\0'), line, joined;
  int64_t bufLen = 0;
  bool noLF = false;
  while (gs::ReadBufferedLine(rec, line, buffer, bufLen, true, &noLF)) {
    FUZZ_CHECK(!line.empty() && line.size() <= buffer.size() && noLF == (line.back() != '\n'));
    joined += line;
  }
  gs::CloseFileVar(rec);
  FUZZ_CHECK(joined == text);

  gs::TTextRec textRec;
  gs::AssignTextVar(textRec, gFile);
  gs::ResetTextVar(textRec);
  lines.clear();
  while (!gs::EofTextVar(textRec)) {
    lines.emplace_back();
    gs::ReadLnTextStr(textRec, lines.back());
  }
  gs::CloseTextVar(textRec);
  FUZZ_CHECK(lines == ExpectedLines(text, leAny));
}

void CheckLists(const std::string& text, uint8_t options) {
  const char separator = (options & 1) ? ':' : '=';
  gs::TAnsiStringList list;
  list.SetNameValueSeparator(separator);
  list.SetTextStr(text);
  for (int32_t i = 0; i < list.Count(); ++i) {
    const std::string item = list[i];
    const size_t at = item.find(separator);
    if (at == std::string::npos) continue;
    FUZZ_CHECK(list.Names(i) + separator + list.ValueFromIndex(i) == item);
    const int32_t first = list.IndexOfName(list.Names(i));
    FUZZ_CHECK(first >= 0 && first <= i);
    FUZZ_CHECK(list.Values(list.Names(i)) == list.ValueFromIndex(first));
  }
  // A value set by name reads back by name. (Texts end at a NUL byte, as
  // the list's text forms always did, so the value holds none.)
  const std::string name = list.Count() > 0 ? list.Names(0) : std::string("n");
  std::string value = "v" + text.substr(0, 8);
  for (char& c : value) c = c == '\0' ? '0' : c;
  if (!name.empty() && name.find_first_of("\r\n") == std::string::npos) {
    list.SetValue(name, value);
    FUZZ_CHECK(list.Values(name) == value);
  }

  // Delimited text with this input's delimiter and quote survives a round trip.
  gs::TAnsiStringList again;
  list.SetDelimiter((options & 2) ? ';' : ',');
  again.SetDelimiter(list.Delimiter());
  again.SetDelimitedText(list.DelimitedText());
  FUZZ_CHECK(again.Equals(list));
  gs::TMemoryStream stream;
  list.SaveToStream(stream);
  stream.Seek(0, gs::soBeginning);
  again.LoadFromStream(stream);
  if (text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) FUZZ_CHECK(again.Equals(list));
}

// The two parts are the text's lines, cut once, each line ending in LF.
void CheckTopReply(const std::string& text) {
  std::string top, rest;
  if (!gAnalyzer->SplitReply(text, top, rest)) {
    FUZZ_CHECK(top.empty() && rest.empty());
    return;
  }
  std::string lines = text;
  if (!lines.empty() && lines.back() != '\n') lines += '\n';
  FUZZ_CHECK(top + rest == lines && !rest.empty() && rest.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gFile = gs::fuzz::ScratchFolder() + "input.txt";
  gAnalyzer = new gs::TTopReplyAnalyzer(4);
  gAnalyzer->AddKnownLine("-----Original Message-----");
  gAnalyzer->AddPrefix("On Mon");
  gAnalyzer->AddPrefix("> ");
  gAnalyzer->AddSubstring("wrote:");
  gAnalyzer->AddRegex("^From: .*@");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t options = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckReaders(text, options);
  CheckLists(text, options >> 3);
  CheckTopReply(text);
  return 0;
}
