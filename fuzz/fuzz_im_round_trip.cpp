// Stanzas stored for an account that is not connected, read back from its
// pending file (arbitrary bytes cut at "\n--\n" into records: the first
// byte of each picks the send mode, then the JID, a line feed and the
// stanza): the file, read as XML, holds one "data" element per record in
// the order written, with the record's mode, JID and stanza. A stanza is
// taken as the server has it: text read from an XML stream.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzIMAccount.h"
#include "fuzz/FuzzText.h"
#include "im/IMUnitFiles.h"

namespace {

std::string gFolder;

struct TRecord {
  const char* Mode;
  std::string JID;
  std::string Stanza;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  gFolder = gs::fuzz::MakeIMScratchAccount();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string file = gFolder + gs::kPendingFile;
  std::filesystem::remove(file);
  std::vector<TRecord> records;
  for (const std::string& part : gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), 16)) {
    if (part.empty()) continue;
    const size_t cut = part.find('\n', 1);
    const bool single = part[0] & 1, all = part[0] & 2;
    TRecord& r = records.emplace_back();
    r.Mode = single ? "single" : all ? "all" : "jid";
    r.JID = gs::fuzz::XMLTextAsRead(part.substr(1, cut == std::string::npos ? std::string::npos : cut - 1));
    r.Stanza = cut == std::string::npos ? std::string() : gs::fuzz::XMLTextAsRead(part.substr(cut + 1));
    gs::AppendPendingData(gFolder, r.JID, r.Stanza, all, single);
  }
  if (records.empty()) return 0;

  // The pending element is never closed; a reader closes it.
  gs::TXMLObject root;
  FUZZ_CHECK(root.ParseXML(gs::fuzz::FileText(file) + "</pending>"));
  const gs::TXMLObject* pending = root.XMLTagName() == "pending" ? &root : root.Child("pending");
  FUZZ_CHECK(pending != nullptr);
  const auto& children = pending->Children();
  FUZZ_CHECK(children.size() == records.size());
  for (size_t k = 0; k < records.size(); ++k) {
    const gs::TXMLObject* element = children[k];
    FUZZ_CHECK(element->XMLTagView() == "data");
    FUZZ_CHECK(element->Attribute("sendto") == records[k].Mode);
    FUZZ_CHECK(element->Attribute("jid") == records[k].JID);
    FUZZ_CHECK(element->Value() == records[k].Stanza);
  }
  return 0;
}
