// Catalog command lines of arbitrary bytes, run against a small catalog
// folder that holds links out of it: the words never keep a double quote,
// every file a command attaches lies inside the catalog folder, and only a
// known command gives a result.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "FuzzCheck.h"
#include "db/AccountRecords.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitFiles.h"
#include "smtp/SMTPUnit.h"

namespace {

// Set once at start-up and only read by the inputs; gRoot is the resolved path of the catalog
// folder, without a trailing slash.
std::string gDir, gRoot, gDefinition;

// The catalog reader the content security offers, over the same children.
class TCatalogReader final : public gs::ISMTPContentSecurity {
public:
  // A flag counts as set only when its element holds exactly "1"; the item is accepted whatever
  // its fields hold.
  bool ReadCatalogItem(const std::string& Element, gs::TCatalogItem& Item) override {
    Item.Name = gs::XMLGetValue(Element, "NAME");
    Item.Pass = gs::XMLGetValue(Element, "PASS");
    Item.PathEnabled = gs::XMLGetValue(Element, "PATHENABLED") == "1";
    Item.Path = gs::XMLGetValue(Element, "PATH");
    Item.Recursive = gs::XMLGetValue(Element, "RECURSIVE") == "1";
    Item.Package = gs::XMLGetValue(Element, "PACKAGE") == "1";
    Item.Items = gs::XMLGetValue(Element, "ITEMS");
    return true;
  }
};
TCatalogReader* gReader = nullptr;

void Put(const std::string& path, const std::string& text) {
  gs::ForceDirectory(path.substr(0, path.find_last_of('/') + 1), true);
  std::ofstream(path, std::ios::binary) << text;
}

// Compares text only, so the path must be resolved the same way as gRoot. The added slash keeps
// siblings out: with root "/s/files", "/s/files/a.txt" passes and "/s/files2/a.txt" does not.
bool Inside(const std::string& path) {
  return path == gRoot || path.compare(0, gRoot.size() + 1, gRoot + "/") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gDir = gs::fuzz::ScratchFolder();
  Put(gDir + "files/a.txt", "a");
  Put(gDir + "files/sub/b.txt", "b");
  Put(gDir + "files/pkg/c.txt", "c");
  Put(gDir + "outside/secret.txt", "secret");
  // One link leads to a folder and one to a file, so both a walk through subfolders and a direct
  // name can meet a way out.
  if (symlink((gDir + "outside").c_str(), (gDir + "files/out").c_str()) != 0 ||
      symlink((gDir + "outside/secret.txt").c_str(), (gDir + "files/secret").c_str()) != 0)
    std::abort();
  char real[PATH_MAX];
  // The scratch path may itself run through a link; without resolving it, Inside could refuse
  // files that do lie in the folder.
  if (!realpath((gDir + "files").c_str(), real)) std::abort();
  gRoot = real;
  const std::string path = "<PATH>" + gRoot + "</PATH>";
  // Three catalogs: "a" and "p" share the folder, "p" as a package, and "l" lists one named item
  // behind the password "pw".
  gDefinition = "<CATALOG><NAME>a</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE>" + path +
                "</CATALOG><CATALOG><NAME>p</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE>"
                "<PACKAGE>1</PACKAGE>" + path + "</CATALOG><CATALOG><NAME>l</NAME><PASS>pw</PASS><ITEMS>x|" +
                gRoot + "/a.txt</ITEMS></CATALOG>";
  gReader = new TCatalogReader;
  gs::SetSMTPContentSecurity(gReader);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  gs::TUserSetting account;
  account.Set(gs::TUserSetting::Attribute, gs::aaCatalog);
  account.Set(gs::CatalogFields::CatalogGet, true);
  account.Set(gs::CatalogFields::CatalogDir, true);
  account.Set(gs::CatalogFields::CatalogSendTo, true);
  // An odd input size gives the account the password that catalog "l" carries; an even size leaves
  // it unset.
  if (size % 2 != 0) account.Set(gs::CatalogFields::CatalogPassword, "pw");
  gs::TSMTPConnection c;
  c.From = "<ann@example.org>";
  size_t start = 0;
  // The "<=" lets an empty input still run one empty line. After the last line start is
  // text.size() + 1, which ends the loop.
  for (int lines = 0; lines < 16 && start <= text.size(); ++lines) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    for (const std::string& word : gs::SplitCatalogCommand(line)) FUZZ_CHECK(word.find('"') == std::string::npos);

    // A new reply for each line, so the checks below see only that line's attachments and result;
    // the connection and account carry over.
    gs::TCatalogReply reply;
    reply.Connection = &c;
    reply.Account = &account;
    reply.Address = "<cat@example.org>";
    gs::XMLTypeInit(reply.Definition, gDefinition, std::string());
    reply.Line = line;
    gs::ProcessCatalogCommand(reply);
    for (const gs::TCatalogAttachment& attachment : reply.Attachments) FUZZ_CHECK(Inside(attachment.File));
    if (reply.HasResults) {
      // Taking the first word relies on a result never coming from a line without words.
      // Upper-casing it lets "get" count as GET.
      std::string command = gs::SplitCatalogCommand(line)[0];
      for (char& ch : command) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      FUZZ_CHECK(command == "GET" || command == "DIR" || command == "SENDTO" || command == "MAILTO");
    }
  }
  return 0;
}
