// The RSS folder map and a feed file as any bytes, cut at "\n--\n": the map
// reads every line it can, writes one line per folder and URL and reads back
// to the same map; a feed file that loads has its URL, and saved and loaded
// again gives the same URL, seen ids and subscriptions.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "imap/RSSUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 65536) return 0;
  const std::vector<std::string> parts =
      fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), 2);
  const std::string mapFile = fuzz::ScratchFolder() + "rss.map";
  const std::string feedFile = fuzz::ScratchFolder() + "feed.dat";

  std::ofstream(mapFile, std::ios::binary | std::ios::trunc) << parts[0];
  TRSSMapping map;
  FUZZ_CHECK(map.LoadFromFile(mapFile));
  size_t urls = 0;
  for (const auto& [folder, list] : map.Folders) {
    FUZZ_CHECK(!list.empty());
    urls += list.size();
  }
  const std::string text = map.ToText();
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  FUZZ_CHECK(lines == urls);
  FUZZ_CHECK(map.SaveToFile(mapFile));
  TRSSMapping again;
  FUZZ_CHECK(again.LoadFromFile(mapFile));
  FUZZ_CHECK(again.ToText() == text);

  std::ofstream(feedFile, std::ios::binary | std::ios::trunc) << (parts.size() > 1 ? parts[1] : "");
  TRSSFeed feed;
  if (feed.Load(feedFile)) {
    FUZZ_CHECK(!feed.URL.empty());
    FUZZ_CHECK(feed.Save(true));
    TRSSFeed back;
    FUZZ_CHECK(back.Load(feedFile));
    FUZZ_CHECK(back.URL == feed.URL && back.GUID == feed.GUID && back.User_Folder == feed.User_Folder);
  }
  return 0;
}
