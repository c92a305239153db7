/*
 * Holds the rule set's shared objects in one heap object, made at start-up and deleted at
 * finalisation; the accessors only hand out pointers into it or its start time.
 */
#include "security/SpamAssassinUnit.h"

#include "platform/DateTimeCore.h"

namespace gs {

namespace {

struct TSpamAssassinState {
  std::mutex Lock;
  TBrokenRules BrokenRules;
  // Taken when the state is built, so it is the time of the unit's initialisation.
  TDateTime StartTime = NowLocal();
  TXORLock XORLock;
};
constinit TSpamAssassinState* gSpamAssassin = nullptr;

}  // namespace

TBrokenRules::TBrokenRules() {
  // Only the names matter: they are keys with a null object.
  for (std::string_view rule : kSAShortenedBrokenRules) ShortenedBrokenList.Add(std::string(rule), nullptr);
}

// The list holds no objects: nothing to free.
TBrokenRules::~TBrokenRules() = default;

bool TBrokenRules::IsRuleBrokenWhenShortenedMail(const std::string& RuleName) {
  return ShortenedBrokenList.ContainsKey(RuleName);
}

TBrokenRules* SpamAssassinBrokenRules() { return gSpamAssassin ? &gSpamAssassin->BrokenRules : nullptr; }
std::mutex* SpamAssassinLock() { return gSpamAssassin ? &gSpamAssassin->Lock : nullptr; }
TXORLock* SpamAssassinXORLock() { return gSpamAssassin ? &gSpamAssassin->XORLock : nullptr; }
TDateTime SpamAssassinStartTime() { return gSpamAssassin ? gSpamAssassin->StartTime : 0; }

void InitializeSpamAssassinUnit() {
  // A second call keeps the object, so pointers already handed out stay valid.
  if (!gSpamAssassin) gSpamAssassin = new TSpamAssassinState;
}

void FinalizeSpamAssassinUnit() {
  delete gSpamAssassin;
  gSpamAssassin = nullptr;
}

}  // namespace gs
