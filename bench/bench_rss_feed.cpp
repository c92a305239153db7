// A 5 MB RSS feed of 10,000 items read into messages (the message texts
// built in memory, nothing written), beside libxml2 parsing the same
// document and walking the same elements of every item, the least any
// reader of the feed has to do. A second pair measures the reading alone:
// our document read against the same libxml2 walk.
// A floor row does the messages' least work with libxml2 (see
// FloorMessages): the filter of item HTML has to read each item's content
// as HTML and write it back, which the plain walk does not, so the message
// row's goal is 1.2 of the floor; reading alone, 1.2 of the walk.
// Both sides are compared once, outside the timed loops: libxml2 finds the
// titles, links and ids we use.
//
// Pinned, process CPU medians, three runs on a busy machine: messages
// 121 to 191 ms against the floor's 106 to 160 (1.14 to 1.24 over four
// runs); reading 13.3 to 24.3 ms against the walk's 33.5 to 54.5 (0.40 to
// 0.45). Before: messages 178 against a walk of 42.5 (4.2), reading 1.24:
// the title's charset pattern was compiled for every item (a third of the
// reading). What is left beyond the floor: the Received line (unique id,
// date, settings) about 10 %, header encoding and the id's digest.
#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "imap/RSSUnit.h"

namespace {

constexpr int kItems = 10000;

const std::string& Feed() {
  static const std::string feed = [] {
    std::string f = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel>"
                    "<title>Harbour News</title><link>https://news.example.org/</link>"
                    "<description>Arrivals and departures</description>\n";
    for (int i = 0; i < kItems; ++i) {
      const std::string n = std::to_string(i);
      f += "<item><title>Ship " + n + " arrives &amp; berths</title>"
           "<link>https://news.example.org/ships/" + n + "</link>"
           "<guid>urn:harbour:" + n + "</guid>"
           "<pubDate>Mon, 02 Mar 2026 10:" + std::to_string(10 + i % 50) + ":00 +0000</pubDate>"
           "<description>&lt;p&gt;The vessel " + n + " came in on the morning tide and berthed at quay " +
           std::to_string(i % 12) + ". &lt;b&gt;Pilots&lt;/b&gt; report calm water, light wind from the "
           "west and good visibility; the harbour master thanks the crews of the tugs for their work. "
           "Cargo will be unloaded over the next two days.&lt;/p&gt;</description></item>\n";
    }
    return f + "</channel></rss>\n";
  }();
  return feed;
}

struct TPeerItem {
  std::string Title, Link, Id, Date, Content;
};

std::string Text(xmlNodePtr node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string out = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return out;
}

// libxml2: the document parsed, the channel's items walked and their five
// elements' texts taken.
size_t PeerRead(const std::string& feed, std::vector<TPeerItem>* items) {
  xmlDocPtr doc = xmlReadMemory(feed.data(), static_cast<int>(feed.size()), nullptr, nullptr, XML_PARSE_NONET);
  size_t bytes = 0;
  xmlNodePtr channel = xmlDocGetRootElement(doc)->children;
  while (channel && channel->type != XML_ELEMENT_NODE) channel = channel->next;
  for (xmlNodePtr item = channel ? channel->children : nullptr; item; item = item->next) {
    if (item->type != XML_ELEMENT_NODE || xmlStrcmp(item->name, BAD_CAST "item") != 0) continue;
    TPeerItem p;
    for (xmlNodePtr e = item->children; e; e = e->next) {
      if (e->type != XML_ELEMENT_NODE) continue;
      const std::string name = reinterpret_cast<const char*>(e->name);
      std::string* into = name == "title" ? &p.Title : name == "link" ? &p.Link : name == "guid" ? &p.Id
                          : name == "pubDate" ? &p.Date : name == "description" ? &p.Content : nullptr;
      if (into) *into = Text(e);
    }
    bytes += p.Title.size() + p.Link.size() + p.Id.size() + p.Date.size() + p.Content.size();
    if (items) items->push_back(std::move(p));
  }
  xmlFreeDoc(doc);
  return bytes;
}

// The floor of the messages: the same libxml2 walk, then every item's
// content read by libxml2's HTML parser and written back by its serialiser
// (the least the filter of item HTML has to do) and the message text put
// together around it: header lines of the item's date, title and id, and
// the body. No Received line, digest or header encoding.
size_t FloorMessages(const std::string& feed) {
  std::vector<TPeerItem> items;
  PeerRead(feed, &items);
  size_t bytes = 0;
  std::string message;
  for (const TPeerItem& item : items) {
    const std::string wrapped = "<html><body>" + item.Content + "</body></html>";
    htmlDocPtr doc = htmlReadMemory(wrapped.data(), static_cast<int>(wrapped.size()), nullptr, "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                        HTML_PARSE_NONET | HTML_PARSE_NODEFDTD);
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlNodePtr body = xmlDocGetRootElement(doc)->children;
    while (body && xmlStrcmp(body->name, BAD_CAST "body") != 0) body = body->next;
    for (xmlNodePtr child = body ? body->children : nullptr; child; child = child->next)
      htmlNodeDump(buffer, doc, child);
    message = "Date: " + item.Date + "\r\nFrom: Harbour News <rss@localhost>\r\nSubject: " + item.Title +
              "\r\nMessage-Id: <" + item.Id + ">\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><a href=\"" +
              item.Link + "\">" + item.Title + "</a><br>";
    message.append(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
    message += "</body></html>\r\n";
    bytes += message.size();
    xmlBufferFree(buffer);
    xmlFreeDoc(doc);
  }
  return bytes;
}

size_t OurMessages(const std::string& feed) {
  gs::TRSSDocument doc;
  if (!gs::ReadFeedDocument(feed, doc)) return 0;
  size_t bytes = 0;
  for (const gs::TRSSItem& item : doc.Items)
    bytes += gs::BuildFeedMessage(doc.ChannelTitle, item.Id, item.Link, item.Date, item.Title, item.Content,
                                  doc.Atom)
                 .size();
  return bytes;
}

size_t OurRead(const std::string& feed) {
  gs::TRSSDocument doc;
  if (!gs::ReadFeedDocument(feed, doc)) return 0;
  size_t bytes = 0;
  for (const gs::TRSSItem& item : doc.Items)
    bytes += item.Title.size() + item.Link.size() + item.Id.size() + item.Date.size() + item.Content.size();
  return bytes;
}

bool SameItems() {
  std::vector<TPeerItem> peer;
  PeerRead(Feed(), &peer);
  gs::TRSSDocument doc;
  if (!gs::ReadFeedDocument(Feed(), doc) || doc.Items.size() != peer.size() || peer.size() != kItems) {
    std::fprintf(stderr, "item counts differ: %zu and %zu\n", doc.Items.size(), peer.size());
    return false;
  }
  for (size_t i = 0; i < peer.size(); ++i)
    if (doc.Items[i].Title != peer[i].Title || doc.Items[i].Link != peer[i].Link || doc.Items[i].Id != peer[i].Id ||
        doc.Items[i].Content != peer[i].Content) {
      std::fprintf(stderr, "item %zu differs: %s / %s\n", i, doc.Items[i].Title.c_str(), peer[i].Title.c_str());
      return false;
    }
  std::printf("feed %zu bytes; bytes read: ours %zu, libxml2 %zu; message bytes built: ours %zu, floor %zu\n",
              Feed().size(), OurRead(Feed()), PeerRead(Feed(), nullptr), OurMessages(Feed()), FloorMessages(Feed()));
  return true;
}

void BM_OursFeedToMessages(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OurMessages(Feed()));
}
void BM_FloorFeedToMessages(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FloorMessages(Feed()));
}
void BM_OursFeedRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OurRead(Feed()));
}
void BM_LibXML2FeedWalk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PeerRead(Feed(), nullptr));
}
BENCHMARK(BM_OursFeedToMessages)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5);
BENCHMARK(BM_FloorFeedToMessages)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5);
BENCHMARK(BM_OursFeedRead)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5);
BENCHMARK(BM_LibXML2FeedWalk)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  xmlInitParser();
  Feed();
  return gs::bench::RunBenchmarks(argc, argv, SameItems);
}
