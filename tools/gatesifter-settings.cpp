// gatesifter-settings: reads and changes the server's settings file
// ("settings.cfg" of a configuration folder) field by field, by the names of
// the settings record, or makes a new file of the built-in defaults.
//
//   gatesifter-settings --config DIR --new
//   gatesifter-settings --config DIR --get NAME [--get NAME ...]
//   gatesifter-settings --config DIR --set NAME=VALUE [--set ...]
//   gatesifter-settings --config DIR --list
//
// Every value is checked against its field's type and length before anything
// is written; one refusal writes nothing. The running processes read the
// file again at their next tick.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "db/SettingsFields.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnitSettings.h"

namespace {

constexpr const char* kUsage =
    "usage: gatesifter-settings --config DIR (--new | --list | --get NAME | --set NAME=VALUE) ...\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "gatesifter-settings: %s\n", message.c_str());
  return 2;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace gs;
  std::string folder;
  bool makeNew = false, list = false;
  std::vector<std::string> gets;
  std::vector<std::pair<std::string, std::string>> sets;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--config" && hasValue) {
      folder = argv[++i];
    } else if (arg == "--new") {
      makeNew = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--get" && hasValue) {
      gets.emplace_back(argv[++i]);
    } else if (arg == "--set" && hasValue) {
      const std::string pair = argv[++i];
      const size_t equals = pair.find('=');
      if (equals == std::string::npos) return Fail("--set takes NAME=VALUE, not \"" + pair + "\"");
      sets.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (folder.empty() || (!makeNew && !list && gets.empty() && sets.empty())) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string file = folder + (folder.back() == '/' ? "" : "/") + kSettingsFile;

  TMailServer& record = MailServer();
  if (makeNew) {
    if (Exists(file)) return Fail(file + " exists; a new file is only made where there is none");
    record.SetDefaults();
  } else {
    switch (LoadMailServerFile(file)) {
      case TSettingsFileResult::Loaded: break;
      case TSettingsFileResult::Missing: return Fail(file + " does not exist; make one with --new");
      case TSettingsFileResult::Unreadable: return Fail(file + " cannot be read");
    }
  }

  for (const auto& [name, value] : sets) {
    const TSettingsField* field = FindSettingsField(name);
    if (!field) return Fail("the settings record has no field \"" + name + "\"");
    if (std::string refusal = SetSettingsFieldText(record, *field, value); !refusal.empty()) return Fail(refusal);
  }
  for (const std::string& name : gets) {
    const TSettingsField* field = FindSettingsField(name);
    if (!field) return Fail("the settings record has no field \"" + name + "\"");
    std::printf("%s\n", SettingsFieldText(record, *field).c_str());
  }
  if (list) {
    for (const TSettingsField& field : SettingsFields())
      std::printf("%s\t%zu\t%s\t%s\n", field.Name, field.Offset, SettingsFieldTypeText(field).c_str(),
                  SettingsFieldText(record, field).c_str());
  }
  if ((makeNew || !sets.empty()) && !SaveScrambledRecords(file, record.Bytes(), TMailServer::kSize))
    return Fail("could not write " + file);
  return 0;
}
