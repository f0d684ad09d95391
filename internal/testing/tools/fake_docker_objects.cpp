// The fake docker's containers, volumes, networks and images: create,
// inspect, ps, volume/network/image commands, pull and throw-away runs.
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

// ---- argument parsing of create ----

bool fdCreateTakesValue(const std::string& flag) {
  // A flag that is missing here counts as a switch. If it does take a value, fdCmdCreate would
  // read that value as the image name, so a new flag with a separate value has to be added to this
  // list.
  static const char* withValue[] = {"--name", "--label", "-l", "--mount", "--tmpfs", "-e", "--env", "--user", "-u",
                                    "--network", "--net", "--entrypoint", "--add-host", "--security-opt",
                                    "--cap-drop", "--cap-add", "--pids-limit", "--memory", "-m", "--cpus", "--ipc",
                                    "-v", "--volume", "-w", "--workdir", "--hostname", "-h", "--restart"};
  for (const char* f : withValue) {
    if (flag == f) return true;
  }
  return false;
}

// Turns "type=volume,src=data,dst=/state,readonly" into type volume, source data, target /state
// and readonly true. Unknown keys are dropped, and a key given twice keeps its last value.
json fdParseMount(const std::string& spec) {
  json m = json::object();
  m["readonly"] = false;
  size_t start = 0;
  // The <= lets an empty spec or a trailing comma yield one last empty part, which matches no key.
  // The loop ends through the break when no comma is left.
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string part = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t eq = part.find('=');
    std::string k = part.substr(0, eq), v = eq == std::string::npos ? "" : part.substr(eq + 1);
    if (k == "type") m["type"] = v;
    if (k == "src" || k == "source") m["source"] = v;
    if (k == "dst" || k == "target" || k == "destination") m["target"] = v;
    // A bare "readonly" has no value and means true; "readonly=false" or any other text means
    // false.
    if (k == "readonly" || k == "ro") m["readonly"] = (v.empty() || v == "true" || v == "1");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return m;
}

// Splits at the first '=' only: "a=b=c" is label a with the value "b=c", and "a" alone gets an
// empty value. A repeated label keeps the last value.
json fdLabelsFromFlags(const std::vector<std::string>& labels) {
  json out = json::object();
  for (const auto& l : labels) {
    size_t eq = l.find('=');
    out[l.substr(0, eq)] = eq == std::string::npos ? "" : l.substr(eq + 1);
  }
  return out;
}

// Stores c under name and replaces whatever is there, so both callers look for the name first,
// within the same fdWithState call. The id and the stopped state are set here and override any
// that c brings.
void fdCreateContainer(json& st, const std::string& name, json c) {
  c["id"] = fdNewID();
  c["running"] = false;
  // The exec commands put this directory in front of PATH, so programs in it are found before the
  // host's own.
  if (st.contains("default_bin") && st["default_bin"].is_string()) c["bin"] = st["default_bin"];
  json labels;
  // Injected labels replace the whole set that was asked for; they are not merged into it.
  if (fdFaultLabels(&labels)) c["labels"] = labels;
  st["containers"][name] = c;
}

[[noreturn]] void fdCmdCreate(const std::vector<std::string>& a) {
  std::string name, user, network, entrypoint;
  std::vector<std::string> labels, env;
  json mounts = json::array();
  size_t i = 1;
  for (; i < a.size(); ++i) {
    std::string f = a[i], v;
    // The first word that is not a flag is the image. What follows belongs to the container's
    // command, even if it begins with a dash.
    if (f.size() < 2 || f[0] != '-') break;
    size_t eq = f.find('=');
    // Only long flags are split at '='. "--label=a=b" becomes --label with "a=b", while in
    // "--label a=b" the flag has no '=' and its value is the next argument.
    if (eq != std::string::npos && f.compare(0, 2, "--") == 0) {
      v = f.substr(eq + 1);
      f = f.substr(0, eq);
    } else if (fdCreateTakesValue(f)) {
      if (i + 1 >= a.size()) fdExit(125, "", "flag needs an argument: " + f + "\n");
      v = a[++i];
    }
    // Flags that no line here picks up are accepted without effect, but they remain visible in the
    // stored args.
    if (f == "--name") name = v;
    if (f == "--label" || f == "-l") labels.push_back(v);
    if (f == "-e" || f == "--env") env.push_back(v);
    if (f == "--user" || f == "-u") user = v;
    if (f == "--network" || f == "--net") network = v;
    if (f == "--entrypoint") entrypoint = v;
    if (f == "--mount") mounts.push_back(fdParseMount(v));
    // For "/tmp:size=1m" the target is "/tmp", and options keeps the whole text, target included.
    if (f == "--tmpfs") mounts.push_back(json{{"type", "tmpfs"}, {"target", v.substr(0, v.find(':'))}, {"options", v}});
  }
  if (i >= a.size()) fdExit(125, "", "\"docker create\" requires at least 1 argument.\n");
  std::string image = a[i];
  json c = json::object();
  c["labels"] = fdLabelsFromFlags(labels);
  c["env"] = env;
  c["user"] = user;
  c["network"] = network;
  c["entrypoint"] = entrypoint;
  c["mounts"] = mounts;
  c["image"] = image;
  c["args"] = std::vector<std::string>(a.begin() + 1, a.end());
  c["cmd"] = std::vector<std::string>(a.begin() + static_cast<long>(i) + 1, a.end());
  // Returns the error text, empty on success. The name is captured by reference, so one that is
  // generated here is also the one used for the lookup of the id below.
  std::string err = fdWithState([&](json& st) -> std::string {
    if (name.empty()) name = "fake_" + fdNewID().substr(0, 8);
    if (st["containers"].contains(name)) {
      return "Error response from daemon: Conflict. The container name \"/" + name +
             "\" is already in use by container \"" + st["containers"][name].value("id", "") +
             "\". You have to remove (or rename) that container to be able to reuse that name.\n";
    }
    // The network has to be a key of the networks table; an empty one means the flag was not given
    // and is not checked.
    if (!network.empty() && !st["networks"].contains(network)) {
      return "Error response from daemon: network " + network + " not found\n";
    }
    fdCreateContainer(st, name, c);
    return "";
  });
  if (!err.empty()) fdExit(1, "", err);
  std::string id = fdWithState([&](json& st) { return st["containers"][name].value("id", std::string()); });
  fdExit(0, id + "\n", "");
}


// ---- inspect ----

std::string fdLabelsJSON(const json& labels) { return labels.is_null() ? "null" : labels.dump(); }

[[noreturn]] void fdCmdInspect(const std::string& kind, const std::vector<std::string>& a) {
  std::string format, ref;
  // a[0] is the command word. For volumes and networks a[1] is "inspect", so their arguments start
  // one later. The last word that is not an option becomes the reference.
  for (size_t i = kind == "container" ? 1 : 2; i < a.size(); ++i) {
    if ((a[i] == "--format" || a[i] == "-f") && i + 1 < a.size()) {
      format = a[++i];
    } else if (a[i].compare(0, 9, "--format=") == 0) {
      format = a[i].substr(9);
    } else if (a[i] == "--type" && i + 1 < a.size()) {
      // The value of --type is skipped too, or it would be taken for the reference.
      ++i;
    } else {
      ref = a[i];
    }
  }
  json labels;
  bool faulted = fdFaultLabels(&labels);
  auto [found, obj, missing] = fdWithState([&](json& st) -> std::tuple<bool, json, std::string> {
    if (kind == "container") {
      std::string name = fdFindContainer(st, ref);
      if (name.empty()) return {false, json(), fdMissingText(st, ref, "Error: No such object: " + ref)};
      return {true, st["containers"][name], ""};
    }
    const char* table = kind == "volume" ? "volumes" : "networks";
    if (!st[table].contains(ref)) {
      return {false, json(), fdMissingText(st, ref, "Error: No such " + kind + ": " + ref)};
    }
    return {true, st[table][ref], ""};
  });
  if (!found) fdExit(1, "", missing);
  // The injected labels go into the copy that is printed; the stored object keeps its own.
  if (faulted) obj["labels"] = labels;
  std::string out;
  // Both templates read the same field, because labels lie at the top level of each stored object
  // whatever its kind. Null prints as "null", which is what a volume made by fdCmdRun has, while a
  // created object without labels prints "{}".
  if (format == "{{json .Config.Labels}}" || format == "{{json .Labels}}") {
    out = fdLabelsJSON(obj.value("labels", json()));
  } else if (format == "{{.State.Running}}" || format == "{{json .State.Running}}") {
    out = obj.value("running", false) ? "true" : "false";
  } else if (format == "{{.State.Status}}") {
    // The state holds only a running flag, so a container that was never started also reports
    // "exited".
    out = obj.value("running", false) ? "running" : "exited";
  } else if (format == "{{.Id}}" || format == "{{.ID}}") {
    out = obj.value("id", "");
  } else if (format.empty()) {
    // Prints the stored object as a list of one, with this program's own field names rather than
    // the engine's.
    out = "[" + obj.dump(4) + "]";
  } else {
    // An unknown template fails with a message of its own instead of printing something a caller
    // could mistake for an answer.
    fdExit(1, "", "fake docker: unsupported format " + format + "\n");
  }
  fdExit(0, out + "\n", "");
}

// ---- ps ----

bool fdPsMatches(const std::string& name, const json& c, const std::vector<std::string>& filters, bool all) {
  if (!all && !c.value("running", false)) return false;
  // A container must pass every filter, including several with the same key. A key that is not
  // handled here excludes nothing.
  for (const auto& f : filters) {
    size_t eq = f.find('=');
    std::string k = f.substr(0, eq), v = eq == std::string::npos ? "" : f.substr(eq + 1);
    if (k == "label") {
      // The value may hold an '=' of its own: "label=a" asks only that label a exists, "label=a=b"
      // also that its value is "b".
      size_t eq2 = v.find('=');
      std::string lk = v.substr(0, eq2);
      const json& labels = c.value("labels", json());
      if (!labels.is_object() || !labels.contains(lk)) return false;
      if (eq2 != std::string::npos && labels[lk] != v.substr(eq2 + 1)) return false;
    } else if (k == "name") {
      std::regex re(v);
      // The pattern is searched for in the name with a leading slash and need not cover all of it:
      // "web" also finds "web2", while "^/web$" finds only "web".
      if (!std::regex_search("/" + name, re)) return false;
    } else if (k == "status") {
      // Any status other than "running" matches the containers that are not running.
      if ((v == "running") != c.value("running", false)) return false;
    }
  }
  return true;
}

[[noreturn]] void fdCmdPs(const std::vector<std::string>& a) {
  bool all = false, quiet = false;
  std::vector<std::string> filters;
  std::optional<std::string> format;
  for (size_t i = 1; i < a.size(); ++i) {
    // f stays bound to this flag even after ++i below has moved on to its value, so the later
    // tests in this round still compare the flag and never the value.
    const std::string& f = a[i];
    if (f == "--format" && i + 1 < a.size()) format = a[++i];
    if (f == "-a" || f == "--all") all = true;
    if (f == "-q" || f == "--quiet") quiet = true;
    if (f == "-aq" || f == "-qa") all = quiet = true;
    if ((f == "--filter" || f == "-f") && i + 1 < a.size()) filters.push_back(a[++i]);
    if (f.compare(0, 9, "--filter=") == 0) filters.push_back(f.substr(9));
  }
  std::string out = fdWithState([&](json& st) -> std::string {
    // A scripted listing is printed as it stands; filters, format and the quiet flag do not touch
    // it.
    if (st.contains("ps_output") && st["ps_output"].is_string()) return st["ps_output"].get<std::string>();
    std::string o;
    for (auto& [name, c] : st["containers"].items()) {
      if (!fdPsMatches(name, c, filters, all)) continue;
      // A format wins over the quiet flag, since the line is finished here.
      if (format) {
        // {{.Names}} and {{.Image}}; the rest of the template as written.
        std::string line = *format;
        for (auto [key, value] : {std::pair<std::string, std::string>{"{{.Names}}", name},
                                  std::pair<std::string, std::string>{"{{.Image}}", c.value("image", "")}}) {
          // Searches again after each replacement, so a placeholder that occurs twice in the
          // template is filled in both places.
          for (size_t at; (at = line.find(key)) != std::string::npos;) line.replace(at, key.size(), value);
        }
        o += line + "\n";
        continue;
      }
      o += quiet ? c.value("id", "").substr(0, 12) + "\n" : c.value("id", "").substr(0, 12) + " " + name + "\n";
    }
    return o;
  });
  fdExit(0, out, "");
}

// Removes a tree without following links (volume contents).
void fdRemoveTree(const std::string& path) { fdRunQuietly({"rm", "-rf", "--", path}); }

// ---- volumes, networks, images ----

[[noreturn]] void fdCmdObject(const std::string& kind, const std::vector<std::string>& a) {
  if (a.size() < 2) fdExit(1, "", "fake docker: " + kind + " needs a command\n");
  const std::string& sub = a[1];
  // Whatever kind is not "volume" works on the networks table.
  const char* table = kind == "volume" ? "volumes" : "networks";
  // fdCmdInspect does not return, and neither does fdExit, so each branch below ends the program
  // and none falls through to the next.
  if (sub == "inspect") fdCmdInspect(kind, a);
  if (sub == "create") {
    std::vector<std::string> labels;
    std::string name, driver;
    for (size_t i = 2; i < a.size(); ++i) {
      if ((a[i] == "--label" || a[i] == "-l") && i + 1 < a.size()) {
        labels.push_back(a[++i]);
      } else if ((a[i] == "--driver" || a[i] == "-d") && i + 1 < a.size()) {
        driver = a[++i];
      } else if (a[i].compare(0, 8, "--label=") == 0) {
        labels.push_back(a[i].substr(8));
      } else {
        name = a[i];
      }
    }
    std::string err = fdWithState([&](json& st) -> std::string {
      // Creating a volume that exists succeeds and leaves its labels and driver as they were; for
      // a network it is an error.
      if (st[table].contains(name)) {
        if (kind == "network") return "Error response from daemon: network with name " + name + " already exists\n";
        return "";
      }
      json labelsJSON = fdLabelsFromFlags(labels);
      json faultLabels;
      if (fdFaultLabels(&faultLabels)) labelsJSON = faultLabels;
      st[table][name] = json{{"labels", labelsJSON}, {"driver", driver}, {"id", fdNewID()}};
      return "";
    });
    if (!err.empty()) fdExit(1, "", err);
    std::string id = fdWithState([&](json& st) { return st[table][name].value("id", std::string()); });
    // The two kinds answer differently: a volume prints its name, a network its id.
    fdExit(0, (kind == "volume" ? name : id) + "\n", "");
  }
  if (sub == "rm") {
    std::string out, err;
    fdWithState([&](json& st) {
      // A missing name does not stop the loop. For "rm a b c" without b, a and c are removed and
      // printed, b is reported on the error output, and the exit code is 1.
      for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "-f" || a[i] == "--force") continue;
        if (st[table].erase(a[i]) > 0) {
          // A removed volume's contents go with it.
          if (kind == "volume") fdRemoveTree(fdDir + "/volume-data/" + a[i]);
          out += a[i] + "\n";
        } else {
          err += fdMissingText(st, a[i], "Error: No such " + kind + ": " + a[i]);
        }
      }
      return 0;
    });
    fdExit(err.empty() ? 0 : 1, out, err);
  }
  if (sub == "ls") {
    std::string out = fdWithState([&](json& st) {
      std::string o;
      for (auto& [name, v] : st[table].items()) o += name + "\n";
      return o;
    });
    fdExit(0, out, "");
  }
  fdExit(1, "", "fake docker: unsupported " + kind + " command " + sub + "\n");
}

// Finds an image by the reference it is stored under, by its id or by one of its digests; null
// when nothing matches. As st is const, [] cannot add a key, so "images" must already be present.
json fdFindImage(const json& st, const std::string& ref) {
  for (auto& [key, img] : st["images"].items()) {
    if (key == ref || img.value("id", "") == ref) return img;
    for (const auto& d : img.value("repo_digests", json::array())) {
      if (d == ref) return img;
    }
  }
  return json();
}

[[noreturn]] void fdCmdImage(const std::vector<std::string>& a) {
  if (a.size() < 2 || a[1] != "inspect") fdExit(1, "", "fake docker: unsupported image command\n");
  std::string format, ref;
  for (size_t i = 2; i < a.size(); ++i) {
    if ((a[i] == "--format" || a[i] == "-f") && i + 1 < a.size()) {
      format = a[++i];
    } else {
      ref = a[i];
    }
  }
  json img = fdWithState([&](json& st) { return fdFindImage(st, ref); });
  if (img.is_null()) fdExit(1, "", "Error: No such image: " + ref + "\n");
  // Templates other than these two get the whole object, unlike fdCmdInspect, which rejects them.
  if (format == "{{json .RepoDigests}}") fdExit(0, img.value("repo_digests", json::array()).dump() + "\n", "");
  if (format == "{{.Id}}" || format == "{{.ID}}") fdExit(0, img.value("id", "") + "\n", "");
  fdExit(0, "[" + img.dump(4) + "]\n", "");
}

[[noreturn]] void fdCmdPull(const std::vector<std::string>& a) {
  // The last argument is the reference, so flags before it are ignored.
  std::string ref = a.size() > 1 ? a.back() : "";
  std::string digest = fdWithState([&](json& st) -> std::string {
    // "remote" holds what can be pulled. Pulling copies the entry into "images" under the same
    // reference, where fdFindImage then sees it; an entry that was already there is replaced.
    if (!st["remote"].contains(ref)) return "";
    json img = st["remote"][ref];
    // The id is added to the copy only. The remote entry stays without one, so a later pull
    // generates an id again.
    if (!img.contains("id")) img["id"] = "sha256:" + fdNewID();
    st["images"][ref] = img;
    auto ds = img.value("repo_digests", json::array());
    // An empty result means not found, so an image without digests needs some other text here to
    // count as pulled.
    return ds.empty() ? "sha256:none" : ds[0].get<std::string>();
  });
  if (digest.empty()) {
    fdExit(1, "", "Error response from daemon: manifest for " + ref + " not found: manifest unknown\n");
  }
  fdExit(0, "fake: Pulling from " + ref + "\nDigest: " + digest + "\nStatus: Downloaded newer image for " + ref + "\n",
         "");
}

// ---- run (throw-away containers on a volume) ----

// The directory that stands for a named volume's contents.
std::string fdVolumeDir(const std::string& name) { return fdDir + "/volume-data/" + name; }

// `run --rm [-i] [--user U] [--entrypoint E] [-v SRC:DST]... IMAGE ARG...`.
// The image must be known. With the entry point sh, only the pairing
// reader script and `rm -rf` of paths below a mount are understood; without
// one, `__daemon-auth-teardown ...` runs the program the state names
// ("teardown_program") with the mount targets mapped and standard input
// passed through. An image with "no_shell" lacks sh, one with
// "no_teardown" lacks the program.
[[noreturn]] void fdCmdRun(const std::vector<std::string>& a) {
  bool interactive = false;
  std::string entrypoint;
  json mounts = json::array();
  size_t i = 1;
  for (; i < a.size(); ++i) {
    const std::string& f = a[i];
    // Ends at the image, so dashes in the command behind it are left alone. Other flags, such as
    // --rm, match no branch and are skipped as switches without a value.
    if (f.empty() || f[0] != '-') break;
    if (f == "-i" || f == "--interactive") {
      interactive = true;
    } else if ((f == "--user" || f == "-u") && i + 1 < a.size()) {
      ++i;
    } else if (f == "--entrypoint" && i + 1 < a.size()) {
      entrypoint = a[++i];
    } else if ((f == "-v" || f == "--volume") && i + 1 < a.size()) {
      std::string mount = a[++i];
      size_t colon = mount.find(':');
      std::string src = mount.substr(0, colon), dst = colon == std::string::npos ? "" : mount.substr(colon + 1);
      // A source with a slash is a host path and is used unchanged; one without is a volume's
      // name.
      if (src.find('/') == std::string::npos) {
        // A named volume: created when missing, as Docker does.
        fdWithState([&](json& st) {
          // The labels are null, not an empty object, so that inspect can tell a volume made on
          // the way from one made by "volume create".
          if (!st["volumes"].contains(src)) st["volumes"][src] = json{{"labels", json()}, {"id", fdNewID()}};
          return 0;
        });
        ::mkdir((fdDir + "/volume-data").c_str(), 0700);
        ::mkdir(fdVolumeDir(src).c_str(), 0700);
        // From here on the source is the host directory, which is what fdMapText needs: with
        // "data:/state", a path /state/x leads to x in the directory of data.
        src = fdVolumeDir(src);
      }
      mounts.push_back(json{{"source", src}, {"target", dst}});
    }
  }
  if (i >= a.size()) fdExit(125, "", "docker: 'docker run' requires at least 1 argument.\n");
  const std::string image = a[i];
  const std::vector<std::string> cmd(a.begin() + static_cast<long>(i) + 1, a.end());
  // fdFindImage gives null for an unknown image, and a program that the state does not name comes
  // back empty; both are tested below.
  auto [img, program] = fdWithState([&](json& st) {
    return std::pair<json, std::string>{fdFindImage(st, image), st.value("teardown_program", std::string())};
  });
  if (img.is_null()) {
    fdExit(125, "",
           "Unable to find image '" + image + "' locally\ndocker: Error response from daemon: pull access denied for " +
               image + ", repository does not exist or may require 'docker login'.\n");
  }
  // Standard input is read here in full; fdExecHost later feeds it to the program through a pipe.
  if (interactive) fdReadStdin();
  // fdMapText looks at nothing but the mounts, so this small object can stand in for a stored
  // container.
  const json c = json{{"mounts", mounts}};
  if (entrypoint == "sh") {
    if (img.value("no_shell", false)) {
      fdExit(127, "",
             "docker: Error response from daemon: failed to create task for container: exec: \"sh\": executable "
             "file not found in $PATH: unknown.\n");
    }
    if (cmd.size() != 2 || cmd[0] != "-c") fdExit(2, "", "fake docker: run sh needs -c SCRIPT\n");
    const std::string& script = cmd[1];
    // Compared as a whole with the script that is passed, so a change of a single character on
    // either side ends in the unsupported script error.
    const std::string reader =
        "if [ -f /state/bus/daemon-auth.json ]; then cat /state/bus/daemon-auth.json; else echo "
        "__pellmor_no_daemon_auth__; fi";
    if (script == reader) {
      std::string data;
      // The file is read directly and no shell runs. If it cannot be read, the marker is printed,
      // as the script's else branch would do.
      if (fake_io::readFileInto(fdMapText(c, "/state/bus/daemon-auth.json"), &data)) fdExit(0, data, "");
      fdExit(0, "__pellmor_no_daemon_auth__\n", "");
    }
    // The rest is split at spaces without any quoting, so a path that contains a space would
    // become two. Doubled spaces give empty parts, which are skipped.
    if (script.compare(0, 7, "rm -rf ") == 0) {
      std::vector<std::string> argv = {"rm", "-rf"};
      size_t at = 7;
      while (at < script.size()) {
        size_t sp = script.find(' ', at);
        std::string path = script.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
        at = sp == std::string::npos ? script.size() : sp + 1;
        if (path.empty()) continue;
        std::string mapped = fdMapText(c, path);
        // An unchanged path means that no mount target matched it, and it would name a place on
        // the host. The whole command is refused then, and nothing has been removed yet, because
        // rm starts only after the loop.
        if (mapped == path) fdExit(1, "", "fake docker: rm -rf outside a mount: " + path + "\n");
        argv.push_back(mapped);
      }
      // Has to be set before the call below, which writes the log and then replaces this process.
      fdLog["forwarded"] = argv;
      fdExecHost(argv, {}, false);
    }
    fdExit(2, "", "fake docker: unsupported script: " + script + "\n");
  }
  if (!entrypoint.empty()) fdExit(127, "", "fake docker: unsupported entry point " + entrypoint + "\n");
  // A wrong command, no program in the state and an image without the program all give the same
  // answer, the one for an unknown command.
  if (cmd.empty() || cmd[0] != "__daemon-auth-teardown" || program.empty() || img.value("no_teardown", false)) {
    fdExit(1, "", "pellmor: unknown command " + (cmd.empty() ? std::string() : cmd[0]) + "\n");
  }
  std::vector<std::string> argv = {program};
  // The command word itself is passed on as the first argument. Targets are also replaced inside
  // an argument: with /state mounted, "--dir=/state/x" gets the host directory after the '='.
  for (const auto& s : cmd) argv.push_back(fdMapText(c, s));
  fdLog["forwarded"] = argv;
  // Without -i the program gets /dev/null as its standard input.
  fdExecHost(argv, {}, interactive);
}

}  // namespace fake_docker
