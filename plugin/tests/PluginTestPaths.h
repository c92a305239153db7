// What the plug-in suite runs, as the build made it: the library, the sample
// host, the settings tool and the emulator that runs the build's programs ("" when none), and
// the list of seams it holds the library to. The
// paths live in one generated file, not on the compiler's command line, so
// compilations are cached alike across clones.
#pragma once

namespace gs::test {
extern const char* const kLibraryPath;
extern const char* const kHostPath;
extern const char* const kSettingsToolPath;
extern const char* const kHostEmulator;
extern const char* const kSeamsFile;
}  // namespace gs::test

#define GS_LIBRARY_PATH (::gs::test::kLibraryPath)
#define GS_HOST_PATH (::gs::test::kHostPath)
#define GS_SETTINGS_TOOL_PATH (::gs::test::kSettingsToolPath)
#define GS_HOST_EMULATOR (::gs::test::kHostEmulator)
#define GS_SEAMS_FILE (::gs::test::kSeamsFile)
