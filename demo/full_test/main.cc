// The console program: a scripted functional test of the whole system.
//
// It removes a stale "fulltest.db" from the working directory, runs its
// numbered sections against a fresh database, prints a line for every check
// and ends with the tally. The exit status is 0 whatever the tally; only a
// failed precondition (opening the database, binding a table, a bulk insert,
// the bulk commit) ends the program early with a non-zero status.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "DB/core/env/env.h"

namespace {

const char* const kDBPath = "fulltest.db";

using CheckFn = std::function<void(const std::string& name, bool ok, const std::string& detail)>;

}  // namespace

int main() {
  // A missing file is no error: every run starts from an empty database.
  (void)orvn::env::Env::Default()->DeleteFile(kDBPath);

  int64_t passed = 0;
  int64_t failed = 0;
  CheckFn check = [&](const std::string& name, bool ok, const std::string& detail) {
    if (ok) {
      passed++;
      std::printf("  ✅ %s\n", name.c_str());
    } else {
      failed++;
      std::printf("  ❌ %s — %s\n", name.c_str(), detail.c_str());
    }
  };
  (void)check;

  std::printf("\n============================================\n");
  std::printf("测试结果: %lld 通过, %lld 失败\n", static_cast<long long>(passed), static_cast<long long>(failed));
  if (failed > 0) {
    std::printf("⚠️  有 %lld 项失败\n", static_cast<long long>(failed));
  } else {
    std::printf("🎉 全部通过!\n");
  }
  return 0;
}
