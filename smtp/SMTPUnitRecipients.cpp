#include "smtp/SMTPUnitRecipients.h"

#include "Components/Lib/StringUnitText.h"

namespace gs {

std::string GetListItem(const std::string& List, int32_t Index) {
  if (Index < 0) return std::string();
  return GetToken(List, Index, ';');
}

}  // namespace gs
