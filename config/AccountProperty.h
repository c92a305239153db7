// The value of one property of one account record, asked for by its numeric
// id (the property table's numbering, APIPropertyRows.h), written into a
// buffer the caller gives, as the administration API returns values: the
// caller passes the buffer and its length and learns from the result how
// many bytes were written, or that the buffer was too small and how large it
// must be.
//
// Results: 0 or more = bytes written (no terminating zero); -1 = not served
// here, or a value the property needs is missing; -3 = a record shorter than
// 2848 bytes, or a buffer too small (the length then holds the size needed).
//
// Passwords and password equivalents ("u_password", the executable,
// moderated-list and catalog passwords, "u_sip_data" and "u_xmpp_data") go
// only to a caller whose API object holds the password right; everyone else
// gets -1, and "u_backup" then packs the record with its password field
// blanked. Nothing here logs a value.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

inline constexpr int32_t kAPINotServed = -1;
inline constexpr int32_t kAPIBufferTooSmall = -3;

// The structure of the API layer that accompanies an account record.
struct TAPIObject {
  // -1: the object has none.
  int32_t Index = -1;
  bool Flag = false;
  // "" = no groupware session; the second text is cleared with it.
  std::string GroupwareSessionId;
  std::string GroupwareText;
  // The caller may read passwords and password equivalents.
  bool PasswordRight = false;
};

// The three value writers. A text is written without a terminating zero (cut
// at its first zero byte when asked); a byte in one byte; a number in the
// length asked for (1 to 8 bytes, little-endian, sign-extended; a longer
// length is lowered to 8). A buffer too small gives -3 with the length set to
// the size needed and nothing written.
int32_t PutStringValue(const std::string& text, void* buffer, int32_t& length, bool cutAtZero = false);
int32_t PutByteValue(uint8_t value, void* buffer, int32_t& length);
int32_t PutIntegerValue(int32_t value, void* buffer, int32_t& length);

// domain: the domain the account was asked for (null: none); api: may be null.
int32_t GetAccountProperty(const TUserSetting& account, int32_t recordSize, int32_t id, void* buffer,
                           int32_t& length, const char* domain, TAPIObject* api);

// Gives the API object a groupware session (logging in as the groupware
// administrator, then acting for the address when substitute is set) unless
// it has one; True when it has one afterwards.
bool GroupwareSessionLogin(const std::string& address, TAPIObject& api, bool substitute);
// Ends the API object's groupware session; True when the groupware service
// confirmed (or there was none). The session is forgotten when confirmed or
// when force is set.
bool GroupwareSessionLogout(TAPIObject& api, bool force);
// Every alias of every group the address belongs to, each group's part
// ending in ";" ("" when it is in none).
std::string AccountGroupAliases(const std::string& address);

// The calling thread's password-policy bypass flag (False until the API
// layer sets it).
bool PasswordPolicyBypass();
void SetPasswordPolicyBypass(bool bypass);

}  // namespace gs
