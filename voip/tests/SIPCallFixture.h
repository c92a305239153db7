// The world the call suites run in: example.org served with the accounts
// alice, bob and carol (mail root and configuration folder of the test's
// own), a clock the test steps, recorders in the entries the call table
// sends and asks through, and SIP messages built from a few fields and
// received as the server would receive them.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "crypto/MD5.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestSupport.h"
#include "voip/SIPCalls.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

namespace gs::test {

inline constexpr char kCallDomain[] = "example.org";
inline constexpr double kCallSecond = 1.0 / 86400.0;
// The domain's bit that lets its accounts log in to the VoIP service.
inline constexpr uint8_t kDomainVoIPAccess = 0x02;

// What the call table sent and asked, in order.
struct TCallRecorder {
  struct TSend {
    std::string Method;
    int32_t Options = 0;
    intptr_t Target = -1;
  };
  struct TPacket {
    std::string Packet, Host, Transport;
  };
  struct TAnswer {
    std::string Status, Header, Value;
  };
  std::mutex Lock;
  std::vector<TSend> Sends;
  std::vector<TPacket> Packets;
  std::vector<TAnswer> Answers;
  std::vector<std::string> Devices;  // credentials the device rules saw
  std::vector<std::string> Dropped;  // Call-IDs whose media went
  bool DeviceAccepts = false;

  static TCallRecorder& Get() {
    static TCallRecorder recorder;
    return recorder;
  }
  void Clear() {
    std::lock_guard guard(Lock);
    Sends.clear();
    Packets.clear();
    Answers.clear();
    Devices.clear();
    Dropped.clear();
    DeviceAccepts = false;
  }
  size_t Count(const std::string& method) {
    std::lock_guard guard(Lock);
    size_t n = 0;
    for (const TSend& send : Sends) n += send.Method == method;
    return n;
  }
  static TSIPEntries Install(TSIPEntries entries) {
    entries.SendToCallTargets = [](TSIPInfo&, TSIPCall&, const std::string& method, int32_t options,
                                   intptr_t target) {
      std::lock_guard guard(Get().Lock);
      Get().Sends.push_back({method, options, target});
    };
    entries.SendPacket = [](const std::string& packet, const std::string& host, const std::string& transport) {
      std::lock_guard guard(Get().Lock);
      Get().Packets.push_back({packet, host, transport});
      return true;
    };
    entries.Response = [](TSIPInfo&, const std::string& status, const std::string& header, const std::string& value) {
      std::lock_guard guard(Get().Lock);
      Get().Answers.push_back({status, header, value});
    };
    entries.AuthenticateDevice = [](TSIPInfo&, const std::string&, const std::string&, const std::string& credentials,
                                    int32_t, bool, bool) {
      std::lock_guard guard(Get().Lock);
      Get().Devices.push_back(credentials);
      return Get().DeviceAccepts;
    };
    entries.RTPNATDelete = [](const std::string& callID, int32_t) {
      std::lock_guard guard(Get().Lock);
      Get().Dropped.push_back(callID);
    };
    return entries;
  }
};

// A message as the server holds it once it is parsed, from a source address,
// port and transport. Lines may end in LF alone.
class TCallMessage {
public:
  TCallMessage(const std::string& text, const std::string& ip, uint16_t port, const std::string& transport = "UDP") {
    std::string data;
    for (char c : text) {
      if (c == '\n' && (data.empty() || data.back() != '\r')) data += '\r';
      data += c;
    }
    Server.ParseData(data, nullptr, nullptr);
    Server.Info.RemoteAddress = ip;
    Server.Info.RemotePort = port;
    Server.Info.Transport = transport;
    Server.Info.Server = &Server;
  }
  TSIPInfo& Info() { return Server.Info; }
  TSIPServer Server;
};

inline std::string InviteText(const std::string& callID, const std::string& from = "alice",
                              const std::string& to = "bob", int cseq = 1, const std::string& fromName = "Alice A") {
  return "INVITE sip:" + to + "@example.org SIP/2.0\n"
         "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK" + callID + std::to_string(cseq) + "\n"
         "From: \"" + fromName + "\" <sip:" + from + "@example.org>;tag=caller1\n"
         "To: <sip:" + to + "@example.org>\n"
         "Call-ID: " + callID + "\n"
         "CSeq: " + std::to_string(cseq) + " INVITE\n"
         "Contact: <sip:" + from + "@192.0.2.10:5060>\n"
         "Content-Length: 0\n\n";
}

// A request of the caller's (or, with callee set, the callee's) inside the
// dialog.
inline std::string InDialogText(const std::string& method, const std::string& callID, int cseq,
                                bool fromCallee = false) {
  const std::string caller = "<sip:alice@example.org>;tag=caller1";
  const std::string callee = "<sip:bob@example.org>;tag=callee1";
  return method + " sip:x@192.0.2.20:5060 SIP/2.0\n"
         "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK" + method + callID + "\n"
         "From: " + (fromCallee ? callee : caller) + "\n"
         "To: " + (fromCallee ? caller : callee) + "\n"
         "Call-ID: " + callID + "\n"
         "CSeq: " + std::to_string(cseq) + " " + method + "\n"
         "Content-Length: 0\n\n";
}

inline std::string ResponseText(int code, const std::string& callID, const std::string& contact,
                                const std::string& method = "INVITE", int cseq = 1) {
  return "SIP/2.0 " + std::to_string(code) + " Reason\n"
         "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK" + callID + "\n"
         "From: <sip:alice@example.org>;tag=caller1\n"
         "To: <sip:bob@example.org>;tag=callee1\n"
         "Call-ID: " + callID + "\n"
         "CSeq: " + std::to_string(cseq) + " " + method + "\n"
         "Contact: <" + contact + ">\n"
         "Content-Length: 0\n\n";
}

// RFC 2617 with qop=auth, as an outside client computes it: one response a
// line for each group of eight arguments.
inline constexpr const char* kDigestProgram = R"(
import hashlib, sys
h = lambda s: hashlib.md5(s.encode()).hexdigest()
args = sys.argv[1:]
for i in range(0, len(args), 8):
    user, realm, password, method, uri, nonce, nc, cnonce = args[i:i + 8]
    ha1 = h(user + ":" + realm + ":" + password)
    ha2 = h(method + ":" + uri)
    print(h(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2))
)";

struct TDigestInput {
  std::string Nonce, NC, Method, Password = "secret", Realm = "example.org";
};

// The Authorization values an outside client sends as User of each input's
// realm for Uri, computed in one run.
inline std::vector<std::string> DigestCredentials(const std::string& User, const std::vector<TDigestInput>& Inputs,
                                                  const std::string& Uri = "sip:example.org") {
  std::vector<std::string> argv = {"python3", "-c", kDigestProgram};
  for (const TDigestInput& in : Inputs)
    argv.insert(argv.end(), {User, in.Realm, in.Password, in.Method, Uri, in.Nonce, in.NC, "0a4f113b"});
  std::string output;
  EXPECT_EQ(RunProgram(argv, &output, 60000), 0) << output;
  std::vector<std::string> values;
  size_t start = 0;
  for (const TDigestInput& in : Inputs) {
    const size_t end = output.find('\n', start);
    const std::string response = output.substr(start, end - start);
    start = end == std::string::npos ? output.size() : end + 1;
    values.push_back("Digest username=\"" + User + "\",realm=\"" + in.Realm + "\",nonce=\"" + in.Nonce + "\",uri=\"" +
                     Uri + "\",response=\"" + response + "\",algorithm=MD5,cnonce=\"0a4f113b\",qop=auth,nc=" + in.NC +
                     ",opaque=\"" + MD5String(in.Nonce, true) + "\"");
  }
  return values;
}

class SIPCallWorld : public ::testing::Test {
public:
  static TDateTime& Clock() {
    static TDateTime now = 42370.5;  // 2016-01-01 12:00
    return now;
  }
  static TDateTime StepClock() { return Clock(); }

protected:
  void SetUp() override {
    FSavedRecord = MailServer();
    FSavedConfig = ConfigPath();
    for (int32_t i = 0; i < GetDomainCount(); ++i) FSavedDomains.push_back(DomainByIndex(i));
    MailRoot = FDir.Path() + "/mail/";
    ConfigFolder = FDir.Path() + "/config/";
    ForceDirectory(MailRoot, true);
    ForceDirectory(ConfigFolder, true);
    MailServer().Set(TMailServer::MailPath, MailRoot);
    MailServer().Set(TMailServer::LogPath, FDir.Path() + "/log/");
    MailServer().Set(TMailServer::PathStyle, 1);
    MailServer().Set(TMailServer::AccountStorage, 0);
    PublishMailServerSettings();
    SetConfigPath(ConfigFolder);
    ClearDomainList();
    AddDomain(kCallDomain, 1);
    ForceDirectory(ConfigFolder + kCallDomain, true);
    TDomainConfig domain;
    domain.Set(TDomainConfig::OtherAccess, kDomainVoIPAccess);
    Put(DomainConfigFileName(kCallDomain), DomainConfigFileImage(domain));
    for (const char* alias : {"alice", "bob", "carol"}) AddUser(alias, "secret");
    PublishVoIPSettings(MailServer(), Unrecorded);
    Clock() = 42370.5;
    Table.SetClock(StepClock);
    TCallRecorder::Get().Clear();
    FSavedEntries = SetSIPEntries(TCallRecorder::Install(SIPEntries()));
  }
  void TearDown() override {
    SetSIPEntries(FSavedEntries);
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
    PublishVoIPSettings(MailServer());
    SetConfigPath(FSavedConfig);
    ClearDomainList();
    for (const std::string& name : FSavedDomains) AddDomain(name, 1);
  }

  void AddUser(const std::string& alias, const std::string& password) {
    TUserSetting user;
    user.Set(TUserSetting::Attribute, aaUser);
    user.Set(TUserSetting::Alias, alias);
    user.Set(UserFields::Password, password);
    user.Set(UserFields::MailBoxPath, std::string(kCallDomain) + "/" + alias + "/");
    ASSERT_GE(WriteAccountRecord(kCallDomain, user, FindAccountRecordIndex(kCallDomain, alias)), 0);
  }
  // The settings the record holds are set there; the switches in Unrecorded.
  void Publish() { PublishVoIPSettings(MailServer(), Unrecorded); }

  // For suites that drive a SIP host over sockets: the world set up with the
  // real sends and answers kept, not the call suites' recorders.
  void SetUpWithRealEntries() {
    const TSIPEntries real = SIPEntries();
    SIPCallWorld::SetUp();
    SetSIPEntries(real);
  }
  // A host on IPv4 and UDP only: what the sipp suites speak.
  static TSIPHostOptions UDPOverIPv4() {
    TSIPHostOptions options;
    options.IPv6 = options.TCP = false;
    return options;
  }
  // Starts the host on loopback and shows it to the phones as 127.0.0.1,
  // whatever this machine's adapters are; the caller publishes the switches.
  void StartLoopbackHost(TSIPTestHost& host, const TSIPHostOptions& options) {
    ASSERT_TRUE(host.Start(options)) << host.Error();
    Unrecorded.SIPPort = host.Port();
    Unrecorded.SIPLocalAddress = "127.0.0.1";
    Unrecorded.SIPLocalNetworks = "127.0.0.*";
  }

  // Received as the message processing receives it: the branch Call-ID is
  // mapped back first, then the table sees the message. True: forwarded.
  bool Receive(TCallMessage& message, TSIPCallTable* table = nullptr) {
    TSIPCallTable& in = table ? *table : Table;
    in.MapIncomingCallID(message.Info());
    return in.TrackMessage(message.Info().Data, &message.Server);
  }
  // The caller's INVITE goes to the targets: each becomes a branch of the
  // call, and the copy sent to it gets the branch's Call-ID, returned in
  // order.
  std::vector<std::string> Fork(const std::string& callID, const std::vector<std::string>& targets,
                                TSIPCallTable* table = nullptr) {
    TSIPCallTable& in = table ? *table : Table;
    std::vector<std::string> ids;
    std::string invite;
    in.WithCall(callID, [&](TSIPCall& call) {
      invite = call.INVITERequest;
      for (const std::string& target : targets) {
        TSIPCallTarget branch;
        branch.Contact = target;
        call.Targets.push_back(branch);
      }
    });
    for (const std::string& target : targets) {
      std::string copy = invite;
      RewriteRequestURI(copy, target, false);
      in.MapOutgoingCallID(copy, target, false);
      ids.push_back(GetHeader(copy, "Call-ID: "));
    }
    return ids;
  }
  TSIPCallStatus Status(const std::string& callID) {
    TSIPCallStatus status = scsNone;
    Table.WithCall(callID, [&](TSIPCall& call) { status = call.Status; });
    return status;
  }

  TSIPCallTable Table;
  TVoIPSettings Unrecorded;
  std::string MailRoot, ConfigFolder;

private:
  TempDir FDir;
  TMailServer FSavedRecord;
  std::string FSavedConfig;
  std::vector<std::string> FSavedDomains;
  TSIPEntries FSavedEntries;
};

}  // namespace gs::test
