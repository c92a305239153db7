// "imapexpunged.dat" as any bytes: every line becomes an entry, the union
// of all expunged UIDs holds every entry's UIDs, and the list written out
// (compacted when long) reads back with the same union.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "imap/UIDSequences.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = gs::fuzz::ScratchFolder() + "imapexpunged.dat";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);

  gs::TExpungedDB db;
  FUZZ_CHECK(db.LoadFromFile(file));
  for (size_t i = 0; i < db.Count(); ++i)
    db.Entry(i).UIDS.ForEach([&](const gs::TUIDSequence& s) {
      FUZZ_CHECK(db.ContainsUID(s.Min_));
      FUZZ_CHECK(db.ContainsUID(s.Max_));
    });
  const std::string all = db.AllUID().ToString();
  int64_t written = 0;
  FUZZ_CHECK(db.SaveToFile(file, written));
  FUZZ_CHECK(written == static_cast<int64_t>(gs::fuzz::FileText(file).size()));
  gs::TExpungedDB reread;
  FUZZ_CHECK(reread.LoadFromFile(file));
  FUZZ_CHECK(reread.Count() == db.Count());
  FUZZ_CHECK(reread.AllUID().ToString() == all);
  return 0;
}
