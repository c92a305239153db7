// A library that looks like an IM module but lacks ModuleInit: the server
// must unload it and never retry its service.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t ModuleDone(const char*) { return 0; }
