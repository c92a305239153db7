// Helpers shared by the files of unit XMLUnit.
#pragma once

#include <string>
#include <string_view>

namespace gs {

// Appends Text escaped as XMLEncodeText(Text, xetXML, HTML) would.
void AppendXMLEncoded(std::string& out, std::string_view Text, bool HTML);

}  // namespace gs
