/*
 * Runs the welcome mail code from settings line to stored message file and checks what lands on
 * disk. WelcomeTest sets up a temporary installation, configuration and mail folder and swaps the
 * global directory cache, variable expander and message ID maker for recorders or fixed values. A
 * test typically writes messages.dat, sends to a made-up account, reads the resulting file back
 * and compares it with what the recorders saw. The hooks, the install path and the localization
 * are global state, so TearDown has to put them back. The last test needs no fixture and checks
 * only the variable tree handed to the template.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "Components/Lib/StringUnitText.h"
#include "accounts/WelcomeMessages.h"
#include "config/tests/ConfigTestSupport.h"
#include "runtime/CommandUnitHooks.h"
#include "accounts/tests/DomainTestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

const std::string kDomain = "example.org";

// Keeps AddFile calls only. The other overrides are empty because the interface demands them, so a
// delete, move or IMAP update made while sending would go unnoticed here.
class TCacheRecorder : public IDirectoryCache {
public:
  struct TAdd {
    std::string Path;
    int64_t Size;
    bool Replace;
    // Lets the tests compare whole records, and whole vectors of them, in one expectation.
    bool operator==(const TAdd&) const = default;
  };
  std::vector<TAdd> Added;
  // With replacement set, size is the change against the former file and not the new total, so it
  // can be negative.
  void AddFile(const std::string& path, int64_t size, bool replacement) override {
    Added.push_back({path, size, replacement});
  }
  void DeleteFile(const std::string&, int64_t) override {}
  void DeleteFiles(const std::string&, const std::vector<TDirCacheFileInfo>&) override {}
  void MoveFile(const std::string&, const std::string&, int64_t, bool, int64_t) override {}
  void CopyDirectory(const std::string&, const std::string&, bool, bool) override {}
  void DeleteDirectory(const std::string&) override {}
  void AddDirectory(const std::string&, uint32_t) override {}
  void DBCacheInit(bool) override {}
  void QueueIMAPUpdate(const std::string&, bool) override {}
  void QueueIMAPUpdateTree(const std::string&, bool, bool) override {}
};

// Stands in for content security's expansion: %%recipient%% becomes the
// envelope recipient; every call is recorded with its safe-mode flag.
class TExpanderRecorder : public IMessageVariableExpander {
public:
  std::vector<bool> SafeModes;
  std::vector<std::string> MessageFiles;  // the message file's text at the first call
  TMessageVariableContext Last;
  std::string ExpandVariables(const TMessageVariableContext& Message, const std::string& Text,
                              bool SafeMode) override {
    SafeModes.push_back(SafeMode);
    // The text has to be read during the call: the built-in mail uses a temporary file that is
    // deleted before Send returns.
    if (MessageFiles.empty()) MessageFiles.push_back(test::ReadFile(Message.FileName));
    Last = Message;
    return ReplaceFlags(Text, "%%recipient%%", Message.Recipient, rfReplaceAll);
  }
  // Unlike ExpandVariables, this rewrites the file in place and returns whether the text changed.
  // MessageFiles is not filled here.
  bool ExpandMessageFileVariables(const TMessageVariableContext& Message, bool SafeMode) override {
    SafeModes.push_back(SafeMode);
    Last = Message;
    const std::string text = test::ReadFile(Message.FileName);
    const std::string expanded = ReplaceFlags(text, "%%recipient%%", Message.Recipient, rfReplaceAll);
    test::WriteFile(Message.FileName, expanded);
    return expanded != text;
  }
};

// A constant ID, because the built-in mail is compared with a golden file character by character.
std::string FixedMessageID() { return "<0123456789abcdef-1@mail.example.org>"; }

// The domain suites' fixture (configuration and mail folders, served
// domains, the settings record) with an installation folder holding the
// welcome template and two languages.
class WelcomeTest : public test::DomainTest {
protected:
  void SetUp() override {
    DomainTest::SetUp();
    fs::copy(std::string(GS_TEST_DATA_DIR) + "/welcome/xml", FInstall / "xml", fs::copy_options::recursive);
    // The old path is saved before it is replaced, and the localization is shut down and started
    // again only after the new path is set, so that the languages come from FInstall.
    FSavedInstall = InstallPath();
    SetInstallPath(FInstall.Path() + "/");
    FinalizeServerLocalization();
    InitializeServerLocalization();
    SetLocalizationSettings({"de", "", ""});
    MailServer().Set(TMailServer::PathStyle, 1);
    MailServer().Set(TMailServer::ServerSender, "postmaster");
    MailServer().Set(TMailServer::ServerSenderName, "Mail Server");
    PublishMailServerSettings();
    Serve({"example.org", "other.org"});
    // Each setter returns the hook it replaces; TearDown hands these back.
    FOldCache = SetDirectoryCache(&FCache);
    FOldExpander = SetMessageVariableExpander(&FExpander);
    FOldMaker = SetMessageIDMaker(FixedMessageID);
  }
  void TearDown() override {
    // The hooks point at members of this fixture and must be restored before it is destroyed. The
    // install path likewise goes back before the localization restarts, or later tests would run
    // with languages from a deleted folder.
    SetMessageIDMaker(FOldMaker);
    SetMessageVariableExpander(FOldExpander);
    SetDirectoryCache(FOldCache);
    SetLocalizationSettings({});
    SetInstallPath(FSavedInstall);
    FinalizeServerLocalization();
    InitializeServerLocalization();
    DomainTest::TearDown();
  }

  // An account of example.org (domain number 1) or, with domainNumber 2, of other.org.
  static TUserSetting User(TAccountType type = atIMAP, const std::string& alias = "ann;anna",
                           int32_t domainNumber = 1) {
    TUserSetting user;
    user.Set(TUserSetting::TrueDomainIndex, domainNumber);
    user.Set(TUserSetting::Attribute, aaUser);
    user.Set(TUserSetting::Alias, alias);
    user.Set(TUserSetting::Name, "Ann Example;second");
    user.Set(UserFields::AccountType, type);
    user.Set(UserFields::MailBoxPath, kDomain + "/" + CutAtSemicolon(alias) + "/");
    return user;
  }
  std::string ImapWelcome(const std::string& alias = "ann") const {
    return mail / (kDomain + "/" + alias + "/inbox/welcome.imap");
  }
  void WriteMessages(const std::string& text) { test::WriteFile(config / "messages.dat", text); }
  // Always sends for kDomain; a test for another domain calls the manager itself. Without a
  // messages.dat written first, the account gets the built-in mail in the server's language.
  void Send(const TUserSetting& user) { FManager.SendWelcomeMessage(config / "messages.dat", kDomain, user); }

  test::TempDir FInstall;
  std::string FSavedInstall;
  TCacheRecorder FCache;
  TExpanderRecorder FExpander;
  IDirectoryCache* FOldCache = nullptr;
  IMessageVariableExpander* FOldExpander = nullptr;
  TMessageIDMaker FOldMaker = nullptr;
  TWelcomeMessageManager FManager;
};

// Boundaries are random: each becomes BOUNDARY-n in order of appearance.
std::string NormaliseBoundaries(std::string text) {
  const std::regex boundary("boundary=\"([^\"]+)\"");
  // All boundaries are collected before the first replacement, because the regex iterator refers
  // to text and changing it midway would invalidate the iterator.
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), boundary), end; it != end; ++it)
    found.push_back((*it)[1]);
  for (size_t i = 0; i < found.size(); ++i)
    text = ReplaceFlags(text, found[i], "BOUNDARY-" + std::to_string(i + 1), rfReplaceAll);
  return text;
}

TEST_F(WelcomeTest, BuiltInMailInTheServerLanguageMatchesTheGoldenMessage) {
  // Content IDs count up from this seed, giving 1700000000 and 1700000001 for the two pictures.
  // The former generator is put back right after the one Send that needs fixed IDs.
  auto saved = ReplaceCIDGenerator(std::make_unique<TCIDGenerator>(1700000000));
  Send(User());
  ReplaceCIDGenerator(std::move(saved));

  const std::string text = test::ReadFile(ImapWelcome());
  const std::string golden = test::ReadFile(std::string(GS_TEST_DATA_DIR) + "/welcome/welcome-de.eml");
  EXPECT_EQ(NormaliseBoundaries(text), golden) << "built:\n" << NormaliseBoundaries(text);

  // It reads back as the message it should be.
  auto msg = test::ParseMessage(text);
  EXPECT_EQ(msg->GetHeaderFirstAnsiString("To: "), "Ann Example <ann@example.org>");
  EXPECT_EQ(msg->GetHeaderFirstAnsiString("Subject: "), "Willkommen in Ihrem Postfach \xE2\x80\x93 sch\xC3\xB6n");
  EXPECT_EQ(msg->GetHeaderFirstAnsiString("Message-Id: "), FixedMessageID());
  std::string outline;
  test::OutlineParts(*msg, outline);
  EXPECT_EQ(outline,
            "multipart/related\n"
            "  multipart/alternative\n"
            "    text/plain charset=utf-8 base64\n"
            "    text/html charset=utf-8 base64\n"
            "  image/png base64 inline:webclient.png id=<1700000000>\n"
            "  image/png base64 inline:welcome.png id=<1700000001>\n");
  // Part(0) is the multipart/alternative and its Part(1) the HTML version, as the outline above
  // shows.
  const std::string html = test::DecodedBody(*msg->Part(0)->Part(1));
  EXPECT_NE(html.find("<h2>Hallo</h2><p>Ihr Konto ist <b>bereit</b>.</p>"), std::string::npos);  // trusted text
  EXPECT_NE(html.find("<p>Read mail in a browser.</p>"), std::string::npos);  // missing in German: English
  // The link holds a plain "&" and is escaped when it enters the HTML, while the greeting above
  // keeps its tags.
  EXPECT_NE(html.find("href=\"https://localhost/webmail/?*#features&amp;vtab=help_phone\""), std::string::npos);
  // This is the ID of welcome.png in the outline, so the HTML points at the attached picture.
  EXPECT_NE(html.find("src=\"cid:1700000001\""), std::string::npos);

  // Expanded in safe mode, as a message from the account to itself whose
  // file held the header block; that file is gone afterwards.
  ASSERT_FALSE(FExpander.SafeModes.empty());
  EXPECT_EQ(std::count(FExpander.SafeModes.begin(), FExpander.SafeModes.end(), false), 0);
  EXPECT_EQ(FExpander.Last.From, "<ann@example.org>");
  EXPECT_EQ(FExpander.Last.Recipient, "<ann@example.org>");
  EXPECT_EQ(FExpander.Last.LocalUserEmail, "ann@example.org");
  EXPECT_EQ(FExpander.MessageFiles[0], text.substr(0, text.find("Content-Type: ")));
  EXPECT_FALSE(fs::exists(FExpander.Last.FileName));

  // The directory cache counts the file once; a second message replaces it
  // and only its size difference is reported.
  const auto size = static_cast<int64_t>(text.size());
  ASSERT_EQ(FCache.Added, (std::vector<TCacheRecorder::TAdd>{{ImapWelcome(), size, false}}));
  // Another language gives a text of another length, so the second report can be told from a full
  // size. If the files had 9000 and 8800 bytes, the record would hold -200.
  SetLocalizationSettings({"en", "", ""});
  Send(User());
  const auto second = static_cast<int64_t>(fs::file_size(ImapWelcome()));
  ASSERT_EQ(FCache.Added.size(), 2u);
  EXPECT_EQ(FCache.Added[1], (TCacheRecorder::TAdd{ImapWelcome(), second - size, true}));
}

TEST_F(WelcomeTest, MessagesFileIsReadAsWritten) {
  TWelcomeSettingList list;
  // One text covers the line rules: names match in any case, both line endings work, comments are
  // cut off, and a second "=" ends the value.
  list.LoadFromText(
      "# comment line\n"
      "Example.ORG = de // trailing comment\r\n"
      "example.org=en\n"           // the first line of a domain wins
      "other.org fr\n"             // a blank reads as "="
      "html.org=tmpl/welcome.html=ignored\n"
      "upper.org=tmpl/welcome.HTML\n"
      "eml.org=ready.eml\n"
      "off.org\n"
      "  \n"
      "*=it\n"
      "late.org=de\n");  // after the "*" line
  struct Case {
    const char* domain;
    TWelcomeSettingType type;
    const char* lang;
    const char* file;
  } cases[] = {
      {"example.org", wsDefault, "de", ""},
      {"EXAMPLE.org", wsDefault, "de", ""},
      {"other.org", wsDefault, "fr", ""},
      {"html.org", wsCustomHTML, "", "tmpl/welcome.html"},
      {"upper.org", wsCustomEML, "", "tmpl/welcome.HTML"},
      {"eml.org", wsCustomEML, "", "ready.eml"},
      {"off.org", wsNone, "", ""},
      {"late.org", wsDefault, "it", ""},  // only the "*" line applies
      {"unknown.org", wsDefault, "it", ""},
  };
  for (const auto& c : cases) {
    const TWelcomeSetting* s = list.FindSetting(c.domain);
    // Stops before the null pointer is used. A domain switched off still has a setting, of type
    // wsNone; null means that no line applies.
    ASSERT_NE(s, nullptr) << c.domain;
    // The extension is compared with its case: welcome.html is a template, while welcome.HTML
    // counts as a ready message.
    EXPECT_EQ(s->WType, c.type) << c.domain;
    EXPECT_EQ(s->Lang, c.lang) << c.domain;
    EXPECT_EQ(s->CustomFile, c.file) << c.domain;
  }
  // Six named domains and the "*" line. The comment, the blank line, the second example.org line
  // and the line after "*" add nothing.
  EXPECT_EQ(list.Count(), 7u);
  TWelcomeSettingList empty;
  empty.LoadFromText("/* nothing */\n\n");
  // Without a "*" line there is no fallback, so an unlisted domain gets null.
  EXPECT_EQ(empty.FindSetting("example.org"), nullptr);
}

TEST_F(WelcomeTest, DestinationFollowsTheAccountType) {
  // A pure POP3 account gets welcome.tmp directly in its mailbox folder and no inbox is created.
  // With IMAP, alone or beside POP3, the mail goes to inbox/welcome.imap.
  Send(User(atPOP3, "bob"));
  EXPECT_TRUE(fs::exists(mail / (kDomain + "/bob/welcome.tmp")));
  EXPECT_FALSE(fs::exists(mail / (kDomain + "/bob/inbox")));
  Send(User(atIMAPPOP3, "carl"));
  EXPECT_TRUE(fs::exists(ImapWelcome("carl")));
  // A folder the account rules refuse gets nothing.
  Send(User(atIMAP, "../escape"));
  // The two reports are those for bob and carl; the alias "../escape" would have led out of the
  // domain's folder.
  EXPECT_EQ(FCache.Added.size(), 2u);
}

TEST_F(WelcomeTest, DomainLinesChooseTheMessage) {
  // Custom HTML: texts in the server's language, the template's own pictures.
  test::WriteFile(config / "tmpl/custom.html", "<p>{Title}</p>{dynamic Blocks}[{Title}]{/dynamic}<img src=\"x.png\">");
  // The picture lies beside the template, and its src is relative to the template.
  test::WriteFile(config / "tmpl/x.png", "pic");
  WriteMessages("example.org=tmpl/custom.html\n");
  Send(User());
  auto msg = test::ParseMessage(test::ReadFile(ImapWelcome()));
  // Title exists only inside a block, so the outer {Title} becomes empty. The 17 characters are
  // "<p></p>" (7), "[Hallo]" (7) from the first block and "[We" (3) from the second.
  EXPECT_EQ(test::DecodedBody(*msg->Part(0)->Part(1)).substr(0, 17), "<p></p>[Hallo][We");
  // The text alternatives and x.png. The built-in mail has three parts because its template uses
  // two pictures.
  EXPECT_EQ(msg->PartCount(), 2);
  EXPECT_EQ(msg->GetHeaderFirstAnsiString("Subject: ").substr(0, 11), "Willkommen ");

  // English on its line, whatever the server's language.
  fs::remove(ImapWelcome());
  WriteMessages("example.org=en\n");
  // Two writes in quick succession can carry the same file time. Moving it ten seconds ahead makes
  // the change visible to a check by date.
  fs::last_write_time(config / "messages.dat", fs::last_write_time(config / "messages.dat") + std::chrono::seconds(10));
  Send(User());
  EXPECT_EQ(test::ParseMessage(test::ReadFile(ImapWelcome()))->GetHeaderFirstAnsiString("Subject: "),
            "Welcome to your mailbox");
}

TEST_F(WelcomeTest, ReadyMessageFilesAreCopiedAndExpandedInSafeMode) {
  const std::string plain = "Subject: hi\r\n\r\nplain text\r\n";
  const std::string withVars = "Subject: hi\r\n\r\nfor %%recipient%%\r\n";
  test::WriteFile(config / "plain.eml", plain);
  test::WriteFile(config / "vars.eml", withVars);
  WriteMessages("example.org=plain.eml\nother.org=vars.eml\n");
  Send(User());
  EXPECT_EQ(test::ReadFile(ImapWelcome()), plain);
  // A file without variables is copied byte for byte and the expander is not called at all.
  EXPECT_TRUE(FExpander.SafeModes.empty());

  FManager.SendWelcomeMessage(config / "messages.dat", "other.org", User(atIMAP, "dan", 2));
  const std::string expanded = test::ReadFile(ImapWelcome("dan"));
  // The recipient is inserted as the envelope address, angle brackets included.
  EXPECT_EQ(expanded, "Subject: hi\r\n\r\nfor <dan@other.org>\r\n");
  EXPECT_EQ(FExpander.SafeModes, std::vector<bool>{true});
  // Expansion works on the copy in the mailbox, so vars.eml itself keeps its variable for the next
  // account.
  EXPECT_EQ(FExpander.Last.FileName, ImapWelcome("dan"));
  // The cache saw the copy and then the growth the expansion made.
  ASSERT_EQ(FCache.Added.size(), 3u);
  EXPECT_EQ(FCache.Added[1], (TCacheRecorder::TAdd{ImapWelcome("dan"), static_cast<int64_t>(withVars.size()), false}));
  EXPECT_EQ(FCache.Added[2], (TCacheRecorder::TAdd{ImapWelcome("dan"),
                                                   static_cast<int64_t>(expanded.size() - withVars.size()), true}));
}

TEST_F(WelcomeTest, OffLinesAndOutsideFilesWriteNothing) {
  test::WriteFile(FInstall / "outside.eml", "secret");
  // The temporary folders are siblings, so one step up from the configuration folder and down into
  // FInstall reaches a file that does exist. The refusal therefore comes from the path and not
  // from a missing file.
  const std::string outside = "../" + fs::path(FInstall.Path()).filename().string() + "/outside.eml";
  // In turn: a domain switched off although "*" would give it a mail, a relative path that climbs
  // out, an absolute path, and a name with a control character.
  for (const std::string& line : {std::string("example.org\n*=en\n"), "example.org=" + outside + "\n",
                                   "example.org=" + FInstall / "outside.eml" + "\n", std::string("example.org=a\x01.eml\n")}) {
    WriteMessages(line);
    fs::last_write_time(config / "messages.dat", fs::last_write_time(config / "messages.dat") + std::chrono::seconds(10));
    Send(User());
    EXPECT_FALSE(fs::exists(ImapWelcome())) << line;
  }
  EXPECT_TRUE(FCache.Added.empty());
  // A ".." is accepted as long as the resolved path stays inside the folder, and "sub" need not
  // exist.
  EXPECT_EQ(WelcomeCustomFilePath("sub/../ok.eml"), config.Path() + "/ok.eml");
}

TEST_F(WelcomeTest, EditedTemplateTakesEffectAtTheNextAccount) {
  const std::string path = FInstall / "xml/templates/welcomemail.html";
  // The first mail makes the manager read the original template, so the second shows whether an
  // edit is noticed by the same manager. FInstall holds a copy, which leaves the test data
  // untouched.
  Send(User(atIMAP, "first"));
  test::WriteFile(path, "<p>edited {EndMessage}</p>");
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10));
  Send(User(atIMAP, "second"));
  auto msg = test::ParseMessage(test::ReadFile(ImapWelcome("second")));
  EXPECT_EQ(test::DecodedBody(*msg->Part(0)->Part(1)), "<p>edited Enjoy.</p>");
}

TEST_F(WelcomeTest, OnlyNewUserAccountsGetOne) {
  // WelcomeSavedAccount works through the globally installed manager and not through FManager.
  SetWelcomeMessageManager(std::make_unique<TWelcomeMessageManager>());
  SetWelcomeSettings({true});
  TUserSetting list = User(atIMAP, "list");
  list.Set(TUserSetting::Attribute, aaMailingList);
  TUserSetting remote = User(atIMAP, "remote");
  remote.Set(UserFields::UseRemoteAddress, true);
  // Each of these calls breaks one condition only: the account is not new, is a mailing list, uses
  // a remote address, or the feature is switched off. The single check on FCache.Added covers all
  // four.
  WelcomeSavedAccount(kDomain, User(atIMAP, "old"), false);
  WelcomeSavedAccount(kDomain, list, true);
  WelcomeSavedAccount(kDomain, remote, true);
  SetWelcomeSettings({false});
  WelcomeSavedAccount(kDomain, User(atIMAP, "off"), true);
  EXPECT_TRUE(FCache.Added.empty());
  SetWelcomeSettings({true});
  WelcomeSavedAccount(kDomain, User(atIMAP, "new"), true);
  EXPECT_TRUE(fs::exists(ImapWelcome("new")));
  // Without a manager the call does nothing, even for a new user with the feature switched on.
  SetWelcomeMessageManager(nullptr);
  WelcomeSavedAccount(kDomain, User(atIMAP, "none"), true);
  EXPECT_FALSE(fs::exists(ImapWelcome("none")));
  SetWelcomeSettings({});
}

TEST_F(WelcomeTest, BuiltInLinksUseHttpsUnlessConfigured) {
  auto info = FManager.CreateMailInfo("en");
  // Links carry a plain "&" at this stage; escaping comes when the template is filled.
  EXPECT_EQ(info->MobileSyncManualLink, "https://localhost/webmail/?*#features&vtab=help_phone");
  EXPECT_EQ(info->MacDownloadLink, "https://localhost/install/download/braskel.dmg");
  EXPECT_EQ(info->WebClientManualLink.rfind("https://", 0), 0u);
  // The second value is the base of the manual links, the third that of the downloads. One ends in
  // a slash and the other does not, and both must join without a doubled or missing slash. A
  // configured http address is kept.
  SetLocalizationSettings({"de", "http://mail.example.org/wc/", "https://get.example.org/i"});
  // An empty language means the server's own, here German, hence "Hallo" below.
  info = FManager.CreateMailInfo("");
  EXPECT_EQ(info->DesktopClientManualLink, "http://mail.example.org/wc/?*#features&vtab=help_desktop&htab=help_desk_win");
  EXPECT_EQ(info->OutllokSYncDownloadLink, "https://get.example.org/i/download/velquist.exe");
  EXPECT_EQ(info->Hello, "Hallo");
}

}  // namespace
}  // namespace gs

namespace gs {
namespace {

TEST(WelcomeMailInfoTest, VariableTreeHasTheSixBlocksInOrder) {
  TWelcomeMessageMailInfo info;
  info.Subject = "S";
  info.Hello = "H";
  info.WebClientManualLink = "W&1";
  info.MacDownloadLink = "M&2";
  info.MacDownloadLabel = "<b>mac</b>";
  info.HeaderURL = "U";
  const std::unique_ptr<TVarMap> vars = info.CreateVariables();
  const auto* blocks = static_cast<const TVarList*>(vars->Get("Blocks"));
  // Ends the test if the variable is missing or of another kind, since the cast above checks
  // nothing.
  ASSERT_TRUE(blocks && blocks->Kind() == TVarKind::List);
  ASSERT_EQ(blocks->List.size(), 6u);
  struct Case {
    const char* image;
    bool heading;  // Heading only in the first, noHeading in the others
    bool full;     // the download button pair
  } cases[] = {{"welcome", true, false},       {"webclient", false, false},    {"sync-mobile", false, false},
               {"sync-outlook", false, true}, {"desktop-client", false, true}, {"on-mac", false, true}};
  for (size_t i = 0; i < 6; ++i) {
    const auto* block = static_cast<const TVarMap*>(blocks->List[i].get());
    // A missing variable reads as "(absent)", which keeps it apart from one that exists with an
    // empty value.
    const auto text = [block](const char* name) {
      const TVarItem* item = block->Get(name);
      return item ? static_cast<const TVarString*>(item)->Val : std::string("(absent)");
    };
    EXPECT_EQ(text("ImageFile"), cases[i].image);
    // Each block has exactly one of Heading and noHeading, so a template can test either name for
    // presence.
    EXPECT_EQ(text("Heading"), cases[i].heading ? "S" : "(absent)") << i;
    EXPECT_EQ(text("noHeading"), cases[i].heading ? "(absent)" : "0") << i;
    // The first block has no button, blocks 1 to 5 have the empty one, and blocks 3 to 5 also have
    // the full one.
    EXPECT_EQ(block->Get("EmptyButtonURL") != nullptr, i > 0) << i;
    EXPECT_EQ(block->Get("FullButtonURL") != nullptr, cases[i].full) << i;
  }
  const auto* first = static_cast<const TVarMap*>(blocks->List[0].get());
  EXPECT_EQ(static_cast<const TVarString*>(first->Get("Title"))->Val, "H");
  // Texts are the server's markup; links are values to escape.
  const auto* mac = static_cast<const TVarMap*>(blocks->List[5].get());
  // A trusted value such as "<b>mac</b>" keeps its tags in the HTML; an untrusted one has
  // characters such as "&" escaped.
  EXPECT_TRUE(static_cast<const TVarString*>(mac->Get("FullButtonText"))->Trusted);
  EXPECT_FALSE(static_cast<const TVarString*>(mac->Get("FullButtonURL"))->Trusted);
  EXPECT_EQ(static_cast<const TVarString*>(vars->Get("HeaderURL"))->Val, "U");
  // The variables must exist even though info leaves their fields unset.
  for (const char* name : {"EndMessage", "Signature", "SignatureURL", "SignaturePhone", "SignatureEmail"})
    EXPECT_NE(vars->Get(name), nullptr) << name;
}

}  // namespace
}  // namespace gs
