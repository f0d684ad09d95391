// Reading a record from an answer whose fields are taken as they come: every
// field of the table (json_record.h) is read on its own, as ReadJSONFields
// reads it, and one that fails (a value of another kind, a number that is
// not whole) is passed over, keeping the member's value, while the fields
// after it are still read.
//
//   constexpr base::JSONField<Poll> kPollFields[] = {
//       {"status", &Poll::Status},
//       {"interval", &Poll::Interval},
//   };
//   Poll poll;
//   base::ReadJSONFieldsLenient(reply, poll, kPollFields);
#pragma once

#include <span>
#include <type_traits>

#include "internal/base/json_record.h"

namespace base {

template <class T>
void ReadJSONFieldsLenient(const nlohmann::json& doc, T& record,
                           std::span<const JSONField<std::type_identity_t<T>>> fields) {
  for (const auto& f : fields) {
    (void)detail::readJSONField(doc, f.key(), f.type(), f.flags(), f.in(record), JSONFieldErrors::kUnmarshal);
  }
}

}  // namespace base
