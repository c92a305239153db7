// The seams of SEAMS.md against the library as it starts and stops, in the
// control process (where every built filler serves): the list comes from
// the file itself, the state from the seams' own notes
// (Components/Lib/SeamRegistry.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/SeamRegistry.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitSave.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "imap/SharedMailboxes.h"
#include "plugin/LibraryHost.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "plugin/tests/PluginTestPaths.h"
#include "smtp/SMTPUnitServices.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

struct TSeamTables {
  // Filled at a unit's start-up in the library; served by a process or
  // program outside it.
  std::set<std::string> Built, Outside;
  // Headings of tables that are neither: every subsystem is built, so a
  // seam has its filler in the library or outside it.
  std::vector<std::string> OtherTables;
};

// The seams of each table: every name in backquotes before the first "(" of
// a row's first cell.
TSeamTables ReadSeamTables(const std::string& text) {
  TSeamTables tables;
  std::set<std::string>* table = nullptr;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) {
      table = line.find("filler built") != std::string::npos               ? &tables.Built
              : line.find("served outside the library") != std::string::npos ? &tables.Outside
                                                                             : nullptr;
      if (!table && line.find("eams") != std::string::npos) tables.OtherTables.push_back(line);
      continue;
    }
    if (!table || line.rfind("| `", 0) != 0) continue;
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    const std::string names = cell.substr(0, cell.find('('));
    for (size_t open = names.find('`'); open != std::string::npos; open = names.find('`', open)) {
      const size_t close = names.find('`', open + 1);
      if (close == std::string::npos) break;
      table->insert(names.substr(open + 1, close - open - 1));
      open = close + 1;
    }
  }
  return tables;
}

bool Served(const std::vector<TSeamState>& notes, const std::string& name) {
  return std::any_of(notes.begin(), notes.end(), [&](const TSeamState& s) { return s.Name == name && s.Served; });
}

// What disagrees between the tables and the seams' notes once the library
// has started and once it has stopped.
std::vector<std::string> SeamFaults(const TSeamTables& tables, const std::vector<TSeamState>& started,
                                    const std::vector<TSeamState>& stopped) {
  std::vector<std::string> faults;
  for (const std::string& heading : tables.OtherTables)
    faults.push_back(heading + ": a seam is filled in the library or served outside it");
  for (const std::string& name : tables.Built) {
    if (!Served(started, name)) faults.push_back(name + ": its filler is built, but nothing served it");
    if (Served(stopped, name)) faults.push_back(name + ": still served after the library stopped");
  }
  for (const TSeamState& note : started) {
    if (!tables.Built.count(note.Name) && !tables.Outside.count(note.Name)) {
      faults.push_back(note.Name + ": a seam without a line in SEAMS.md");
    } else if (note.Served && !tables.Built.count(note.Name)) {
      faults.push_back(note.Name + ": served in the library, but its line says it is served outside");
    }
  }
  return faults;
}

std::string SeamsText() {
  std::ifstream in(GS_SEAMS_FILE);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TLibraryStates {
  std::vector<TSeamState> Started, Stopped;
};

// The notes once the library has stopped and once it has started again, as
// the control process.
TLibraryStates RestartedStates() {
  setenv(kServiceVariable, "Control", 1);
  TLibraryStates states;
  StopLibrary();
  states.Stopped = NotedSeams();
  StartLibrary();
  states.Started = NotedSeams();
  return states;
}

using SeamsTest = test::LibraryTest;

TEST_F(SeamsTest, EverySeamOfTheListIsServedWhileTheLibraryRuns) {
  const std::string text = SeamsText();
  const TSeamTables tables = ReadSeamTables(text);
  ASSERT_GT(tables.Built.size(), 20u) << "SEAMS.md not read: " << GS_SEAMS_FILE;
  ASSERT_GT(tables.Outside.size(), 3u);
  EXPECT_TRUE(tables.Built.count("TRuntimeHooks::WriteLogLine"));
  EXPECT_TRUE(tables.Built.count("SetTNEFCalendarFactory"));
  EXPECT_TRUE(tables.Outside.count("SetProvisioningCipher"));

  const TLibraryStates states = RestartedStates();
  const std::vector<std::string> faults = SeamFaults(tables, states.Started, states.Stopped);
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
}

// SEAMS.md with a row put first into the table whose heading holds the
// given words.
std::string WithRow(const std::string& heading, const std::string& row) {
  std::string text = SeamsText();
  const size_t title = text.find(heading);
  EXPECT_NE(title, std::string::npos) << heading;
  if (title == std::string::npos) return text;
  const size_t firstRow = text.find("\n| `", title) + 1;
  text.insert(firstRow, row);
  return text;
}

TEST_F(SeamsTest, APlantedLineOrAnUnlistedSeamFails) {
  const TLibraryStates states = RestartedStates();
  // A line of the first table for a seam that nothing serves.
  std::vector<std::string> faults = SeamFaults(
      ReadSeamTables(WithRow("## Seams with their filler built",
                             "| `SetPlantedSeam` (plugin/Planted.h) | nothing | nobody, `InitializeNothing` | x |\n")),
      states.Started, states.Stopped);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], "SetPlantedSeam: its filler is built, but nothing served it");

  // A line of the outside table for a seam that the library serves.
  std::vector<TSeamState> started = states.Started;
  started.push_back({"SetPlantedOutside", true});
  faults = SeamFaults(ReadSeamTables(WithRow("## Seams served outside the library",
                                             "| `SetPlantedOutside` (plugin/Planted.h) | x | a service | x | x |\n")),
                      started, states.Stopped);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], "SetPlantedOutside: served in the library, but its line says it is served outside");

  // A table of seams whose filler is still to come.
  faults = SeamFaults(ReadSeamTables(SeamsText() + "\n## Seams whose filler is not built yet\n"), states.Started,
                      states.Stopped);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0],
            "## Seams whose filler is not built yet: a seam is filled in the library or served outside it");

  // A seam served that has no line.
  started = states.Started;
  started.push_back({"SetUnlistedSeam", true});
  faults = SeamFaults(ReadSeamTables(SeamsText()), started, states.Stopped);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], "SetUnlistedSeam: a seam without a line in SEAMS.md");
}

// Content security, once loaded, signs, rewrites senders, reads catalogs and
// checks NTLM responses (the version 1 example of password "Password").
TEST_F(SeamsTest, ContentSecurityAnswersThroughItsSeams) {
  std::string plain;
  EXPECT_TRUE(SMTPContentSecurity().BATVOriginalAddress("prvs=0123456789=a@b.example", plain));
  EXPECT_EQ(plain, "<a@b.example>");
  TCatalogItem item;
  EXPECT_TRUE(SMTPContentSecurity().ReadCatalogItem("<NAME>n</NAME>", item));
  EXPECT_EQ(item.Name, "n");
  const std::string ntlm =
      test::Bytes({0x98, 0xde, 0xf7, 0xb8, 0x7f, 0x88, 0xaa, 0x5d, 0xaf, 0xe2, 0xdf, 0x77, 0x96, 0x88, 0xa1, 0x72,
                   0xde, 0xf1, 0x1c, 0x7d, 0x5c, 0xcd, 0xef, 0x13, 0x67, 0xc4, 0x30, 0x11, 0xf3, 0x02, 0x98, 0xa2,
                   0xad, 0x35, 0xec, 0xe6, 0x4f, 0x16, 0x33, 0x1c, 0x44, 0xbd, 0xbe, 0xd9, 0x27, 0x84, 0x1f, 0x94});
  EXPECT_TRUE(AccountCalls().NTLMResponseValid(ntlm, test::Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}),
                                               "Password"));
}

// The IMAP store, once loaded, keeps the group shares of the configuration
// folder the host names and changes them when an account save asks.
TEST_F(SeamsTest, IMAPStoreKeepsTheGroupSharesOfItsConfiguration) {
  test::TempDir mail;
  WriteSettings(Settings([&](TMailServer& r) { r.Set(TMailServer::MailPath, mail.Path() + "/"); }));
  WriteDomains({"example.org"});
  test::Put(Config(kSharedMailboxesFile), "crew@example.org/Projects;Crew;;0\r\nteam@example.org/.;Team;;1\r\n");
  Restart();
  ASSERT_EQ(SharedMailboxList().size(), 2u);
  AccountSaveCalls().SetSharedGroupFolder("team@example.org", "Team Room", false);
  EXPECT_EQ(test::Get(Config(kSharedMailboxesFile)),
            "crew@example.org/Projects;Crew;;0\r\nteam@example.org/.;Team Room;;1\r\n");
  EXPECT_EQ(test::Get(mail / "example.org/team/acl.dat"), "[team@example.org],.=lr\r\n");
}

// The groupware records, once loaded, send the SMTP engine's change notices
// to the listeners.
TEST_F(SeamsTest, GroupwareRecordsSendTheSMTPEnginesNotices) {
  const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // From the settings record, as the settings loader publishes it.
  MailServer().Set(TMailServer::NotificationListeners, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  PublishGroupwareRecordsSettings(MailServer());
  EXPECT_TRUE(SMTPGroupware().SendNotificationMessage(0, "ann@example.org", 0, 0, "1.imap;INBOX", 0));
  pollfd ready{listener, POLLIN, 0};
  char line[256] = {};
  if (poll(&ready, 1, 5000) == 1) recv(listener, line, sizeof(line) - 1, 0);
  EXPECT_STREQ(line, "SMTP;ann@example.org;add;item;1.imap;INBOX\r\n");
  MailServer().Set(TMailServer::NotificationListeners, std::string());
  PublishGroupwareRecordsSettings(MailServer());
  close(listener);
}

}  // namespace
}  // namespace gs
