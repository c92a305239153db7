// Part of unit SMTPUnit; include SMTPUnit.h.
// The engine's settings that the server settings record has no field for
// yet, with their defaults. Read as one snapshot at the moment of use.
#pragma once

namespace gs {

struct TSMTPEngineSettings {
  // The trace header names the client by its greeting only.
  bool HideClientInReceived = false;
  // The trace header gives the client's reverse DNS name before its address.
  bool ReverseLookupInReceived = false;
  // A "Return-Path: " line goes before the trace header of a message.
  bool ReturnPathInReceived = false;
};

// The defaults until the unit has started.
TSMTPEngineSettings SMTPEngineSettings();
void SetSMTPEngineSettings(const TSMTPEngineSettings& settings);

}  // namespace gs
