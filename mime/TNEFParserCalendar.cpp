// Meeting requests and tasks: the calendar object a TNEF decode gathers from
// the message class and the calendar properties. Until the calendar model
// is wired in, no object is made and calendar properties are consumed
// without effect.
#include "mime/TNEFParserUnit.h"

namespace gs {

class TTNEFCalendar {};

TTNEFParser::TTNEFParser() = default;
TTNEFParser::~TTNEFParser() = default;

void TTNEFParser::CreateCalendar() {}

void TTNEFParser::ParseCalendarProp(TMapiNamedSet, uint16_t Id, uint16_t Type, const std::string&) {
  SkipMapiProp(Type, Id);
}

void TTNEFParser::SetCalendarPriority(int32_t) {}
void TTNEFParser::SetCalendarSensitivity(uint32_t) {}
void TTNEFParser::SetCalendarCreated(TDateTime) {}
void TTNEFParser::SetCalendarModified(TDateTime) {}
void TTNEFParser::SetCalendarCategories(const std::string&) {}
void TTNEFParser::BuildCalendarPart() {}

}  // namespace gs
