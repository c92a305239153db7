#include "mime/MimeUnit.h"

#include "Components/Lib/XMLUnit.h"

namespace gs {

// The foundation's HTML-to-text conversion reaches ExtractURL through this hook.
void InitializeMimeUnit() { SetExtractURLFunc(&ExtractURL); }
void FinalizeMimeUnit() { SetExtractURLFunc(nullptr); }

}  // namespace gs
