// Golden structure dumps: every data/parser/*.eml is parsed and its part
// tree written as text, compared with the .ref beside it, so a change to
// the parser shows its effect on structure at a glance. With
// GS_GOLDEN_OUT set to a folder, the dumps are also written there (to
// review and copy over the .ref files after an intended change).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "mime/MailParser.h"
#include "mime/tests/MimeTestMessages.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  TFileStream file(path.string(), fmOpenRead);
  return TStreamTools::StreamToString(file);
}

// Printable, one line: CR, LF, tab, backslash, quote and bytes outside
// ASCII escaped; cut after limit bytes.
std::string Escaped(const std::string& bytes, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < std::min(bytes.size(), limit); ++i) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\\' || c == '"') (out += '\\') += static_cast<char>(c);
    else if (c < 32 || c >= 127) ((out += "\\x") += kHex[c >> 4]) += kHex[c & 15];
    else out += static_cast<char>(c);
  }
  out += '"';
  if (bytes.size() > limit) out += "...";
  return out;
}

std::string IdOf(const TMimePart* part) { return part->PartId().empty() ? "root" : part->PartId(); }

// One line per part, depth first: id, type, what ended it, body window
// size and lines, names, and the start of a leaf's decoded body.
void Dump(TMailStructure& part, std::string& out) {
  out += std::string(2 * static_cast<size_t>(part.Level()), ' ') + IdOf(&part);
  TContentTypeHeader* ct = part.ContentType(false);
  out += ' ' + (ct ? ct->MimeType() : std::string("(no type)"));
  // A boundary the model made up (a TNEF message part) differs each run.
  if (ct && ct->IsMultiPart() && !part.HeadersOutsideStream()) out += " boundary=" + Escaped(ct->Boundary(), 40);
  if (part.OpaqueBody()) out += " kept-whole";
  // What ended a part read between delimiters (a root or a nested message
  // reads to the end of its stream).
  auto* parsed = dynamic_cast<TMailParser*>(&part);
  auto* parent = parsed ? dynamic_cast<TMailParser*>(parsed->Parent()) : nullptr;
  if (parent && parent->Stream() == parsed->Stream()) {
    TMailParser* by = parsed->EndedBy();
    out += " end=" + (by ? "--" + IdOf(by) + (parsed->IsEnd() ? "--" : "") : std::string("eof"));
  }
  // A window without end mark reads to the end of its source.
  if (part.MimeStream()->EndPos() == 0)
    out += " body=open";
  else
    out += " body=" + std::to_string(part.BodySize()) + "b/" + std::to_string(part.BodyLines()) + "l";
  if (!part.BodyPrefix().empty()) out += " preamble=" + std::to_string(part.BodyPrefix().size()) + "b";
  if (THeaderValue* subject = part.Subject(false)) out += " subject=" + Escaped(subject->GetFormatted(), 60);
  if (ct && !ct->Name().empty()) out += " name=" + Escaped(ct->Name(), 60);
  if (TContentDispositionHeader* cd = part.ContentDisposition(false); cd && !cd->FileName().empty())
    out += " filename=" + Escaped(cd->FileName(), 60);
  if (part.PartCount() == 0 && !(ct && ct->IsMultiPart() && !part.OpaqueBody())) {
    std::string body;
    part.MimeStream()->SaveToString(body);
    out += ' ' + Escaped(body, 48);
  }
  out += '\n';
  for (int32_t i = 0; i < part.PartCount(); ++i) Dump(*part.Part(i), out);
}

TEST(MailParserGolden, StructureDumps) {
  const fs::path dir = fs::path(GS_TEST_DATA_DIR) / "parser";
  std::vector<fs::path> messages;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".eml") messages.push_back(entry.path());
  std::sort(messages.begin(), messages.end());
  ASSERT_FALSE(messages.empty()) << dir;
  const char* outDir = std::getenv("GS_GOLDEN_OUT");
  for (const fs::path& eml : messages) {
    SCOPED_TRACE(eml.filename().string());
    const std::string text = ReadFile(eml);
    auto msg = test::ParseText(text);
    std::string dump;
    Dump(*msg, dump);
    fs::path ref = eml;
    ref.replace_extension(".ref");
    if (outDir) std::ofstream(fs::path(outDir) / ref.filename(), std::ios::binary) << dump;
    if (fs::exists(ref))
      EXPECT_EQ(dump, ReadFile(ref));
    else
      ADD_FAILURE() << "no " << ref << "; the dump is:\n" << dump;

    // Saving the parsed message and parsing that again gives the same tree,
    // and a second save the same text: nothing grows from cycle to cycle.
    const std::string saved = test::SaveText(*msg);
    auto again = test::ParseText(saved);
    EXPECT_EQ(msg->BodyStructure(), again->BodyStructure());
    EXPECT_EQ(test::SaveText(*again), saved);
  }
}

}  // namespace
}  // namespace gs
