// Unit GWOwnCard: an owner's own contact card, the contact "@@mycard@@" of
// the folder of that name, or when there is none a card built from the
// session's account; for any account through a superuser session.
#pragma once

#include <memory>
#include <string>

namespace gs {

class TGWSessionObject;
class TvCard;

inline constexpr const char* kMatchUIDOption = ";MATCHUID";

// The vCard text; never empty. Card (may be none) receives the stored card
// read; Stored (may be none) tells whether one was.
std::string GetOwnCard(const TGWSessionObject* Session, const std::string& GroupSessionID,
                       std::unique_ptr<TvCard>* Card, const std::string& ExtraParams, bool* Stored = nullptr);
// Empty when the superuser login, the switch to Address or the opening of
// its primary group fails; with StoredOnly and a Card asked for, also when
// the account has no stored card.
std::string GetAccountOwnCard(const std::string& Address, bool StoredOnly, std::unique_ptr<TvCard>* Card);

}  // namespace gs
