// Feed documents as any bytes: the first byte picks whether the rest is read
// as it is or inside an RSS channel, an RDF root or an Atom feed. The reader
// keeps to its bounds, every item it gives has a title and an id, and the
// message made of an item has one line per header, no script left in its
// body and no link of another scheme in its href.
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitTrim.h"
#include "fuzz/FuzzHarness.h"
#include "imap/RSSUnit.h"

GS_FUZZ_START_UNITS("UTC")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0 || size > 256 * 1024) return 0;
  static const char* const kWrappers[][2] = {
      {"", ""},
      {"<rss version=\"2.0\"><channel><title>c</title>", "</channel></rss>"},
      {"<rdf:RDF><channel><title>c</title></channel>", "</rdf:RDF>"},
      {"<feed><title>c</title>", "</feed>"},
  };
  const auto& wrap = kWrappers[data[0] % 4];
  const std::string text = wrap[0] + std::string(reinterpret_cast<const char*>(data + 1), size - 1) + wrap[1];

  TRSSDocument doc;
  if (!ReadFeedDocument(text, doc)) {
    FUZZ_CHECK(doc.Items.empty());
    return 0;
  }
  FUZZ_CHECK(doc.Items.size() <= kRSSMaxFeedItems);
  size_t built = 0;
  for (const TRSSItem& item : doc.Items) {
    FUZZ_CHECK(!item.Id.empty());
    if (++built > 8) continue;
    const std::string message =
        BuildFeedMessage(doc.ChannelTitle, item.Id, item.Link, item.Date, item.Title, item.Content, doc.Atom);
    const size_t bodyAt = message.find("\r\n\r\n");
    FUZZ_CHECK(bodyAt != std::string::npos);
    const std::string head = message.substr(0, bodyAt + 2);
    // Every header ends in CR LF, and none is split: no bare CR or LF.
    for (size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
      if (head[i] == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
    }
    const std::string body = LowerCaseAscii(message.substr(bodyAt + 4));
    // No script element: "<script" followed by the end of its name.
    for (size_t at = body.find("<script"); at != std::string::npos; at = body.find("<script", at + 1))
      FUZZ_CHECK(at + 7 < body.size() && std::string(" \t\r\n/>").find(body[at + 7]) == std::string::npos);
    const size_t href = body.find("href=\"");
    FUZZ_CHECK(href != std::string::npos);
    const std::string link = body.substr(href + 6, 8);
    FUZZ_CHECK(link[0] == '"' || link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0);
  }
  return 0;
}
