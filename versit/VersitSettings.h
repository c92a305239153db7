// Unit VersitSettings: the directory client's settings snapshot (how its
// sessions check the server's certificate), made from the settings record.
// The library's settings loader calls it after each reading of the record.
#pragma once

namespace gs {

void PublishVersitSettings();

}  // namespace gs
