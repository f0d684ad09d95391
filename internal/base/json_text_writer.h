// Compact JSON written straight into a string, for the hot paths that know
// their members and would otherwise build a json object only to encode it.
// The writer places the commas and colons; keys stand in the order given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace base {

// A key spelled in the source, checked when compiled to need no escaping
// (printable ASCII other than the quote, the backslash, "<", ">" and "&"),
// so the writer copies it as it stands.
class JSONLiteralKey {
 public:
  consteval JSONLiteralKey(const char* key) : key_(key) {  // NOLINT: implicit from a literal
    for (char c : key_) {
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') throw "key needs escaping";
    }
  }
  std::string_view view() const { return key_; }

 private:
  std::string_view key_;
};

class JSONTextWriter {
 public:
  explicit JSONTextWriter(std::string& out) : out_(out) {}

  JSONTextWriter& BeginObject() { return open('{'); }
  JSONTextWriter& EndObject() { return close('}'); }
  JSONTextWriter& BeginArray() { return open('['); }
  JSONTextWriter& EndArray() { return close(']'); }

  // A member's key; its value is what is written next.
  JSONTextWriter& Key(std::string_view key) {
    separate();
    AppendJSONString(out_, key);
    out_ += ':';
    after_key_ = true;
    return *this;
  }
  JSONTextWriter& LiteralKey(JSONLiteralKey key) {
    separate();
    out_ += '"';
    out_ += key.view();
    out_ += "\":";
    after_key_ = true;
    return *this;
  }
  JSONTextWriter& String(std::string_view s) {
    separate();
    AppendJSONString(out_, s);
    return *this;
  }
  JSONTextWriter& Int(int64_t n) {
    separate();
    out_ += std::to_string(n);
    return *this;
  }
  JSONTextWriter& Bool(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
  }
  // A json value, in its compact encoding.
  JSONTextWriter& Value(const nlohmann::json& v) {
    separate();
    AppendJSONCompact(out_, v);
    return *this;
  }
  JSONTextWriter& Value(const nlohmann::ordered_json& v) {
    separate();
    AppendJSONCompact(out_, v);
    return *this;
  }
  // A value already encoded as JSON text.
  JSONTextWriter& Raw(std::string_view encoded) {
    separate();
    out_ += encoded;
    return *this;
  }

 private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }
  JSONTextWriter& open(char c) {
    separate();
    out_ += c;
    first_ = true;
    return *this;
  }
  JSONTextWriter& close(char c) {
    out_ += c;
    first_ = false;
    return *this;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace base
