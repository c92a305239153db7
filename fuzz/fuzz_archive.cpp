// Archives from outside (mail attachments, uploaded backups): format
// detection, the central-directory search, entry headers of both formats and
// entry extraction never crash, never read past the input and never produce
// more than an entry declares.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/DataUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const bool reading : {true, false}) {
    gs::TStringStream archive(input);
    gs::TArchiveHeader header;
    gs::TZipDirectory directory;
    std::string comment;
    if (!gs::DetectArchiveFormat(header, archive, "fuzz", reading, &comment, reading ? &directory : nullptr)) continue;
    if (comment.size() > size) std::abort();
    gs::TArchiveEntryInfo info;
    for (int entries = 0; entries < 64 && gs::ReadEntryHeader(header, archive, info, &directory); ++entries) {
      if (info.DataSize < 0 || info.Name.size() > 0xFFFF) std::abort();
      const int64_t start = archive.Position();
      if (!header.IsContainer) {
        gs::TStringStream out;
        if (gs::ExtractEntryStream(archive, out, entries % 2 ? "pw" : "", info) &&
            out.Size() > info.UncompressedSize)
          std::abort();
      }
      if (info.DataSize > archive.Size() - start) break;
      archive.SetPosition(start + info.DataSize);
    }
  }
  gs::TStringStream archive(input);
  int64_t first = 0;
  std::string record;
  std::unique_ptr<gs::TMemoryStream> central;
  if (gs::FindCentralDirectory(archive, first, &record, &central, nullptr) >= 0 &&
      (record.size() != gs::kZip64EndRecordSize || (central && central->Size() > static_cast<int64_t>(size))))
    std::abort();
  return 0;
}
