/*
 * Builds meeting items from a '&'-separated parameter string or from an XML node and hands the
 * caller sole ownership through the base type. The parameter path fills the fields here, while the
 * XML path leaves them to LoadFromXML; neither returns null.
 */
#include "voip/WebRTCMeeting.h"

#include "Components/Lib/XMLUnit.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

std::string Param(const std::string& Params, const char* Name) {
  return URLParamValue(Name, Params, '&', false, std::string(), true);
}

}  // namespace

// The factories of TMeetingItem live here, beside the class they make.
std::unique_ptr<TMeetingItem> TMeetingItem::ImportFromParams(const std::string& Params) {
  auto item = std::make_unique<TWebRTCMeetingItem>();
  item->Type_ = Param(Params, "type");
  item->EventID = Param(Params, "eventid");
  item->DTStart = Param(Params, "dtstart");
  item->DTEnd = Param(Params, "dtend");
  // Only the organizer is reduced by ExtractAddress; the other fields keep the text Param returns.
  item->Organizer = ExtractAddress(Param(Params, "organizer"), true);
  item->Summary = Param(Params, "summary");
  item->Desktop = Param(Params, "desktop");
  return item;
}

std::unique_ptr<TMeetingItem> TMeetingItem::ImportFromXML(const TXMLObject& Node, bool Full) {
  auto item = std::make_unique<TWebRTCMeetingItem>();
  item->LoadFromXML(Node, Full);
  return item;
}

}  // namespace gs
