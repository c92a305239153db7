// Standard CRC-32 (reflected polynomial 0xEDB88320, as gzip, ZIP and zlib use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gs {

// Advances a running CRC register over the buffer. No initial or final
// inversion: callers start from 0xFFFFFFFF and invert the result themselves.
uint32_t CRC32Update(uint32_t crc, const void* buffer, size_t length);

// CRC-32 of the bytes of s (0 for an empty string).
uint32_t StringCRC32(const std::string& s);

}  // namespace gs
