// RSS feed files and folder maps written and read back (arbitrary bytes: the
// first picks the feed file or the map; the rest is cut at "\n--\n" into
// texts). A feed file gets the first text as its URL, then alternately an
// item's guid and a subscription (mailbox and folder at the first "/"); a
// map gets a folder and a URL from each two texts. Each holds what the code
// that fills it lets in, and reads back as it was written.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "Components/Lib/XMLUnit.h"
#include "imap/RSSUnit.h"

GS_FUZZ_START_UNITS()

namespace {

// What the map's Add lets in: no control byte, no blank at either end.
bool Whole(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; }) &&
         (text.empty() || (text.front() != ' ' && text.back() != ' '));
}

// A feed as a refresh leaves it: the URL and the subscriptions as the map's
// Add passes them on, the seen ids as the feed
// reader gives them for items with those guids.
void FeedRoundTrip(const std::vector<std::string>& texts) {
  gs::TRSSFeed feed;
  feed.FFileName = gs::fuzz::ScratchFolder() + "feed.dat";
  if (!Whole(texts[0])) return;
  feed.URL = texts[0];
  std::string document = "<rss><channel><title>c</title>";
  for (size_t k = 1; k < texts.size(); ++k) {
    if (k % 2) {
      document += "<item><title>t</title><guid>" + gs::XMLEncodeText(texts[k]) + "</guid></item>";
      continue;
    }
    const size_t slash = texts[k].find('/');
    const std::string email = texts[k].substr(0, slash);
    const std::string folder = slash == std::string::npos ? std::string() : texts[k].substr(slash + 1);
    if (Whole(email) && Whole(folder)) feed.Add(email, folder);
  }
  gs::TRSSDocument doc;
  if (gs::ReadFeedDocument(document + "</channel></rss>", doc))
    for (const gs::TRSSItem& item : doc.Items) feed.GUID.push_back(item.Id);
  FUZZ_CHECK(feed.Save(true));
  gs::TRSSFeed back;
  FUZZ_CHECK(back.Load(feed.FFileName) == !feed.URL.empty());
  if (feed.URL.empty()) return;
  FUZZ_CHECK(back.URL == feed.URL);
  FUZZ_CHECK(back.GUID == feed.GUID);
  FUZZ_CHECK(back.User_Folder == feed.User_Folder);
}

// The map as TRSSMapping::Add builds it (Add itself also subscribes the
// feed, which is not wanted here); Add refuses an empty URL too.
void MapRoundTrip(const std::vector<std::string>& texts) {
  gs::TRSSMapping map;
  for (size_t k = 0; k + 1 < texts.size(); k += 2) {
    if (!Whole(texts[k]) || !Whole(texts[k + 1]) || texts[k + 1].empty()) continue;
    const std::string key = gs::RSSFolderKey(texts[k]);
    auto at = std::find_if(map.Folders.begin(), map.Folders.end(), [&](const auto& f) { return f.first == key; });
    if (at == map.Folders.end()) at = map.Folders.insert(map.Folders.end(), {key, {}});
    if (std::find(at->second.begin(), at->second.end(), texts[k + 1]) == at->second.end())
      at->second.push_back(texts[k + 1]);
  }
  const std::string file = gs::fuzz::ScratchFolder() + "rss.map";
  if (!map.SaveToFile(file)) return;
  gs::TRSSMapping back;
  FUZZ_CHECK(back.LoadFromFile(file));
  FUZZ_CHECK(back.Folders == map.Folders);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const std::vector<std::string> texts =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 64);
  if (data[0] & 1)
    MapRoundTrip(texts);
  else
    FeedRoundTrip(texts);
  return 0;
}
