#include "mime/MimeUnit.h"

#include "Components/Lib/XMLUnit.h"
#include "net/HTTPUnit.h"

namespace gs {

// The foundation's HTML-to-text conversion reaches ExtractURL through this hook.
// The HTTP client (a lower subsystem) reads headers and resolves redirect
// paths through the functions registered here.
void InitializeMimeUnit() {
  SetExtractURLFunc(&ExtractURL);
  SetHTTPHeaderFunctions({&GetHeaderLineValue, &GetStringHeader, &CollapseParentPaths});
}
void FinalizeMimeUnit() {
  SetExtractURLFunc(nullptr);
  SetHTTPHeaderFunctions({});
}

}  // namespace gs
