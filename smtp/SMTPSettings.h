// Unit SMTPSettings: the SMTP engine's settings snapshot, made from the
// settings record in one step. The library's settings loader calls it after
// each reading of the record; the engine's own settings that the record does
// not hold keep their defaults (SETTINGS.md).
#pragma once

namespace gs {

void PublishSMTPSettings();

}  // namespace gs
