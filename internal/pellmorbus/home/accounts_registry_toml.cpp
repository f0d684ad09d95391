// The registry's own text format: reader and writer.
#include <re2/re2.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts_registry.h"

namespace pellmorbus::detail {

namespace {

// The dot is part of the test: `[principals]` lacks it, and `[[principals.x]]` leaves
// `[principals.x]` after the outer brackets are cut, so both count as unknown sections.
constexpr std::string_view kSectionPrefix = "principals.";

// Cuts a "#" comment that stands outside a double-quoted string.
std::string_view stripComment(std::string_view line) {
  // `home = "~/h#1" # x` is cut at the second `#`. An unclosed quote hides any later `#`, and the
  // line comes back whole.
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_string) {
      // Without the skip, the escaped quote in `"a\"#b"` would end the string and the `#` would
      // cut the value short.
      if (c == '\\') {
        ++i;  // the next character is ordinary
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

// A decimal integer with an optional sign .
// An unknown key as a message shows it: quoted, so no byte of a damaged
// file reaches a terminal as it is, and cut when long.
constexpr size_t kShownKeyBytes = 40;
// The cut is made on bytes before quoting, so the shown text can be longer than the limit: 40
// bytes of 0x1b come out as 160 characters.
std::string shownKey(std::string_view key) {
  if (key.size() <= kShownKeyBytes) return base::Quote(key);
  return base::Sprintf("%q (the first %d of %d bytes)", key.substr(0, kShownKeyBytes), kShownKeyBytes, key.size());
}

std::optional<int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  // Takes off one sign only, so `+-1` leaves `-1` and fails the digit check.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read as unsigned because the magnitude of INT64_MIN is one more than INT64_MAX. Digits too
  // many even for 64 unsigned bits fail in `from_chars`.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // INT64_MIN is returned by name, since its magnitude has no positive int64_t to negate.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

// The writer puts names into section headers unquoted, so this pattern is also what keeps `]`,
// `#`, quotes and line breaks out of them. The first character must be a letter or digit, and the
// longest name has 80.
bool isSavedAccountName(std::string_view name) {
  static const RE2 pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$");
  return RE2::FullMatch(name, pattern);
}

base::Result<std::string> parseTOMLString(std::string_view value) {
  // The size test matters for a lone `"`, which is both the first and the last character.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
    return std::unexpected(base::Error::New("expected a quoted string"));
  }
  // Only the two ends were checked so far; a bare quote in the middle, as in `"a"b"`, is refused
  // here.
  return base::Unquote(value);
}

std::string quoteTOMLString(std::string_view value) { return base::Quote(value); }

// One pass over the lines, with `table` as the only state: until the first section header keys are
// top-level, and afterwards they belong to the latest account, with no way back. A repeated key
// overwrites the earlier value, while a repeated section is an error.
base::Result<principalRegistry> parsePrincipalRegistryTOML(std::string_view data) {
  principalRegistry registry;
  // Created even for empty input, so validation sees an empty table and not a missing one.
  registry.Accounts.emplace();
  principalRecord* table = nullptr;  // the table being filled, if any
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    std::string_view raw;
    if (end == std::string_view::npos) {
      raw = data.substr(pos);
      pos = data.size();
    } else {
      raw = data.substr(pos, end - pos);
      pos = end + 1;
    }
    // Counted before blank and comment lines are skipped, so messages give the line's place in the
    // file.
    ++line_number;
    // Done before the length check, so the carriage return of a CRLF ending does not count towards
    // the limit.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kPrincipalRegistryMaxLine) {
      return std::unexpected(base::Errorf("line %d is longer than %d bytes", line_number,
                                          kPrincipalRegistryMaxLine));
    }
    std::string_view line = base::TrimSpace(stripComment(raw));
    if (line.empty()) continue;

    if (line.front() == '[') {
      if (line.size() < 2 || line.back() != ']') {
        return std::unexpected(base::Errorf("line %d has an unterminated section", line_number));
      }
      std::string_view section = base::TrimSpace(line.substr(1, line.size() - 2));
      if (!base::HasPrefix(section, kSectionPrefix)) {
        return std::unexpected(base::Errorf("line %d has an unknown section", line_number));
      }
      // Not trimmed after the prefix: `[ principals.x ]` is accepted, but `[principals. x]` fails
      // the name check.
      std::string name(section.substr(kSectionPrefix.size()));
      if (!isSavedAccountName(name)) {
        return std::unexpected(base::Errorf("line %d has an invalid account name", line_number));
      }
      auto [it, inserted] = registry.Accounts->emplace(name, principalRecord{});
      if (!inserted) {
        return std::unexpected(base::Errorf("line %d repeats account %q", line_number, name));
      }
      // Later inserts do not move the nodes of a std::map, so the pointer stays good while the
      // parse goes on.
      table = &it->second;
      continue;
    }

    // Splits at the first `=`, so a quoted value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(base::Errorf("line %d must contain =", line_number));
    }
    std::string key(base::TrimSpace(line.substr(0, eq)));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));

    if (table == nullptr) {
      if (key == "schema_version") {
        auto version = parseDecimal(value);
        if (!version) {
          return std::unexpected(base::Errorf("line %d has an invalid schema_version", line_number));
        }
        // Any int64_t passes here; which versions are supported is for validation to say.
        registry.SchemaVersion = *version;
      } else if (key == "active") {
        auto active = parseTOMLString(value);
        if (!active) {
          return std::unexpected(base::Errorf("line %d has an invalid active value", line_number));
        }
        registry.Active = std::move(*active);
      } else if (key == "legacy_ferlins_adoption_id") {
        // The value must still be a well-formed string, but it is not kept, so the next write
        // leaves the key out.
        if (!parseTOMLString(value)) {
          return std::unexpected(
              base::Errorf("line %d has an invalid legacy_ferlins_adoption_id", line_number));
        }
      } else {
        return std::unexpected(base::Errorf("line %d has an unknown key %s", line_number, shownKey(key)));
      }
      continue;
    }

    // The value is read before the key is looked at, so `bogus = 3` is reported as an invalid
    // string and not as an unknown key.
    auto text = parseTOMLString(value);
    if (!text) {
      return std::unexpected(base::Errorf("line %d has an invalid string", line_number));
    }
    if (key == "origin") {
      table->Origin = std::move(*text);
    } else if (key == "account") {
      table->Account = std::move(*text);
    } else if (key == "home") {
      table->Home = std::move(*text);
    } else {
      return std::unexpected(base::Errorf("line %d has an unknown account key %s", line_number, shownKey(key)));
    }
  }
  return registry;
}

std::string encodePrincipalRegistryTOML(int64_t schema_version, std::string_view active,
                                        const principalTable& accounts) {
  std::string out;
  out += "schema_version = " + std::to_string(schema_version) + "\n";
  // Must come before the tables, because the reader takes `active` as a top-level key only ahead
  // of the first section.
  out += "active = " + quoteTOMLString(active) + "\n";
  for (const auto& [name, record] : accounts) {  // std::map: ascending byte order
    out += "\n[principals." + name + "]\n";
    out += "origin = " + quoteTOMLString(record.Origin) + "\n";
    out += "account = " + quoteTOMLString(record.Account) + "\n";
    out += "home = " + quoteTOMLString(record.Home) + "\n";
  }
  return out;
}

}  // namespace pellmorbus::detail
