/*
 * Converts one record member at a time between its C++ type and JSON, given only an untyped
 * address and a type tag. On the way out, writeJSONField first settles what happens to empty and
 * unset members, then fieldJSON builds the value. On the way in, readJSONField hands over to
 * readTypedJSONField, which picks the decoding helper for the tag, checks the narrower number
 * ranges itself and stores the result. No state is kept between calls, so the caller's loop over
 * the table decides the field order and whether an error ends the read.
 */
#include "internal/base/json_record.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace base::detail {

namespace {

using ordered = nlohmann::ordered_json;

// V must be exactly the member's type, because nothing checks a cast from void*. The pairing holds
// since every JSONField constructor sets the tag and the member pointer together, so a case below
// has to name the type its tag was built from.
template <class V>
const V& fieldValue(const void* value) {
  return *static_cast<const V*>(value);
}

template <class V>
V& fieldSlot(void* value) {
  return *static_cast<V*>(value);
}

// Whether an optional member is unset.
bool optionalFieldUnset(JSONFieldType type, const void* value) {
  switch (type) {
    case JSONFieldType::kOptionalString: return !fieldValue<std::optional<std::string>>(value);
    case JSONFieldType::kOptionalInt64: return !fieldValue<std::optional<int64_t>>(value);
    case JSONFieldType::kOptionalBool: return !fieldValue<std::optional<bool>>(value);
    case JSONFieldType::kOptionalStrings: return !fieldValue<std::optional<std::vector<std::string>>>(value);
    case JSONFieldType::kOptionalTime: return !fieldValue<std::optional<TimePoint>>(value);
    // A new optional kind needs its own case above. Ending here would report an unset one as set,
    // and fieldJSON would then dereference a nullopt.
    default: return false;
  }
}

bool fieldEmpty(JSONFieldType type, const void* value) {
  switch (type) {
    case JSONFieldType::kString: return fieldValue<std::string>(value).empty();
    case JSONFieldType::kBool: return !fieldValue<bool>(value);
    case JSONFieldType::kInt: return fieldValue<int>(value) == 0;
    case JSONFieldType::kInt64: return fieldValue<int64_t>(value) == 0;
    case JSONFieldType::kUint32: return fieldValue<uint32_t>(value) == 0;
    case JSONFieldType::kUint64: return fieldValue<uint64_t>(value) == 0;
    case JSONFieldType::kStrings: return fieldValue<std::vector<std::string>>(value).empty();
    // TimePoint{} is 1970-01-01T00:00:00Z, so a member holding exactly that instant counts as
    // empty.
    case JSONFieldType::kTime: return fieldValue<TimePoint>(value) == TimePoint{};
    // A set optional is not empty, even when it holds "", 0, false or an empty list; only nullopt
    // is.
    default: return optionalFieldUnset(type, value);
  }
}

std::string fieldTimeText(TimePoint t, unsigned flags) {
  return (flags & kJSONBusTime) ? FormatBusTime(t) : FormatRFC3339Nano(t);
}

ordered fieldJSON(JSONFieldType type, unsigned flags, const void* value) {
  switch (type) {
    case JSONFieldType::kString: return fieldValue<std::string>(value);
    case JSONFieldType::kBool: return fieldValue<bool>(value);
    case JSONFieldType::kInt: return fieldValue<int>(value);
    case JSONFieldType::kInt64: return fieldValue<int64_t>(value);
    case JSONFieldType::kUint32: return fieldValue<uint32_t>(value);
    case JSONFieldType::kUint64: return fieldValue<uint64_t>(value);
    case JSONFieldType::kStrings: return fieldValue<std::vector<std::string>>(value);
    // The optionals are dereferenced unchecked here and below, which relies on writeJSONField
    // having dealt with nullopt on both of its branches.
    case JSONFieldType::kOptionalString: return *fieldValue<std::optional<std::string>>(value);
    case JSONFieldType::kOptionalInt64: return *fieldValue<std::optional<int64_t>>(value);
    case JSONFieldType::kOptionalBool: return *fieldValue<std::optional<bool>>(value);
    case JSONFieldType::kOptionalStrings: return *fieldValue<std::optional<std::vector<std::string>>>(value);
    case JSONFieldType::kTime: return fieldTimeText(fieldValue<TimePoint>(value), flags);
    case JSONFieldType::kOptionalTime: return fieldTimeText(*fieldValue<std::optional<TimePoint>>(value), flags);
  }
  return nullptr;
}

Error readTypedJSONField(const nlohmann::json& doc, const char* key, JSONFieldType type, unsigned flags,
                         void* value) {
  switch (type) {
    case JSONFieldType::kString: return JSONDecodeString(doc, key, fieldSlot<std::string>(value));
    case JSONFieldType::kBool: return JSONDecodeBool(doc, key, fieldSlot<bool>(value));
    case JSONFieldType::kInt: {
      int& out = fieldSlot<int>(value);
      // Starting from the current value means that an absent or null member writes back what was
      // there. A fraction such as 1.5 already fails in JSONDecodeInt64, so its error names int64;
      // a whole number too large for int fails in the range check and names int.
      int64_t v = out;
      BASE_RETURN_IF_ERROR(JSONDecodeInt64(doc, key, v));
      // Narrowing would turn a number out of range into another, valid one.
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        return Errorf("json: cannot unmarshal number %d into field %s of type int", v, key);
      }
      out = static_cast<int>(v);
      return Error();
    }
    case JSONFieldType::kInt64: return JSONDecodeInt64(doc, key, fieldSlot<int64_t>(value));
    case JSONFieldType::kUint64: {
      uint64_t& out = fieldSlot<uint64_t>(value);
      int64_t v = static_cast<int64_t>(out);
      BASE_RETURN_IF_ERROR(JSONDecodeInt64(doc, key, v));
      if (v < 0) return Errorf("json: cannot unmarshal number into field %s of type uint64", key);
      out = static_cast<uint64_t>(v);
      return Error();
    }
    case JSONFieldType::kUint32: {
      uint32_t& out = fieldSlot<uint32_t>(value);
      int64_t v = out;
      BASE_RETURN_IF_ERROR(JSONDecodeInt64(doc, key, v));
      // The comparison is done in 64 bits: 4294967295 passes and 4294967296 is refused. Unchecked,
      // the cast would turn -1 into 4294967295.
      if (v < 0 || v > int64_t{UINT32_MAX}) {
        return Errorf("json: cannot unmarshal number %d into field %s of type uint32", v, key);
      }
      out = static_cast<uint32_t>(v);
      return Error();
    }
    case JSONFieldType::kStrings: return JSONDecodeStrings(doc, key, fieldSlot<std::vector<std::string>>(value));
    case JSONFieldType::kOptionalString:
      return JSONDecodeOptionalString(doc, key, fieldSlot<std::optional<std::string>>(value));
    case JSONFieldType::kOptionalInt64:
    case JSONFieldType::kOptionalBool:
    case JSONFieldType::kOptionalStrings: {
      const nlohmann::json* v = JSONMember(doc, key);
      // The decode helpers succeed on a null without touching a number or bool, so without this
      // return a null would set the optional to 0 or false.
      if (!v || v->is_null()) return Error();
      if (type == JSONFieldType::kOptionalInt64) {
        int64_t n = 0;
        BASE_RETURN_IF_ERROR(JSONDecodeInt64(doc, key, n));
        fieldSlot<std::optional<int64_t>>(value) = n;
      } else if (type == JSONFieldType::kOptionalBool) {
        bool b = false;
        BASE_RETURN_IF_ERROR(JSONDecodeBool(doc, key, b));
        fieldSlot<std::optional<bool>>(value) = b;
      } else {
        std::vector<std::string> list;
        BASE_RETURN_IF_ERROR(JSONDecodeStrings(doc, key, list));
        fieldSlot<std::optional<std::vector<std::string>>>(value) = std::move(list);
      }
      return Error();
    }
    case JSONFieldType::kTime:
    case JSONFieldType::kOptionalTime: {
      std::string text;
      BASE_RETURN_IF_ERROR(JSONDecodeString(doc, key, text));
      // An absent member, a null and "" all arrive here with the text empty, and nothing is
      // stored.
      if (text.empty()) return Error();
      auto t = ParseRFC3339(text);
      // A strict field returns before the member is touched. Otherwise a text such as "soon"
      // succeeds and overwrites the member with the zero time, or nullopt for an optional.
      if (!t && (flags & kJSONStrictTime)) return t.error();
      if (type == JSONFieldType::kOptionalTime) {
        fieldSlot<std::optional<TimePoint>>(value) = t ? std::optional<TimePoint>(*t) : std::nullopt;
      } else {
        fieldSlot<TimePoint>(value) = t ? *t : TimePoint{};
      }
      return Error();
    }
  }
  return Error();
}

}  // namespace

void writeJSONField(nlohmann::ordered_json& doc, const char* key, JSONFieldType type, unsigned flags,
                    const void* value) {
  if (flags & kJSONOmitEmpty) {
    if (fieldEmpty(type, value)) return;
  } else if (optionalFieldUnset(type, value)) {
    doc[key] = nullptr;
    return;
  }
  // Indexing turns a null document into an object and appends a new key at its end, so table order
  // becomes text order. A key already there keeps its place and gets the new value.
  doc[key] = fieldJSON(type, flags, value);
}

Error readJSONField(const nlohmann::json& doc, const char* key, JSONFieldType type, unsigned flags, void* value,
                    JSONFieldErrors errors) {
  Error err = readTypedJSONField(doc, key, type, flags, value);
  // This replaces the text of every failure, a number out of range or a strict time included, so
  // only the key survives.
  if (err && errors == JSONFieldErrors::kWrongType) return Errorf("json: cannot decode field %q: wrong type", key);
  return err;
}

}  // namespace base::detail
