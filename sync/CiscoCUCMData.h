// Part of unit CiscoCUCMSynchronizationUnit: the small objects that carry the
// phone system's answers (users, phones, a phone's first line, digest
// credentials, a user's devices, lines, security profiles) and the owning
// lists they travel in. The request cache keeps lists of the duplicable ones
// and hands out deep copies made with Duplicate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitLists.h"
#include "platform/VclBase.h"

namespace gs {

// A list that owns its objects; a null list pointer stands for "no answer".
template <class T>
using TCiscoList = std::vector<std::unique_ptr<T>>;

// An object that can hand out an equal copy of itself (of its own class).
class TDuplicableObject : public TObject {
public:
  virtual std::unique_ptr<TDuplicableObject> Duplicate() const = 0;
  // No fields of its own: lets the classes below compare field by field.
  bool operator==(const TDuplicableObject&) const { return true; }
};

// A new list holding a copy of every item of List, in order.
template <class T>
std::unique_ptr<TCiscoList<T>> CopyList(const TCiscoList<T>& List) {
  auto copy = std::make_unique<TCiscoList<T>>();
  copy->reserve(List.size());
  // Duplicate gives an object of the item's own class, so T fits.
  for (const auto& item : List) copy->emplace_back(static_cast<T*>(item->Duplicate().release()));
  return copy;
}

// The items of List that are of class T, moved into a list of that class.
template <class T, class TFrom>
std::unique_ptr<TCiscoList<T>> CastList(std::unique_ptr<TCiscoList<TFrom>> List) {
  if (!List) return nullptr;
  auto typed = std::make_unique<TCiscoList<T>>();
  for (auto& item : *List)
    if (dynamic_cast<T*>(item.get())) typed->emplace_back(static_cast<T*>(item.release()));
  return typed;
}

enum TCiscoPhoneProtocol : uint8_t { cppSIP, cppSCCP };
enum TCiscoPhoneModel : uint8_t { cpmThirdPartyBasic, cpmThirdPartyAdvanced, cpmOther };
enum TSecurityProfile : uint8_t { cspTarnvekDigest, cspOther };

// The product, model and phone template of the phones the server adds.
inline constexpr const char* kCiscoModelThirdPartyBasic = "Third-party SIP Device (Basic)";
inline constexpr const char* kCiscoModelThirdPartyAdvanced = "Third-party SIP Device (Advanced)";
inline constexpr const char* kCiscoProtocolSIP = "SIP";
// The security profile the server's phones use (digest authentication).
inline constexpr const char* kCiscoSecurityProfileName = "Tarnvek Security Profile";

// A user of the call manager or of the voicemail server.
class TCiscoAccount : public TDuplicableObject {
public:
  std::unique_ptr<TDuplicableObject> Duplicate() const override { return std::make_unique<TCiscoAccount>(*this); }
  bool operator==(const TCiscoAccount&) const = default;

  std::string Email;
  std::string ObjectId;
  std::string UserId;
  std::string Extension;
  std::string TelephoneNumber;
  std::string FirstName;
  std::string LastName;
};

class TCiscoPhone : public TDuplicableObject {
public:
  std::unique_ptr<TDuplicableObject> Duplicate() const override { return std::make_unique<TCiscoPhone>(*this); }
  bool operator==(const TCiscoPhone&) const = default;
  // Each compares the text exactly, letter case included.
  void SetModel(const std::string& Text);
  void SetProtocol(const std::string& Text);
  void SetSecurityProfile(const std::string& Text);

  std::string Name;
  std::string UID;
  TCiscoPhoneProtocol Protocol = cppSIP;
  TCiscoPhoneModel Model = cpmThirdPartyBasic;
  TSecurityProfile SecurityProfileType = cspTarnvekDigest;
  std::string DigestUser;
};

// A phone's name and the directory number of its first line.
class TCiscoPhoneAdvancedInfo : public TDuplicableObject {
public:
  std::unique_ptr<TDuplicableObject> Duplicate() const override {
    return std::make_unique<TCiscoPhoneAdvancedInfo>(*this);
  }
  bool operator==(const TCiscoPhoneAdvancedInfo&) const = default;

  std::string PhoneName;
  std::string Extension;
};

class TCiscoDigestCredentials : public TDuplicableObject {
public:
  std::unique_ptr<TDuplicableObject> Duplicate() const override {
    return std::make_unique<TCiscoDigestCredentials>(*this);
  }
  bool operator==(const TCiscoDigestCredentials&) const = default;

  std::string UserId;
  std::string EncryptedCredentials;
};

// The devices associated with a user; Devices stays null until the first.
class TCiscoUserDevices : public TObject {
public:
  void AddDevice(const std::string& Name);

  std::unique_ptr<TAnsiStringList> Devices;
};

class TCiscoSecurityProfile : public TObject {
public:
  std::string Name;
};

class TCiscoLine : public TObject {
public:
  std::string Pattern;
};

}  // namespace gs
