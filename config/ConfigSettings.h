// Unit ConfigSettings: configuration's settings snapshots (the server
// language and links, the property query's switches, the change
// notification's journal and cluster switches), made from the settings
// record in one step. The library's settings loader calls it after each
// reading of the record.
#pragma once

namespace gs {

void PublishConfigSettings();

}  // namespace gs
