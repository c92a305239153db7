// A SIP host with a relay whose conference legs the media tests open: each
// leg is a phone calling the conference application "room", and merging a
// leg marks its slots as the conference application's control request does.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>

#include "crypto/MD5.h"
#include "db/StructureUnit.h"
#include "testsupport/SIPTestHost.h"
#include "voip/RTPConference.h"
#include "voip/RTPRelay.h"
#include "voip/SIPService.h"
#include "voip/VoIPSettings.h"
#include "voip/tests/RTPTestEndpoint.h"

namespace gs::test {

class TRTPConferenceHost : public ::testing::Test {
public:
  static constexpr int32_t kPorts = 64;
  void SetUp() override {
    const int32_t first = 30000 + static_cast<int32_t>(getpid() % 100) * 4 * kPorts;
    MailServer().Set(TMailServer::RTPPortStart, first);
    MailServer().Set(TMailServer::RTPPortCount, kPorts);
    PublishVoIPSettings(MailServer());
    TSIPHostOptions options;
    options.UDP = options.TCP = false;
    options.RTPSlots = 64;
    options.ConferenceKey = "k3y";
    ASSERT_TRUE(Host.Start(options)) << Host.Error();
  }
  void TearDown() override {
    Host.Stop();
    MailServer().Set(TMailServer::RTPPortStart, 0);
    MailServer().Set(TMailServer::RTPPortCount, 0);
    PublishVoIPSettings(MailServer());
  }
  // A leg of the conference "room": the phone calls the conference
  // application with PhoneSDP. The port the phone sends to is returned;
  // AppPort the one the application sends to.
  uint16_t Leg(const std::string& callID, const TEndpoint& phone, const TEndpoint& app, uint16_t& AppPort,
               const std::string& media = "audio", TRTPStreamMode mode = rsmSendRecv,
               const std::string& PhoneSDP = "") {
    const std::string conf = "hash=" + MD5String(callID + ":k3y", true) + ",id=room";
    uint16_t toPhone = 0, toApp = 0;
    EXPECT_TRUE(RTPNATAdd(callID, callID, "sip:p@x", conf, true, 0, media, mode, phone.Address, phone.Port,
                          "127.0.0.1", phone.Address, toPhone, "", PhoneSDP));
    EXPECT_TRUE(RTPNATAdd(callID, callID, "sip:conf@x", conf, false, 0, media, mode, app.Address, app.Port,
                          "127.0.0.1", app.Address, toApp, "", ""));
    AppPort = toPhone;
    return toApp;
  }
  void Merge(const std::string& callID) {
    TSIPService& service = Host.Service();
    std::lock_guard guard(service.RTPLock);
    const std::string conf = "hash=" + MD5String(callID + ":k3y", true) + ",id=room,action=merge";
    for (size_t i = 0; i < service.RTPSlots.size(); ++i)
      if (service.RTPSlots[i].TimeStamp != 0 && service.RTPSlots[i].CallID == callID)
        SetSlotConference(conf, "", callID, static_cast<intptr_t>(i));
  }
  void SetMuted(const std::string& callID) {
    TRTPConferences& registry = *RTPConferences();
    std::lock_guard guard(registry.CS);
    auto* conference = static_cast<TRTPConference*>(registry.Conferences->Get("room"));
    ASSERT_NE(conference, nullptr);
    std::lock_guard conferenceGuard(conference->CS);
    auto* call = static_cast<TRTPCall*>(conference->ConfCalls->Get(callID));
    ASSERT_NE(call, nullptr);
    call->Muted = true;
  }
  TSIPTestHost Host;
};

}  // namespace gs::test
