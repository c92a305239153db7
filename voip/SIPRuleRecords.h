// Unit SIPRuleRecords: the dial plan's records that the registrar and target
// resolution read as well: a phone with a login of its own, and an
// extension (a short number for a user or a group).
#pragma once

#include <cstdint>
#include <string>

namespace gs {

struct TSIPDevice {
  std::string Name;
  std::string Login;  // lower case
  std::string Pass;
  std::string User;      // extension number or ";"-separated addresses
  std::string CallerID;  // caller identity for calls from the device
  std::string Location;
  std::string IP;  // empty: any source; "LocalIP": the server's own; else that one address
  std::string Note;
  // Derived when the rules are loaded.
  std::string _SIPURIFrom;      // caller identity as a SIP From value
  std::string _User;            // the addresses the device registers for, ";"-terminated
  intptr_t _UserIndex = -1;     // its extension's index, -1 when none
  std::string _CallForwarding;  // the extension's unconditional forwarding
};

enum TSIPNumberType : uint8_t { sntUser, sntGroup };

struct TSIPNumber {
  TSIPNumberType Type_ = sntUser;
  std::string Name;
  // ";"-separated; a user extension may give a range "first-last".
  std::string Number;
  // Group members: addresses, numbers or group references ("[number]").
  std::string Members;
  std::string Email;  // the account a user extension rings
  std::string Location;
  std::string CallerID;
  std::string CallForwarding;
};

// The round-robin position of one hunt number: the offset its next call
// starts at.
struct TSIPRoundRobinItem {
  std::string Number;
  int32_t LastIndex = 0;
};

}  // namespace gs
