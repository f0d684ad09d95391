// Runs the fuzz target without libFuzzer: every file of the seed corpus,
// then a fixed number of deterministic mutations of them. Fails when an
// input takes longer than its time limit.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Feeds inputs to the linked fuzz target in a single process: main loads the seeds, runs each
// unchanged, then mutates copies of randomly drawn seeds and runs those. Seed choice and mutation
// draw from one generator, so an extra draw anywhere changes the inputs that follow. The cleanup
// hook runs once, after the last input; an overlong input exits before reaching it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" void PellmorFuzzCleanup();

namespace {

std::vector<std::string> readCorpus(const std::string& dir) {
  std::vector<std::string> out;
  // A directory that cannot be opened gives an empty list, which main replaces with one small
  // seed.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::ifstream f(dir + "/" + name, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out.push_back(ss.str());
    }
    ::closedir(d);
  }
  return out;
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string pieces[] = {"\"", "{", "}", "[", "]", ",", ":", "\\u0000", "\n", "null", "true",
                                       "1e309", "-0", "\xff", "\xc3\x28", "\"auth\":{}", "\"params\":[]",
                                       "\"op\":\"health\"", "\"id\":\"req_x\""};
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // The position may equal the size, so inserts can append; erase and overwrite skip that value.
    // For "{}\n" it is 0 to 3, and 3 appends.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 4);
        break;
      case 1:
        s.insert(pos, pieces[rng() % std::size(pieces)]);
        break;
      case 2:
        if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
        break;
      default:
        s.insert(pos, std::string(rng() % 8, static_cast<char>(rng() % 128)));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = argc > 1 ? argv[1] : "corpus";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::vector<std::string> seeds = readCorpus(corpus);
  if (seeds.empty()) seeds.push_back("{}\n");
  std::mt19937 rng(20261215);
  auto run = [](const std::string& input) {
    auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    auto took = std::chrono::steady_clock::now() - start;
    // Checked once the target returns; an overrun exits with status 1.
    if (took > std::chrono::seconds(6)) {
      std::fprintf(stderr, "input of %zu bytes took too long\n", input.size());
      std::exit(1);
    }
  };
  for (const auto& s : seeds) run(s);
  // Each round starts from an original seed, since mutate works on its own copy.
  for (int i = 0; i < rounds; ++i) run(mutate(seeds[rng() % seeds.size()], rng));
  PellmorFuzzCleanup();
  std::printf("ran %zu seeds and %d mutations\n", seeds.size(), rounds);
  return 0;
}
