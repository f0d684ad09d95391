// The answers, request readings and minted ids the routes of the fake service
// share (defined in fake_service.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

// An answer whose body is the JSON text of body.
FakeHTTPResponse FakeJSONAnswer(int status, const nlohmann::json& body);
// A refusal in the service's error shape: {"code": code, "error": message}.
FakeHTTPResponse FakeCodeRefusal(int status, std::string_view code, std::string_view message);
// The string member key of a request body; "" where it is missing, is no
// string, or the body is no object.
std::string FakeBodyString(const nlohmann::json& body, const char* key);
// The string, or null.
nlohmann::json FakeNullable(const std::optional<std::string>& v);
// n characters drawn from alphabet with rng: the ids, codes and secrets the
// routes mint.
std::string FakeRandomText(std::mt19937_64& rng, std::string_view alphabet, size_t n);
// n lowercase hex digits drawn with rng.
std::string FakeRandomHex(std::mt19937_64& rng, size_t n);

}  // namespace pellmorbus::testing
