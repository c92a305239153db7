// Storing, deleting and moving attachments: names from requests confined to
// the item's folder, replacing a file with the size difference told to the
// directory cache, description-only updates, photos reduced above the size
// limit, quota refusals, queued conversions, deletes with kept names and a
// failed delete, the folders that exist, and moves between groups and to and
// from the disk folders of files-path folders (links never written through).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "accounts/AccountUnitQuotas.h"
#include "db/AccountRecords.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/ImageCodecs.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "mime/MimeUnitText.h"
#include "platform/Streams.h"
#include "platform/RuntimeFolder.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoreGroup = "00000000aaaa";
constexpr const char* kStoreOtherGroup = "00000000bbbb";
constexpr const char* kStoreItem = "0123456789ab";
constexpr const char* kStoreItem2 = "0123456789ac";

// A one-colour JPEG photo of w x h.
std::string PhotoJPEG(int32_t w, int32_t h) {
  TPixelBuffer p;
  p.Width = w;
  p.Height = h;
  p.Pixels.assign(static_cast<size_t>(w) * h * 3, 0);
  for (size_t i = 0; i < p.Pixels.size(); ++i) p.Pixels[i] = static_cast<uint8_t>(i * 7 % 251);
  return EncodeJPEG(p, 90);
}

// Mailbox totals served in place of the directory cache's.
int64_t& MailboxBytes() {
  static int64_t bytes = 0;
  return bytes;
}
bool MailboxStats(const std::string&, int64_t& bytes, int64_t& items) {
  bytes = MailboxBytes();
  items = 1;
  return true;
}

// The directory cache's file calls about attachments (the index's own saves
// and the folders made left out).
std::vector<std::string> FileCalls(test::TDirCacheRecorder& Cache) {
  std::vector<std::string> out;
  for (const std::string& call : Cache.Calls())
    if (!call.starts_with("AddDirectory") && call.find(kAttachmentIndexFile) == std::string::npos) out.push_back(call);
  return out;
}

class GWAttachmentStoreTest : public test::CalendarFixture, public ::testing::Test {
protected:
  GWAttachmentStoreTest() {
    MailServer().Set(TMailServer::CalendarAttachments, tmp / "shared");
    Publish();
    ResetCalendarCore();
    EnsureCalendarCore();
    session.SessionID = "s1";
    session.Email = "anna@example.org";
    session.GroupSessions.resize(4);
    for (size_t i = 0; i < 4; ++i) session.GroupSessions[i].GroupSessionID = "g" + std::to_string(i);
    session.GroupSessions[0].GroupID = kStoreGroup;
    session.GroupSessions[1].GroupID = kStoreOtherGroup;
    // A files-path folder of the first group.
    disk = tmp / "roots/team/";
    fs::create_directories(disk);
    TGroupSession& files = session.GroupSessions[2];
    files.GroupID = kStoreGroup;
    files.GroupType = gtFolder;
    files.FolderFilesPath = true;
    files.FolderParam = "sync=1&path=" + disk + "&";
    // A folder session of the first group.
    session.GroupSessions[3].GroupID = kStoreGroup;
    session.GroupSessions[3].GroupType = gtFolder;
    ref = std::string("?") + kStoreGroup + "?" + kStoreItem;
  }
  TGroupSession& Group(size_t i = 0) { return session.GroupSessions[i]; }
  std::string Folder(const char* group = kStoreGroup, const char* item = kStoreItem) const {
    return tmp / "shared" + "/" + group + "/" + item + "/";
  }
  std::string Index(const char* group = kStoreGroup, const char* item = kStoreItem) const {
    return Read(Folder(group, item) + kAttachmentIndexFile);
  }
  std::string Store(const std::string& params, std::string data, size_t group = 0,
                    const std::string& item = kStoreItem) {
    return StoreAttachment(Group(group), group == 2 ? disk : Group(group).GroupID, item, params, data, false);
  }

  TGWSessionObject session;
  std::string disk, ref;
};

TEST_F(GWAttachmentStoreTest, NamesStayInsideTheItemFolder) {
  struct Case {
    const char* Params;
    const char* Result;
  } cases[] = {
      {"AttType=F&", ""},
      {"AttName=dir%5Csub%5C&", ""},
      {"AttName=&", ""},
      {"AttName=..&", ""},
      {"AttName=.&", ""},
      {"AttName=..%2F..%2F..%2Fetc%2Fpasswd&", "passwd"},
      {"AttName=C%3A%5Cdocs%5Cplan.txt&", "plan.txt"},
      {"AttName=a.txt&AttRename=..%5C..%5Cb.txt&", "b.txt"},
      {"AttName=a.txt&AttRename=..&", ""},
      {"AttName=ctl%01.txt&", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Store(c.Params, "data"), c.Result) << c.Params;
  // Nothing was written outside the item's folder.
  for (const auto& e : fs::recursive_directory_iterator(tmp.Path())) {
    if (e.is_regular_file() && e.path().string().find("/shared/") != std::string::npos) {
      EXPECT_EQ(e.path().parent_path().string() + "/", Folder()) << e.path();
    }
  }
  EXPECT_EQ(Read(Folder() + "passwd"), "data");
}

TEST_F(GWAttachmentStoreTest, SameNameTwiceReplacesTheFileAndKeepsOneEntry) {
  test::TDirCacheRecorder cache;
  ASSERT_EQ(Store("AttName=report.txt&AttType=F&AttSize=5&AttDesc=first&", "12345"), "report.txt");
  ASSERT_EQ(Store("AttName=report.txt&AttSize=12&", "123456789012"), "report.txt");
  EXPECT_EQ(Read(Folder() + "report.txt"), "123456789012");
  EXPECT_EQ(Index(), "report.txt;F;0;12;first;;\r\n");
  const std::vector<std::string> calls = FileCalls(cache);
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "AddFile " + Folder() + "report.txt 5 new");
  EXPECT_EQ(calls[1], "AddFile " + Folder() + "report.txt 7 replace");

  // Skipping the value changes only the entry: the file stays as it was.
  ASSERT_EQ(Store("AttName=report.txt&AttSkipValue=1&AttDesc=C%3A%5Cnew%20text&", "ignored"), "report.txt");
  EXPECT_EQ(Read(Folder() + "report.txt"), "123456789012");
  EXPECT_EQ(Index(), "report.txt;F;0;12;new%20text;;\r\n");

  // A rename moves the file and the entry.
  ASSERT_EQ(Store("AttName=report.txt&AttSkipValue=1&AttRename=final.txt&", ""), "final.txt");
  EXPECT_FALSE(fs::exists(Folder() + "report.txt"));
  EXPECT_EQ(Read(Folder() + "final.txt"), "123456789012");
  EXPECT_EQ(Index(), "final.txt;F;0;12;new%20text;;\r\n");

  // A long name of non-ASCII bytes, a dot early in it: the entry and the
  // file take the same shortened name, and the content moves with them.
  const std::string renamed =
      Store("AttName=final.txt&AttSkipValue=1&AttRename=" + URLEncode("b." + std::string(150, '\xE9')) + "&", "");
  ASSERT_FALSE(renamed.empty());
  EXPECT_LE(renamed.size(), 128u);
  EXPECT_EQ(Read(Folder() + renamed), "123456789012");
  EXPECT_EQ(Index().substr(0, Index().find(';')), URLEncode(renamed));
}

TEST_F(GWAttachmentStoreTest, PhotosAboveTheLimitAreReduced) {
  const std::string photo = PhotoJPEG(800, 600);
  for (const bool above : {true, false}) {
    SCOPED_TRACE(above ? "above" : "at the limit");
    MailServer().Set(TMailServer::GroupwareMaxPhotoSize, static_cast<int32_t>(photo.size()) - (above ? 1 : 0));
    Publish();
    const std::string name = above ? "big.jpg" : "same.jpg";
    ASSERT_EQ(Store("AttName=" + name + "&AttType=P&AttParams=mimetype%3Dimage%2Fjpeg&", photo), name);
    const std::string stored = Read(Folder() + name);
    TAttachments list;
    ASSERT_TRUE(LoadAttachmentIndex(Group(), kStoreGroup, kStoreItem, "", list));
    const TAttachment& entry = list[static_cast<size_t>(FindAttachment(list, name))];
    if (above) {
      EXPECT_LT(stored.size(), photo.size());
      EXPECT_EQ(entry.Size, stored.size());
      EXPECT_EQ(URLParamValue(kMimeTypeParam, entry.Params, '&', false, "", false), "image/jpeg");
      TStringStream in(stored);
      TJPEGImage image;
      image.LoadFromStream(in, 1 << 30);
      EXPECT_EQ(image.Width(), kPhotoMaxSide);
      EXPECT_EQ(image.Height(), 225);
    } else {
      EXPECT_EQ(stored, photo);
      EXPECT_EQ(entry.Size, 0u);
      EXPECT_EQ(entry.Params, "mimetype=image/jpeg");
    }
  }
}

TEST_F(GWAttachmentStoreTest, QuotaRefusalWritesNothing) {
  test::TGroupwareAPIRecorder api;
  api.Sessions["g0"] = &session;
  test::TScopedSettings server;
  server->MailPath = tmp / "mail/";
  session.User.Set(UserFields::MailBoxPath, "anna/");
  session.User.Set(UserFields::MaxBox, true);
  session.User.Set(UserFields::MaxBoxSize, 10);  // kilobytes
  SetAccountFolderCalls(MailboxStats, nullptr);
  MailboxBytes() = 10 * 1024;
  EXPECT_EQ(Store("AttName=small.txt&", std::string(1000, 'x')), "small.txt");
  EXPECT_EQ(Store("AttName=big.txt&", std::string(2000, 'x')), "");
  EXPECT_EQ(session.LastError, kGWErrorQuotaExceeded);
  // Replacing with fewer bytes asks nothing and is stored.
  MailboxBytes() = 20 * 1024;
  EXPECT_EQ(Store("AttName=small.txt&", "shorter"), "small.txt");
  SetAccountFolderCalls(nullptr, nullptr);
  EXPECT_FALSE(fs::exists(Folder() + "big.txt"));
  EXPECT_EQ(Index(), "small.txt;;0;0;;;\r\n");
  EXPECT_EQ(Read(Folder() + "small.txt"), "shorter");
}

TEST_F(GWAttachmentStoreTest, ConvertNameQueuesAConversionInstead) {
  struct TQueue : IGWConversionCalls {
    bool PutToQueue(TGroupSession&, const std::string& File, const std::string& GroupID, const std::string& Item,
                    const std::string& Data, TGWConversionType Type) override {
      Queued.push_back(File + "|" + GroupID + "|" + Item + "|" + Data + "|" + std::to_string(Type));
      return true;
    }
    std::vector<std::string> Queued;
  } queue;
  IGWConversionCalls* before = SetGWConversionCalls(&queue);
  const std::string result = Store("AttName=report.docx&AttConvertName=report.pdf&", "doc");
  SetGWConversionCalls(before);
  EXPECT_EQ(result, kConversionQueuedResult);
  ASSERT_EQ(queue.Queued.size(), 1u);
  EXPECT_EQ(queue.Queued[0], Folder() + "report.docx|" + kStoreGroup + "|" + kStoreItem + "|report.pdf|3");
  EXPECT_FALSE(fs::exists(Folder() + "report.docx"));
}

TEST_F(GWAttachmentStoreTest, DeletesWithOnlyAndKeptNames) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) ASSERT_EQ(Store(std::string("AttName=") + name + "&", "abc"), name);
  test::TDirCacheRecorder cache;
  EXPECT_TRUE(DeleteAttachments(Group(), kStoreGroup, kStoreItem, "b.txt", "a.txt;b.txt"));
  EXPECT_FALSE(DeleteAttachments(Group(), kStoreGroup, kStoreItem, "zzz.txt", ""));
  EXPECT_TRUE(FileCalls(cache).empty());
  EXPECT_TRUE(fs::exists(Folder() + "b.txt"));

  // A file that cannot be deleted keeps its entry; the others go.
  fs::remove(Folder() + "c.txt");
  fs::create_directories(Folder() + "c.txt/inside");
  EXPECT_TRUE(DeleteAttachments(Group(), kStoreGroup, kStoreItem, "", "a.txt"));
  EXPECT_EQ(Index(), "a.txt;;0;0;;;\r\nc.txt;;0;0;;;\r\n");
  EXPECT_FALSE(fs::exists(Folder() + "b.txt"));
  const std::vector<std::string> calls = FileCalls(cache);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "DeleteFiles " + Folder() + " b.txt:3");

  // Everything deleted: the item's folder goes.
  fs::remove_all(Folder() + "c.txt");
  EXPECT_TRUE(DeleteAttachments(Group(), kStoreGroup, kStoreItem, "", ""));
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(GWAttachmentStoreTest, ItemsWithFoldersAreDeleted) {
  ASSERT_EQ(Store("AttName=a.txt&", "a"), "a.txt");
  ASSERT_EQ(Store("AttName=b.txt&", "b", 0, kStoreItem2), "b.txt");
  TAnsiStringList ids;
  for (const char* id : {kStoreItem2, "ffffffffffff", "../../x", kStoreItem}) ids.Add(id);
  const std::unique_ptr<TAnsiStringList> existing = FilterExistingAttachmentDirs(session, 0, kStoreGroup, ids);
  ASSERT_EQ(existing->Count(), 2);
  EXPECT_EQ(existing->Strings(0), kStoreItem2);
  EXPECT_EQ(existing->Strings(1), kStoreItem);
  // A files-path folder keeps the list as it is.
  EXPECT_EQ(FilterExistingAttachmentDirs(session, 2, kStoreGroup, ids)->Count(), 4);

  DeleteItemsAttachments(session, 0, kStoreGroup, ids);
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_FALSE(fs::exists(Folder(kStoreGroup, kStoreItem2)));
}

TEST_F(GWAttachmentStoreTest, MovesBetweenGroups) {
  // Two sessions of one group share the folder; other groups and the
  // group's disk folder do not.
  EXPECT_TRUE(SameAttachmentFolder(session, 0, 3, kStoreGroup, kStoreGroup));
  EXPECT_FALSE(SameAttachmentFolder(session, 0, 1, kStoreGroup, kStoreOtherGroup));
  EXPECT_FALSE(SameAttachmentFolder(session, 0, 2, kStoreGroup, kStoreGroup));

  ASSERT_EQ(Store("AttName=a.txt&", "abc"), "a.txt");
  TAttachments list;
  GetAttachmentsForMove(session, 0, 1, kStoreGroup, kStoreItem, list);
  EXPECT_TRUE(list.empty());
  // The target group's root does not exist yet: it is made.
  ASSERT_TRUE(MoveItemAttachments(session, 0, 1, kStoreGroup, kStoreOtherGroup, kStoreItem, kStoreItem2, list));
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(Read(Folder(kStoreOtherGroup, kStoreItem2) + "a.txt"), "abc");
  EXPECT_EQ(Index(kStoreOtherGroup, kStoreItem2), "a.txt;;0;0;;;\r\n");
  // Nothing to move: the move fails.
  EXPECT_FALSE(MoveAttachmentFolder(session, 0, 1, kStoreGroup, kStoreOtherGroup, kStoreItem, kStoreItem2));
}

TEST_F(GWAttachmentStoreTest, MovesFromAndToTheDiskFolder) {
  Write(disk + "plan.txt", "plan");
  TAttachment file;
  file.Name = file.Desc = "plan.txt";
  file.Type_ = "F";
  file.Size = 4;
  TAttachments list{file};
  // One entry missing on disk: the result is False and no index is written.
  TAttachment missing = file;
  missing.Name = missing.Desc = "gone.txt";
  TAttachments failing{missing, file};
  EXPECT_FALSE(MoveItemAttachments(session, 2, 1, kStoreGroup, kStoreOtherGroup, kStoreItem, kStoreItem2, failing));
  EXPECT_FALSE(fs::exists(Folder(kStoreOtherGroup, kStoreItem2) + kAttachmentIndexFile));

  // An entry without a name never stands for the whole folder.
  TAttachment unnamed = file;
  unnamed.Name.clear();
  EXPECT_FALSE(MoveItemAttachments(session, 2, 1, kStoreGroup, kStoreOtherGroup, kStoreItem, kStoreItem2, {unnamed}));
  EXPECT_TRUE(fs::is_directory(disk));

  Write(disk + "plan.txt", "plan");
  ASSERT_TRUE(MoveItemAttachments(session, 2, 1, kStoreGroup, kStoreOtherGroup, kStoreItem, kStoreItem2, list));
  EXPECT_FALSE(fs::exists(disk + "plan.txt"));
  EXPECT_EQ(Index(kStoreOtherGroup, kStoreItem2), "plan.txt;F;0;4;plan.txt;;\r\n");

  // Back to the disk: files under their description (its last part only),
  // other kinds stay behind; the source folder loses its files.
  TAttachments back = list;
  back[0].Desc = "../../back.txt";
  TAttachment thumb = file;
  thumb.Name = thumb.Desc = "thumb.jpg";
  thumb.Type_ = "T";
  back.push_back(thumb);
  Write(Folder(kStoreOtherGroup, kStoreItem2) + "thumb.jpg", "t");
  ASSERT_TRUE(MoveItemAttachments(session, 1, 2, kStoreOtherGroup, kStoreGroup, kStoreItem2, kStoreItem, back));
  EXPECT_EQ(Read(disk + "back.txt"), "plan");
  EXPECT_FALSE(fs::exists(disk + "thumb.jpg"));
  EXPECT_FALSE(fs::exists(Folder(kStoreOtherGroup, kStoreItem2)));
}

TEST_F(GWAttachmentStoreTest, DiskFolderWorkStaysUnderTheRootsAndOffLinks) {
  MailServer().Set(TMailServer::GroupwareFilesRoots, tmp / "roots");
  Publish();
  const std::string outside = tmp / "outside/";
  fs::create_directories(outside);
  Write(outside + "secret.txt", "secret");
  fs::create_symlink(outside + "secret.txt", disk + "link.txt");
  fs::create_directory_symlink(outside, disk + "linked");

  // Stored under its description in the disk folder.
  EXPECT_EQ(Store("AttName=x&AttDesc=notes.txt&", "notes", 2, ref), "notes.txt");
  EXPECT_EQ(Read(disk + "notes.txt"), "notes");
  // Never through a link, never outside the roots.
  EXPECT_EQ(Store("AttName=x&AttDesc=link.txt&", "overwritten", 2, ref), "");
  EXPECT_EQ(Read(outside + "secret.txt"), "secret");
  std::string data = "x";
  EXPECT_EQ(StoreAttachment(Group(2), disk + "linked/", ref, "AttName=secret.txt&", data, false), "");
  EXPECT_EQ(StoreAttachment(Group(2), outside, ref, "AttName=secret.txt&", data, false), "");
  EXPECT_EQ(Read(outside + "secret.txt"), "secret");

  TAttachment link;
  link.Name = link.Desc = "link.txt";
  link.Type_ = "F";
  EXPECT_FALSE(MoveItemAttachments(session, 2, 0, kStoreGroup, kStoreGroup, kStoreItem, kStoreItem2, {link}));
  EXPECT_TRUE(fs::is_symlink(disk + "link.txt"));
  EXPECT_EQ(Read(outside + "secret.txt"), "secret");
}


// ---- changes racing on one item --------------------------------------------------------

// The folder a second test process shares with the first (its attachment
// root and run-time folder lie below it).
constexpr const char* kSharedStoreVar = "GS_TEST_ATTACHMENT_STORE";
constexpr int kRacingNames = 15;

// Stores names prefix-0 .. prefix-(kRacingNames - 1) into the item.
void StoreRacingNames(TGroupSession Group, const std::string& Prefix) {
  for (int i = 0; i < kRacingNames; ++i) {
    std::string data = Prefix + std::to_string(i);
    StoreAttachment(Group, kStoreGroup, kStoreItem, "AttName=" + data + ".txt&AttType=F&", data, false);
  }
}

// The names the item's index lists, and the files of its folder.
std::set<std::string> IndexNames(TGroupSession& Group) {
  TAttachments list;
  LoadAttachmentIndex(Group, kStoreGroup, kStoreItem, "", list);
  std::set<std::string> names;
  for (const TAttachment& a : list) names.insert(a.Name);
  return names;
}

std::set<std::string> FolderFiles(const std::string& Folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(Folder, error))
    if (entry.path().filename() != kAttachmentIndexFile) names.insert(entry.path().filename());
  return names;
}

std::set<std::string> RacingNames(const std::vector<std::string>& Prefixes) {
  std::set<std::string> names;
  for (const std::string& prefix : Prefixes)
    for (int i = 0; i < kRacingNames; ++i) names.insert(prefix + std::to_string(i) + ".txt");
  return names;
}

TEST_F(GWAttachmentStoreTest, ConcurrentChangesToOneItemKeepEveryEntry) {
  // Rounds of six storers and one thread that stores and deletes a scratch
  // file (a delete rewrites the index too); every round starts from an
  // item without folder, so a delete may also find it emptied.
  const std::vector<std::string> prefixes = {"a", "b", "c", "d", "e", "f"};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::vector<std::thread> threads;
      for (const std::string& prefix : prefixes) threads.emplace_back(StoreRacingNames, Group(), prefix);
      threads.emplace_back([group = Group()]() mutable {
        for (int i = 0; i < kRacingNames; ++i) {
          std::string data = "scratch";
          StoreAttachment(group, kStoreGroup, kStoreItem, "AttName=scratch.txt&", data, false);
          DeleteAttachments(group, kStoreGroup, kStoreItem, "scratch.txt", "");
        }
      });
      for (std::thread& t : threads) t.join();
    }
    const std::set<std::string> expected = RacingNames(prefixes);
    EXPECT_EQ(IndexNames(Group()), expected);
    EXPECT_EQ(FolderFiles(Folder()), expected);
    ASSERT_TRUE(DeleteAttachments(Group(), kStoreGroup, kStoreItem, "", ""));
    ASSERT_FALSE(fs::exists(Folder()));
  }
}

// The second process of the test below: stores its names into the item of
// the folder the first process names, once both have started.
TEST_F(GWAttachmentStoreTest, DISABLED_StoreFromASecondProcess) {
  const char* shared = std::getenv(kSharedStoreVar);
  ASSERT_NE(shared, nullptr);
  MailServer().Set(TMailServer::CalendarAttachments, std::string(shared) + "/shared");
  Publish();
  ResetCalendarCore();
  EnsureCalendarCore();
  SetRuntimeFolder(std::string(shared) + "/run");
  Write(std::string(shared) + "/started", "1");
  for (const char* prefix : {"p", "q", "r", "s"}) StoreRacingNames(Group(), prefix);
}

TEST_F(GWAttachmentStoreTest, ChangesFromTwoProcessesKeepEveryEntry) {
  test::TChildProcess child;
  TSpawnOptions options;
  options.Environment = {std::string(kSharedStoreVar) + "=" + tmp.Path()};
  options.OutputFile = tmp / "child.out";
  ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=GWAttachmentStoreTest.DISABLED_StoreFromASecondProcess"},
                          options))
      << child.LastError();
  // Started: its stores now run beside these (a bounded wait).
  for (int i = 0; i < 600 && !fs::exists(tmp / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(tmp / "started")) << Read(tmp / "child.out");
  for (const char* prefix : {"t", "u", "v", "w"}) StoreRacingNames(Group(), prefix);
  ASSERT_TRUE(child.Wait(60000));
  ASSERT_EQ(child.ExitCode(), 0) << Read(tmp / "child.out");
  const std::set<std::string> expected = RacingNames({"p", "q", "r", "s", "t", "u", "v", "w"});
  EXPECT_EQ(IndexNames(Group()), expected);
  EXPECT_EQ(FolderFiles(Folder()), expected);
}
}  // namespace
}  // namespace gs
