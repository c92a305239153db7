// The conversion queues and the work of one item: the same conversion
// queued once, the size that picks the slow queue, files-path references,
// the items still waiting written at the stop (0600) and carried out at the
// next start, tickets that no longer open; thumbnails kept or reduced by
// size; a file converted in place with its revision, attachment, item
// fields, follow-up thumbnail and "gw-queue" notice.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWDocumentConversion.h"
#include "groupware/records/GWDocumentTools.h"
#include "groupware/records/GWRevisions.h"
#include "groupware/records/ImageCodecs.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/records/tests/ConvertStandin.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestServer.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQGroup = "00000000aaaa";
constexpr const char* kQItem = "0123456789ab";
constexpr const char* kAnonSession = "anon-1";
constexpr const char* kSuperSession = "super-1";

// A loopback UDP socket standing in for a notification listener.
class TNoticeSocket {
public:
  TNoticeSocket() : FSocket(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    timeval wait{30, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      FPort = ntohs(a.sin_port);
  }
  ~TNoticeSocket() { close(FSocket); }
  uint16_t Port() const { return FPort; }
  std::string Receive() {
    char buffer[2048];
    const ssize_t n = recv(FSocket, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

private:
  int FSocket;
  uint16_t FPort = 0;
};

class ConversionQueueTest : public test::CalendarFixture, public ::testing::Test {
protected:
  ConversionQueueTest() {
    MailServer().Set(TMailServer::GroupwareServiceToken, "service-token");
    Publish();
    EnsureCalendarCore();
    Restart();
    api.Serve("LoginUser", [this](const std::vector<std::string>& p) { return Login(p[0]); });
    session.SessionID = kAnonSession;
    session.GroupSessions.resize(1);
    TGroupSession& g = Group();
    g.GroupSessionID = "gs-1";
    g.GroupID = kQGroup;
    g.GroupType = gtFolder;
    g.Rights.Value = 0x1FF;
    g.FolderType = CalendarDefinition("EVENTCLASSFILE");
    g.GroupFolder = "Files/Reports";
    g.GroupAttachmentPath = tmp / "att/";
    g.TicketID = kQItem;
    g.TicketIssuer = "own-1";
    fs::create_directories(ItemFolder());
  }
  ~ConversionQueueTest() override {
    Open();
    Restart();
  }

  // A fresh unit: the queues come with the next Init.
  static void Restart() {
    FinalizeGWDocumentConversion();
    InitializeGWDocumentConversion();
  }
  static TGWDocumentConversionQueue& Queue() { return *TGWDocumentConversionQueue::Instance(); }

  TGroupSession& Group() { return session.GroupSessions[0]; }
  std::string ItemFolder() const { return tmp / "att/" + kQItem + "/"; }
  std::string File(const std::string& name, size_t size) {
    const std::string path = tmp / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }
  bool Put(const std::string& file, int32_t type, const std::string& item = kQItem) {
    return TGWDocumentConversionQueue::PutToQueue(Group(), file, kQGroup, item, "", type);
  }

  // The anonymous logins of the workers wait while the gate is shut, so
  // items stay queued as long as a test needs them there; the test's own
  // thread passes.
  std::string Login(const std::string& user) {
    if (user != kConversionAnonymousUser) return kSuperSession;
    if (std::this_thread::get_id() == FTestThread) return kAnonSession;
    std::unique_lock<std::mutex> lock(FGate);
    ++FLogins;
    FGateChanged.notify_all();
    FGateChanged.wait(lock, [this] { return FOpen; });
    return kAnonSession;
  }
  void Shut() {
    std::lock_guard<std::mutex> lock(FGate);
    FOpen = false;
    FLogins = 0;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(FGate);
    FOpen = true;
    FGateChanged.notify_all();
  }
  // True once n workers' logins have begun.
  bool Logins(int n) {
    std::unique_lock<std::mutex> lock(FGate);
    return FGateChanged.wait_for(lock, std::chrono::seconds(60), [&] { return FLogins >= n; });
  }

  // The online converter at the stand-in, notices to the socket.
  void UseStandin(const test::TTestServer& service, const TNoticeSocket& notices) {
    MailServer().Set(TMailServer::OnlineConversionEnabled, true);
    MailServer().Set(TMailServer::OnlineConversionURL, "http://127.0.0.1:" + std::to_string(service.Port()));
    MailServer().Set(TMailServer::NotificationListeners, "127.0.0.1:" + std::to_string(notices.Port()));
    Publish();
  }
  // The API opens the item's ticket as the fixture's group session and
  // grants the source's file lock.
  void ServeTicket() {
    api.Answer("GetTicketInfo", "tgs-1");
    api.ServeGroupSession("tgs-1", &session, 0);
    api.Answer("FileAccessLock", "1");
    api.Answer("GetOwnerEmail", "owner@example.org");
  }
  // The attachment index of the item as "name type params" lines.
  std::vector<std::string> Attachments() {
    TAttachments list;
    LoadAttachmentIndex(Group(), kQGroup, kQItem, "", list);
    std::vector<std::string> out;
    for (const TAttachment& a : list) out.push_back(a.Name + " " + a.Type_ + " " + a.Params);
    return out;
  }
  static TGWDocumentConversionQueueItem Item(const std::string& file, int32_t type, const std::string& data = "") {
    TGWDocumentConversionQueueItem item;
    item.OriginalFile = file;
    item.Ticket = "ticket-9";
    item.Type_ = type;
    item.Data = data;
    return item;
  }

  test::TGroupwareAPIRecorder api;
  TGWSessionObject session;

private:
  const std::thread::id FTestThread = std::this_thread::get_id();
  std::mutex FGate;
  std::condition_variable FGateChanged;
  bool FOpen = false;
  int FLogins = 0;
};

TEST_F(ConversionQueueTest, SameConversionOnceSizePicksTheQueueAndReferencesAreSplit) {
  EXPECT_FALSE(TGWDocumentConversionQueue::DocumentQueued("/none", kQGroup, kQItem, gwctPDFToImage));
  const std::string quick = File("quick.pdf", kQuickQueueMaxSize);
  const std::string slow = File("slow.pdf", kQuickQueueMaxSize + 1);
  api.Answer("CreateTicket", "ticket-1");

  EXPECT_TRUE(Put(quick, gwctPDFToImage));
  EXPECT_FALSE(Put(quick, gwctPDFToImage));
  EXPECT_TRUE(Put(quick, gwctOfficeToPDF));
  EXPECT_TRUE(Put(slow, gwctPDFToImage));
  EXPECT_TRUE(Put(tmp / "missing.pdf", gwctPDFToImage));
  const std::string ref = std::string("?gg?ii");
  EXPECT_TRUE(Put(quick, gwctPDFToImage, ref));
  EXPECT_FALSE(Put(quick, gwctPDFToImage, ref));

  EXPECT_TRUE(TGWDocumentConversionQueue::DocumentQueued(quick, kQGroup, kQItem, gwctPDFToImage));
  EXPECT_TRUE(TGWDocumentConversionQueue::DocumentQueued(quick, "gg", "ii", gwctPDFToImage));
  EXPECT_FALSE(TGWDocumentConversionQueue::DocumentQueued(quick, kQGroup, ref, gwctPDFToImage));
  EXPECT_FALSE(TGWDocumentConversionQueue::DocumentQueued(quick, kQGroup, kQItem, gwctHTMLToImage));
  // The first item of each list is held at its login; it still counts.
  EXPECT_EQ(Queue().Quick->Count(), 4u);
  EXPECT_EQ(Queue().Slow->Count(), 1u);
  // Each ticket gives the queuing group session's rights on the item only.
  const std::vector<std::string> tickets = api.CallsOf("CreateTicket");
  ASSERT_EQ(tickets.size(), 5u);
  EXPECT_EQ(tickets[0], "gs-1|id=" + std::string(kQItem) + "&rights=511");
  EXPECT_EQ(tickets[4], "gs-1|id=ii&rights=511");

  // Worked off (the tickets open nothing here), an emptied queue leaves no file.
  Open();
  ASSERT_TRUE(Logins(5));
  TGWDocumentConversionQueue::Done();
  EXPECT_FALSE(fs::exists(ConfigPath() + "gwcqueue_q.dat"));
  EXPECT_FALSE(fs::exists(ConfigPath() + "gwcqueue_s.dat"));
  EXPECT_FALSE(TGWDocumentConversionQueue::DocumentQueued(quick, kQGroup, kQItem, gwctPDFToImage));
}

TEST_F(ConversionQueueTest, WaitingItemsAreWrittenAtTheStopAndCarriedOutAtTheNextStart) {
  const std::string big = File("big;report %.docx", kQuickQueueMaxSize + 1);
  api.Answer("CreateTicket", "t=1&u;v");
  const char* items[] = {"000000000001", "000000000002", "000000000003", "000000000004"};
  for (const char* item : items) ASSERT_TRUE(Put(big, gwctOfficeToPDF, item));
  // The first is at work; the stop lets it finish and keeps the other three.
  ASSERT_TRUE(Logins(1));
  ASSERT_EQ(Queue().Slow->Count(), 4u);
  Queue().Slow->Stop();
  Open();
  TGWDocumentConversionQueue::Done();

  const std::string file = ConfigPath() + "gwcqueue_s.dat";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<TGWDocumentConversionQueueItem> saved = ParseConversionQueue(Read(file));
  ASSERT_EQ(saved.size(), 3u);
  for (const TGWDocumentConversionQueueItem& item : saved) {
    EXPECT_EQ(item.OriginalFile, big);
    EXPECT_EQ(item.Ticket, "t=1&u;v");
    EXPECT_EQ(item.Type_, gwctOfficeToPDF);
  }
  EXPECT_FALSE(fs::exists(ConfigPath() + "gwcqueue_q.dat"));

  // The next start reads the file (deleting it) and works the items off;
  // they are not known by key, and their tickets have expired.
  Shut();
  test::TErrorLogCapture errors;
  TGWDocumentConversionQueue::Init();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Queue().Slow->Count(), 3u);
  EXPECT_FALSE(TGWDocumentConversionQueue::DocumentQueued(big, kQGroup, items[1], gwctOfficeToPDF));
  EXPECT_TRUE(Put(big, gwctOfficeToPDF, items[1]));
  Open();
  ASSERT_TRUE(Logins(4));
  TGWDocumentConversionQueue::Done();
  EXPECT_FALSE(fs::exists(file));
  const std::vector<std::string> opened = api.CallsOf("GetTicketInfo");
  ASSERT_GE(opened.size(), 4u);
  EXPECT_EQ(opened.back(), std::string(kAnonSession) + "|t=1&u;v");
  int dropped = 0;
  for (const std::string& line : errors.Lines()) dropped += line == kConversionTicketDropped + big;
  EXPECT_EQ(dropped, 4);
}

TEST_F(ConversionQueueTest, ThumbnailsStartByExtensionAndSettings) {
  MailServer().Set(TMailServer::PDFImageConversion, true);
  MailServer().Set(TMailServer::DocumentPDFConversion, false);
  Publish();
  struct Case {
    const char* Name;
    int32_t Type;  // -1: nothing queued
  } cases[] = {
      {"a.pdf", gwctPDFToImage}, {"b.HTML", gwctHTMLToImage}, {"c.htm", -1},
      {"d.docx", -1},            {"e.txt", -1},
  };
  for (const Case& c : cases) {
    std::ofstream(ItemFolder() + c.Name) << "content";
    EXPECT_TRUE(TGWDocumentConversion::ProcessThumbnail(c.Name, 0, Group(), kQGroup, kQItem));
    const std::string path = ItemFolder() + c.Name;
    for (int32_t type : {gwctOfficeToPDF, gwctPDFToImage, gwctHTMLToImage})
      EXPECT_EQ(TGWDocumentConversionQueue::DocumentQueued(path, kQGroup, kQItem, type), type == c.Type) << c.Name;
  }
  MailServer().Set(TMailServer::DocumentPDFConversion, true);
  Publish();
  EXPECT_TRUE(TGWDocumentConversion::ProcessThumbnail("d.docx", 0, Group(), kQGroup, kQItem));
  EXPECT_TRUE(TGWDocumentConversionQueue::DocumentQueued(ItemFolder() + "d.docx", kQGroup, kQItem, gwctOfficeToPDF));
  // A small image is left alone from here (no thumbnail of it is stored).
  std::ofstream(ItemFolder() + "photo.jpg") << "jpeg";
  EXPECT_TRUE(TGWDocumentConversion::ProcessThumbnail("photo.jpg", 0, Group(), kQGroup, kQItem));
  TAttachments list;
  LoadAttachmentIndex(Group(), kQGroup, kQItem, "", list);
  EXPECT_EQ(FindAttachment(list, kJPEGThumbnailName), -1);
}

// A noisy picture whose JPEG is large at the best quality.
std::string LargeJPEG() {
  TPixelBuffer p;
  p.Width = p.Height = 900;
  p.Pixels.resize(static_cast<size_t>(p.Width) * p.Height * 3);
  uint32_t seed = 12345;
  for (uint8_t& b : p.Pixels) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  return EncodeJPEG(p, 100);
}

TEST_F(ConversionQueueTest, ThumbnailsKeptUpToTheLimitAndReducedAbove) {
  const std::string large = LargeJPEG();
  ASSERT_GT(large.size(), kThumbnailKeepMaxSize);
  struct Case {
    const char* File;
    std::string Data;
    bool Default, Result;
    const char* Name;
    const char* Type;
    bool Reduced;
  } cases[] = {
      {"exact.png", std::string(kThumbnailKeepMaxSize, 'p'), true, true, kPNGThumbnailName, kPNGMimeType, false},
      {"exact.png", std::string(kThumbnailKeepMaxSize, 'p'), false, false, nullptr, nullptr, false},
      // Not a picture: the reduction fails and the bytes stay, named as JPEG.
      {"over.PNG", std::string(kThumbnailKeepMaxSize + 1, 'p'), false, true, kJPEGThumbnailName, kJPEGMimeType, false},
      {"small.jpeg", "tiny", true, true, kJPEGThumbnailName, kJPEGMimeType, false},
      {"large.jpg", large, false, true, kJPEGThumbnailName, kJPEGMimeType, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(ItemFolder());
    const std::string file = tmp / c.File;
    std::ofstream(file, std::ios::binary) << c.Data;
    EXPECT_EQ(TGWDocumentConversion::CreateThumbnailAttachment(file, Group(), kQItem, c.Default), c.Result) << c.File;
    TAttachments list;
    LoadAttachmentIndex(Group(), kQGroup, kQItem, "", list);
    if (!c.Name) {
      EXPECT_TRUE(list.empty()) << c.File;
      continue;
    }
    ASSERT_EQ(list.size(), 1u) << c.File;
    EXPECT_EQ(list[0].Name, c.Name);
    EXPECT_EQ(list[0].Type_, CalendarDefinition(kAttachmentThumbnailKey));
    EXPECT_EQ(list[0].Params, std::string("mimetype=") + c.Type);
    const std::string stored = Read(ItemFolder() + c.Name);
    if (c.Reduced) {
      EXPECT_LT(stored.size(), c.Data.size()) << c.File;
      EXPECT_EQ(stored.substr(0, 2), "\xFF\xD8");
    } else {
      EXPECT_EQ(stored, c.Data) << c.File;
    }
  }
}

// The online converter stand-in answers with a text naming what it got,
// which becomes the item's new file.
TEST_F(ConversionQueueTest, SlowConvertReplacesTheItemsFile) {
  test::TTestServer service;
  const test::TTestServer::TConfig config = test::ConvertStandinConfig("convert");
  GS_REQUIRE_SERVER(service, config);
  TNoticeSocket notices;
  ASSERT_NE(notices.Port(), 0);
  MailServer().Set(TMailServer::PDFImageConversion, true);
  UseStandin(service, notices);

  // The item's file as stored, and what the API answers the worker.
  std::string source = "docx bytes";
  ASSERT_EQ(StoreAttachment(Group(), kQGroup, kQItem, "AttName=report.docx&AttType=F&", source, false), "report.docx");
  ServeTicket();
  api.Answer("OpenGroup", "super-gs");
  TGWSessionObject super;
  super.SessionID = kSuperSession;
  api.Sessions[kSuperSession] = &super;
  api.Answer("SetItemAppLock", "16");
  api.Answer("ReleaseItemAppLock", "0");
  api.Serve("DeleteItemAttachment", [this](const std::vector<std::string>&) {
    return DeleteAttachments(Group(), kQGroup, kQItem, "", "") ? "1" : "0";
  });

  const TGWDocumentConversionQueueItem item = Item(ItemFolder() + "report.docx", gwctConvert, "report.pdf");
  ASSERT_TRUE(item.ProcessItem()) << service.Output();

  EXPECT_EQ(Attachments(), std::vector<std::string>{"report.pdf " + CalendarDefinition(kAttachmentFileKey) + " "});
  const std::string converted = Read(ItemFolder() + "report.pdf");
  EXPECT_EQ(converted.rfind("converted pdf ", 0), 0u) << converted;
  EXPECT_EQ(api.CallsOf("GetTicketInfo"), std::vector<std::string>{std::string(kAnonSession) + "|ticket-9"});
  EXPECT_EQ(api.CallsOf("SetItemAppLock"), std::vector<std::string>{"super-gs|" + std::string(kQItem) + "|16"});
  EXPECT_EQ(api.CallsOf("ReleaseItemAppLock"), std::vector<std::string>{"super-gs|" + std::string(kQItem) + "|16"});
  EXPECT_EQ(super.OwnerID, GroupwareRecordsSettings().GroupwareSuperUser);

  // The item's fields follow the new file, then the item is saved once more.
  const std::vector<std::string> saves = api.CallsOf("AddEventInfo");
  ASSERT_EQ(saves.size(), 2u);
  const std::string fields = "EvnClass=" + CalendarDefinition("EVENTCLASSFILE") +
                             "&EvnShareType=U&EvnRID=report.pdf&EvnTitle=report.pdf&EvnLocation=report.pdf&"
                             "EvnComplete=" + std::to_string(converted.size()) + "&EvnStartDate=";
  EXPECT_EQ(saves[0].rfind("tgs-1|" + fields, 0), 0u) << saves[0];
  EXPECT_NE(saves[0].find("&|" + std::string(kQItem) + "|0|;XPARAMS=EvnPriority%3D0"), std::string::npos)
      << saves[0];
  EXPECT_EQ(saves[1], "tgs-1||" + std::string(kQItem) + "|0|");

  // The old file is kept as a revision.
  const std::string revisions = ReadRevisionIndex(ItemFolder(), false, false, false, nullptr);
  EXPECT_FALSE(revisions.empty());
  // The new PDF's thumbnail is queued under the item.
  EXPECT_TRUE(TGWDocumentConversionQueue::DocumentQueued(ItemFolder() + "report.pdf", kQGroup, kQItem,
                                                         gwctPDFToImage));
  std::string notice = notices.Receive();
  if (notice.ends_with("\r\n")) notice.resize(notice.size() - 2);
  EXPECT_EQ(notice, "GW;owner@example.org;add;gw-queue;" + std::string(kQItem) + ";" + Group().FolderType +
                        ";Files/Reports");
  // The anonymous session was logged out and the source's lock released.
  EXPECT_EQ(api.CallsOf("LogoutUser").back(), kAnonSession);
  EXPECT_EQ(api.CallsOf("FileAccessUnLock"), std::vector<std::string>{kAnonSession});
  // The worker holding the thumbnail item may go on now.
  api.Sessions.clear();
  Open();
  TGWDocumentConversionQueue::Done();
}

// An office document gets its PDF version and a thumbnail; a source whose
// file lock is taken is left alone, but the change is still announced.
TEST_F(ConversionQueueTest, SlowOfficeDocumentGetsAPDFAndAThumbnail) {
  test::TTestServer service;
  const test::TTestServer::TConfig config = test::ConvertStandinConfig("convert");
  GS_REQUIRE_SERVER(service, config);
  TNoticeSocket notices;
  ASSERT_NE(notices.Port(), 0);
  UseStandin(service, notices);
  ServeTicket();
  const std::string source = File("Plan.odt", 10);
  const std::string notice = "GW;owner@example.org;add;gw-queue;" + std::string(kQItem) + ";" + Group().FolderType +
                             ";Files/Reports";

  api.Answer("FileAccessLock", "0");
  EXPECT_FALSE(Item(source, gwctOfficeToPDF).ProcessItem());
  EXPECT_TRUE(Attachments().empty());
  EXPECT_EQ(notices.Receive().substr(0, notice.size()), notice);

  api.Answer("FileAccessLock", "1");
  ASSERT_TRUE(Item(source, gwctOfficeToPDF).ProcessItem()) << service.Output();
  const std::vector<std::string> expected = {
      std::string("PDF.pdf ") + CalendarDefinition(kAttachmentPDFKey) + " mimetype=application/pdf",
      std::string("THUMB.png ") + CalendarDefinition(kAttachmentThumbnailKey) + " mimetype=image/png"};
  EXPECT_EQ(Attachments(), expected);
  EXPECT_EQ(Read(ItemFolder() + "PDF.pdf").rfind("converted pdf ", 0), 0u);
  EXPECT_EQ(Read(ItemFolder() + "THUMB.png").rfind("converted png ", 0), 0u);
  EXPECT_EQ(notices.Receive().substr(0, notice.size()), notice);
}

// The online converter refusing, the office converter renders an HTML page
// and Ghostscript its first page: the thumbnail is a PNG.
TEST_F(ConversionQueueTest, SlowOfficeConverterStandsInForAFailingOnlineOne) {
  for (const char* program : {"soffice", "gs"}) {
    if (!TSpawnedProcess::FindProgram(program).empty()) continue;
    if (test::UnderCI()) FAIL() << program << " is not installed";
    GTEST_SKIP() << program << " is not installed";
  }
  MailServer().Set(TMailServer::OnlineConversionEnabled, true);
  // Nothing listens there: the request fails at once.
  MailServer().Set(TMailServer::OnlineConversionURL, "http://127.0.0.1:9");
  Publish();
  const std::string html = File("page.html", 0);
  std::ofstream(html) << "<html><body><p>Quarterly figures</p></body></html>";
  // Without the queues there is no office converter.
  EXPECT_FALSE(TGWDocumentConversion::ConvertWithOffice(html, tmp / "none.pdf"));
  TGWDocumentConversionQueue::Init();
  ServeTicket();
  ASSERT_TRUE(Item(html, gwctHTMLToImage).ProcessItem());
  const std::vector<std::string> expected = {std::string("THUMB.png ") +
                                             CalendarDefinition(kAttachmentThumbnailKey) + " mimetype=image/png"};
  ASSERT_EQ(Attachments(), expected);
  EXPECT_EQ(Read(ItemFolder() + "THUMB.png").substr(0, 8), "\x89PNG\r\n\x1A\n");
}

}  // namespace
}  // namespace gs
