// The groupware import harnesses' common ground: a session of one open group
// behind the recording groupware API, whose transactions begin and commit.
#pragma once

#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"

namespace gs::fuzz {

struct TGroupwareImportSession {
  TGWSessionObject Session;
  test::TGroupwareAPIRecorder API;

  TGroupwareImportSession() {
    Session.SessionID = "s1";
    Session.Email = "anna@example.com";
    Session.GroupSessions.resize(1);
    Session.GroupSessions[0].GroupSessionID = "gs1";
    API.ServeGroupSession("gs1", &Session, 0);
    API.Answer("BeginSessionTransaction", "1");
    API.Answer("CommitSessionTransaction", "1");
  }
};

}  // namespace gs::fuzz
