// Attachments inside versit objects: the item's stored files listed as
// WebDAV links or embedded, the contact photo reduced for the card, the
// stored files brought in line with an imported list (own links kept,
// links into another item copied, "cid:" parts taken from a server-made
// MIME file, contents and foreign links stored), file-item content, and
// WebDAV attachment URLs taken apart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWVersitAttachments.h"
#include "groupware/records/GWVersitParams.h"
#include "groupware/records/ImageCodecs.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "platform/Streams.h"
#include "runtime/CommandUnitNames.h"
#include "testsupport/ErrorLogCapture.h"
#include "versit/VersitUnitCalendar.h"
#include "versit/VersitUnitCard.h"
#include "versit/VersitUnitNote.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Puts files into a real attachment store, passes them through the versit export and import, and
// compares the resulting lists, index entries and file contents. LoadVersitAttachments turns the
// store into a list; StoreVersitAttachments makes the store match a list, which includes deleting
// files the list does not name. The session has one open group, and its folder name is part of the
// item's own URLs, by which an import recognizes files it already has. Links to other items are
// resolved through API calls, which a recorder answers and keeps for checking.
constexpr const char* kVGroup = "00000000aaaa";
constexpr const char* kVItem = "0123456789ab";
constexpr const char* kVOtherItem = "0123456789ac";
// After this base come the folder path, the item ID and the file name, for instance
// "Projects/Q3/0123456789ac/plan.pdf".
constexpr const char* kBase = "http://127.0.0.1/webdav/attachments/anna@example.org/";
// The item's own attachment URLs (the group's folder "Calendar").
constexpr const char* kOwn = "http://127.0.0.1/webdav/attachments/anna@example.org/Calendar/0123456789ab/";

// Makes a picture with changing pixel values, because a plain one would compress to very little
// and leave no useful size to set a limit against. The cast comes before the multiplication so
// that the size is computed in size_t: 640 x 480 x 3 gives 921600 bytes. The remainder by 251
// keeps the values within a byte.
std::string PhotoJPEG(int32_t w, int32_t h) {
  TPixelBuffer p;
  p.Width = w;
  p.Height = h;
  p.Pixels.assign(static_cast<size_t>(w) * h * 3, 0);
  for (size_t i = 0; i < p.Pixels.size(); ++i) p.Pixels[i] = static_cast<uint8_t>(i * 13 % 251);
  return EncodeJPEG(p, 95);
}

class GWVersitAttachmentsTest : public test::CalendarFixture, public ::testing::Test {
protected:
  // The reset comes first so that a test does not inherit definitions loaded by an earlier one.
  // The group is opened as "g1", the ID the expected API calls carry.
  GWVersitAttachmentsTest() {
    ResetCalendarCore();
    EnsureCalendarCore();
    test::OneFolderGroupSession(session, kVGroup, "Calendar", tmp / "att/");
  }
  TGroupSession& Group() { return session.GroupSessions[0]; }
  // Stores an attachment the way the API does.
  void Stored(const std::string& itemID, const std::string& name, const std::string& kind, std::string data,
              const std::string& desc = "", const std::string& mime = "") {
    std::string params = "AttName=" + name + "&AttType=" + kind + "&AttDesc=" + desc + "&";
    // The type is encoded twice because it is decoded twice: "text%252Fplain" becomes
    // "mimetype=text%2Fplain" with the parameter list, then "text/plain" when the type is read.
    if (!mime.empty()) params += "AttParams=mimetype%3D" + mime + "&";
    // StoreAttachment reports failure with an empty string. A fatal assertion in a helper ends
    // only the helper, so the calling test would run on.
    ASSERT_FALSE(StoreAttachment(Group(), kVGroup, itemID, params, data, false).empty()) << name;
  }
  // Loads the index anew on each call, so a list fetched before an import can be compared with one
  // fetched after it.
  TAttachments Index(const std::string& itemID = kVItem) {
    TAttachments list;
    LoadAttachmentIndex(Group(), kVGroup, itemID, "", list);
    return list;
  }
  std::string Data(const std::string& name, const std::string& itemID = kVItem) {
    return LoadAttachmentData(Group(), kVGroup, itemID, "", name);
  }
  // With an empty value and a name, the result refers to a stored file by name alone.
  static TvAttachment Link(const std::string& value, const std::string& name = "") {
    TvAttachment a;
    a.Value = value;
    a.Name = name;
    return a;
  }
  // The value holds the raw bytes, not an encoded form; an import stores them as they are.
  static TvAttachment Content(const std::string& value, const std::string& type, const std::string& name = "") {
    TvAttachment a;
    a.ValueType = vtBinary;
    a.Value = value;
    a.Type_ = type;
    a.Name = name;
    return a;
  }

  TGWSessionObject session;
  test::TGroupwareAPIRecorder api;
};

// A stored type that is no media type (a ":" or a control byte would
// change the exported line) goes as the default type.
TEST_F(GWVersitAttachmentsTest, ExportTypesAreMediaTypes) {
  // After decoding, these are a type with ":" and a control byte, one with a parameter
  // ("text/plain;x=1"), one without a slash and one without a subtype.
  for (const char* bad : {"IO%253A%1C", "text%252Fplain%253Bx%253D1", "plain", "text%252F"}) {
    Stored(kVItem, "odd.txt", "F", "odd", "Odd.txt", bad);
    TvAttachments odd;
    LoadVersitAttachments(session, 0, kVItem, odd, nullptr, false);
    // Storing under the same name replaces the file, so the count stays at 1 in all four rounds.
    ASSERT_EQ(odd.size(), 1u) << bad;
    EXPECT_EQ(odd[0].Type_, kDefaultAttachmentMimeType) << bad;
  }
}

TEST_F(GWVersitAttachmentsTest, ExportListsFilesAsLinksOrContents) {
  Stored(kVItem, "a.txt", "F", "file bytes", "Report.txt", "text%252Fplain");
  Stored(kVItem, "site.url", "U", "http://example.org/x", "Site");
  Stored(kVItem, "thumb.jpg", "T", "thumbnail");
  Stored(kVItem, "ContactPicture.jpg", "P", "photo");

  TvAttachments linked;
  LoadVersitAttachments(session, 0, kVItem, linked, nullptr, false);
  // Only kinds "F" and "U" are listed. The thumbnail is left out, and so is the contact photo,
  // which travels in the card instead.
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0].ValueType, vtURL);
  // The link is built from the stored name, while the description "Report.txt" becomes the
  // displayed name.
  EXPECT_EQ(linked[0].Value, std::string(kOwn) + "a.txt");
  EXPECT_EQ(linked[0].Name, "Report.txt");
  EXPECT_EQ(linked[0].Type_, "text/plain");
  EXPECT_EQ(linked[1].ValueType, vtURL);
  EXPECT_EQ(linked[1].Value, "http://example.org/x");
  EXPECT_EQ(linked[1].Type_, kDefaultAttachmentMimeType);

  TvAttachments embedded;
  LoadVersitAttachments(session, 0, kVItem, embedded, nullptr, true);
  ASSERT_EQ(embedded.size(), 2u);
  EXPECT_EQ(embedded[0].ValueType, vtBinary);
  EXPECT_EQ(embedded[0].Value, "file bytes");
  // Embedding affects files only; a stored link stays a link in both modes.
  EXPECT_EQ(embedded[1].ValueType, vtURL);
  EXPECT_EQ(embedded[1].Value, "http://example.org/x");

  // An item without an index lists nothing.
  TvAttachments none;
  LoadVersitAttachments(session, 0, kVOtherItem, none, nullptr, false);
  EXPECT_TRUE(none.empty());
}

// A stored link is written into the export as it stands, where a line break
// would end the property and start lines of its own (a forged component),
// and a blank at its end is trimmed away by the reader: a link holding a
// control byte or ending in a blank is no link and is left out.
TEST_F(GWVersitAttachmentsTest, StoredLinksWithLineBreaksAreLeftOut) {
  Stored(kVItem, "good.url", "U", "http://example.org/x", "Good");
  Stored(kVItem, "bad.url", "U", "http://example.org/a\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nSUMMARY:forged", "Bad");
  Stored(kVItem, "tab.url", "U", "http://example.org/\tb", "Tab");
  Stored(kVItem, "blank.url", "U", "http://example.org/y ", "Blank");
  for (const bool embed : {false, true}) {
    TvAttachments list;
    LoadVersitAttachments(session, 0, kVItem, list, nullptr, embed);
    // The three others are dropped whole rather than cleaned up, since a shortened link would lead
    // somewhere else.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Value, "http://example.org/x");
  }
}

// The calendar writer writes no attachment without a value, and an import
// keeps no empty content: an empty file goes out as its link (which an
// import keeps), an empty link not at all, so that the list, the written
// calendar and a re-import of it agree.
TEST_F(GWVersitAttachmentsTest, EmptyStoredFilesGoOutAsLinksAndSurviveAReimport) {
  Stored(kVItem, "empty.txt", "F", "", "Empty");
  Stored(kVItem, "nothing.url", "U", "", "Nothing");
  Stored(kVItem, "a.txt", "F", "file bytes", "Report.txt");
  for (const bool embed : {false, true}) {
    SCOPED_TRACE(embed);
    TvCalendar calendar;
    TvCalendarObject& event = calendar.AddObject(std::make_unique<TvCalendarObject>(&calendar));
    event.Summary = "with attachments";
    LoadVersitAttachments(session, 0, kVItem, event.Attachments, nullptr, embed);
    // Three are stored, but "nothing.url" has no target to write and is left out.
    ASSERT_EQ(event.Attachments.size(), 2u);
    EXPECT_EQ(event.Attachments[0].ValueType, vtURL);
    EXPECT_EQ(event.Attachments[0].Value, std::string(kOwn) + "empty.txt");
    EXPECT_EQ(event.Attachments[1].ValueType, embed ? vtBinary : vtURL);

    TvCalendar back;
    // The list makes the full trip through calendar text, so an attachment the writer skips or the
    // reader alters shows up here.
    ASSERT_TRUE(back.SetVersit(calendar.GetVersit(true)));
    ASSERT_EQ(back.Objects.size(), 1u);
    TvAttachments& read = back.Objects[0]->Attachments;
    ASSERT_EQ(read.size(), 2u);
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].Value, event.Attachments[i].Value) << i;

    bool modified = false;
    // Importing into the same item must recognize the link to "empty.txt" as its own. Otherwise
    // the file would be deleted, or replaced by a link file.
    StoreVersitAttachments(session, 0, kVItem, read, modified, nullptr, "");
    const TAttachments index = Index();
    // Empty contents alone say little about whether the file was kept, so its index entry is
    // checked as well.
    EXPECT_TRUE(std::any_of(index.begin(), index.end(), [](const TAttachment& a) { return a.Name == "empty.txt"; }));
    EXPECT_EQ(Data("empty.txt"), "");
  }
}

TEST_F(GWVersitAttachmentsTest, CardPhotoAboveTheLimitIsReducedToAJPEG) {
  const std::string photo = PhotoJPEG(640, 480);
  Stored(kVItem, "ContactPicture.jpg", "P", photo, "", "image%252Fjpeg");
  // Stored below the limit; the limit drops before the export.
  MailServer().Set(TMailServer::GroupwareMaxPhotoSize, static_cast<int32_t>(photo.size()) / 4);
  Publish();
  // A card passed to the export receives the photo in its own property, and the attachment list
  // stays empty.
  TvCard card;
  TvAttachments list;
  LoadVersitAttachments(session, 0, kVItem, list, &card, false);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(card.Photo.Type_, "image/jpeg");
  TJPEGImage image;
  TStringStream stream(card.Photo.Data);
  image.LoadFromStream(stream, 1 << 24);
  // 640 by 480 has to come out at no more than 300 either way. Decoding the data shows that it
  // really is a JPEG, and the width above 0 that a picture was read.
  EXPECT_LE(image.Width(), 300);
  EXPECT_LE(image.Height(), 300);
  EXPECT_GT(image.Width(), 0);
}

TEST_F(GWVersitAttachmentsTest, ImportWithoutAttachmentsDeletesAll) {
  Stored(kVItem, "a.txt", "F", "one");
  Stored(kVItem, "b.txt", "F", "two");
  TvAttachments none;
  bool modified = false;
  StoreVersitAttachments(session, 0, kVItem, none, modified, nullptr, "");
  EXPECT_TRUE(Index().empty());
  // The flag reports newly stored contents; deleting files does not set it.
  EXPECT_FALSE(modified);
}

TEST_F(GWVersitAttachmentsTest, ImportKeepsOwnLinksAndStoresTheRest) {
  Stored(kVItem, "a.txt", "F", "one");
  Stored(kVItem, "b.txt", "F", "two");
  Stored(kVItem, "c.txt", "F", "three");
  Stored(kVItem, "gone.txt", "F", "four");

  // Three ways to name a file the item already has: its URL, its name without a value, and its URL
  // with a query, which is ignored when matching. "gone.txt" is not named and gets deleted.
  TvAttachments own{Link(std::string(kOwn) + "a.txt"), Link("", "b.txt"), Link(std::string(kOwn) + "c.txt?v=2")};
  bool modified = false;
  StoreVersitAttachments(session, 0, kVItem, own, modified, nullptr, "");
  EXPECT_FALSE(modified);
  TAttachments kept = Index();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Name, "a.txt");
  EXPECT_EQ(kept[1].Name, "b.txt");
  EXPECT_EQ(kept[2].Name, "c.txt");
  EXPECT_EQ(Data("a.txt"), "one");

  // New names are derived in three ways. A link takes the last part of its path without the query,
  // plus ".url"; content without a name takes its position and subtype, so the third entry becomes
  // "3.png"; a name with a path keeps only its last part.
  TvAttachments mixed{Link(std::string(kOwn) + "a.txt"), Link("http://example.org/docs/report.html?id=7&x=%20"),
                      Content("PNGDATA", "image/png"), Content("notes", "text/plain", "C:\\docs\\notes.txt")};
  StoreVersitAttachments(session, 0, kVItem, mixed, modified, nullptr, "");
  EXPECT_TRUE(modified);
  TAttachments after = Index();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].Name, "a.txt");
  EXPECT_EQ(after[1].Name, "report.html.url");
  EXPECT_EQ(after[1].Type_, "U");
  // The link file holds the complete URL, query and escapes included, although its name was
  // shortened.
  EXPECT_EQ(Data("report.html.url"), "http://example.org/docs/report.html?id=7&x=%20");
  EXPECT_EQ(after[2].Name, "3.png");
  EXPECT_EQ(after[2].Type_, "F");
  EXPECT_EQ(after[2].Desc, "3.png");
  EXPECT_EQ(Data("3.png"), "PNGDATA");
  EXPECT_EQ(after[3].Name, "notes.txt");
  EXPECT_EQ(after[3].Params, "mimetype=text/plain");
}

TEST_F(GWVersitAttachmentsTest, LinkIntoAnotherItemCopiesItsFile) {
  Stored(kVOtherItem, "plan.pdf", "F", "PDF bytes", "Plan.pdf");
  // The recorder hands out this path below, so the import reads the other item's real file.
  const std::string source = GetSafeAttachmentPath(Group(), kVGroup, kVOtherItem, "", "plan.pdf", true);
  ASSERT_FALSE(source.empty());
  // Slashes of the URL arrive as backslashes in the folder path. An empty answer means that the
  // folder does not open.
  api.Serve("OpenFolder", [](const std::vector<std::string>& p) {
    return p[1] == "Projects\\Q3" ? std::string("f9") : std::string();
  });
  api.Answer("GetItemAttachmentList",
             "attname&atttype&attdesc&\r\nother.txt&F&x&\r\nplan.pdf&F&Plan.pdf&\r\n");
  // The copy needs three answers: the path of the source in the opened folder "f9", the path to
  // write to when the target is locked in "g1", and a confirmation of the unlock.
  api.Serve("GetAttachment", [&](const std::vector<std::string>& p) -> std::string {
    if (p[0] == "f9" && p[1] == kVOtherItem && p[2] == "plan.pdf" && p[3].empty()) return source;
    if (p[0] == "g1" && p[3] == "LOCK") return GetSafeAttachmentPath(Group(), kVGroup, kVItem, "", p[2], true);
    return p[3] == "UNLOCK" ? "1" : "";
  });
  TvAttachments list{Link(std::string(kBase) + "Projects/Q3/" + kVOtherItem + "/plan.pdf"),
                     Link(std::string(kBase) + "Nowhere/" + kVOtherItem + "/plan.pdf")};
  bool modified = false;
  StoreVersitAttachments(session, 0, kVItem, list, modified, nullptr, "");
  EXPECT_TRUE(modified);
  TAttachments after = Index();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].Name, "plan.pdf");
  // The description comes from the other item's attachment list; the link itself carries none.
  EXPECT_EQ(after[0].Desc, "Plan.pdf");
  EXPECT_EQ(Data("plan.pdf"), "PDF bytes");
  // A folder that does not open leaves the link, stored as a link file.
  EXPECT_EQ(after[1].Name, "plan.pdf.url");
  EXPECT_EQ(after[1].Type_, "U");
  // The folder opened for the copy is closed again, once; the one that did not open needs no
  // closing.
  EXPECT_EQ(api.CallsOf("CloseGroup"), std::vector<std::string>{"f9"});
  // The unlock comes after the copy; without it the target would stay locked.
  EXPECT_EQ(api.CallsOf("GetAttachment").back(), std::string("g1|") + kVItem + "|plan.pdf|UNLOCK");
}

TEST_F(GWVersitAttachmentsTest, CIDPartsComeOnlyFromAServerMadeFile) {
  const std::string mime = ServiceTempFileName(".eml", false);
  ASSERT_FALSE(mime.empty());
  fs::copy_file(std::string(GS_TEST_DATA_DIR) + "/cid_parts.eml", mime, fs::copy_options::overwrite_existing);
  // The suite's own copy lies outside the service's temporary folder; a link
  // inside that folder leads to it.
  const std::string outside = std::string(GS_TEST_DATA_DIR) + "/cid_parts.eml";
  const std::string link = ServiceTempFileName(".lnk", false);
  // Creating a symbolic link fails if the name is taken, so a file already standing there has to
  // go first.
  fs::remove(link);
  fs::create_symlink(outside, link);
  // The first two spell the scheme differently, and both must be recognized. The list is built
  // anew for each import, so nothing carries over from the last one.
  auto list = [] {
    return TvAttachments{Link("CID:img1@example.org"), Link("cid:notes@example.org"), Link("cid:none@example.org")};
  };

  TvAttachments parts = list();
  bool modified = false;
  StoreVersitAttachments(session, 0, kVItem, parts, modified, nullptr, std::string(kCIDFileKey) + mime);
  EXPECT_TRUE(modified);
  TAttachments after = Index();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].Name, "pic.png");
  EXPECT_EQ(Data("pic.png"), "image bytes");
  EXPECT_EQ(after[0].Params, "mimetype=image/png");
  // The name follows the rule for nameless content: second in the list, subtype "plain".
  EXPECT_EQ(after[1].Name, "2.plain");
  EXPECT_EQ(Data("2.plain"), "plain notes");
  // A reference naming no part stays a link.
  EXPECT_EQ(after[2].Name, "cid%3Anone%40example.org.url");
  // The parts' folder is gone with the call.
  for (const auto& e : fs::directory_iterator(fs::path(mime).parent_path()))
    EXPECT_EQ(e.path().string().find(".parts"), std::string::npos) << e.path();

  // Without ";CIDFILE=", and with a file the server did not make, the
  // references are dropped; the refusal is logged.
  for (const std::string& params : {std::string(), std::string(kCIDFileKey) + outside, std::string(kCIDFileKey) + link,
                                    ";FILTER=X" + std::string(kCIDFileKey) + mime + "x"}) {
    // A capture per round keeps the refusal of one round from being counted in the next. The
    // refused files are one outside the temporary folder, a link inside it leading out, and a name
    // that differs from the real file by an added "x".
    test::TErrorLogCapture log;
    TvAttachments again = list();
    StoreVersitAttachments(session, 0, kVItem, again, modified, nullptr, params);
    // The references are not even kept as link files, and the files stored by the successful
    // import go too, as the list no longer yields them.
    EXPECT_TRUE(Index().empty()) << params;
    if (!params.empty()) {
      ASSERT_FALSE(log.Lines().empty()) << params;
      EXPECT_NE(log.Lines()[0].find("did not make"), std::string::npos);
    }
  }
  // The import leaves the MIME file to its caller, so the test removes it. Removing the link does
  // not touch the file it leads to.
  fs::remove(mime);
  fs::remove(link);
}

TEST_F(GWVersitAttachmentsTest, CardPhotoIsStoredAsContactPicture) {
  TvCard card;
  card.Photo.Data = "tiny photo";
  card.Photo.Type_ = "image/png";
  TvAttachments none;
  bool modified = false;
  // The empty list would delete everything, yet the picture remains because the photo is handed
  // over in the card.
  StoreVersitAttachments(session, 0, kVItem, none, modified, &card, "");
  TAttachments after = Index();
  ASSERT_EQ(after.size(), 1u);
  // The stored name is a constant and does not follow the image type, which is kept in the
  // parameters instead.
  EXPECT_EQ(after[0].Name, kContactPictureName);
  EXPECT_EQ(after[0].Type_, "P");
  EXPECT_EQ(after[0].Params, "mimetype=image/png");
  EXPECT_EQ(Data(kContactPictureName), "tiny photo");
}

TEST_F(GWVersitAttachmentsTest, FileItemContentReplacesWhatItHeld) {
  Stored(kVItem, "old.txt", "F", "old");
  TvNote note;
  note.Summary = "Budget 2027.ods";
  note.Body = "12345";
  note.Created = 46000.5;
  // This content has no name of its own, so the file is named after the note's summary instead of
  // by position and subtype.
  note.Attachments.push_back(Content("spreadsheet", "application/vnd.oasis.opendocument.spreadsheet"));
  SaveFileNoteContent(session, 0, kVItem, note);
  TAttachments after = Index();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Name, "Budget 2027.ods");
  EXPECT_EQ(after[0].Desc, "Budget 2027.ods");
  EXPECT_EQ(after[0].Type_, "F");
  EXPECT_EQ(Data("Budget 2027.ods"), "spreadsheet");

  note.Attachments.clear();
  SaveFileNoteContent(session, 0, kVItem, note);
  // A note without attachments empties the item; the previous file is not kept.
  EXPECT_TRUE(Index().empty());
}

TEST(GWParseAttachmentURLTest, SplitsNameItemAndFolder) {
  // The expected name is decoded and cut before the query, and folder separators become
  // backslashes: "Projects/Q%203" gives "Projects\\Q 3".
  struct Case {
    const char* URL;
    const char* Name;
    const char* Item;
    const char* Folder;
  } cases[] = {
      {"http://127.0.0.1/webdav/attachments/a@b/Projects/Q%203/0123456789ab/plan%20v2.pdf?x=1", "plan v2.pdf",
       "0123456789ab", "Projects\\Q 3"},
      {"http://127.0.0.1/webdav/attachments/a@b/Calendar/0123456789ab/", "", "0123456789ab", "Calendar"},
      {"http://127.0.0.1/webdav/attachments/a@b/0123456789ab/x", "x", "0123456789ab", ""},
      {"http://other.host/files/item/x", "x", "item", "keep"},  // not under the base: folder untouched
      {"x", "x", "keep", "keep"},
      {"/x", "x", "keep", "keep"},
      {"", "", "keep", "keep"},
  };
  for (const Case& c : cases) {
    // The start value "keep" shows which results are left untouched: without an item part in the
    // URL, item and folder stay, while the name is set even when it is empty.
    std::string name = "keep", item = "keep", folder = "keep";
    ParseAttachmentURL(c.URL, "http://127.0.0.1/webdav/attachments/a@b/", name, &item, &folder);
    EXPECT_EQ(name, c.Name) << c.URL;
    EXPECT_EQ(item, c.Item) << c.URL;
    EXPECT_EQ(folder, c.Folder) << c.URL;
  }
}

TEST_F(GWVersitAttachmentsTest, CopyItemAttachmentFileOverwritesTheTarget) {
  const std::string source = tmp / "source.bin", target = tmp / "target.bin";
  Write(source, "new");
  Write(target, "old");
  api.Serve("GetAttachment", [&](const std::vector<std::string>& p) {
    return p[2] == "known" ? source : std::string();
  });
  EXPECT_TRUE(CopyItemAttachmentFile("g1", kVOtherItem, "known", target));
  EXPECT_EQ(Read(target), "new");
  // The API gives no path for this name, so the copy fails before a target file is created.
  EXPECT_FALSE(CopyItemAttachmentFile("g1", kVOtherItem, "unknown", tmp / "none.bin"));
  EXPECT_FALSE(fs::exists(tmp / "none.bin"));
}

}  // namespace
}  // namespace gs
