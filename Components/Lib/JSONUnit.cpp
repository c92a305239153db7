#include "Components/Lib/JSONUnit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "Components/Lib/StringUnit.h"

namespace gs {

namespace {

const char* const kTypeNames[] = {"jsBase", "jsNumber", "jsString", "jsBoolean", "jsNull", "jsList", "jsObject"};

std::u16string AnsiToWide(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  // Four-byte forms become surrogate pairs, not a broken unit.
  AppendUTF8AsWide(out, s.data(), s.size(), true);
  return out;
}

// Longest text WriteNumber gives: a sign, "0.", four zeros and 15 digits,
// or 15 digits around a "." with "E-308".
constexpr size_t kMaxNumberText = 32;

// The significant digits and decimal exponent of a finite non-zero double,
// from its scientific text (d.ddde+XX).
struct TDecimal {
  char digits[20];
  int count = 0;
  int exp10 = 0;
  // rounded: to 15 significant digits, trailing zeros dropped; otherwise
  // the shortest digits that read back as v (false when there are too many).
  bool Read(double v, bool rounded) {
    char text[40];
    const std::to_chars_result r =
        rounded ? std::to_chars(text, text + sizeof(text), v, std::chars_format::scientific, 14)
                : std::to_chars(text, text + sizeof(text), v, std::chars_format::scientific);
    if (r.ec != std::errc()) return false;
    const char* p = text + (text[0] == '-');
    count = 0;
    for (; *p != 'e'; ++p) {
      if (*p == '.') continue;
      if (count == static_cast<int>(sizeof(digits))) return false;
      digits[count++] = *p;
    }
    while (count > 1 && digits[count - 1] == '0') --count;
    const bool minus = p[1] == '-';
    exp10 = 0;
    for (p += 2; p < r.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
    if (minus) exp10 = -exp10;
    return true;
  }
};

// The general float format with 15 significant digits: fixed notation for
// decimal exponents -5 to 14, otherwise mantissa "E" exponent (1E20, 1.5E-7).
// Writes the number at d (room for kMaxNumberText); the end of the text.
char* WriteNumber(char* d, double v) {
  const auto put = [&d](const char* from, size_t n) {
    std::memcpy(d, from, n);
    d += n;
  };
  if (!std::isfinite(v)) {
    // No JSON form exists; null keeps the output parseable.
    put("null", 4);
    return d;
  }
  if (v == 0) {
    *d++ = '0';
    return d;
  }
  // Integral values below 10^15 are exact and need no rounding.
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) return std::to_chars(d, d + 24, static_cast<int64_t>(v)).ptr;
  // The digits of v rounded to 15 significant digits, trailing zeros
  // dropped. The shortest text that reads back as v is cheaper to find, and
  // when it has at most 15 digits it is that rounding: it lies within half
  // a unit in the last place of v, at most 2^-53 of a normal v, while steps
  // of 15 significant digits are wider than 10^-15 of v. Subnormals have
  // coarser units, and longer texts need the rounding itself.
  TDecimal dec;
  if (!dec.Read(v, false) || dec.count > 15 || std::fabs(v) < std::numeric_limits<double>::min()) dec.Read(v, true);
  const char* const digits = dec.digits;
  const int nd = dec.count;
  const int exp10 = dec.exp10;
  const bool negative = v < 0;
  if (negative) *d++ = '-';
  if (exp10 >= -5 && exp10 <= 14) {
    if (exp10 < 0) {
      put("0.", 2);
      for (int i = 0; i < -exp10 - 1; ++i) *d++ = '0';
      put(digits, static_cast<size_t>(nd));
    } else {
      const int intDigits = exp10 + 1;
      for (int i = 0; i < intDigits; ++i) *d++ = i < nd ? digits[i] : '0';
      if (nd > intDigits) {
        *d++ = '.';
        put(digits + intDigits, static_cast<size_t>(nd - intDigits));
      }
    }
  } else {
    *d++ = digits[0];
    if (nd > 1) {
      *d++ = '.';
      put(digits + 1, static_cast<size_t>(nd - 1));
    }
    *d++ = 'E';
    d = std::to_chars(d, d + 8, exp10).ptr;
  }
  return d;
}

std::string NumberText(double v) {
  char text[kMaxNumberText];
  return std::string(text, WriteNumber(text, v));
}

// Reads a number text with "." as decimal separator; false when it is not one.
bool TextToDouble(const std::string& s, double& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b < e && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && ptr == e;
}

[[noreturn]] void InvalidCast() { throw EInvalidCast("Invalid class typecast"); }

}  // namespace

std::string TjxJSONbase::SelfTypeName() const { return kTypeNames[SelfType()]; }

// ---- values ----------------------------------------------------------------

std::unique_ptr<TjxJSONnumber> TjxJSONnumber::Generate(double AValue) {
  auto n = std::make_unique<TjxJSONnumber>();
  n->FValue = AValue;
  return n;
}

void TjxJSONnumber::SetValue(const TjxVariant& v) {
  if (auto d = std::get_if<double>(&v)) FValue = *d;
  else if (auto i = std::get_if<int32_t>(&v)) FValue = *i;
  else if (auto b = std::get_if<bool>(&v)) FValue = *b ? -1 : 0;  // a variant True converts to -1
  else if (auto s = std::get_if<std::u16string>(&v)) {
    if (!TextToDouble(WideToStr(*s, false), FValue)) InvalidCast();
  } else InvalidCast();
}

std::unique_ptr<TjxJSONstring> TjxJSONstring::Generate(const std::u16string& wsValue) {
  auto n = std::make_unique<TjxJSONstring>();
  n->FValue.assign(wsValue.data(), wsValue.size());
  return n;
}

void TjxJSONstring::SetValue(const TjxVariant& v) {
  if (auto s = std::get_if<std::u16string>(&v)) FValue.assign(s->data(), s->size());
  else if (auto d = std::get_if<double>(&v)) FValue.assign(AnsiToWide(NumberText(*d)).c_str());
  else if (auto i = std::get_if<int32_t>(&v)) FValue.assign(AnsiToWide(IntToStrA(*i)).c_str());
  else if (auto b = std::get_if<bool>(&v)) FValue = *b ? u"True" : u"False";
  else InvalidCast();
}

std::unique_ptr<TjxJSONboolean> TjxJSONboolean::Generate(bool AValue) {
  auto n = std::make_unique<TjxJSONboolean>();
  n->FValue = AValue;
  return n;
}

void TjxJSONboolean::SetValue(const TjxVariant& v) {
  if (auto b = std::get_if<bool>(&v)) FValue = *b;
  else if (auto d = std::get_if<double>(&v)) FValue = *d != 0;
  else if (auto i = std::get_if<int32_t>(&v)) FValue = *i != 0;
  else if (auto s = std::get_if<std::u16string>(&v)) {
    const std::string t = LowerCaseLocale(WideToStr(*s, false));
    if (t == "true") FValue = true;
    else if (t == "false") FValue = false;
    else InvalidCast();
  } else InvalidCast();
}

// ---- containers ------------------------------------------------------------

TjxJSONcustomlist::~TjxJSONcustomlist() {
  // Items go from the last to the first.
  while (!fList.empty()) fList.pop_back();
}

TjxJSONbase* TjxJSONcustomlist::GetChild(int32_t idx) const {
  return InRange(idx) ? fList[static_cast<size_t>(idx)].get() : nullptr;
}

void TjxJSONcustomlist::SetChild(int32_t idx, std::unique_ptr<TjxJSONbase> AValue) {
  if (InRange(idx)) fList[static_cast<size_t>(idx)] = std::move(AValue);
}

TjxJSONbase* TjxJSONcustomlist::GetField(const TjxVariant& AName) {
  if (auto i = std::get_if<int32_t>(&AName)) return GetChild(*i);
  if (auto d = std::get_if<double>(&AName)) {
    if (*d >= std::numeric_limits<int32_t>::min() && *d <= std::numeric_limits<int32_t>::max())
      return GetChild(static_cast<int32_t>(*d));
    return nullptr;
  }
  return this;
}

TjxJSONbase* TjxJSONcustomlist::ElementAt(int32_t idx, std::string& name) {
  name = IntToStrA(idx);
  return GetChild(idx);
}

int32_t TjxJSONcustomlist::AddItem(std::unique_ptr<TjxJSONbase> obj) {
  if (!obj) return -1;
  fList.push_back(std::move(obj));
  return GetCount() - 1;
}

void TjxJSONcustomlist::DeleteItem(int32_t idx) {
  if (InRange(idx)) fList.erase_at(static_cast<size_t>(idx));
}

int32_t TjxJSONcustomlist::IndexOfItem(const TjxJSONbase* obj) const {
  for (size_t i = 0; i < fList.size(); ++i)
    if (fList[i].get() == obj) return static_cast<int32_t>(i);
  return -1;
}

namespace {

// The typed reads shared by lists and objects; nil means a missing item.
int32_t ReadInt(const TjxJSONbase* item) {
  if (!item) return 0;
  if (item->SelfType() != jsNumber) InvalidCast();
  const double d = std::trunc(static_cast<const TjxJSONnumber*>(item)->AsDouble());
  if (std::isnan(d)) return 0;
  if (d <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (d >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(d);
}

double ReadDouble(const TjxJSONbase* item) {
  if (!item) return 0;
  if (item->SelfType() != jsNumber) InvalidCast();
  return static_cast<const TjxJSONnumber*>(item)->AsDouble();
}

std::u16string ReadWide(const TjxJSONbase* item) {
  if (!item) return {};
  if (item->SelfType() != jsString) InvalidCast();
  return std::u16string(static_cast<const TjxJSONstring*>(item)->AsWide());
}

bool ReadBool(const TjxJSONbase* item) {
  if (!item) return false;
  if (item->SelfType() != jsBoolean) InvalidCast();
  return static_cast<const TjxJSONboolean*>(item)->AsBool();
}

}  // namespace

int32_t TjxJSONcustomlist::getInt(int32_t idx) { return ReadInt(GetChild(idx)); }
std::string TjxJSONcustomlist::getString(int32_t idx) { return WideToStr(ReadWide(GetChild(idx)), false); }
std::u16string TjxJSONcustomlist::getWideString(int32_t idx) { return ReadWide(GetChild(idx)); }
double TjxJSONcustomlist::getDouble(int32_t idx) { return ReadDouble(GetChild(idx)); }
bool TjxJSONcustomlist::getBoolean(int32_t idx) { return ReadBool(GetChild(idx)); }

void TjxJSONcustomlist::ForEach(const TjxJSONFuncEnum& fnCallBack, void* pUserData) {
  if (!fnCallBack) return;
  bool cont = true;
  std::string name;
  for (int32_t i = 0; cont && i < GetCount(); ++i) {
    TjxJSONbase* node = ElementAt(i, name);
    if (node) fnCallBack(name, node, pUserData, cont);
  }
}

std::unique_ptr<TjxJSONlist> TjxJSONlist::Generate() { return std::make_unique<TjxJSONlist>(); }
int32_t TjxJSONlist::Add(double nmb) { return AddItem(TjxJSONnumber::Generate(nmb)); }
int32_t TjxJSONlist::Add(int32_t inmb) { return AddItem(TjxJSONnumber::Generate(inmb)); }
int32_t TjxJSONlist::Add(bool b) { return AddItem(TjxJSONboolean::Generate(b)); }
int32_t TjxJSONlist::Add(const std::string& s) { return AddItem(TjxJSONstring::Generate(AnsiToWide(s))); }
int32_t TjxJSONlist::Add(const std::u16string& ws) { return AddItem(TjxJSONstring::Generate(ws)); }

std::unique_ptr<TjxJSONobjectmethod> TjxJSONobjectmethod::Generate(const std::u16string& aname,
                                                                   std::unique_ptr<TjxJSONbase> aobj) {
  auto m = std::make_unique<TjxJSONobjectmethod>();
  m->FName.assign(aname.data(), aname.size());
  m->SetObjValue(std::move(aobj));
  return m;
}

void TjxJSONobjectmethod::SetObjValue(std::unique_ptr<TjxJSONbase> v) {
  EndValue();
  TjxJSONbase* const next = v.release();
  std::memset(FValue, 0, sizeof(FValue));
  std::memcpy(FValue + sizeof(uintptr_t), &next, sizeof(next));
}

// ---- name index ------------------------------------------------------------

TjxBalTree::TjxBalTree() {
  fbottom = &fbottomNode;
  fbottom->left = fbottom;
  fbottom->right = fbottom;
  fbottom->level = 0;
  froot = fbottom;
  fdeleted = fbottom;
  flast = fbottom;
}

TjxBalTree::~TjxBalTree() { Clear(); }

void TjxBalTree::FreeNodes(PjxBalNode t) {
  if (t == fbottom) return;
  FreeNodes(t->left);
  FreeNodes(t->right);
  delete t;
}

void TjxBalTree::Clear() {
  FreeNodes(froot);
  froot = fbottom;
  fdeleted = fbottom;
  flast = fbottom;
}

void TjxBalTree::Skew(PjxBalNode& t) {
  if (t == fbottom || t->left->level != t->level) return;
  PjxBalNode l = t->left;
  t->left = l->right;
  l->right = t;
  t = l;
}

void TjxBalTree::Split(PjxBalNode& t) {
  if (t == fbottom || t->right->right->level != t->level) return;
  PjxBalNode r = t->right;
  t->right = r->left;
  r->left = t;
  ++r->level;
  t = r;
}

bool TjxBalTree::InsertAt(PjxBalNode& t, std::u16string_view ws, int32_t x) {
  if (t == fbottom) {
    t = new TjxBalNode{fbottom, fbottom, 1, x, std::u16string(ws)};
    return true;
  }
  const int c = ws.compare(t->nm);
  if (c == 0) return false;
  if (!InsertAt(c < 0 ? t->left : t->right, ws, x)) return false;
  Skew(t);
  Split(t);
  return true;
}

bool TjxBalTree::Insert(std::u16string_view ws, int32_t x) { return InsertAt(froot, ws, x); }

bool TjxBalTree::DeleteAt(PjxBalNode& t, std::u16string_view ws) {
  if (t == fbottom) return false;
  bool ok = false;
  flast = t;
  if (ws.compare(t->nm) < 0) {
    ok = DeleteAt(t->left, ws);
  } else {
    fdeleted = t;
    ok = DeleteAt(t->right, ws);
  }
  if (t == flast && fdeleted != fbottom && ws == fdeleted->nm) {
    // The last node visited takes the deleted node's place.
    fdeleted->nm = t->nm;
    fdeleted->key = t->key;
    fdeleted = fbottom;
    PjxBalNode old = t;
    t = t->right;
    delete old;
    flast = fbottom;
    ok = true;
  } else if (t->left->level < t->level - 1 || t->right->level < t->level - 1) {
    --t->level;
    if (t->right->level > t->level) t->right->level = t->level;
    Skew(t);
    Skew(t->right);
    Skew(t->right->right);
    Split(t);
    Split(t->right);
  }
  return ok;
}

bool TjxBalTree::Delete(std::u16string_view ws) {
  fdeleted = fbottom;
  const bool ok = DeleteAt(froot, ws);
  fdeleted = fbottom;
  flast = fbottom;
  return ok;
}

int32_t TjxBalTree::IndexOf(std::u16string_view ws) const {
  PjxBalNode t = froot;
  while (t != fbottom) {
    const int c = ws.compare(t->nm);
    if (c == 0) return t->key;
    t = c < 0 ? t->left : t->right;
  }
  return -1;
}

std::string TjxBalTree::counters() const {
  return FormatAnsi("Balanced tree root node level is %d", {static_cast<int32_t>(froot->level)});
}

void TjxBalTree::ForEachKey(const std::function<void(int32_t&)>& f) {
  std::vector<PjxBalNode> stack;
  if (froot != fbottom) stack.push_back(froot);
  while (!stack.empty()) {
    PjxBalNode t = stack.back();
    stack.pop_back();
    f(t->key);
    if (t->left != fbottom) stack.push_back(t->left);
    if (t->right != fbottom) stack.push_back(t->right);
  }
}

// ---- objects ---------------------------------------------------------------

std::unique_ptr<TjxJSONobject> TjxJSONobject::Generate(bool AUseHash) {
  return std::make_unique<TjxJSONobject>(AUseHash);
}

TjxBalTree& TjxJSONobject::HashTable() {
  Unpack();
  EnsureIndex();
  return ht.MakeTree();
}

TjxJSONobjectmethod* TjxJSONobject::MemberAt(int32_t idx) const {
  if (!InRange(idx)) return nullptr;
  if (Packed()) return static_cast<TjxJSONobjectmethod*>(GetChild(idx));
  return dynamic_cast<TjxJSONobjectmethod*>(fList[static_cast<size_t>(idx)].get());
}

void TjxJSONobject::EnsureIndex() const {
  if (ht.Built() || !ht.UseHash()) return;
  // The tree takes the place where packed members are found: they move to
  // fList first, where they stay, in place. (Objects are only ever made
  // through new, never as constants.)
  const_cast<TjxJSONobject*>(this)->Unpack();
  TjxBalTree& tree = ht.MakeTree();
  for (int32_t i = 0; i < GetCount(); ++i)
    if (const TjxJSONobjectmethod* m = MemberAt(i)) tree.Insert(m->FName.str(), i);
  ht.SetBuilt(true);
}

void TjxJSONobject::InvalidateIndex() {
  if (TjxBalTree* tree = ht.Tree()) tree->Clear();
  ht.SetBuilt(false);
}

void TjxJSONobject::SetUseHash(bool v) {
  ht.SetUseHash(v);
  InvalidateIndex();
}

int32_t TjxJSONobject::AddItem(std::unique_ptr<TjxJSONbase> obj) {
  Unpack();
  const TjxJSONobjectmethod* m = dynamic_cast<const TjxJSONobjectmethod*>(obj.get());
  const int32_t pos = TjxJSONcustomlist::AddItem(std::move(obj));
  if (pos >= 0 && m && ht.Built()) ht.Tree()->Insert(m->FName.str(), pos);
  return pos;
}

int32_t TjxJSONobject::Add(const std::u16string& aname, std::unique_ptr<TjxJSONbase> aobj) {
  if (!aobj) return -1;
  return AddItem(TjxJSONobjectmethod::Generate(aname, std::move(aobj)));
}

int32_t TjxJSONobject::Add(const std::u16string& aname, double nmb) { return Add(aname, TjxJSONnumber::Generate(nmb)); }
int32_t TjxJSONobject::Add(const std::u16string& aname, int32_t inmb) {
  return Add(aname, TjxJSONnumber::Generate(inmb));
}
int32_t TjxJSONobject::Add(const std::u16string& aname, bool b) { return Add(aname, TjxJSONboolean::Generate(b)); }
int32_t TjxJSONobject::Add(const std::u16string& aname, const std::string& s) {
  return Add(aname, TjxJSONstring::Generate(AnsiToWide(s)));
}
int32_t TjxJSONobject::Add(const std::u16string& aname, const std::u16string& ws) {
  return Add(aname, TjxJSONstring::Generate(ws));
}

void TjxJSONobject::DeleteItem(int32_t idx) {
  if (!InRange(idx)) return;
  Unpack();
  const TjxJSONobjectmethod* m = MemberAt(idx);
  const std::u16string name = m ? std::u16string(m->Name()) : std::u16string();
  fList.erase_at(static_cast<size_t>(idx));
  if (!ht.Built()) return;
  // Keep the index in step: positions after idx move up, and when the deleted
  // member was the first of its name the next one of that name takes over.
  TjxBalTree& tree = *ht.Tree();
  const bool wasFirst = m && tree.IndexOf(name) == idx;
  if (wasFirst) tree.Delete(name);
  tree.ForEachKey([idx](int32_t& k) {
    if (k > idx) --k;
  });
  if (wasFirst) {
    for (int32_t i = idx; i < GetCount(); ++i) {
      const TjxJSONobjectmethod* other = MemberAt(i);
      if (other && other->FName.equals(name)) {
        tree.Insert(name, i);
        break;
      }
    }
  }
}

void TjxJSONobject::SetChild(int32_t idx, std::unique_ptr<TjxJSONbase> AValue) {
  if (!InRange(idx)) return;
  Unpack();
  TjxJSONcustomlist::SetChild(idx, std::move(AValue));
  InvalidateIndex();
}

int32_t TjxJSONobject::IndexOfName(const std::u16string& aname) const {
  if (ht.UseHash()) {
    EnsureIndex();
    return ht.Tree()->IndexOf(aname);
  }
  for (int32_t i = 0; i < GetCount(); ++i) {
    const TjxJSONobjectmethod* m = MemberAt(i);
    if (m && m->FName.equals(aname)) return i;
  }
  return -1;
}

int32_t TjxJSONobject::IndexOfObject(const TjxJSONbase* aobj) const {
  for (int32_t i = 0; i < GetCount(); ++i) {
    const TjxJSONobjectmethod* m = MemberAt(i);
    if (m && m->ObjValue() == aobj) return i;
  }
  return -1;
}

TjxJSONbase* TjxJSONobject::OldGetField(const std::u16string& nm) const {
  const TjxJSONobjectmethod* m = MemberAt(IndexOfName(nm));
  return m ? m->ObjValue() : nullptr;
}

void TjxJSONobject::OldSetField(const std::u16string& nm, std::unique_ptr<TjxJSONbase> AValue) {
  if (TjxJSONobjectmethod* m = MemberAt(IndexOfName(nm))) m->SetObjValue(std::move(AValue));
}

TjxJSONbase* TjxJSONobject::GetField(const TjxVariant& AName) {
  if (auto s = std::get_if<std::u16string>(&AName)) return OldGetField(*s);
  return TjxJSONcustomlist::GetField(AName);
}

std::u16string TjxJSONobject::GetNameOf(int32_t idx) const {
  const TjxJSONobjectmethod* m = MemberAt(idx);
  return m ? std::u16string(m->Name()) : std::u16string();
}

TjxJSONbase* TjxJSONobject::GetFieldByIndex(int32_t idx) const {
  const std::u16string name = GetNameOf(idx);
  return name.empty() ? nullptr : OldGetField(name);
}

void TjxJSONobject::SetFieldByIndex(int32_t idx, std::unique_ptr<TjxJSONbase> AValue) {
  const std::u16string name = GetNameOf(idx);
  if (!name.empty()) OldSetField(name, std::move(AValue));
}

TjxJSONbase* TjxJSONobject::ElementAt(int32_t idx, std::string& name) {
  name = WideToStr(GetNameOf(idx), false);
  return GetFieldByIndex(idx);
}

int32_t TjxJSONobject::getInt(int32_t idx) { return ReadInt(GetFieldByIndex(idx)); }
std::string TjxJSONobject::getString(int32_t idx) { return WideToStr(ReadWide(GetFieldByIndex(idx)), false); }
std::u16string TjxJSONobject::getWideString(int32_t idx) { return ReadWide(GetFieldByIndex(idx)); }
double TjxJSONobject::getDouble(int32_t idx) { return ReadDouble(GetFieldByIndex(idx)); }
bool TjxJSONobject::getBoolean(int32_t idx) { return ReadBool(GetFieldByIndex(idx)); }
int32_t TjxJSONobject::getInt(const std::string& nm) { return getInt(IndexOfName(AnsiToWide(nm))); }
std::string TjxJSONobject::getString(const std::string& nm) { return getString(IndexOfName(AnsiToWide(nm))); }
std::u16string TjxJSONobject::getWideString(const std::string& nm) {
  return getWideString(IndexOfName(AnsiToWide(nm)));
}
double TjxJSONobject::getDouble(const std::string& nm) { return getDouble(IndexOfName(AnsiToWide(nm))); }
bool TjxJSONobject::getBoolean(const std::string& nm) { return getBoolean(IndexOfName(AnsiToWide(nm))); }

// ---- parser ----------------------------------------------------------------

namespace {

// A value placed in a parse's arena: deleting it runs its destructor, and
// the memory stays with the arena. Values cannot leave the tree they belong
// to (nothing hands out an item's ownership), so the arena outlives them.
template <class T>
class TjxArenaNode final : public T {
public:
  using T::T;
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void*) noexcept {}
  static void operator delete(void*, void*) noexcept {}
};

// The arena of a parsed tree. A base of the root placed before the root's
// own class, so that it goes after the root's items.
struct TjxArenaOwner {
  std::unique_ptr<TNodeArena> Arena;
};

// The root of a parsed tree: a list or object that keeps the arena.
template <class T>
class TjxArenaRoot final : private TjxArenaOwner, public T {
public:
  explicit TjxArenaRoot(std::unique_ptr<TNodeArena> arena) : TjxArenaOwner{std::move(arena)} {}
};

using TjxArenaMember = TjxArenaNode<TjxJSONobjectmethod>;

// A nested list of numbers, strings, Booleans and nulls only, whose values
// a parse made one after another in the arena, kSlot bytes apart: they stay
// there as its items, with no array of pointers to them (which took half
// as much again as the values themselves), until the first change that
// adds, removes or replaces one moves their addresses into fList. The
// values never move. While packed, fList keeps their address and count,
// lent to the list: it is never read as items of its own.
class TjxPackedList : public TjxJSONlist {
public:
  static constexpr size_t kSlot = 16;
  static_assert(sizeof(TjxArenaNode<TjxJSONnumber>) <= kSlot && sizeof(TjxArenaNode<TjxJSONstring>) <= kSlot &&
                sizeof(TjxArenaNode<TjxJSONboolean>) <= kSlot && sizeof(TjxArenaNode<TjxJSONnull>) <= kSlot);

  ~TjxPackedList() override {
    if (!Packed()) return;
    // From the last to the first, as the items of fList go.
    for (size_t i = fList.size(); i-- > 0;) Slot(i)->~TjxJSONbase();
    fList.forget();
  }
  bool Packed() const { return fList.borrowed(); }
  // The values of a packed list, the first at items.
  void Lend(TjxJSONbase* items, size_t n) { fList.borrow(reinterpret_cast<std::unique_ptr<TjxJSONbase>*>(items), n); }
  TjxJSONbase* Slot(size_t idx) const {
    return reinterpret_cast<TjxJSONbase*>(reinterpret_cast<char*>(const_cast<std::unique_ptr<TjxJSONbase>*>(fList.data())) +
                                          idx * kSlot);
  }

  TjxJSONbase* GetChild(int32_t idx) const override {
    if (!Packed()) return TjxJSONlist::GetChild(idx);
    return InRange(idx) ? Slot(static_cast<size_t>(idx)) : nullptr;
  }
  void SetChild(int32_t idx, std::unique_ptr<TjxJSONbase> AValue) override {
    if (!InRange(idx)) return;
    Unpack();
    TjxJSONlist::SetChild(idx, std::move(AValue));
  }
  int32_t AddItem(std::unique_ptr<TjxJSONbase> obj) override {
    if (!obj) return -1;
    Unpack();
    return TjxJSONlist::AddItem(std::move(obj));
  }
  void DeleteItem(int32_t idx) override {
    if (!InRange(idx)) return;
    Unpack();
    TjxJSONlist::DeleteItem(idx);
  }
  int32_t IndexOfItem(const TjxJSONbase* obj) const override {
    if (!Packed()) return TjxJSONlist::IndexOfItem(obj);
    for (int32_t i = 0; i < GetCount(); ++i)
      if (Slot(static_cast<size_t>(i)) == obj) return i;
    return -1;
  }

private:
  void Unpack() {
    if (!Packed()) return;
    const size_t n = fList.size();
    TjxJSONbase* const first = Slot(0);
    fList.forget();
    fList.reserve(n);
    // Deleting a value placed in the arena ends its life and frees nothing.
    for (size_t i = 0; i < n; ++i)
      fList.push_back(std::unique_ptr<TjxJSONbase>(
          reinterpret_cast<TjxJSONbase*>(reinterpret_cast<char*>(first) + i * kSlot)));
  }
};

}  // namespace

// The packed members' address, as fList keeps it.
using TjxListItem = std::unique_ptr<TjxJSONbase>;
static_assert(alignof(TjxListItem) <= alignof(TjxArenaMember));
TjxJSONobject::~TjxJSONobject() {
  static_assert(sizeof(void*) != 8 || sizeof(TjxJSONobject) == 32);
  if (!Packed()) return;
  // From the last to the first, as the items of fList go.
  // (Through their own class: the calls need no virtual dispatch.)
  auto* items = reinterpret_cast<TjxArenaMember*>(fList.data());
  for (size_t i = fList.size(); i-- > 0;) items[i].~TjxArenaMember();
  fList.forget();
}

TjxJSONobjectmethod* TjxJSONobject::PackedMember(size_t idx) const {
  return const_cast<TjxArenaMember*>(reinterpret_cast<const TjxArenaMember*>(fList.data())) + idx;
}

int32_t TjxJSONobject::GetCount() const {
  // (The packed members' count while they are packed.)
  return TjxJSONcustomlist::GetCount();
}

TjxJSONbase* TjxJSONobject::GetChild(int32_t idx) const {
  if (!Packed()) return TjxJSONcustomlist::GetChild(idx);
  return InRange(idx) ? PackedMember(static_cast<size_t>(idx)) : nullptr;
}

int32_t TjxJSONobject::IndexOfItem(const TjxJSONbase* obj) const {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetChild(i) == obj) return i;
  return -1;
}

void TjxJSONobject::Unpack() {
  if (!Packed()) return;
  auto* items = reinterpret_cast<TjxArenaMember*>(fList.data());
  const size_t n = fList.size();
  fList.forget();
  ht.SetPacked(false);
  fList.reserve(n);
  // Deleting an item placed in the arena ends its life and frees nothing.
  for (size_t i = 0; i < n; ++i) fList.push_back(std::unique_ptr<TjxJSONbase>(items + i));
}

class TjxJSONParser {
public:
  // The arena's first block is sized from the text: a tree takes a few
  // times the text's size.
  TjxJSONParser(const char* b, const char* e)
      : p(b), end(e), arena(std::make_unique<TNodeArena>(static_cast<size_t>(e - b) * 4)), FArena(arena.get()) {}

  // The parsed value; a list or object root keeps the arena, a lone scalar
  // is copied out of it.
  std::unique_ptr<TjxJSONbase> ParseRoot() {
    std::unique_ptr<TjxJSONbase> v = ParseValue(0);
    if (!v) return nullptr;
    switch (v->SelfType()) {
      case jsNumber: return TjxJSONnumber::Generate(static_cast<TjxJSONnumber*>(v.get())->FValue);
      case jsString: return TjxJSONstring::Generate(std::u16string(static_cast<TjxJSONstring*>(v.get())->AsWide()));
      case jsBoolean: return TjxJSONboolean::Generate(static_cast<TjxJSONboolean*>(v.get())->FValue);
      case jsNull: return std::make_unique<TjxJSONnull>();
      default: return v;
    }
  }

  std::unique_ptr<TjxJSONbase> ParseValue(int32_t depth) {
    SkipWhite();
    if (p >= end) return nullptr;
    switch (*p) {
      case 't':
        if (Match("true", 4)) return Boolean(true);
        return nullptr;
      case 'f':
        if (Match("false", 5)) return Boolean(false);
        return nullptr;
      case 'n':
        if (Match("null", 4)) return Make<TjxJSONnull>();
        return nullptr;
      case '"': {
        auto s = Make<TjxJSONstring>();
        if (!ParseString(s->FValue)) return nullptr;
        return s;
      }
      case '[':
        return depth >= TjxJSON::MaxDepth ? nullptr : ParseList(depth + 1);
      case '{':
        return depth >= TjxJSON::MaxDepth ? nullptr : ParseObject(depth + 1);
      default:
        return ParseNumber();
    }
  }

private:
  using TItem = std::unique_ptr<TjxJSONbase>;

  // A new value in the arena.
  template <class T>
  std::unique_ptr<T> Make() {
    void* at = FArena->Allocate(sizeof(TjxArenaNode<T>), alignof(TjxArenaNode<T>));
    return std::unique_ptr<T>(new (at) TjxArenaNode<T>());
  }
  TItem Number(double v) {
    auto n = Make<TjxJSONnumber>();
    n->FValue = v;
    return n;
  }
  TItem Boolean(bool v) {
    auto b = Make<TjxJSONboolean>();
    b->FValue = v;
    return b;
  }
  // A list or object, made when it closes; the outermost one keeps the arena.
  template <class T>
  std::unique_ptr<T> MakeContainer(int32_t depth) {
    if (depth > 1) return Make<T>();
    return std::make_unique<TjxArenaRoot<T>>(std::move(arena));
  }

  void SkipWhite() {
    while (p < end && static_cast<uint8_t>(*p) <= 32) ++p;
  }

  bool Match(const char* word, size_t n) {
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::unique_ptr<TjxJSONbase> ParseNumber() {
    double v;
    if (!ScanNumber(v)) return nullptr;
    return Number(v);
  }

  bool ScanNumber(double& v) {
    const char* s = p;
    const char* q = p;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    const char* intStart = q;
    while (q < end && IsDigit(*q)) ++q;
    if (q == intStart) return false;
    const char* intEnd = q;
    if (q < end && *q == '.') {
      const char* f = ++q;
      while (q < end && IsDigit(*q)) ++q;
      if (q == f) return false;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end && (*q == '+' || *q == '-')) ++q;
      const char* d = q;
      while (q < end && IsDigit(*q)) ++q;
      if (q == d) return false;
    }
    if (q == intEnd && intEnd - intStart <= 15) {
      // Integers of up to 15 digits are exact in a double: no rounding to do.
      int64_t n = 0;
      for (const char* d = intStart; d < intEnd; ++d) n = n * 10 + (*d - '0');
      p = q;
      v = *s == '-' ? -static_cast<double>(n) : static_cast<double>(n);
      return true;
    }
    auto [ptr, ec] = std::from_chars(*s == '+' ? s + 1 : s, q, v);
    // Out of range either way (too large, or a non-zero text too small for
    // a double) fails the parse.
    if (ec != std::errc() || ptr != q) return false;
    p = q;
    return true;
  }

  // At the opening quote; fills out with the decoded value.
  bool ParseString(TjxWideText& out) {
    ++p;
    const char* runStart = p;
    const char* q = p;
    while (q < end && *q != '"' && *q != '\\' && static_cast<uint8_t>(*q) < 0x80) ++q;
    if (q < end && *q == '"') {
      // Plain ASCII: a byte is a code unit.
      const size_t n = static_cast<size_t>(q - runStart);
      out.assignBytes(runStart, n, FArena);
      p = q + 1;
      return true;
    }
    // Collect the bytes (escapes as UTF-8), then decode them in one go.
    bytes.assign(runStart, q);
    p = q;
    while (true) {
      if (p >= end) return false;
      const char c = *p;
      if (c == '"') {
        ++p;
        break;
      }
      if (c != '\\') {
        bytes.push_back(c);
        ++p;
        continue;
      }
      if (p + 1 >= end) return false;
      const char e = p[1];
      p += 2;
      switch (e) {
        case '"': case '\\': case '/': bytes.push_back(e); break;
        case 'b': bytes.push_back('\b'); break;
        case 'f': bytes.push_back('\f'); break;
        case 'n': bytes.push_back('\n'); break;
        case 'r': bytes.push_back('\r'); break;
        case 't': bytes.push_back('\t'); break;
        case 'u': {
          if (end - p < 4) return false;
          const int32_t cu = ReadHexDigits(p, 4);
          if (cu < 0) return false;
          p += 4;
          AppendUTF8(bytes, static_cast<uint32_t>(cu));
          break;
        }
        default: break;  // an unknown escape is dropped with its backslash
      }
    }
    // Every unit takes at least one byte: the decoding goes straight into
    // room for as many units as there are bytes.
    if (wide.size() < bytes.size()) wide.resize(bytes.size());
    TUnitWriter units{wide.data()};
    AppendUTF8AsWide(units, bytes.data(), bytes.size(), true);
    out.assign(wide.data(), static_cast<size_t>(units.at - wide.data()), FArena);
    return true;
  }

  // Items collect on one shared stack and move into their container's
  // array, made in the arena at the right size, when it closes. The
  // outermost list takes the stack itself: a copy of the longest array of
  // the document would be made just as the tree is complete.
  void TakeItems(TjxJSONcustomlist& container, size_t base, int32_t depth) {
    if (depth == 1) {
      container.fList.swap(pending);
      return;
    }
    const size_t n = pending.size() - base;
    if (n > 0) {
      auto* items = static_cast<TItem*>(FArena->Allocate(n * sizeof(TItem), alignof(TItem)));
      for (size_t i = 0; i < n; ++i) new (items + i) TItem(std::move(pending[base + i]));
      container.fList.borrow(items, n);
    }
    pending.truncate(base);
  }

  // The arena bytes of the value a text starting with c makes.
  static size_t ScalarNodeSize(char c) {
    switch (c) {
      case 'n': return sizeof(TjxArenaNode<TjxJSONnull>);
      case 't':
      case 'f': return sizeof(TjxArenaNode<TjxJSONboolean>);
      case '"': return sizeof(TjxArenaNode<TjxJSONstring>);
      default: return sizeof(TjxArenaNode<TjxJSONnumber>);
    }
  }

  // A nested list of scalars only, made side by side (see TjxPackedList).
  std::unique_ptr<TjxJSONbase> PackedList(size_t base) {
    auto list = Make<TjxPackedList>();
    const size_t n = pending.size() - base;
    list->Lend(pending[base].get(), n);
    for (size_t i = base; i < pending.size(); ++i) static_cast<void>(pending[i].release());
    pending.truncate(base);
    return list;
  }

  std::unique_ptr<TjxJSONbase> ParseList(int32_t depth) {
    ++p;
    const size_t base = pending.size();
    // While every item of a nested list is a scalar placed a slot after the
    // one before it, the list can keep them where they are; a value smaller
    // than a slot is followed by the rest of its slot when another scalar
    // comes after it.
    bool packable = depth > 1;
    size_t shortBy = 0;
    while (true) {
      SkipWhite();
      if (p >= end) return nullptr;
      if (*p == ']') {
        ++p;
        if (packable && pending.size() > base) return PackedList(base);
        auto list = MakeContainer<TjxJSONlist>(depth);
        TakeItems(*list, base, depth);
        return list;
      }
      if (packable) {
        const char c = *p;
        if (c == '[' || c == '{') {
          packable = false;
        } else {
          if (shortBy) FArena->Allocate(shortBy, 1);
          shortBy = TjxPackedList::kSlot - ScalarNodeSize(c);
        }
      }
      auto item = ParseValue(depth);
      if (!item) return nullptr;
      if (packable && pending.size() > base &&
          reinterpret_cast<const char*>(item.get()) !=
              reinterpret_cast<const char*>(pending[base].get()) + (pending.size() - base) * TjxPackedList::kSlot)
        packable = false;
      // From kPendingSteep items to kPendingSteepEnd the stack grows
      // eightfold, not twofold: each step leaves the old array behind in the
      // heap, resident while the parse goes on, and the room past the items
      // is not touched until it is used. (Past that, doubling again: the
      // largest array allowed stays the same.)
      const size_t room = pending.capacity();
      if (pending.size() == room && room >= kPendingSteep && room < kPendingSteepEnd) pending.reserve(room * 8);
      pending.push_back(std::move(item));
      SkipWhite();
      if (p < end && *p == ',') ++p;
    }
  }

  // A value built inside member m, which holds none.
  template <class T>
  static T* Inside(TjxJSONobjectmethod& m) {
    static_assert(sizeof(TjxArenaNode<T>) <= sizeof(m.FValue) && alignof(TjxArenaNode<T>) <= alignof(TjxJSONobjectmethod));
    return new (m.FValue) TjxArenaNode<T>();
  }

  // The value of members[at]: a number, string, Boolean or null is noted
  // there, to be built inside the member; a list or object is made.
  bool ParseMemberValue(size_t at, int32_t depth) {
    SkipWhite();
    if (p >= end) return false;
    switch (*p) {
      case 't':
      case 'f':
        if (Match("true", 4)) members[at].flag = true;
        else if (!Match("false", 5)) return false;
        members[at].kind = jsBoolean;
        return true;
      case 'n':
        if (!Match("null", 4)) return false;
        members[at].kind = jsNull;
        return true;
      case '"':
        members[at].kind = jsString;
        return ParseString(members[at].text);
      case '[':
      case '{': {
        // (Members of nested objects go on the same stack: no reference
        // into it is held across this.)
        TItem value = ParseValue(depth);
        if (!value) return false;
        members[at].value = std::move(value);
        return true;
      }
      default:
        members[at].kind = jsNumber;
        return ScanNumber(members[at].number);
    }
  }

  // Members collect on a stack of their own and are made side by side in
  // the arena when their object closes.
  void TakeMembers(TjxJSONobject& obj, size_t base) {
    const size_t n = members.size() - base;
    if (n > 0) {
      auto* items = static_cast<TjxArenaMember*>(
          FArena->Allocate(n * sizeof(TjxArenaMember), alignof(TjxArenaMember)));
      obj.fList.borrow(reinterpret_cast<TjxListItem*>(items), n);
      obj.ht.SetPacked(true);
      for (size_t i = 0; i < n; ++i) {
        auto* m = new (items + i) TjxArenaMember();
        TPendingMember& from = members[base + i];
        m->FName = std::move(from.name);
        switch (from.kind) {
          case jsNumber: Inside<TjxJSONnumber>(*m)->FValue = from.number; break;
          case jsString: Inside<TjxJSONstring>(*m)->FValue = std::move(from.text); break;
          case jsBoolean: Inside<TjxJSONboolean>(*m)->FValue = from.flag; break;
          case jsNull: Inside<TjxJSONnull>(*m); break;
          default: m->SetObjValue(std::move(from.value)); break;
        }
      }
    }
    members.resize(base);
  }

  std::unique_ptr<TjxJSONbase> ParseObject(int32_t depth) {
    ++p;
    const size_t base = members.size();
    while (true) {
      SkipWhite();
      if (p >= end) return nullptr;
      if (*p == '}') {
        ++p;
        auto obj = MakeContainer<TjxJSONobject>(depth);
        TakeMembers(*obj, base);
        return obj;
      }
      if (*p != '"') return nullptr;
      const size_t at = members.size();
      members.emplace_back();
      if (!ParseString(members.back().name)) return nullptr;
      SkipWhite();
      if (p >= end || *p != ':') return nullptr;
      ++p;
      if (!ParseMemberValue(at, depth)) return nullptr;
      SkipWhite();
      if (p < end && *p == ',') ++p;
    }
  }

  const char* p;
  const char* end;
  // A UTF-16 container for AppendUTF8AsWide that writes into room made before.
  struct TUnitWriter {
    char16_t* at;
    void push_back(char16_t unit) { *at++ = unit; }
  };

  static constexpr size_t kPendingSteep = 4096;
  static constexpr size_t kPendingSteepEnd = size_t{1} << 24;
  std::string bytes;    // reused by ParseString
  std::u16string wide;  // the same
  // Until the outermost list or object takes it; declared before what
  // holds values placed in it.
  std::unique_ptr<TNodeArena> arena;
  TNodeArena* const FArena;
  TNodeArray<TItem> pending;
  struct TPendingMember {
    TjxWideText name;
    TItem value;              // a list or object
    TjxJSONtypes kind = jsBase;  // else the kind of value held below
    bool flag = false;
    double number = 0;
    TjxWideText text;
  };
  std::vector<TPendingMember> members;
};

std::unique_ptr<TjxJSONbase> TjxJSON::ParseText(const std::string& txt) {
  if (txt.empty()) return nullptr;
  try {
    TjxJSONParser parser(txt.data(), txt.data() + txt.size());
    return parser.ParseRoot();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---- generator -------------------------------------------------------------

// The texts and items as they are held, for the writer. Items are read
// from their arrays only for lists and objects of the classes made here,
// whose counts and items are those arrays; any other class is asked
// through its virtual methods.
struct TjxJSONWriterView {
  using TItems = TNodeArray<std::unique_ptr<TjxJSONbase>>;
  static const TjxWideText& Value(const TjxJSONstring& s) { return s.FValue; }
  // The units of a text held inline, in the low bytes of units, and their
  // count; false for a text held outside.
  static bool InlineUnits(const TjxWideText& t, uint64_t& units, size_t& n) {
    if (!t.IsInline()) return false;
    uint64_t word;
    std::memcpy(&word, t.FBytes, sizeof(word));
    units = word >> 8;
    n = t.FBytes[0] >> 1;
    return true;
  }
  static const TjxWideText& Name(const TjxJSONobjectmethod& m) { return m.FName; }
  // packed: set for a packed list, whose items are not an array of pointers.
  static const TItems* ListItems(const TjxJSONbase& list, const TjxPackedList*& packed) {
    const std::type_info& t = typeid(list);
    packed = nullptr;
    // (Those in anonymous namespaces first: they compare by address alone.)
    if (t == typeid(TjxArenaNode<TjxPackedList>)) {
      const auto& l = static_cast<const TjxPackedList&>(list);
      if (l.Packed()) {
        packed = &l;
        return nullptr;
      }
      return &static_cast<const TjxJSONcustomlist&>(l).fList;
    }
    if (t == typeid(TjxArenaNode<TjxJSONlist>) || t == typeid(TjxArenaRoot<TjxJSONlist>) || t == typeid(TjxJSONlist))
      return &static_cast<const TjxJSONlist&>(list).fList;
    return nullptr;
  }
  static const TjxJSONobject* PlainObject(const TjxJSONbase& obj) {
    const std::type_info& t = typeid(obj);
    if (t == typeid(TjxArenaNode<TjxJSONobject>) || t == typeid(TjxArenaRoot<TjxJSONobject>) ||
        t == typeid(TjxJSONobject))
      return &static_cast<const TjxJSONobject&>(obj);
    return nullptr;
  }
  // The members of a packed object, side by side; null when it is not packed.
  static const TjxArenaMember* PackedMembers(const TjxJSONobject& obj) {
    return obj.Packed() ? reinterpret_cast<const TjxArenaMember*>(obj.fList.data()) : nullptr;
  }
  static const TItems& Items(const TjxJSONobject& obj) { return obj.fList; }
};

namespace {

// The generator's output: written through a cursor into room made ahead,
// so that a character costs one store. Short texts are written into the
// result itself, which doubles when full. Past kDirectBytes the text goes on
// in chunks from an arena, whose blocks are kept for later arenas, and is
// copied into the result once, at its final size: growing a long text by
// doubling would copy it over and over and touch fresh memory each time.
class TJSONWriter {
public:
  explicit TJSONWriter(std::string& Out) : FOut(Out), FDirect(Out.size()) {
    FAt = FLimit = FOut.data() + FDirect;
  }
  // Room for n more bytes at the cursor.
  char* Room(size_t n) {
    if (static_cast<size_t>(FLimit - FAt) < n) [[unlikely]] Grow(n);
    return FAt;
  }
  // Moves the cursor to End, within the room last made.
  void Advance(char* End) { FAt = End; }
  void Put(char c) {
    *Room(1) = c;
    ++FAt;
  }
  void Put(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    FAt += s.size();
  }
  void Finish() {
    if (!FArena) {
      FOut.resize(static_cast<size_t>(FAt - FOut.data()));
      return;
    }
    CloseChunk();
    size_t total = FDirect;
    for (const std::string_view& chunk : FChunks) total += chunk.size();
    FOut.resize(FDirect);
    FOut.reserve(total);
    for (const std::string_view& chunk : FChunks) FOut.append(chunk);
  }

private:
  static constexpr size_t kDirectBytes = 64 * 1024;
  // The size of the arena's blocks: those it keeps.
  static constexpr size_t kArenaBlockBytes = 1024 * 1024;
  // Chunks small enough that the arena takes eight from each block.
  static constexpr size_t kChunkBytes = kArenaBlockBytes / 8;

  [[gnu::noinline]] void Grow(size_t n) {
    if (!FArena) {
      const size_t used = static_cast<size_t>(FAt - FOut.data());
      if (used + n <= kDirectBytes) {
        FOut.resize(std::max(FOut.size() * 2, used + n + 4096));
        FAt = FOut.data() + used;
        FLimit = FOut.data() + FOut.size();
        return;
      }
      FDirect = used;
      FArena = std::make_unique<TNodeArena>(kArenaBlockBytes);
    } else {
      CloseChunk();
    }
    const size_t size = std::max(n, kChunkBytes);
    FChunkStart = FAt = static_cast<char*>(FArena->Allocate(size, 1));
    FLimit = FAt + size;
  }
  void CloseChunk() { FChunks.emplace_back(FChunkStart, static_cast<size_t>(FAt - FChunkStart)); }

  std::string& FOut;
  size_t FDirect;  // bytes written into FOut
  char* FAt;
  char* FLimit;
  std::unique_ptr<TNodeArena> FArena;
  char* FChunkStart = nullptr;
  std::vector<std::string_view> FChunks;
};

// True when none of the eight bytes in block is below 0x20, above 0x7F, or
// one of the three characters written with a backslash ('"', '/', '\\').
constexpr bool PlainBytes(uint64_t block) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  const auto hasZeroByte = [](uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  const bool control = ((block - kOnes * 0x20) & ~block & kHigh) != 0;
  return !control && !(block & kHigh) && !hasZeroByte(block ^ (kOnes * '"')) &&
         !hasZeroByte(block ^ (kOnes * '/')) && !hasZeroByte(block ^ (kOnes * '\\'));
}

// How a unit below 0x100 is written: as it is, as two bytes of UTF-8, or
// after a backslash as this letter ('u': as \\u and four hex digits).
constexpr char kAsItIs = 0;
constexpr char kTwoBytes = 1;
constexpr std::array<char, 256> kByteForms = [] {
  std::array<char, 256> forms{};
  for (size_t c = 0; c < 0x20; ++c) forms[c] = 'u';
  for (size_t c = 0x80; c < 0x100; ++c) forms[c] = kTwoBytes;
  forms['\b'] = 'b';
  forms['\t'] = 't';
  forms['\n'] = 'n';
  forms['\f'] = 'f';
  forms['\r'] = 'r';
  forms['"'] = '"';
  forms['/'] = '/';
  forms['\\'] = '\\';
  return forms;
}();

// Writes the units of s quoted and escaped (s: UTF-16, or units of one byte
// each), into room made for the longest form (six bytes per unit).
template <class TUnits>
void AppendJSONString(TJSONWriter& out, TUnits s) {
  char* d = out.Room(6 * s.size() + 2);
  *d++ = '"';
  const auto escape = [&d](uint32_t c) {
    *d++ = '\\';
    *d++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *d++ = HexDigitChar(c >> shift);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if constexpr (sizeof(s[0]) == 1) {
      // Eight bytes at a time while none of them needs more than itself.
      while (i + 8 <= s.size()) {
        uint64_t block;
        std::memcpy(&block, s.data() + i, sizeof(block));
        if (!PlainBytes(block)) break;
        std::memcpy(d, &block, sizeof(block));
        d += sizeof(block);
        i += sizeof(block);
      }
      if (i == s.size()) break;
    }
    const uint32_t c = s[i];
    if (c < 0x100) {
      const char how = kByteForms[c];
      if (how == kAsItIs) {
        *d++ = static_cast<char>(c);
      } else if (how == kTwoBytes) {
        *d++ = static_cast<char>(0xC0 | c >> 6);
        *d++ = static_cast<char>(0x80 | (c & 0x3F));
      } else if (how == 'u') {
        escape(c);
      } else {
        *d++ = '\\';
        *d++ = how;
      }
    } else if (c < 0xD800 || c > 0xDFFF) {
      d = PutUTF8(d, c);
    } else if (c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00u && s[i + 1] <= 0xDFFFu) {
      d = PutUTF8(d, 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00u));
      ++i;
    } else {
      escape(c);  // a lone surrogate has no UTF-8 form; its escape keeps it intact
    }
  }
  *d++ = '"';
  out.Advance(d);
}

void AppendJSONString(TJSONWriter& out, const TjxWideText& s) {
  // A text held inline is at most seven bytes, which go out in one store
  // when none needs escaping (the bytes past its end are checked as 'a').
  uint64_t units;
  size_t n;
  if (TjxJSONWriterView::InlineUnits(s, units, n) && n > 0) {
    const uint64_t used = (uint64_t{1} << (8 * n)) - 1;
    if (PlainBytes((units & used) | (0x6161616161616161u & ~used))) {
      char* d = out.Room(1 + sizeof(units));
      *d = '"';
      std::memcpy(d + 1, &units, sizeof(units));
      d[1 + n] = '"';
      out.Advance(d + n + 2);
      return;
    }
  }
  s.Visit([&out](auto units) { AppendJSONString(out, units); });
}

void AppendJSON(TJSONWriter& out, const TjxJSONbase* obj);

// An item of an object as a member, or null when it is none.
const TjxJSONobjectmethod* AsMember(const TjxJSONbase* item) {
  // Members are nearly always plain TjxJSONobjectmethod: that test is
  // cheaper than the general cast.
  if (!item) return nullptr;
  if (typeid(*item) == typeid(TjxArenaMember) || typeid(*item) == typeid(TjxJSONobjectmethod))
    return static_cast<const TjxJSONobjectmethod*>(item);
  return dynamic_cast<const TjxJSONobjectmethod*>(item);
}

// An item of an object: a member as name and value, anything else (m null)
// under an empty name.
void AppendMember(TJSONWriter& out, const TjxJSONbase* item, const TjxJSONobjectmethod* m) {
  if (m) {
    AppendJSONString(out, TjxJSONWriterView::Name(*m));
    out.Put(':');
    AppendJSON(out, m->ObjValue());
  } else {
    out.Put("\"\":");
    AppendJSON(out, item);
  }
}

void AppendJSON(TJSONWriter& out, const TjxJSONbase* obj) {
  if (!obj) return;
  switch (obj->SelfType()) {
    case jsNumber:
      out.Advance(WriteNumber(out.Room(kMaxNumberText), static_cast<const TjxJSONnumber*>(obj)->AsDouble()));
      break;
    case jsString: AppendJSONString(out, TjxJSONWriterView::Value(*static_cast<const TjxJSONstring*>(obj))); break;
    case jsBoolean: out.Put(static_cast<const TjxJSONboolean*>(obj)->AsBool() ? "true" : "false"); break;
    case jsNull: out.Put("null"); break;
    case jsList: {
      out.Put('[');
      const TjxPackedList* packed;
      if (const TjxJSONWriterView::TItems* items = TjxJSONWriterView::ListItems(*obj, packed)) {
        for (size_t i = 0; i < items->size(); ++i) {
          if (i > 0) out.Put(',');
          AppendJSON(out, (*items)[i].get());
        }
      } else if (packed) {
        const int32_t count = packed->GetCount();
        for (int32_t i = 0; i < count; ++i) {
          if (i > 0) out.Put(',');
          AppendJSON(out, packed->Slot(static_cast<size_t>(i)));
        }
      } else {
        const int32_t count = obj->Count();
        for (int32_t i = 0; i < count; ++i) {
          if (i > 0) out.Put(',');
          AppendJSON(out, obj->Child(i));
        }
      }
      out.Put(']');
      break;
    }
    case jsObject: {
      out.Put('{');
      const TjxJSONobject* plain = TjxJSONWriterView::PlainObject(*obj);
      if (const TjxArenaMember* members = plain ? TjxJSONWriterView::PackedMembers(*plain) : nullptr) {
        const size_t count = TjxJSONWriterView::Items(*plain).size();
        for (size_t i = 0; i < count; ++i) {
          if (i > 0) out.Put(',');
          AppendMember(out, &members[i], &members[i]);
        }
      } else if (plain) {
        const TjxJSONWriterView::TItems& items = TjxJSONWriterView::Items(*plain);
        for (size_t i = 0; i < items.size(); ++i) {
          if (i > 0) out.Put(',');
          AppendMember(out, items[i].get(), AsMember(items[i].get()));
        }
      } else {
        const int32_t count = obj->Count();
        for (int32_t i = 0; i < count; ++i) {
          if (i > 0) out.Put(',');
          const TjxJSONbase* item = obj->Child(i);
          AppendMember(out, item, AsMember(item));
        }
      }
      out.Put('}');
      break;
    }
    case jsBase:
      break;
  }
}

}  // namespace

std::string TjxJSON::GenerateText(const TjxJSONbase* obj) {
  std::string out;
  TJSONWriter writer(out);
  AppendJSON(writer, obj);
  writer.Finish();
  return out;
}

}  // namespace gs
