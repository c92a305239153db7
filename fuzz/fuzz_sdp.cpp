// A SIP message with an SDP body from the network: read into the model and
// written back into the message (the stated length must be the body's), the
// written text read again to the same text, every stream rewritten for the
// other transport, addresses and ports replaced, and the codec lookup.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "voip/SDPClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  const std::string message(reinterpret_cast<const char*>(data), size);

  const int32_t offset = gs::GetSIPBodyOffset(message);
  FUZZ_CHECK(offset >= 0 && static_cast<size_t>(offset) <= size + 1);

  gs::TSDPClass sdp;
  sdp.PutFromSIP(message, (size & 1) != 0);
  FUZZ_CHECK(!sdp.Overflow || (sdp.Attributes.empty() && sdp.Media.empty()));
  const std::string text = sdp.Get();

  std::string written = message;
  sdp.GetToSIP(written);
  if (written != message) {
    FUZZ_CHECK(gs::GetSIPBodyOffset(written) > 0 && written.ends_with(text));
    FUZZ_CHECK(written.find("Content-Length: " + std::to_string(text.size())) != std::string::npos);
  }

  gs::TSDPClass again;
  again.Put(text);
  FUZZ_CHECK(again.Get() == text);

  const char* transports[] = {"RTP/AVP", "UDP/TLS/RTP/SAVPF"};
  for (size_t k = 0; k < sdp.Media.size(); ++k) {
    gs::TSDPClass::SetMediaPort(sdp.Media[k], static_cast<uint16_t>(gs::TSDPClass::GetMediaPort(sdp.Media[k]) + 2));
    gs::TSDPClass::TransformMediaTransport(transports[(size + k) & 1], sdp, static_cast<intptr_t>(k), k & 1);
  }
  gs::TSDPClass::TransformMediaTransport("RTP/AVP", sdp, static_cast<intptr_t>(sdp.Media.size()), false);
  sdp.SetConnectionIP("192.0.2.1");
  const std::string changed = sdp.Get();
  gs::TSDPClass reread;
  reread.Put(changed);
  FUZZ_CHECK(reread.Get() == changed);

  gs::TSDPClass::GetSDPPayloadValue(message, "video", " VP8/");
  if (!sdp.Media.empty()) sdp.RemoveMedia(static_cast<int32_t>(size % 7));
  return 0;
}
