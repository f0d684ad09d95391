#include "internal/pellmorbus/manager/runtime_command_names.h"

#include <fcntl.h>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus::detail {

namespace {

constexpr size_t kScriptHeaderBytes = 16384;
constexpr size_t kWrapperLineBytes = 65536;
constexpr size_t kPaneCommandNameBytes = 128;
constexpr std::string_view kCutCharacters = " \t'\"`;(){}";

std::string_view cut(std::string_view word) {
  size_t b = word.find_first_not_of(kCutCharacters);
  if (b == std::string_view::npos) return {};
  size_t e = word.find_last_not_of(kCutCharacters);
  return word.substr(b, e - b + 1);
}

bool isShellInterpreter(std::string_view name) {
  return name == "sh" || name == "bash" || name == "dash" || name == "ksh" || name == "zsh";
}

std::vector<std::string> fieldsOnWhiteSpace(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view f : base::Fields(text)) {
    out.emplace_back(f);
  }
  return out;
}

std::string envCommandNameFrom(const std::vector<std::string>& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    std::string_view w = cut(words[i]);
    // 1.
    if (w.empty()) continue;
    if (w.find('=') != std::string_view::npos && !w.starts_with('-')) continue;
    // 2. and 3.
    if (w == "-a" || w == "--argv0" || w == "-C" || w == "--chdir") {
      ++i;
      continue;
    }
    if (w.starts_with("-a") || w.starts_with("--argv0=") || w.starts_with("-C") || w.starts_with("--chdir=")) continue;
    // 4.
    if (w == "-u" || w == "--unset") {
      ++i;
      continue;
    }
    if (w.starts_with("-u") || w.starts_with("--unset=")) continue;
    // 5.
    if ((w == "-S" || w == "--split-string") && i + 1 < words.size()) {
      std::string r = envCommandName(splitShellFields(base::TrimSpace(words[i + 1])));
      if (r.empty()) r = envCommandNameFrom(words, i + 1);
      if (!r.empty()) return r;
      ++i;
      continue;
    }
    // 6.
    if (w.starts_with("--split-string=")) {
      std::string r = envCommandName(splitShellFields(base::TrimSpace(w.substr(15))));
      if (!r.empty()) return r;
      continue;
    }
    // 7.
    if (w.starts_with("-S")) {
      std::string joined(w.substr(2));
      for (size_t j = i + 1; j < words.size(); ++j) joined += " " + words[j];
      std::string r = envCommandName(splitShellFields(base::TrimSpace(joined)));
      if (!r.empty()) return r;
      continue;
    }
    // 8.
    if (w.starts_with('-') || (w.starts_with('$') && w.find('/') == std::string_view::npos)) continue;
    // 9.
    return base::filepath::Base(w);
  }
  return "";
}

}  // namespace

bool isSafePaneCommandName(std::string_view name) {
  return !name.empty() && name.size() <= kPaneCommandNameBytes &&
         name.find_first_of(std::string_view("/\\\r\n\0", 5)) == std::string_view::npos && !containsSecretValue(name);
}

std::vector<std::string> splitShellFields(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool escape = false;
  char quote = 0;
  for (char c : line) {
    if (escape) {
      word += c;
      escape = false;
    } else if (c == '\\' && quote != '\'') {
      escape = true;
    } else if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else {
      word += c;
    }
  }
  if (escape) word += '\\';
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string envCommandName(const std::vector<std::string>& words) { return envCommandNameFrom(words, 0); }

std::string shellExecCommandName(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = cut(words[i]);
    if (w.empty() || w.find('=') != std::string_view::npos) continue;
    if (w.starts_with('-')) {
      if (w == "-a" && i + 1 < words.size()) ++i;
      continue;
    }
    if (w.starts_with('$') && w.find('/') == std::string_view::npos) continue;
    std::string name = base::filepath::Base(w);
    if (name != "env") return name;
    std::string viaEnv = envCommandName(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                                 words.end()));
    return viaEnv.empty() ? "env" : viaEnv;
  }
  return "";
}

std::vector<std::string> shellWrapperExecCommandNames(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > kWrapperLineBytes) break;
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> words = splitShellFields(line);
    for (size_t i = 0; i < words.size(); ++i) {
      if (cut(words[i]) != "exec") continue;
      std::string name = shellExecCommandName(
          std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end()));
      if (isSafePaneCommandName(name) && seen.insert(name).second) out.push_back(name);
      break;
    }
  }
  return out;
}

std::vector<std::string> runtimeScriptCommandNames(const std::string& path) {
  // 1.
  auto fd = base::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return {};
  auto text = base::ReadAll(fd->get(), kScriptHeaderBytes);
  if (!text) return {};
  // 2.
  std::string_view first = *text;
  first = base::TrimSpace(first.substr(0, first.find('\n')));
  if (!first.starts_with("#!")) return {};
  // 3.
  std::vector<std::string> words = fieldsOnWhiteSpace(first.substr(2));
  if (words.empty()) return {};
  std::string interpreter = base::filepath::Base(words[0]);
  // 4.
  if (interpreter == "env") {
    std::string command = envCommandNameFrom(words, 1);
    if (command.empty()) return {"env"};
    if (isShellInterpreter(command)) {
      auto names = shellWrapperExecCommandNames(*text);
      if (!names.empty()) return names;
    }
    return {"env", command};
  }
  // 5.
  if (isShellInterpreter(interpreter)) {
    auto names = shellWrapperExecCommandNames(*text);
    if (!names.empty()) return names;
  }
  // 6.
  return {interpreter};
}

std::set<std::string> expectedRuntimeCommandNames(std::string_view firstWord, std::string_view commandPath,
                                                  std::string_view runtimePath) {
  std::set<std::string> names;
  auto add = [&](std::string_view name) {
    if (isSafePaneCommandName(name)) names.insert(std::string(name));
  };
  if (!firstWord.empty()) add(base::filepath::Base(firstWord));
  if (!commandPath.empty()) add(base::filepath::Base(commandPath));
  if (!runtimePath.empty()) {
    add(base::filepath::Base(runtimePath));
    for (const auto& name : runtimeScriptCommandNames(std::string(runtimePath))) add(name);
  }
  return names;
}

}  // namespace pellmorbus::detail
