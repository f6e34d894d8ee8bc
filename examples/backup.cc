// A copy of a database taken while it is in use: a writer thread goes on
// inserting and committing, and the copy holds exactly one committed state.
// Records with a time member: a system_clock time point is stored as
// nanoseconds since the epoch.
#include <orvn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace app {

struct Event : orvn::DB::BaseModel {
  std::chrono::system_clock::time_point At;
  std::chrono::milliseconds Took{0};
  std::string What;
};
ORVN_MODEL(Event, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(At), ORVN_FIELD(Took), ORVN_FIELD(What, "32byte"))

}  // namespace app

using orvn::util::Error;

static int fail(const char* what, const Error& err) {
  std::printf("%s: %s\n", what, err.ToString().c_str());
  return 1;
}

int main() {
  std::remove("events.db");
  std::remove("events-copy.db");
  auto [db, err] = orvn::DB::DB::Open("events.db");
  if (err) return fail("open", err);
  // Commits only where the writer makes them, so every state is whole batches.
  db->SetAutoCommitDelay(0);
  auto [bound, uerr] = orvn::DB::UseTable<app::Event>(*db, "events");
  if (uerr) return fail("use table", uerr);
  // Named variables, not the bindings themselves, go into the writer's lambda.
  orvn::DB::Table<app::Event>& events = bound;
  orvn::DB::DB* database = db.get();

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop && written < 2000) {
      app::Event e;
      e.At = std::chrono::system_clock::now();
      e.Took = std::chrono::milliseconds(written % 50);
      e.What = "event " + std::to_string(written.load());
      if (events.Insert(&e)) return;
      if (++written % 10 == 0 && database->Commit()) return;
    }
  });
  while (written < 100) std::this_thread::yield();

  // The writer is held up only for the short steps of the copy.
  if (Error e = db->Backup("events-copy.db")) return fail("backup", e);
  stop = true;
  writer.join();
  if (Error e = db->Close()) return fail("close", e);

  auto [copy, cerr] = orvn::DB::DB::Open("events-copy.db");
  if (cerr) return fail("open the copy", cerr);
  auto [copied, terr] = orvn::DB::UseTable<app::Event>(*copy, "events");
  if (terr) return fail("use table", terr);
  auto [n, nerr] = copied.Count();
  if (nerr) return fail("count", nerr);
  std::printf("the copy holds %lld events (a multiple of 10: whole commits)\n", static_cast<long long>(n));
  if (n % 10 != 0) return 1;
  // Time points come back as they went in, and compare as times.
  const auto hourAgo = std::chrono::system_clock::now() - std::chrono::hours(1);
  auto [recent, qerr] = copied.Where("At", ">", hourAgo).Count();
  if (qerr || recent != n) return fail("query by time", qerr);
  if (Error e = copy->Close()) return fail("close the copy", e);
  return 0;
}
