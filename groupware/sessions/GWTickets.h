// Unit GWTickets: access tickets. A session with a folder open hands out a
// signed, compressed ticket to that folder (or one item of it, or the
// members of a virtual folder); any session turns a ticket into a folder
// session of its own with the ticket's rights, or reads what it grants.
#pragma once

#include <cstddef>
#include <string>

namespace gs {

// Mode of GetTicketInfo that describes the ticket as XML.
inline constexpr const char* kTicketInfoMode = "info";
// A decoded ticket longer than this is refused.
inline constexpr int32_t kTicketTextMax = 64 * 1024;
// LastError codes of ticket use.
inline constexpr int32_t kTicketErrKey = 2;
inline constexpr int32_t kTicketErrItem = 7;
// Name of the file beside the settings that keeps the ticket secret.
inline constexpr const char* kTicketSecretFile = "ticket.key";

// A ticket of the group session for Params ("rights", "expire", "id",
// "short" pairs joined by "&"); empty on failure.
std::string CreateTicket(const std::string& GroupSessionID, const std::string& Params);
// Mode empty: the id of a new folder session of the session for the
// ticket's folder; Mode "info": the ticket as XML; empty on failure
// (LastError 2 wrong key or expired, 7 item outside the ticket's folders).
std::string GetTicketInfo(const std::string& SessionID, const std::string& Ticket, const std::string& Mode);

// The URL-safe form of a Base64 text and back.
std::string TicketURLSafe(std::string Text, bool Reverse);
// The key of a ticket text under the ticket secret (lowercase hex).
std::string TicketKey(const std::string& Text);
// The key older releases signed tickets with, from the superuser's name
// and password (lowercase hex; Full: all 64 characters, else the first
// 10). Only read, never made; empty while the superuser has no password.
std::string OldTicketKey(const std::string& Text, bool Full);
// Forgets the cached secret (after the settings folder changed).
void ResetTicketSecret();

}  // namespace gs
