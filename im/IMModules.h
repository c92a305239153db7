// Unit IMModules: the module libraries that provide IM services such as
// gateways to other networks. A module is a shared library loaded by file
// name while the services file is read; it gets its settings as one
// parameter text and a callback through which it hands stanzas to local
// users, asks for account facts, writes to the IM log and places SOCKS
// calls with the control service.
//
// The library interface is what outside modules are built against: the
// three exported names, C linkage, the argument order and the 256-byte
// short-string buffers (a length byte, then at most 255 bytes) stay as they
// are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "im/IMUnit.h"

namespace gs {

inline constexpr const char* kModuleInitName = "ModuleInit";
inline constexpr const char* kModuleDoneName = "ModuleDone";
inline constexpr const char* kModuleXMLName = "ModuleXML";
// The control command a module's SOCKS call becomes.
inline constexpr const char* kSOCKSCallCommand = "SOCKSCall";
// The size of a short-string buffer a module hands in SID.
inline constexpr size_t kModuleShortStringSize = 256;

// The command travels as its one-byte ordinal (TIMModuleCommand), which a
// module written in C declares as an unsigned char.
extern "C" {
// The callback every module receives; the result's meaning depends on the
// command.
typedef uintptr_t (*TIMCallBackFunc)(const char* MID, const char* JID, void* SID, const char* Data,
                                     uint8_t Command);
// 0: the module is ready.
typedef int32_t (*TModuleInit)(const char* MID, const char* Params, TIMCallBackFunc CallBack);
typedef int32_t (*TModuleDone)(const char* MID);
typedef int32_t (*TModuleXML)(const char* MID, const char* JID, void* SID, const char* Data, uint8_t Command);
}

// One module library, loaded for one service (MID).
struct TModule {
  std::string MID;
  uintptr_t MHandle = 0;  // the loader's handle; 0 when not loaded
  TModuleInit ModuleInit = nullptr;
  TModuleDone ModuleDone = nullptr;
  TModuleXML ModuleXML = nullptr;
  std::string Params;  // the parameter text ModuleInit was given
};

// Loads the library Path for the service MID (once per MID: a second call,
// in any letter case, gives False even when the first load failed). A path
// without a folder is taken from the installation folder; the canonical
// path must lie in the installation folder or the configured module folder.
// True when ModuleInit answered 0; a library without ModuleInit, or whose
// ModuleInit answers otherwise, is unloaded. KeepActive also lists the
// module among the active ones. Never raises.
bool LoadIMModule(const std::string& MID, const std::string& Path, const std::string& ExtraParams,
                  const std::string& Description, bool KeepActive);
// The index of the MID's entry (any letter case), or -1.
int32_t FindIMModule(const std::string& MID);
// The callback handed to every module.
extern "C" uintptr_t IMModuleCallback(const char* MID, const char* JID, void* SID, const char* Data,
                                      uint8_t Command);

// The parameter text ModuleInit gets for a module library in Path.
std::string IMModuleParams(const std::string& Path, const std::string& ExtraParams, const std::string& Description);
// Copies Text into a module's short-string buffer: its length (at most 255)
// in the first byte, then the bytes. Nothing for a null buffer.
void SetModuleShortString(void* Buffer, const std::string& Text);

// Copies of the registries, taken under thread lock 0.
std::vector<TModule> LoadedModules();
std::vector<TModule> ActiveModules();
bool ModulesActive();

// The unit: makes the registries; the finalisation empties them without
// calling ModuleDone and without unloading the libraries, which may still
// hold the callback.
void InitializeIMModules();
void FinalizeIMModules();

}  // namespace gs
