// The answers and request readings the routes of the fake service share
// (defined in fake_service.cpp).
#pragma once

#include <optional>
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

}  // namespace pellmorbus::testing
