// Local identifiers of the store's rows.
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus::detail {

base::Result<std::string> NewLocalID(std::string_view kind) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const size_t length = kind == "gen" ? 24 : 28;
  uint8_t buf[64];
  BASE_RETURN_IF_ERROR(RandomRead(std::span<uint8_t>(buf, length)));
  std::string out(kind);
  out.push_back('_');
  for (size_t i = 0; i < length; ++i) out.push_back(kAlphabet[buf[i] & 63]);
  return out;
}

}  // namespace pellmorbus::detail
