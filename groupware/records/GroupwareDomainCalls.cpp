/*
 * Answers two of the domain layer's virtual calls, calendar definitions and name splitting, by
 * forwarding them to the groupware functions of the same names. One static object does this
 * between its Install and Remove.
 */
#include "groupware/records/GroupwareDomainCalls.h"

#include "accounts/DomainCallsLayer.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/PersonNames.h"

namespace gs {

namespace {

class TGroupwareDomainCalls final : public TDomainCallsLayer {
public:
  constexpr TGroupwareDomainCalls() = default;
  std::string CalendarDefinition(const std::string& name) override {
    EnsureCalendarCore();
    return gs::CalendarDefinition(name);
  }
  bool SplitPersonName(const std::string& name, const std::string& fallback, std::string& first,
                       std::string& last) override {
    // The overridden call has no place for these two parts, so they are dropped.
    std::string middle, title;
    return gs::SplitPersonName(name, fallback, first, last, middle, title);
  }
};
constinit TGroupwareDomainCalls gDomainCalls;

}  // namespace

void InitializeGroupwareDomainCalls() { gDomainCalls.Install(); }
void FinalizeGroupwareDomainCalls() { gDomainCalls.Remove(); }

}  // namespace gs
