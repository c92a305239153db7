// The world the registrar suites run in: served domains (biloxi.example.com,
// alias.example.com as its alias domain, dist.example.com) in a configuration
// folder of the test's own, a clock the test steps, a recorder of the
// presence calls to the IM sessions, and REGISTER messages as the server
// receives them (from fixture files or built from a few fields).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/ServerSettings.h"
#include "accounts/DomainUnit.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/TestSupport.h"
#include "voip/SIPLocationCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

namespace gs::test {

inline constexpr char kBob[] = "bob@biloxi.example.com";
inline constexpr char kDomain[] = "biloxi.example.com";

// One second of a date-time.
inline constexpr double kSecond = 1.0 / 86400.0;

// A message as the server holds it once it is parsed: the text with CR LF
// lines, from a source address, port and transport.
class TReceived {
public:
  TReceived(const std::string& text, const std::string& ip, uint16_t port, const std::string& transport) {
    std::string data;
    for (char c : text) {
      if (c == '\n' && (data.empty() || data.back() != '\r')) data += '\r';
      data += c;
    }
    FServer.ParseData(data, nullptr, nullptr);
    FServer.Info.RemoteAddress = ip;
    FServer.Info.RemotePort = port;
    FServer.Info.Transport = transport;
  }
  TSIPInfo& Info() { return FServer.Info; }
  std::string CallID() const { return GetHeader(FServer.Info.Data, "Call-ID: "); }
  // The Contact values the answer would carry.
  std::vector<std::string> AnswerContacts() const {
    std::vector<std::string> values;
    std::istringstream lines(GetHeader(FServer.Info.Data, "Contact: ", false));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) values.push_back(line);
    }
    return values;
  }

private:
  TSIPServer FServer;
};

inline std::string RegisterFixture(const std::string& name) {
  std::ifstream in(std::string(GS_TEST_DATA_DIR) + "/register/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A REGISTER for bob with the given Call-ID, Contact header value (none when
// empty) and Expires header (none when empty).
inline std::string RegisterText(const std::string& callID, const std::string& contact,
                                const std::string& expires = std::string(), const std::string& user = "bob") {
  std::string text = "REGISTER sip:biloxi.example.com SIP/2.0\n"
                     "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK" + callID + "\n"
                     "From: <sip:" + user + "@biloxi.example.com>;tag=4711\n"
                     "To: <sip:" + user + "@biloxi.example.com>\n"
                     "Call-ID: " + callID + "\n"
                     "CSeq: 1 REGISTER\n";
  if (!contact.empty()) text += "Contact: " + contact + "\n";
  if (!expires.empty()) text += "Expires: " + expires + "\n";
  return text + "Content-Length: 0\n\n";
}

// What the IM sessions were told.
struct TPresenceRecorder {
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
  }
  static void Record(const std::string& email, bool present) {
    std::lock_guard guard(Lock());
    Calls().push_back(email + (present ? " on" : " off"));
  }
  static std::vector<std::string> Take() {
    std::lock_guard guard(Lock());
    std::vector<std::string> calls;
    calls.swap(Calls());
    return calls;
  }
};

class RegistrarTest : public ::testing::Test {
public:
  static TDateTime& Clock() {
    static TDateTime now = 46000.5;
    return now;
  }
  static TDateTime StepClock() { return Clock(); }

protected:
  void SetUp() override {
    FSavedRecord = MailServer();
    FSavedConfig = ConfigPath();
    SetConfigPath(FConfig.Path() + "/");
    MailServer().Set(TMailServer::MailPath, FMail.Path() + "/");
    MailServer().Set(TMailServer::AccountStorage, 0);
    MailServer().Set(TMailServer::LogPath, FMail.Path() + "/logs/");
    PublishMailServerSettings();
    PublishVoIPSettings(MailServer());
    ClearDomainList();
    for (const char* name : {kDomain, "alias.example.com", "dist.example.com"}) ASSERT_TRUE(AddDomain(name, 1));
    TDomainConfig alias;
    alias.Set(TDomainConfig::DomainType, dtAlias);
    SetDomainConfigDomainTo(alias, kDomain);
    ASSERT_TRUE(SaveDomainConfig(alias, 1, false, ""));
    Clock() = 46000.5;
    Table.SetClock(StepClock);
    TPresenceRecorder::Take();
    FSavedPresence = SetIMSessionsSIPPresence(TPresenceRecorder::Record);
  }
  void TearDown() override {
    SetIMSessionsSIPPresence(FSavedPresence);
    ClearDomainList();
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
    PublishVoIPSettings(MailServer());
    SetConfigPath(FSavedConfig);
  }

  // Bob's REGISTER from the address, port and transport given.
  bool Register(TReceived& message, const std::string& aliases = "bob;2001") {
    return Table.RegisterLocation(message.Info(), message.CallID(), kBob, aliases, kDomain, nullptr, false);
  }
  // The location's contacts as "URI=granted" in their order.
  std::vector<std::string> Contacts(const std::string& address = kBob, TSIPLocationTable* table = nullptr) {
    TSIPLocationTable& in = table ? *table : Table;
    std::lock_guard guard(in.Lock);
    std::vector<std::string> list;
    if (const TSIPLocation* location = in.FindLocation(address))
      for (const TSIPContact& contact : location->Contacts)
        list.push_back(contact.URI + "=" + std::to_string(contact.ExpiresVal));
    return list;
  }

  TSIPLocationTable Table;

private:
  TempDir FConfig, FMail;
  TMailServer FSavedRecord;
  std::string FSavedConfig;
  TIMSessionsSIPPresence FSavedPresence = nullptr;
};

}  // namespace gs::test
