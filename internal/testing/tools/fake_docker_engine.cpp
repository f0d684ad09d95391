// The fake docker's `system dial-stdio`: one HTTP request of the engine API
// read from standard input, answered as scripted (a create by default).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/testing/tools/fake_docker_parts.h"
#include "internal/testing/tools/fake_io.h"

namespace fake_docker {

// ---- system dial-stdio ----

// Reads one request (headers and a Content-Length body) from stdin.
std::string fdReadRequest() {
  // The header end is searched for again before each read, since a request may arrive in pieces.
  // Until it is found, want stays npos and nothing can end the loop but the end of input or a read
  // error; then the part that has arrived is returned. With the blank line at offset 100 and a
  // Content-Length of 20, want is 100 + 4 + 20 = 124 bytes.
  std::string req;
  char buf[4096];
  size_t headerEnd = std::string::npos;
  size_t want = std::string::npos;
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = req.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::string lower = req.substr(0, headerEnd);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // Starting the pattern at CRLF matches the name only at the start of a header line, and
        // lower stops before the body, so body text cannot match. The 17 skips the pattern itself;
        // strtoul passes over the space that follows. Without the header the length is 0.
        size_t cl = lower.find("\r\ncontent-length:");
        size_t len = cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
        want = headerEnd + 4 + len;
      }
    }
    if (want != std::string::npos && req.size() >= want) break;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  return req;
}

// Appends to one array, so the log keeps the order of the calls. fdCmdDialStdio relies on this to
// show which of two things came first.
void fdLogEvent(const std::string& event) {
  if (!fdLog.contains("events")) fdLog["events"] = json::array();
  fdLog["events"].push_back(event);
}

std::string fdHTTP(int status, const std::string& reason, const std::string& body,
                   const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Creates the container that a create request describes; the Id.
std::string fdCreateFromEngine(const std::string& target, const std::string& body) {
  std::string name;
  size_t q = target.find("name=");
  if (q != std::string::npos) {
    // Undoes the URL encoding up to the next '&': "name=a%2Db+c" gives "a-b c". A '%' without two
    // characters after it is copied as it stands.
    for (size_t i = q + 5; i < target.size() && target[i] != '&'; ++i) {
      if (target[i] == '%' && i + 2 < target.size()) {
        name += static_cast<char>(std::strtol(target.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        name += target[i] == '+' ? ' ' : target[i];
      }
    }
  }
  // Parsing without exceptions: a body that is not JSON becomes an empty object, so the container
  // is still made, with the defaults below.
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded()) req = json::object();
  json c = json::object();
  c["labels"] = req.value("Labels", json::object());
  c["env"] = req.value("Env", json::array());
  c["user"] = req.value("User", "");
  c["image"] = req.value("Image", "");
  c["engine"] = true;
  json mounts = json::array();
  json host = req.value("HostConfig", json::object());
  for (const auto& m : host.value("Mounts", json::array())) {
    mounts.push_back(json{{"type", m.value("Type", "")},
                          {"source", m.value("Source", "")},
                          {"target", m.value("Target", "")},
                          {"readonly", m.value("ReadOnly", false)}});
  }
  // Tmpfs is an object of target to options, not a list like Mounts. Its entries join the same
  // array but have no source, so fdMapPath and fdMapText pass over them.
  const json tmpfs = host.value("Tmpfs", json::object());
  for (auto& [dst, opts] : tmpfs.items()) {
    mounts.push_back(json{{"type", "tmpfs"}, {"target", dst}, {"options", opts}});
  }
  c["mounts"] = mounts;
  c["network"] = host.value("NetworkMode", "");
  // An empty result means the name is taken; fdCmdDialStdio turns it into the 409 answer.
  return fdWithState([&](json& st) -> std::string {
    if (st["containers"].contains(name)) return "";
    fdCreateContainer(st, name, c);
    return st["containers"][name].value("id", std::string());
  });
}

[[noreturn]] void fdCmdDialStdio() {
  std::string req = fdReadRequest();
  fdLog["request"] = req;
  fdLogEvent("request-read");
  std::string line = req.substr(0, req.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string target = line.size() > method.size() + 1 ? line.substr(method.size() + 1) : "";
  target = target.substr(0, target.find(' '));
  size_t bodyAt = req.find("\r\n\r\n");
  std::string body = bodyAt == std::string::npos ? "" : req.substr(bodyAt + 4);
  // Scripted answers form a queue: the first is removed as it is taken, so one run uses up one
  // answer. Null means none is left and the request is answered by the rules below.
  json answer = fdWithState([&](json& st) {
    if (st["dial"].empty()) return json();
    json a = st["dial"][0];
    st["dial"].erase(0);
    return a;
  });
  std::string response;
  int code = 0;
  if (!answer.is_null()) {
    response = answer.value("raw", "");
    code = answer.value("exit", 0);
    // A scripted answer can create the container as well. The raw response is sent whatever came
    // of that, so a test can have the container exist although the answer reports a failure.
    if (answer.value("create", false) && target.compare(0, 19, "/containers/create?") == 0) {
      fdCreateFromEngine(target, body);
    }
  } else if (method == "GET" && target == "/_ping") {
    response = fdHTTP(200, "OK", "OK", "text/plain; charset=utf-8");
  } else if (method == "POST" && target.compare(0, 19, "/containers/create?") == 0) {
    std::string id = fdCreateFromEngine(target, body);
    if (id.empty()) {
      response = fdHTTP(409, "Conflict", "{\"message\":\"Conflict. The container name is already in use\"}\n");
    } else {
      response = fdHTTP(201, "Created", "{\"Id\":\"" + id + "\",\"Warnings\":[]}\n");
    }
  } else {
    response = fdHTTP(404, "Not Found", "{\"message\":\"page not found\"}\n");
  }
  fake_io::writeAll(1, response);
  fdLogEvent("response-written");
  // Wait until the reader has taken every byte out of the pipe, or has
  // closed its end of our standard input. A close noticed while bytes are
  // still in the pipe came before the response was read.
  bool stdinClosed = false;
  bool drainedFirst = true;
  for (;;) {
    int pending = 0;
    // FIONREAD on standard output tells how many bytes of the response are still unread in the
    // pipe. Zero ends the wait, and so does a failing call, as when the descriptor does not
    // support the request.
    if (::ioctl(1, FIONREAD, &pending) != 0 || pending == 0) break;
    pollfd p{0, POLLIN, 0};
    // The timeout of 5 ms leads back to the byte count, because the reader emptying the pipe does
    // not wake this poll.
    if (::poll(&p, 1, 5) <= 0) continue;
    char b[4096];
    if ((p.revents & (POLLHUP | POLLERR)) || ((p.revents & POLLIN) && ::read(0, b, sizeof b) == 0)) {
      stdinClosed = true;
      // The bytes may have been read between the first count and the poll, so they are counted
      // again once the close is seen. Only bytes left over now prove that the close came first.
      pending = 0;
      drainedFirst = ::ioctl(1, FIONREAD, &pending) == 0 && pending == 0;
      break;
    }
  }
  // The engine ends the connection after its answer.
  ::close(1);
  // The order of the two events is the result here. In the other branch the response counts as
  // read first, and standard input is then read to its end unless its close was already seen.
  if (stdinClosed && !drainedFirst) {
    fdLogEvent("stdin-closed");
    fdLogEvent("response-read");
  } else {
    fdLogEvent("response-read");
    char b[4096];
    while (!stdinClosed && ::read(0, b, sizeof b) > 0) {
    }
    fdLogEvent("stdin-closed");
  }
  fdStdin = req;
  fdExit(code, "", "");
}

}  // namespace fake_docker
