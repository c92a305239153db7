// Part of unit SMTPUnit; include SMTPUnit.h.
// Local delivery: one message handed to one local target by the target's
// kind, with the bound on nested deliveries, and the static routes that
// hand a copy of the message on to an address, a domain, a host or the
// local domain again.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

// Nested hand-ons of one message stop at this depth.
inline constexpr uint16_t kMaxRecurseCount = 32;
inline constexpr uint8_t kGroupChatFlag = 0x80;
inline constexpr const char* kDepthLimitLogFormat =
    "Delivery nesting limit of %d reached, message not delivered to %s";

// One level of nesting (RecurseCount) for the lifetime of the object.
class TRecurseLevel {
public:
  explicit TRecurseLevel(TSMTPConnection& Connection);
  ~TRecurseLevel();
  TRecurseLevel(const TRecurseLevel&) = delete;
  TRecurseLevel& operator=(const TRecurseLevel&) = delete;

private:
  TSMTPConnection& FConnection;
};

// What every record made for a copy of a message takes from the message's
// own: nesting depth, sender, bounce flag, size and message id.
void CopyMessageBasics(TSMTPConnection& Copy, const TSMTPConnection& Connection);
// The message-level spam verdict, as the copy's own.
void CopyMessageVerdict(TSMTPConnection& Copy, TSMTPConnection& Connection);

// Not a user account disabled for receiving.
bool AccountReceives(const TUserSetting& Account);

// Delivers the message to Account (the target Address resolved to).
// RecipientIndex: the envelope recipient served (0-based), or -1 for a
// nested delivery. True when the kind's handler reported success; also at
// the depth limit (logged, nothing delivered) and for resources.
bool HandleLocalMail(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address,
                     int32_t RecipientIndex);

// The static route of Account: False when its filter does not match the
// message; otherwise the message is copied to its "save to" targets and a
// copy of the record delivered to the route's target, and the result is
// that delivery's.
bool HandleStaticRoute(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address);
// The address a static route delivers to (empty: the route deletes).
std::string ResolveStaticRouteTarget(TSMTPConnection& Connection, const TUserSetting& Account,
                                     const std::string& Address);

}  // namespace gs
