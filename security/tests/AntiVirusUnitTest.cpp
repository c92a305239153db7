// The antivirus scan driver: the blocked-extension rules of "avfilters.dat",
// names inside archives (made at test time by zip, bsdtar and 7zz), the
// outside filter programs and libraries, and the order of the checks with
// their result codes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "security/AVEngineShared.h"
#include "security/AV_Avast.h"
#include "security/AntiVirusUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "runtime/CommandUnitNames.h"
#include "security/tests/AVTestSupport.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/tests/SMTPTestServices.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

// The text the driver gives for a hit on a ".exe" rule. The mask in it is the rule's own,
// lowercased and with its "*" put back, so a rule typed ".EXE" and an entry named SETUP.EXE both
// end in this same string.
constexpr const char* kExeText = "blocked file type \"*.exe\"";

// One call of the driver and what it gave.
struct TScan {
  // Flags goes in as well as out: Check puts the caller's bits there before the call and the
  // driver adds its own. Code starts at -1 so that a test can tell a file the driver skipped,
  // which leaves it alone, from one that got a result.
  bool Refused = false;
  std::string VirusName;
  int32_t Flags = 0;
  int32_t Code = -1;
};

// Gives each test its own configuration folder under FRoot and an empty rule list. The usual order
// in a test is Driver for the settings, Rules for the blocked names, then Check, which returns all
// results of one driver call together.
class AntiVirusUnitTest : public test::AVEngineTest {
protected:
  // The base class goes first because FRoot and FSettings are used right after it. The final
  // Rules("") loads an empty list, so a test that sets no rules has no name blocked.
  void SetUp() override {
    AVEngineTest::SetUp();
    FSettings->ConfigPath = FRoot / "config/";
    std::filesystem::create_directories(FRoot / "config");
    Rules("");
  }
  // The rule list is reached through a global accessor and is shared by all tests of the process.
  // It is pointed at a name no test writes before the base class clears up, so that rules of this
  // test are not carried into the next.
  void TearDown() override {
    AVExtensionFilters().LoadFromFile(FRoot / "none.dat");
    AVEngineTest::TearDown();
  }

  // Writes "avfilters.dat" and loads it.
  void Rules(const std::string& text) {
    // The file has to be on disk before the load. The empty name makes the list read
    // "avfilters.dat" from ConfigPath, which is where this line has just put it.
    test::WriteAll(FRoot / "config/avfilters.dat", text);
    AVExtensionFilters().LoadFromFile("");
  }
  // Publishes the driver's settings over the engine defaults.
  static void Driver(TContentSecuritySettings settings) { Engines(settings); }

  // The size is handed over as given and is not measured, so a test can claim 10240 bytes or -1
  // for a tiny file. The display name is separate too: it is the one the rules and the log see,
  // while file is the path that is read.
  TScan Check(const std::string& file, const std::string& display, int64_t size, bool archives = false,
              int32_t flags = 0, const std::string& sender = "", const std::string& recipients = "") {
    TScan scan;
    scan.Flags = flags;
    scan.Refused = AntivirusCheckFile(file, display, size, scan.VirusName, scan.Flags, scan.Code, true, true, 0,
                                      archives, sender, recipients);
    return scan;
  }
  // For tests that don't care about names or limits: the real size, with the full path as display
  // name. The file must exist, since file_size throws otherwise.
  TScan Check(const std::string& file) {
    return Check(file, file, static_cast<int64_t>(std::filesystem::file_size(file)));
  }

  // The name may hold subfolders, as in "deep/er/tool.exe". Archiver runs in the same "files"
  // folder, so the names given here are also the ones its command lines use.
  std::string Content(const std::string& name, const std::string& data) {
    const std::string path = FRoot / ("files/" + name);
    test::WriteAll(path, data);
    return path;
  }

  // A program filter: /bin/sh running Script with the scanned file as $0.
  static TAVExternalFilterDef Shell(const std::string& script, const std::string& returnValues,
                                    bool deleteCheck = false) {
    // The double quotes make the script one argument of -c, so a script must not contain double
    // quotes itself. The scanned path replaces %s as the next argument, and sh takes the first
    // argument after a -c script as $0.
    TAVExternalFilterDef def;
    def.FileName = "/bin/sh";
    def.Parameters = "-c \"" + script + "\" %s";
    def.ReturnValues = returnValues;
    def.DeleteCheck = deleteCheck;
    return def;
  }
  // The order of the vector is the order in which the driver asks the filters, which matters where
  // a test expects the first hit to end the walk.
  static TContentSecuritySettings WithFilters(std::vector<TAVExternalFilterDef> filters) {
    TContentSecuritySettings settings;
    settings.AVExternalFilters = std::move(filters);
    return settings;
  }
  // The library is looked for beside the running test program and not in the working directory, so
  // the path is absolute wherever the tests are started from.
  static std::string FilterLibrary() {
    return (std::filesystem::path(test::SelfExecutable()).parent_path() / "libgs_test_av_filter.so").string();
  }

  // Runs an archiver in the files folder; False when it is missing.
  bool Archiver(std::vector<std::string> argv) {
    // argv is a copy, so the tool's full path can replace its short name here without touching the
    // caller's list.
    argv[0] = test::FindTool(argv[0]);
    if (argv[0].empty()) return false;
    TSpawnOptions options;
    // Running inside "files" lets the tests pass bare names, and these become the entry names in
    // the archive: "run.exe" is stored as that and not with a temporary folder in front.
    options.WorkDir = FRoot / "files";
    options.OutputFile = FRoot / "archiver.log";
    TSpawnedProcess archiver;
    // The order of the chain matters: the exit code counts only after a started program has ended
    // within two minutes.
    const bool made = archiver.Spawn(argv, options) && archiver.Wait(120000) && archiver.ExitCode() == 0;
    // A tool that ran and failed adds its own output to the test report. A missing tool has
    // already returned False above without such an entry.
    if (!made)
      ADD_FAILURE() << argv[0] << " (exit " << archiver.ExitCode() << "): " << test::ReadAll(FRoot / "archiver.log");
    return made;
  }
};

// Rules are tried from the top and the first match decides. With "%2A.exe&0&&0&0&0&1" above
// ".exe", a.exe meets the rule whose last field is 1 and passes; with the two swapped, ".exe" is
// met first and blocks it. A rule with 1 in its second field applies only inside an archive whose
// name fits the third field, so run.exe is blocked in pack.zip but not in pack.7z or on its own.
TEST_F(AntiVirusUnitTest, RuleFileFormsDecideInOrder) {
  struct TCase {
    const char* Rules;
    const char* Name;
    const char* Archive;
    const char* Found;  // nullptr: passes
  } cases[] = {
      {".EXE", "x.exe", "", kExeText},
      // Names compare without letter case, as senders write them.
      {".exe", "X.EXE", "", kExeText},
      {".exe", "SETUP.EXE", "", kExeText},
      {".exe", "Invoice.Exe", "", kExeText},
      {".exe", "run.eXe", "", kExeText},
      {".exe", "run.exe.txt", "", nullptr},
      {"%2A.exe&1&%2A.zip&0&0&0&0", "RUN.EXE", "PACK.Zip", kExeText},
      {"%2A.EXE&0&&0&0&0&1\n.exe", "Shielded.Exe", "", nullptr},
      {"%2A.exe&0&&0&0&0&1\n.exe", "a.exe", "", nullptr},
      {".exe\n%2A.exe&0&&0&0&0&1", "a.exe", "", kExeText},
      {"  \r\n\r\n.scr \r\n", "b.scr", "", "blocked file type \"*.scr\""},
      {"%2A.exe&1&%2A.zip&0&0&0&0", "run.exe", "", nullptr},
      {"%2A.exe&1&%2A.zip&0&0&0&0", "run.exe", "pack.zip", kExeText},
      {"%2A.exe&1&%2A.zip&0&0&0&0", "run.exe", "pack.7z", nullptr},
      {"my+file%2A&0&&0&0&0&0", "my fileX", "", "blocked file type \"my file*\""},
      {"%2A.bat&0&&0&x&y&z", "go.bat", "", "blocked file type \"*.bat\""},
      {"", "x.exe", "", nullptr},
  };
  // Each case replaces the whole list, so no rule of an earlier case can decide a later one.
  for (const TCase& c : cases) {
    Rules(c.Rules);
    TShortAttachmentInfo info;
    info.AttachName = c.Name;
    info.ArchivedInName = c.Archive;
    // Starting from "stale" shows that a name that passes also clears the text, and does not just
    // leave what the caller had in it.
    std::string name = "stale";
    EXPECT_EQ(AVExtensionFilters().CheckBlockedFiles(info, name), c.Found != nullptr) << c.Rules << " " << c.Name;
    EXPECT_EQ(name, c.Found ? c.Found : "") << c.Rules << " " << c.Name;
  }
}

// A rule that is only "*.ext" with all other fields at their defaults is written in the short form
// ".ext"; any other keeps all seven fields. "readme" stays long because its mask doesn't begin
// with "*.". Numbers are kept in 32 bits: -9 comes back as 4294967287, which is 4294967296 - 9,
// and 4294967296 itself wraps to 0.
TEST_F(AntiVirusUnitTest, RulesSurviveTheRoundTrip) {
  struct TCase {
    const char* Line;
    const char* Written;
  } cases[] = {
      {".EXE", ".exe"},
      {"%2A.exe&0&&0&0&0&0", ".exe"},
      {"%2A.EXE&0&&0&0&0&1", "%2A.exe&0&&0&0&0&1"},
      {"%2A.exe&1&%2A.ZIP&0&0&0&0", "%2A.exe&1&%2A.zip&0&0&0&0"},
      {"a+b&0&&1&1&2&0", "a%20b&0&&1&1&2&0"},
      {"readme&0&&0&0&0&0", "readme&0&&0&0&0&0"},
      {"%2A.x&1&&0&9&0&0", "%2A.x&1&&0&9&0&0"},
      // Numbers are written unsigned and read back the same.
      {"%2A.x&0&&1&-9&0&0", "%2A.x&0&&1&4294967287&0&0"},
      {"%2A.x&0&&1&4294967296&0&0", "%2A.x&0&&1&0&0&0"},
  };
  std::string file;
  std::string expected;
  for (const TCase& c : cases) {
    TAvExtensionActionDef rule;
    EXPECT_TRUE(rule.Deserialize(c.Line));
    EXPECT_EQ(rule.Serialize(), c.Written) << c.Line;
    // Reading back what was just written must give the same text again, so that loading and saving
    // a list repeatedly does not change it any further after the first time.
    TAvExtensionActionDef again;
    again.Deserialize(rule.Serialize());
    EXPECT_EQ(again.Serialize(), c.Written) << c.Line;
    // The input lines end in LF while the expected text is joined by CR LF with none at the end,
    // so the list's own line ends are checked as well as the single rules.
    file += std::string(c.Line) + "\n";
    expected += (expected.empty() ? "" : "\r\n") + std::string(c.Written);
  }
  Rules(file);
  // All cases are loaded again as one file, which shows that the list keeps their order and drops
  // none, even though two of them end up as the same ".exe" line.
  EXPECT_EQ(AVExtensionFilters().Serialize(), expected);
}

TEST_F(AntiVirusUnitTest, SenderAndRecipientLocality) {
  // Makes both domains served ones while this object lives, so it has to stay in scope until the
  // last Check of the test.
  test::TServedDomains served({"here.test", "also.test"});
  struct TCase {
    const char* Sender;
    const char* Recipients;
    TSenderRecipientLocality SenderIs, RecipientsAre;
  } cases[] = {
      {"", "", srlLocal, srlLocal},
      {"a@here.test", "b@also.test;", srlLocal, srlLocal},
      {"a@far.test", "b@far.test", srlRemote, srlRemote},
      {"a@HERE.test", "b@here.test;c@far.test;", srlLocal, srlMixed},
      {"x", ";;c@far.test", srlRemote, srlRemote},
  };
  for (const TCase& c : cases) {
    TShortAttachmentInfo info;
    info.SetSenderRecipientLocality(c.Sender, c.Recipients);
    EXPECT_EQ(info.SenderLocality, c.SenderIs) << c.Sender;
    EXPECT_EQ(info.RecipientLocality, c.RecipientsAre) << c.Recipients;
  }
  // Recipient filter srRemote: a mixed list is not remote.
  Rules("%2A.doc&0&&1&0&2&0");
  // One file serves all the calls below. The fifth field of the rule is the sender filter and the
  // sixth the recipient filter, so only the rule and the two address arguments change the outcome.
  const std::string doc = File("r.doc");
  EXPECT_FALSE(Check(doc, "r.doc", 10, false, 0, "a@here.test", "b@here.test;c@far.test;").Refused);
  EXPECT_EQ(Check(doc, "r.doc", 10, false, 0, "a@here.test", "c@far.test;").Code, kAVCodeBlockedExtension);
  // srLocal accepts a local and a mixed list; a filter above 7 nothing.
  Rules("%2A.doc&0&&1&1&1&0");
  EXPECT_TRUE(Check(doc, "r.doc", 10, false, 0, "a@here.test", "b@here.test;c@far.test;").Refused);
  Rules("%2A.doc&0&&1&8&0&0");
  EXPECT_FALSE(Check(doc, "r.doc", 10, false, 0, "", "").Refused);
}

// Walks through the checks in their order: size limit, blocked name, password switch, unknown
// size, then the filters. Each step is set up so that a later one would give a different code if
// it were reached.
TEST_F(AntiVirusUnitTest, SizeLimitAndTheOrderOfCodes) {
  TContentSecuritySettings settings;
  settings.AVMaxFileSizeKB = 10;
  settings.AVRejectPasswordProtected = true;
  Driver(settings);
  Rules(".exe");
  const std::string exe = File("x.exe");
  // The limit itself is already too big: 10 KB is 10240 bytes, which is skipped, while 10239 is
  // checked. Both are logged as 10.00kB, because 10239 / 1024 is 9.999 and rounds up. The log
  // drops the folder from the display name.
  TScan skipped = Check(exe, "dir/x.exe", 10240);
  EXPECT_FALSE(skipped.Refused);
  EXPECT_EQ(skipped.Code, -1) << "a skipped file keeps the code it had";
  EXPECT_NE(AVLog().find("File 'x.exe' skipped, too big (10.00kB)"), std::string::npos);
  TScan checked = Check(exe, "dir/x.exe", 10239);
  EXPECT_TRUE(checked.Refused);
  EXPECT_EQ(checked.Code, kAVCodeBlockedExtension);
  EXPECT_EQ(checked.VirusName, kExeText);
  EXPECT_NE(AVLog().find(std::string(kExeText) + " found in 'x.exe' (10.00kB)"), std::string::npos);

  // Unknown size: neither engines nor filters, unless a rule or the
  // password switch decides first.
  Driver([] {
    // This filter reports a hit on whatever it is given, so any file that still passes was not
    // shown to it. These settings start afresh, so the 10 KB limit from above no longer applies.
    TContentSecuritySettings s = WithFilters({Shell("exit 1", "")});
    s.AVRejectPasswordProtected = true;
    return s;
  }());
  const std::string doc = File("y.doc");
  TScan unknown = Check(doc, "y.doc", -1);
  EXPECT_FALSE(unknown.Refused);
  EXPECT_EQ(unknown.Code, kAVCodeSizeUnknown);
  EXPECT_EQ(Check(exe, "x.exe", -1).Code, kAVCodeBlockedExtension);
  // The flag is handed in by the caller, so a plain file can stand for a protected one. It refuses
  // the file only together with AVRejectPasswordProtected, and it does so before the unknown size
  // is looked at.
  TScan password = Check(doc, "y.doc", -1, false, kAVFlagPasswordProtected);
  EXPECT_TRUE(password.Refused);
  EXPECT_EQ(password.Code, kAVCodePasswordProtected);
  EXPECT_EQ(password.VirusName, "Password Protected");
  // The same file with a known size reaches the filter, which proves that the filter works and
  // that it was the size of -1 that kept it out before.
  EXPECT_EQ(Check(doc, "y.doc", 11).Code, kAVCodeExternalFilter);
  // Of the calls for y.doc only the one with the unknown size let it pass, so this line was logged
  // there: an unknown size is logged like a clean result.
  EXPECT_NE(AVLog().find("No virus in 'y.doc'"), std::string::npos);
}

// The engine keeps a record of its calls, so the test can see that a name hit ends the check
// before any scan, and not only that the code is the right one.
TEST_F(AntiVirusUnitTest, ABlockedNameNeverReachesTheEngines) {
  const std::string folder = InstallEngine(kAvastFolder, kDefaultAvastLibrary);
  TContentSecuritySettings settings;
  settings.AvastEnabled = true;
  settings.AVBuiltInEnabled = true;
  Driver(settings);
  Rules(".exe");
  EXPECT_EQ(Check(File("a.exe")).Code, kAVCodeBlockedExtension);
  EXPECT_EQ(CountCalls(folder, "avast.scan"), 0);
  EXPECT_FALSE(Check(File("a.txt")).Refused);
  // The count of 1 gives the 0 above its meaning: the engine is installed, enabled and counted,
  // and was left out only because of the name.
  EXPECT_EQ(CountCalls(folder, "avast.scan"), 1);
}

// The text mixes exit codes, ranges and a time-out in seconds, split at commas and semicolons,
// with blanks and letter case ignored. "timeout=7;2" gives 7000 ms and the code 2.
TEST(AVReturnValuesTest, ListsRangesAndTimeOut) {
  const TReturnValues given = ParseReturnValues(" 1,5-9;TIMEOUT=0 ");
  EXPECT_EQ(given.TimeoutMs, 0);
  // Runs from below zero to past the range, so both ends of 5-9 and their neighbours 4 and 10 are
  // tried along with the single code 1.
  for (int32_t code = -2; code <= 11; ++code)
    EXPECT_EQ(MatchReturnValues(given.List, code), code == 1 || (code >= 5 && code <= 9)) << code;
  // An empty setting means that any exit code but 0 is a hit, negative ones included. That differs
  // from a setting that holds just a time-out, which matches neither 2 nor 0 further down.
  const TReturnValues none = ParseReturnValues("");
  EXPECT_EQ(none.TimeoutMs, kAVExternalDefaultTimeoutMs);
  EXPECT_FALSE(MatchReturnValues(none.List, 0));
  EXPECT_TRUE(MatchReturnValues(none.List, 3));
  EXPECT_TRUE(MatchReturnValues(none.List, -1));
  EXPECT_EQ(ParseReturnValues("timeout=7;2").TimeoutMs, 7000);
  EXPECT_TRUE(MatchReturnValues(ParseReturnValues("timeout=7;2").List, 2));
  EXPECT_FALSE(MatchReturnValues(ParseReturnValues("timeout=7").List, 2)) << "only the time-out: exit 0 is clean";
  EXPECT_TRUE(MatchReturnValues(ParseReturnValues("timeout=7").List, 0) == false);
  // A minus at the start is a sign and not a range, so this is the single code -3.
  EXPECT_TRUE(MatchReturnValues("-3;", -3));
  // A side that is no number counts as -1.
  EXPECT_TRUE(MatchReturnValues("x-9;", -1));
  // With x taken as -1 the range starts at -1, so -2 lies just outside. In "5-x" the upper end
  // becomes -1, and 6 is outside that as well.
  EXPECT_FALSE(MatchReturnValues("x-9;", -2));
  EXPECT_FALSE(MatchReturnValues("5-x;", 6));
}

// The template is split into arguments first and the path is put in afterwards, so blanks or
// semicolons in a path can't start a new argument. Without a placeholder the path is added as the
// last argument.
TEST(AVScanCommandLineTest, ThePathIsOneArgument) {
  const std::string path = "/srv/tmp/a b.exe";
  using V = std::vector<std::string>;
  // The placeholder may be in either letter case and may sit inside a longer argument; the blank
  // in "a b.exe" doesn't split it.
  EXPECT_EQ(BuildScanCommandLine("/usr/bin/scan --file=%S -q", path), (V{"/usr/bin/scan", "--file=" + path, "-q"}));
  EXPECT_EQ(BuildScanCommandLine("/usr/bin/scan  -q ", path), (V{"/usr/bin/scan", "-q", path}));
  EXPECT_EQ(BuildScanCommandLine("\"/opt/my scanner/scan\" \"%s\"", path), (V{"/opt/my scanner/scan", path}));
  // No shell reads this line, so the semicolons and "rm -rf /" stay plain text inside the second
  // argument.
  EXPECT_EQ(BuildScanCommandLine("scan x;%s", "y; rm -rf /"), (V{"scan", "x;y; rm -rf /"}));
}

// Without DeleteCheck the exit code decides: 7 is within 5-9, 4 is not. With it only the fate of
// the file counts, so removing or changing it is a hit while "exit 3" on an untouched file is
// clean.
TEST_F(AntiVirusUnitTest, ProgramFiltersByExitCodeAndByDeletion) {
  // Written once for all cases. Scripts that delete or append are among them, so each later case
  // also relies on the original being left as it was.
  const std::string clean = Content("clean.txt", "hello");
  struct TCase {
    const char* Script;
    const char* ReturnValues;
    bool DeleteCheck;
    bool Infected;
  } cases[] = {
      {"exit 7", "1,5-9;timeout=0", false, true},
      {"exit 4", "1,5-9;timeout=0", false, false},
      {"exit 1", "", false, true},
      {"exit 0", "", false, false},
      {"rm $0", "", true, true},
      {"echo more >> $0", "", true, true},
      {"exit 3", "", true, false},
  };
  for (const TCase& c : cases) {
    Driver(WithFilters({Shell(c.Script, c.ReturnValues, c.DeleteCheck)}));
    const TScan scan = Check(clean);
    EXPECT_EQ(scan.Refused, c.Infected) << c.Script;
    // A clean file gets kAVCodeEngine although no engine is set up in this test: it is the code of
    // a check that ran to its end without a hit.
    EXPECT_EQ(scan.Code, c.Infected ? kAVCodeExternalFilter : kAVCodeEngine) << c.Script;
    EXPECT_EQ(scan.VirusName, c.Infected ? "Unknown Virus" : "") << c.Script;
    EXPECT_EQ(scan.Flags & kAVFlagVirus, c.Infected ? kAVFlagVirus : 0) << c.Script;
    EXPECT_EQ(test::ReadAll(clean), "hello") << "the program works on a copy";
  }
  EXPECT_NE(AVLog().find("Antivirus - Exit code: 7, Status: 1"), std::string::npos);
}

// The script notes the path it was given, so the test can see what a scanner gets to see of the
// sender's file name. Only an extension of harmless characters is carried over, with its letter
// case kept; ".b;rm -rf ~" is dropped whole.
TEST_F(AntiVirusUnitTest, ProgramsGetAServerMadeNameWithTheExtensionOnly) {
  const std::string seen = FRoot / "seen";
  Driver(WithFilters({Shell("echo $0 > " + seen, "")}));
  struct TCase {
    const char* Display;
    const char* Ext;
  } cases[] = {{"Invoice 2024.PDF", ".PDF"}, {"a.b;rm -rf ~", ""}, {"noext", ""}, {"x.\"|y", ""}};
  for (const TCase& c : cases) {
    const std::string file = Content(std::string("upload"), "data");
    TScan scan;
    // Called directly because Check passes true for the seventh argument, where this test needs
    // false.
    AntivirusCheckFile(file, c.Display, 4, scan.VirusName, scan.Flags, scan.Code, false, true, 0, false, "", "");
    // echo ends the path with a line feed, which has to go before the path is compared or looked
    // up on disk.
    const std::string path = Trim(test::ReadAll(seen));
    // rfind with position 0 can match only at the start, so this tests for a prefix: the copy lies
    // in the service's temporary folder.
    EXPECT_EQ(path.rfind(ServiceTempPath(26, false), 0), 0u) << path;
    EXPECT_EQ(path.find("upload"), std::string::npos) << path;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    // Takes everything from the first dot on, so a server-made name with a dot of its own would
    // fail here too.
    EXPECT_EQ(name.find('.') == std::string::npos ? "" : name.substr(name.find('.')), c.Ext) << c.Display << " " << path;
    EXPECT_FALSE(std::filesystem::exists(path)) << "the copy is removed";
  }
}

// A filter that can't give a verdict is not a hit. The file passes with a log line naming the
// filter and the reason, or is refused under kAVNotCheckedName when AVRefuseUnchecked is set.
TEST_F(AntiVirusUnitTest, UncheckedFilesPassLoggedUnlessTheSwitchRefusesThem) {
  TAVExternalFilterDef missing;
  missing.FileName = FRoot / "no-such-scanner";
  TAVExternalFilterDef unknownKind;
  unknownKind.FileName = "/bin/true";
  // A value outside the known kinds, as a damaged settings file might hold. The number appears in
  // the expected log text.
  unknownKind.ExecType = static_cast<TExecutableType>(9);
  TAVExternalFilterDef throwing;
  throwing.FileName = FilterLibrary();
  throwing.ExecType = etCdecl;
  TAVExternalFilterDef url;
  url.FileName = "https://scan.example/";
  url.ExecType = etURL;
  // The content makes the test library throw. The other two filters get the same file, but they
  // fail before its content could matter.
  const std::string thrower = Content("t.bin", "THROW");
  struct TCase {
    TAVExternalFilterDef Filter;
    const char* Reason;
  } cases[] = {{missing, "could not be started"}, {unknownKind, "unknown filter kind 9"}, {throwing, "exception"}};
  for (const TCase& c : cases) {
    // The same filter is run with the switch off and then on, so the switch is the only difference
    // between passing and being refused.
    for (const bool refuse : {false, true}) {
      TContentSecuritySettings settings = WithFilters({c.Filter});
      settings.AVRefuseUnchecked = refuse;
      Driver(settings);
      const TScan scan = Check(thrower);
      EXPECT_EQ(scan.Refused, refuse) << c.Reason;
      EXPECT_EQ(scan.Code, refuse ? kAVCodeExternalFilter : kAVCodeEngine) << c.Reason;
      EXPECT_EQ(scan.VirusName, refuse ? kAVNotCheckedName : "") << c.Reason;
      EXPECT_NE(AVLog().find("not checked by '" + c.Filter.FileName + "'"), std::string::npos) << c.Reason;
      EXPECT_NE(AVLog().find(c.Reason), std::string::npos);
    }
  }
  // A URL filter is known and never scans: clean, even when refusing.
  TContentSecuritySettings settings = WithFilters({url});
  settings.AVRefuseUnchecked = true;
  Driver(settings);
  EXPECT_FALSE(Check(thrower).Refused);
  // No engine to ask: Code 8, passed or refused.
  settings = TContentSecuritySettings();
  settings.AVBuiltInEnabled = true;
  Driver(settings);
  TScan noEngine = Check(thrower);
  EXPECT_FALSE(noEngine.Refused);
  EXPECT_EQ(noEngine.Code, kAVCodeNoEngine);
  settings.AVRefuseUnchecked = true;
  Driver(settings);
  noEngine = Check(thrower);
  EXPECT_TRUE(noEngine.Refused);
  EXPECT_EQ(noEngine.Code, kAVCodeNoEngine);
  EXPECT_NE(AVLog().find("not checked: no engine available"), std::string::npos);
}

// The library names the virus itself, unlike a program filter, whose hit is just "Unknown Virus".
// That difference tells the test which of the two filters gave the verdict.
TEST_F(AntiVirusUnitTest, LibraryFiltersGiveTheirVerdictAndName) {
  TAVExternalFilterDef library;
  library.FileName = FilterLibrary();
  library.ExecType = etStdCall;
  // The number is passed through to the library, which puts it into the virus name. Finding 42
  // there proves that it arrived.
  library.LibraryFlags = 42;
  // This one hits every file, so it shows whether the walk went past the library: not for "EICAR",
  // but for "FAIL", where the library returns an error.
  TAVExternalFilterDef second = Shell("exit 1", "");
  Driver(WithFilters({library, second}));
  const TScan infected = Check(Content("v.bin", "xx EICAR xx"));
  EXPECT_TRUE(infected.Refused);
  EXPECT_EQ(infected.Code, kAVCodeExternalFilter);
  EXPECT_EQ(infected.VirusName, "StandIn.Virus-42");
  EXPECT_EQ(AVLog().find("Checking '/bin/sh"), std::string::npos) << "the walk ends at the first hit";
  // An error result counts as clean, so the next filter decides.
  EXPECT_EQ(Check(Content("f.bin", "FAIL")).VirusName, "Unknown Virus");
  // With the second filter gone an error from the library is the last word, and the file passes.
  Driver(WithFilters({library}));
  EXPECT_FALSE(Check(Content("c.bin", "clean")).Refused);
  EXPECT_FALSE(Check(Content("f.bin", "FAIL")).Refused);
  // A relative library name is never searched for.
  library.FileName = "libgs_test_av_filter.so";
  Driver(WithFilters({library}));
  EXPECT_FALSE(Check(Content("v.bin", "EICAR")).Refused);
  EXPECT_NE(AVLog().find("library path is not absolute"), std::string::npos);
}

// ---- archives ---------------------------------------------------------------

TEST_F(AntiVirusUnitTest, NamesInsideArchives) {
  GS_REQUIRE_TOOL("zip");
  GS_REQUIRE_TOOL("bsdtar");
  GS_REQUIRE_TOOL("7zz");
  Content("run.exe", "MZ");
  Content("readme.txt", "text");
  Content("deep/er/tool.exe", "MZ");
  Content("deep/er/ok.txt", "text");
  // Each archive must really be there. Several cases below expect no hit, and a missing archive
  // could meet that for the wrong reason.
  ASSERT_TRUE(Archiver({"zip", "-q", "pack.zip", "readme.txt", "run.exe"}));
  // The same content as pack.zip under an extension that isn't opened as an archive, so run.exe
  // inside it stays unseen.
  ASSERT_TRUE(Archiver({"zip", "-q", "pack.jar", "readme.txt", "run.exe"}));
  ASSERT_TRUE(Archiver({"zip", "-q", "-r", "nested.zip", "deep"}));
  ASSERT_TRUE(Archiver({"7zz", "a", "-bd", "-bso0", "pack.7z", "readme.txt", "deep"}));
  ASSERT_TRUE(Archiver({"bsdtar", "-czf", "pack.tgz", "readme.txt", "run.exe"}));
  ASSERT_TRUE(Archiver({"bsdtar", "-cf", "clean.tar", "readme.txt"}));
  Content("SETUP.EXE", "MZ");
  Content("Invoice.Exe", "MZ");
  ASSERT_TRUE(Archiver({"zip", "-q", "upper.zip", "readme.txt", "SETUP.EXE"}));
  ASSERT_TRUE(Archiver({"bsdtar", "-czf", "mixed.tgz", "readme.txt", "Invoice.Exe"}));
  // Begins with the genuine 7z signature and goes on with junk, so it is taken for a 7z file and
  // then fails to parse. That leads to the error line looked for after the loop, and the file
  // passes.
  Content("bad.7z", "7z\xBC\xAF\x27\x1C but not really");
  Rules(".exe");
  struct TCase {
    const char* File;
    const char* Display;
    const char* Found;
  } cases[] = {
      {"pack.zip", "pack.zip", "blocked file type \"*.exe\", run.exe (pack.zip)"},
      {"pack.zip", "Pack.ZIP", "blocked file type \"*.exe\", run.exe (Pack.ZIP)"},
      {"pack.jar", "pack.jar", nullptr},
      // The ZIP listing gives its folder names with "\".
      {"nested.zip", "nested.zip", "blocked file type \"*.exe\", deep\\er\\tool.exe (nested.zip)"},
      {"pack.7z", "pack.7z", "blocked file type \"*.exe\", deep/er/tool.exe (pack.7z)"},
      // The extension picks the reader, libarchive finds the format.
      {"pack.7z", "pack.rar", "blocked file type \"*.exe\", deep/er/tool.exe (pack.rar)"},
      {"pack.tgz", "pack.tgz", "blocked file type \"*.exe\", run.exe (pack.tgz)"},
      {"clean.tar", "clean.tar", nullptr},
      {"bad.7z", "bad.7z", nullptr},
      // Entry names in any letter case, through both readers.
      {"upper.zip", "upper.zip", "blocked file type \"*.exe\", SETUP.EXE (upper.zip)"},
      {"mixed.tgz", "mixed.tgz", "blocked file type \"*.exe\", Invoice.Exe (mixed.tgz)"},
      {"readme.txt", "readme.rar", nullptr},
  };
  for (const TCase& c : cases) {
    const std::string path = FRoot / ("files/" + std::string(c.File));
    // The size is only a number above zero that lets the check run; archives is true, without
    // which the names inside would not be listed.
    TScan scan = Check(path, c.Display, 100, true);
    EXPECT_EQ(scan.Refused, c.Found != nullptr) << c.Display;
    EXPECT_EQ(scan.VirusName, c.Found ? c.Found : "") << c.Display;
    if (c.Found) EXPECT_EQ(scan.Code, kAVCodeBlockedExtension);
  }
  EXPECT_NE(AVLog().find("Antivirus - archive checking error: '"), std::string::npos);
  // The archive rules see the archive's name; a top-level file never.
  Rules("%2A.exe&1&%2A.7z&0&0&0&0");
  // Here the archive mask is what differs: pack.7z fits it and pack.zip does not, though both hold
  // an .exe. The bare run.exe has no archive name at all, so this rule can't apply to it.
  EXPECT_TRUE(Check(FRoot / "files/pack.7z", "pack.7z", 100, true).Refused);
  EXPECT_FALSE(Check(FRoot / "files/pack.zip", "pack.zip", 100, true).Refused);
  EXPECT_FALSE(Check(FRoot / "files/run.exe", "run.exe", 2, true).Refused);
}

// The blocked name comes last on purpose. If the listing went all the way, the code would be
// kAVCodeBlockedExtension; getting the filter's code instead shows that the walk stopped early and
// that the scan still carried on.
TEST_F(AntiVirusUnitTest, ABigArchiveIsNotCheckedAndTheScanGoesOn) {
  GS_REQUIRE_TOOL("bsdtar");
  // 100,000 empty entries and a blocked name last, written from a listing
  // (no files on disk).
  std::string mtree = "#mtree\n";
  for (int i = 0; i < 100000; ++i) mtree += "f" + std::to_string(i) + ".txt type=file mode=0644 size=0\n";
  mtree += "last.exe type=file mode=0644 size=0\n";
  Content("big.mtree", mtree);
  // The "@" makes bsdtar take its entries from the listing file. Both readers get the same
  // entries, one archive through ZIP and the other through tar.
  ASSERT_TRUE(Archiver({"bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", "big.zip", "@big.mtree"}));
  ASSERT_TRUE(Archiver({"bsdtar", "--format", "ustar", "-czf", "big.tgz", "@big.mtree"}));
  Rules(".exe");
  // A filter that hits everything turns "the scan goes on" into a visible result.
  Driver(WithFilters({Shell("exit 1", "")}));
  for (const char* name : {"big.zip", "big.tgz"}) {
    const TScan scan = Check(FRoot / ("files/" + std::string(name)), name, 100, true);
    EXPECT_EQ(scan.Code, kAVCodeExternalFilter) << name << ": the filters still run";
    EXPECT_EQ(scan.VirusName, "Unknown Virus") << name;
    EXPECT_NE(AVLog().find("listing passed its limits: '" + std::string(name) + "'"), std::string::npos);
  }
  // A name over the length bound ends the walk the same way.
  std::string longName;
  while (longName.size() < 5000) longName += "folder-name/";
  Content("x.exe", "MZ");
  // The name is put in by bsdtar's rename option, with commas as separators because the new name
  // is full of slashes. The pax format is used since ustar has no room for a name this long.
  ASSERT_TRUE(Archiver({"bsdtar", "--format", "pax", "-s", ",^x.exe$," + longName + "x.exe,", "-cf", "long.tar", "x.exe"}));
  // Drops the filter from above, which would refuse the file. The ".exe" rule is still loaded, so
  // passing means the entry was not matched.
  Driver(TContentSecuritySettings());
  EXPECT_FALSE(Check(FRoot / "files/long.tar", "long.tar", 100, true).Refused);
  EXPECT_NE(AVLog().find("listing passed its limits: 'long.tar'"), std::string::npos);
}

// Both lists written here block x.exe, so a checker that finds it unblocked, or blocked under
// another text, has seen a list that was empty or half loaded during a reload.
TEST_F(AntiVirusUnitTest, RulesReloadWhileChecksRun) {
  Rules(".exe");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 4; ++t) {
    // The threads hold references to stop, wrong and this function's other locals, so they must be
    // joined before it returns. The attachment info and the name are each thread's own.
    checkers.emplace_back([&] {
      TShortAttachmentInfo info;
      info.AttachName = "x.exe";
      while (!stop) {
        std::string name;
        // Either list blocks x.exe, each with its own mask.
        if (!AVExtensionFilters().CheckBlockedFiles(info, name) ||
            (name != kExeText && name != "blocked file type \"x.*\""))
          ++wrong;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // On even turns "x.*" stands first and gives the name, on odd turns ".exe" does. The change of
    // mask proves that the text too belongs to one whole list.
    test::WriteAll(FRoot / "config/avfilters.dat", i % 2 ? ".exe\n.com" : "x.%2A&0&&0&0&0&0\n.exe");
    AVExtensionFilters().LoadFromFile("");
  }
  // Has to come before the joins, since the checkers loop until they see it.
  stop = true;
  for (std::thread& t : checkers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The driver picks up a rewritten file by itself.
  test::WriteAll(FRoot / "config/avfilters.dat", ".pif");
  // No load is called after the rewrite. That a.exe passes afterwards shows that the old list was
  // replaced and not added to.
  EXPECT_TRUE(Check(File("a.pif")).Refused);
  EXPECT_FALSE(Check(File("a.exe")).Refused);
}

// Bit 1 of the mark says that a check was done, and the other bits must be exactly those asked
// for: 3 fits 2 but not 4, and 0 fits nothing, not even 0. Comparing the mark with (bits | 1)
// would be too simple, since it would accept 1 for 1 and 0x21 for 0x20, and both must fail.
TEST(AVCheckedMatchesTest, TheMarkAndItsBits) {
  struct TCase {
    uint8_t Mark;
    int32_t Bits;
    bool Matches;
  } cases[] = {{0, 0, false}, {0, 2, false}, {1, 0, true},   {1, 2, false},
               {3, 2, true},  {3, 4, false}, {17, 16, true}, {1, 1, false}, {0x21, 0x20, false}};
  for (const TCase& c : cases) {
    TSMTPConnection connection;
    connection.AVChecked = c.Mark;
    EXPECT_EQ(AVCheckedMatches(connection, c.Bits), c.Matches) << int(c.Mark) << " " << c.Bits;
  }
}

}  // namespace
}  // namespace gs
