// Records whose JSON form is a plain list of fields: one table per record
// (key, member, when the field is left out), written by WriteJSONFields and
// read by ReadJSONFields.
//
//   constexpr base::JSONField<Credentials> kCredentialsFields[] = {
//       {"version", &Credentials::Version},
//       {"api_key", &Credentials::APIKey},
//       {"note", &Credentials::Note, base::kJSONOmitEmpty},
//   };
//   nlohmann::ordered_json doc;
//   base::WriteJSONFields(doc, credentials, kCredentialsFields);
//   BASE_RETURN_IF_ERROR(base::ReadJSONFields(doc, credentials, kCredentialsFields));
//
// A table may cover a run of a record's keys; a record with a member of its
// own shape (a nested object, a map, a value checked as it is read) writes
// and reads that member by hand between two runs (std::span(table).first(n),
// .subspan(n)). The serialisation of the document stays the caller's
// (base::JSONFile, base::JSONCompact, ...), so a file keeps its exact bytes.
//
// Writing, in table order: a value as it is; with kJSONOmitEmpty the field is
// left out when empty ("", false, 0, an empty list, nullopt, the zero time);
// without it an unset optional is written as null.
//
// Reading follows the JSONDecode* helpers of json.h: an absent member or a
// null leaves the member unchanged (an optional: nullopt), a value of another
// kind fails with "json: cannot unmarshal <kind> into field <key> of type
// <type>"; the first failing field, in table order, is the error. Times are
// written as RFC 3339 with nanoseconds (with kJSONBusTime all nine digits of
// the fraction) and read from any RFC 3339 text; one that does not parse reads
// as the zero time, or, with kJSONStrictTime, fails with the parser's error.
//
// Only this header's small templates are instantiated where a table is used;
// the JSON work is done once, in json_record.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace base {

// Field flags.
inline constexpr unsigned kJSONOmitEmpty = 1;   // left out when empty
inline constexpr unsigned kJSONStrictTime = 2;  // a time that does not parse fails the read
inline constexpr unsigned kJSONBusTime = 4;     // a time written with all nine fraction digits

// The errors ReadJSONFields reports.
enum class JSONFieldErrors : uint8_t {
  kUnmarshal,  // the JSONDecode* texts (above)
  kWrongType,  // "json: cannot decode field \"<key>\": wrong type"
};

enum class JSONFieldType : uint8_t {
  kString,
  kBool,
  kInt,
  kInt64,
  kUint32,  // read as a whole number from 0 to 2^32-1
  kUint64,  // read as a whole number that is not negative
  kStrings,
  kOptionalString,
  kOptionalInt64,
  kOptionalBool,
  kOptionalStrings,
  kTime,
  kOptionalTime,
};

namespace detail {
void writeJSONField(nlohmann::ordered_json& doc, const char* key, JSONFieldType type, unsigned flags,
                    const void* value);
Error readJSONField(const nlohmann::json& doc, const char* key, JSONFieldType type, unsigned flags, void* value,
                    JSONFieldErrors errors);
}  // namespace detail

// One field of record type T: its key, its member and its flags.
template <class T>
class JSONField {
 public:
  constexpr JSONField(const char* key, std::string T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kString), flags_(flags), m_{.s = m} {}
  constexpr JSONField(const char* key, bool T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kBool), flags_(flags), m_{.b = m} {}
  constexpr JSONField(const char* key, int T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kInt), flags_(flags), m_{.i = m} {}
  constexpr JSONField(const char* key, int64_t T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kInt64), flags_(flags), m_{.i64 = m} {}
  constexpr JSONField(const char* key, uint32_t T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kUint32), flags_(flags), m_{.u32 = m} {}
  constexpr JSONField(const char* key, uint64_t T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kUint64), flags_(flags), m_{.u64 = m} {}
  constexpr JSONField(const char* key, std::vector<std::string> T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kStrings), flags_(flags), m_{.ss = m} {}
  constexpr JSONField(const char* key, std::optional<std::string> T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kOptionalString), flags_(flags), m_{.os = m} {}
  constexpr JSONField(const char* key, std::optional<int64_t> T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kOptionalInt64), flags_(flags), m_{.oi = m} {}
  constexpr JSONField(const char* key, std::optional<bool> T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kOptionalBool), flags_(flags), m_{.ob = m} {}
  constexpr JSONField(const char* key, std::optional<std::vector<std::string>> T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kOptionalStrings), flags_(flags), m_{.oss = m} {}
  constexpr JSONField(const char* key, TimePoint T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kTime), flags_(flags), m_{.t = m} {}
  constexpr JSONField(const char* key, std::optional<TimePoint> T::*m, unsigned flags = 0)
      : key_(key), type_(JSONFieldType::kOptionalTime), flags_(flags), m_{.ot = m} {}

  constexpr const char* key() const { return key_; }
  constexpr JSONFieldType type() const { return type_; }
  constexpr unsigned flags() const { return flags_; }

  // The member of record r.
  void* in(T& r) const { return const_cast<void*>(in(static_cast<const T&>(r))); }
  const void* in(const T& r) const {
    switch (type_) {
      case JSONFieldType::kString: return &(r.*m_.s);
      case JSONFieldType::kBool: return &(r.*m_.b);
      case JSONFieldType::kInt: return &(r.*m_.i);
      case JSONFieldType::kInt64: return &(r.*m_.i64);
      case JSONFieldType::kUint32: return &(r.*m_.u32);
      case JSONFieldType::kUint64: return &(r.*m_.u64);
      case JSONFieldType::kStrings: return &(r.*m_.ss);
      case JSONFieldType::kOptionalString: return &(r.*m_.os);
      case JSONFieldType::kOptionalInt64: return &(r.*m_.oi);
      case JSONFieldType::kOptionalBool: return &(r.*m_.ob);
      case JSONFieldType::kOptionalStrings: return &(r.*m_.oss);
      case JSONFieldType::kTime: return &(r.*m_.t);
      case JSONFieldType::kOptionalTime: return &(r.*m_.ot);
    }
    return nullptr;
  }

 private:
  const char* key_;
  JSONFieldType type_;
  unsigned flags_;
  union {
    std::string T::*s;
    bool T::*b;
    int T::*i;
    int64_t T::*i64;
    uint32_t T::*u32;
    uint64_t T::*u64;
    std::vector<std::string> T::*ss;
    std::optional<std::string> T::*os;
    std::optional<int64_t> T::*oi;
    std::optional<bool> T::*ob;
    std::optional<std::vector<std::string>> T::*oss;
    TimePoint T::*t;
    std::optional<TimePoint> T::*ot;
  } m_;
};

// Adds the fields of record to the object doc (made an object when null).
template <class T>
void WriteJSONFields(nlohmann::ordered_json& doc, const T& record,
                     std::span<const JSONField<std::type_identity_t<T>>> fields) {
  for (const auto& f : fields) detail::writeJSONField(doc, f.key(), f.type(), f.flags(), f.in(record));
}

// Reads the fields of record from doc (every member absent when doc is not
// an object).
template <class T>
Error ReadJSONFields(const nlohmann::json& doc, T& record, std::span<const JSONField<std::type_identity_t<T>>> fields,
                     JSONFieldErrors errors = JSONFieldErrors::kUnmarshal) {
  for (const auto& f : fields) {
    if (Error err = detail::readJSONField(doc, f.key(), f.type(), f.flags(), f.in(record), errors)) return err;
  }
  return Error();
}

}  // namespace base
