// A stand-in tmux for the doctor's version check: `-V` prints the text in
// the file named like this program with ".settings" appended ("tmux 3.3a"
// by default); "hang" there makes it sleep for a minute, "fail" makes it
// exit 1 without output.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  std::string settings = std::string(argv[0]) + ".settings";
  std::string text = "tmux 3.3a";
  if (FILE* f = fopen(settings.c_str(), "r")) {
    char buf[256] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    text.assign(buf, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  if (argc < 2 || strcmp(argv[1], "-V") != 0) return 2;
  if (text == "hang") {
    sleep(60);
    return 0;
  }
  if (text == "fail") return 1;
  printf("%s\n", text.c_str());
  return 0;
}
