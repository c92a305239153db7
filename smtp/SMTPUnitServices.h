// Part of unit SMTPUnit; include SMTPUnit.h.
// What the SMTP engine calls outside itself where no direct call is possible
// yet: one interface per neighbour. Each is served by its owner (the
// subsystem named) at that subsystem's unit start-up; until then the calls
// give the answers noted beside them, as when that part of the server is
// absent. Tests serve recorders and doubles.
//
//   interface              for                               served by
//   ISMTPAccountServices   served domains, account address   accounts (until
//                          (replaced by direct calls once      then: the domain
//                          accounts has them)                  list below)
//   ISMTPMailFlow          queue, spool, rules, lists        mail flow (12)
//   ISMTPContentSecurity   content filter, antispam, AV      content security (13)
//   ISMTPIMAPStore         message store and folders         IMAP store (14)
//   ISMTPGroupware         groupware records and calendar    groupware records (15)
//   ISMTPSynchronisation   remote account checks             synchronisation (17)
//   ISMTPMessaging         instant messages and SMS          IM and SMS (19)
//
// The engine's Parts add the entries they call to these tables; an entry
// holds no more than its neighbour offers.
#pragma once

#include <atomic>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

// One served interface with its built-in answers. Constant-initialised and
// trivially destructible, so it may live in static storage.
template <class I>
class TServedInterface {
public:
  constexpr explicit TServedInterface(I& defaults) : FDefaults(&defaults) {}
  I& Get() const {
    I* served = FServed.load(std::memory_order_acquire);
    return served ? *served : *FDefaults;
  }
  // Serves one (nullptr: back to the built-in answers) and gives the one
  // served before. The object must live until it is replaced.
  I* Set(I* served) { return FServed.exchange(served, std::memory_order_acq_rel); }

private:
  I* FDefaults;
  std::atomic<I*> FServed{nullptr};
};

// ---- accounts ------------------------------------------------------------------------

class ISMTPAccountServices {
public:
  // True for a served domain; an address (with "@" and no ":") is reduced to
  // its domain. Built in: the process's domain list, without the alias,
  // address-literal and subdomain fallbacks.
  virtual bool IsLocalDomain(const std::string& Domain);
  // First alias, "@", the account's domain (empty when its index is unknown).
  virtual std::string AccountAddress(const TUserSetting& Setting);

protected:
  constexpr ISMTPAccountServices() = default;
  ~ISMTPAccountServices() = default;
};
ISMTPAccountServices& SMTPAccountServices();
ISMTPAccountServices* SetSMTPAccountServices(ISMTPAccountServices* services);

// ---- mail flow (subsystem 12) ------------------------------------------------------------

class ISMTPMailFlow {
protected:
  constexpr ISMTPMailFlow() = default;
  ~ISMTPMailFlow() = default;
};
ISMTPMailFlow& SMTPMailFlow();
ISMTPMailFlow* SetSMTPMailFlow(ISMTPMailFlow* calls);

// ---- content security (subsystem 13) -------------------------------------------------------

// Contact data the content filter collects from a message; owned by the
// connection record and freed with it. The content filter derives its own.
class TVCardBuffer {
public:
  virtual ~TVCardBuffer() = default;
};

class ISMTPContentSecurity {
public:
  // Whether antispam applies to the address (absent: False).
  virtual bool RecipientAntispamEnabled(const std::string& Address);
  // Whether challenge-response applies to the address (absent: False).
  virtual bool IsAntispamForRecipient(const std::string& Address);
  // The challenge-response address of the address (absent: empty).
  virtual std::string ChallengeResponseAddress(const std::string& Address);

protected:
  constexpr ISMTPContentSecurity() = default;
  ~ISMTPContentSecurity() = default;
};
ISMTPContentSecurity& SMTPContentSecurity();
ISMTPContentSecurity* SetSMTPContentSecurity(ISMTPContentSecurity* calls);

// ---- IMAP store (subsystem 14) ----------------------------------------------------------

class ISMTPIMAPStore {
protected:
  constexpr ISMTPIMAPStore() = default;
  ~ISMTPIMAPStore() = default;
};
ISMTPIMAPStore& SMTPIMAPStore();
ISMTPIMAPStore* SetSMTPIMAPStore(ISMTPIMAPStore* calls);

// ---- groupware records (subsystem 15) -----------------------------------------------------

class ISMTPGroupware {
protected:
  constexpr ISMTPGroupware() = default;
  ~ISMTPGroupware() = default;
};
ISMTPGroupware& SMTPGroupware();
ISMTPGroupware* SetSMTPGroupware(ISMTPGroupware* calls);

// ---- synchronisation (subsystem 17) -------------------------------------------------------

class ISMTPSynchronisation {
protected:
  constexpr ISMTPSynchronisation() = default;
  ~ISMTPSynchronisation() = default;
};
ISMTPSynchronisation& SMTPSynchronisation();
ISMTPSynchronisation* SetSMTPSynchronisation(ISMTPSynchronisation* calls);

// ---- instant messaging and SMS (subsystem 19) ------------------------------------------------

class ISMTPMessaging {
protected:
  constexpr ISMTPMessaging() = default;
  ~ISMTPMessaging() = default;
};
ISMTPMessaging& SMTPMessaging();
ISMTPMessaging* SetSMTPMessaging(ISMTPMessaging* calls);

}  // namespace gs
