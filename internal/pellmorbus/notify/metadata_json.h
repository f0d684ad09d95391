// The JSON of the private cloud files: the metadata record and the
// notification index (two-space indentation and one final line feed;
// unknown keys ignored, a missing key read as empty, a key of another type
// refused).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus::detail {

std::string encodePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& metadata);
base::Result<PrivateCloudMessageMetadata> decodePrivateCloudMessageMetadata(std::string_view bytes);
std::string encodePrivateNotificationIndex(std::string_view local_message_id);
// The index's "local_message_id".
base::Result<std::string> decodePrivateNotificationIndex(std::string_view bytes);

}  // namespace pellmorbus::detail

namespace pellmorbus::detail {
// The refs as the protocol's isSafeRefs judges them.
bool cloudMessageRefsAreSafe(const Refs& refs);
}  // namespace pellmorbus::detail
