// ICU does the case mapping and normalisation. It is loaded with dlopen the
// first time one of these functions runs rather than linked: only library
// sync needs it, and loading the library (and the shared C++ runtime it
// brings) at every start would cost each command and every idle daemon
// about a megabyte of resident memory. Only ICU's C interface is used; the
// symbols carry the version of the headers this is compiled with.
#include "internal/pellmorsync/engine/case_fold.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include "internal/base/text.h"

namespace pellmorsync::detail {

namespace {

#define PELLMOR_ICU_NAME2(x) #x
#define PELLMOR_ICU_NAME(x) PELLMOR_ICU_NAME2(x)

struct icuFunctions {
  std::string error;  // empty when every function below is bound
  decltype(&::u_foldCase) fold_case = nullptr;
  decltype(&::u_tolower) to_lower = nullptr;
  decltype(&::u_toupper) to_upper = nullptr;
  decltype(&::u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&::u_strToUTF8WithSub) to_utf8 = nullptr;
  decltype(&::u_strToLower) str_to_lower = nullptr;
  decltype(&::unorm2_getNFCInstance) nfc_instance = nullptr;
  decltype(&::unorm2_normalize) normalize = nullptr;
};

icuFunctions loadICU() {
#ifdef __APPLE__
  const char* const name = "libicuuc." U_ICU_VERSION_SHORT ".dylib";
#else
  const char* const name = "libicuuc.so." U_ICU_VERSION_SHORT;
#endif
  std::string error;
  icuFunctions f;
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    error = why ? why : "not found";
  }
  auto bind = [&](auto& fn, const char* symbol) {
    if (!error.empty()) return;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, symbol));
    if (!fn) error = std::string("the library lacks ") + symbol;
  };
  bind(f.fold_case, PELLMOR_ICU_NAME(u_foldCase));
  bind(f.to_lower, PELLMOR_ICU_NAME(u_tolower));
  bind(f.to_upper, PELLMOR_ICU_NAME(u_toupper));
  bind(f.from_utf8, PELLMOR_ICU_NAME(u_strFromUTF8WithSub));
  bind(f.to_utf8, PELLMOR_ICU_NAME(u_strToUTF8WithSub));
  bind(f.str_to_lower, PELLMOR_ICU_NAME(u_strToLower));
  bind(f.nfc_instance, PELLMOR_ICU_NAME(unorm2_getNFCInstance));
  bind(f.normalize, PELLMOR_ICU_NAME(unorm2_normalize));
  if (!error.empty()) {
    // Without it paths could not be compared as the other side compares
    // them; going on could place two documents on one file. The sync
    // operations refuse to run (caseMappingLoadError); nothing here aborts.
    icuFunctions missing;
    missing.error = std::string("cannot load ICU (") + name + "), needed for Unicode case mapping: " + error;
    return missing;
  }
  return f;
}

const icuFunctions& icu() {
  static const icuFunctions loaded = loadICU();
  return loaded;
}

// Runs a preflighting ICU call into out: once with the current capacity and,
// when that was too small, once more with the size it asked for.
template <typename Char, typename Call>
bool intoBuffer(std::basic_string<Char>& out, Call call) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = call(out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(length));
    status = U_ZERO_ERROR;
    length = call(out.data(), static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<size_t>(std::max<int32_t>(length, 0)));
  return true;
}

// UTF-8 of ICU's UTF-16 (which holds no lone surrogate: it was made from
// valid UTF-8; one would be U+FFFD).
std::string toUTF8(const std::u16string& u) {
  std::string out(u.size() * 3, '\0');
  bool ok = intoBuffer(out, [&](char* dest, int32_t cap, UErrorCode* status) {
    int32_t length = 0;
    icu().to_utf8(dest, cap, &length, u.data(), static_cast<int32_t>(u.size()), 0xFFFD, nullptr, status);
    return length;
  });
  return ok ? out : std::string();
}

}  // namespace

base::Error caseMappingLoadError() {
  const icuFunctions& f = icu();
  return f.error.empty() ? base::Error() : base::Error::New(f.error);
}

// Below, a missing library gives the plain byte or ASCII answer; every sync
// operation has refused to start by then.
bool equalFoldSimple(std::string_view a, std::string_view b) {
  const icuFunctions& f = icu();
  if (!f.error.empty()) return a == b;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    base::DecodedRune ra = base::DecodeRune(a, i);
    base::DecodedRune rb = base::DecodeRune(b, j);
    if (f.fold_case(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        f.fold_case(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += std::max<size_t>(ra.width, 1);
    j += std::max<size_t>(rb.width, 1);
  }
  return i == a.size() && j == b.size();
}

char32_t simpleLower(char32_t rune) {
  if (!icu().error.empty()) return rune >= U'A' && rune <= U'Z' ? rune + 32 : rune;
  return static_cast<char32_t>(icu().to_lower(static_cast<UChar32>(rune)));
}

char32_t simpleUpper(char32_t rune) {
  if (!icu().error.empty()) return rune >= U'a' && rune <= U'z' ? rune - 32 : rune;
  return static_cast<char32_t>(icu().to_upper(static_cast<UChar32>(rune)));
}

std::string lowerRootLocale(std::string_view text, bool nfc) {
  const icuFunctions& f = icu();
  if (!f.error.empty()) return base::ToLowerASCII(base::ToValidUTF8(text));
  std::string valid = base::ToValidUTF8(text);
  std::u16string source(valid.size(), u'\0');
  if (!intoBuffer(source, [&](char16_t* dest, int32_t cap, UErrorCode* status) {
        int32_t length = 0;
        f.from_utf8(dest, cap, &length, valid.data(), static_cast<int32_t>(valid.size()), 0xFFFD, nullptr, status);
        return length;
      })) {
    return valid;
  }
  std::u16string lowered(source.size() + source.size() / 2 + 4, u'\0');
  // "" is the root locale (a null locale would be the process's default).
  if (!intoBuffer(lowered, [&](char16_t* dest, int32_t cap, UErrorCode* status) {
        return f.str_to_lower(dest, cap, source.data(), static_cast<int32_t>(source.size()), "", status);
      })) {
    return valid;
  }
  if (!nfc) return toUTF8(lowered);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = f.nfc_instance(&status);
  if (U_FAILURE(status) || normalizer == nullptr) return toUTF8(lowered);
  std::u16string normalized(lowered.size() + 4, u'\0');
  if (!intoBuffer(normalized, [&](char16_t* dest, int32_t cap, UErrorCode* s) {
        return f.normalize(normalizer, lowered.data(), static_cast<int32_t>(lowered.size()), dest, cap, s);
      })) {
    return toUTF8(lowered);
  }
  return toUTF8(normalized);
}

}  // namespace pellmorsync::detail
