// ctest-label: demo
//
// Runs the console program in a fresh temporary directory (with a stale
// "fulltest.db" planted there, which the program must remove first) and
// compares its whole output, line by line, with the committed transcript.
//
// Transcript lines are literal text except for these placeholders:
//   {s1}         elapsed seconds with one decimal ("12.3")
//   {s3}         elapsed seconds with three decimals ("0.042")
//   {NAME}       any other name: a non-negative integer, remembered as NAME
// The free-page figures of the dropped table are checked against each other:
// after - before must equal the printed reclaimed count, which must be > 0.
// The program must exit with status 0.
//
// Usage: transcript_check <full_test binary> <expected transcript>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Consumes digits at `pos`; returns how many.
size_t Digits(const std::string& s, size_t pos) {
  size_t n = 0;
  while (pos + n < s.size() && std::isdigit(static_cast<unsigned char>(s[pos + n]))) n++;
  return n;
}

// Matches `actual` against the transcript line `expected`; integer
// placeholders are stored into *vars.
bool MatchLine(const std::string& expected, const std::string& actual, std::map<std::string, long long>* vars) {
  size_t e = 0;
  size_t a = 0;
  while (e < expected.size()) {
    if (expected[e] == '{') {
      const size_t close = expected.find('}', e);
      if (close == std::string::npos) return false;
      const std::string name = expected.substr(e + 1, close - e - 1);
      e = close + 1;
      const size_t whole = Digits(actual, a);
      if (whole == 0) return false;
      if (name == "s1" || name == "s3") {
        const size_t decimals = name == "s1" ? 1 : 3;
        if (a + whole >= actual.size() || actual[a + whole] != '.') return false;
        if (Digits(actual, a + whole + 1) != decimals) return false;
        a += whole + 1 + decimals;
      } else {
        (*vars)[name] = std::stoll(actual.substr(a, whole));
        a += whole;
      }
      continue;
    }
    if (a >= actual.size() || actual[a] != expected[e]) return false;
    e++;
    a++;
  }
  return a == actual.size();
}

// Runs `program` in `dir`; *output receives its standard output, *status
// its wait status.
bool RunIn(const fs::path& dir, const std::string& program, std::string* output, int* status) {
  std::error_code ec;
  const fs::path previous = fs::current_path(ec);
  if (ec) return false;
  fs::current_path(dir, ec);
  if (ec) return false;
  FILE* p = popen(("'" + program + "'").c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    *status = pclose(p);
  }
  fs::current_path(previous, ec);
  return p != nullptr;
}

int Compare(const std::string& output, const std::string& expectedText) {
  const std::vector<std::string> got = SplitLines(output);
  const std::vector<std::string> want = SplitLines(expectedText);
  std::map<std::string, long long> vars;
  int mismatches = 0;
  for (size_t i = 0; i < want.size() || i < got.size(); i++) {
    const std::string* w = i < want.size() ? &want[i] : nullptr;
    const std::string* g = i < got.size() ? &got[i] : nullptr;
    if (w != nullptr && g != nullptr && MatchLine(*w, *g, &vars)) continue;
    mismatches++;
    std::printf("line %zu differs\n  expected: %s\n  actual:   %s\n", i + 1, w ? w->c_str() : "(none)",
                g ? g->c_str() : "(none)");
  }
  for (const char* name : {"before", "after", "reclaimed"}) {
    if (vars.count(name) == 0) {
      std::printf("free-page figure %s not printed\n", name);
      return 1;
    }
  }
  const long long before = vars["before"];
  const long long after = vars["after"];
  const long long reclaimed = vars["reclaimed"];
  if (after - before != reclaimed || reclaimed <= 0) {
    std::printf("free pages: before=%lld after=%lld reclaimed=%lld (want after-before == reclaimed > 0)\n", before,
                after, reclaimed);
    mismatches++;
  }
  return mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <full_test> <expected transcript>\n", argv[0]);
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  std::ifstream expectedFile(argv[2], std::ios::binary);
  if (!expectedFile) {
    std::printf("cannot read %s\n", argv[2]);
    return 1;
  }
  std::stringstream expected;
  expected << expectedFile.rdbuf();

  std::string tmpl = (fs::temp_directory_path() / "orvn-full-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::printf("cannot create a temporary directory\n");
    return 1;
  }
  const fs::path dir = tmpl;
  // A stale file of an earlier run: the program must start from scratch.
  std::ofstream(dir / "fulltest.db") << "not a database";

  std::string output;
  int status = 0;
  const bool ran = RunIn(dir, program, &output, &status);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ran) {
    std::printf("cannot run %s\n", program.c_str());
    return 1;
  }
  std::fwrite(output.data(), 1, output.size(), stdout);

  int rc = Compare(output, expected.str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("full_test ended with wait status %d, want exit status 0\n", status);
    rc = 1;
  }
  std::printf(rc == 0 ? "transcript matches\n" : "transcript differs\n");
  return rc;
}
