// A time-series table: records embed TimeSeriesModel, whose TS (a time stamp,
// here nanoseconds since 1970) is the key, and the table gets a time index
// instead of a primary B+tree. Rows are found by their time and queried by
// time ranges.
#include <orvn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace app {

struct Reading : orvn::DB::TimeSeriesModel {
  std::string Sensor;
  int32_t Celsius = 0;  // tenths of a degree
};
ORVN_MODEL(Reading,
           ORVN_EMBED(orvn::DB::TimeSeriesModel),
           ORVN_FIELD(Sensor, "16byte"),
           ORVN_FIELD(Celsius, "4byte"))

}  // namespace app

using orvn::util::Error;

static int fail(const char* what, const Error& err) {
  std::printf("%s: %s\n", what, err.ToString().c_str());
  return 1;
}

int main() {
  std::remove("timeseries.db");
  auto [db, err] = orvn::DB::DB::Open("timeseries.db");
  if (err) return fail("open", err);
  auto [readings, uerr] = orvn::DB::UseTable<app::Reading>(*db, "readings");
  if (uerr) return fail("use table", uerr);

  // One reading a minute for an hour, starting 2026-01-01 00:00 UTC.
  const uint64_t start = 1767225600ull * 1000000000ull;
  const uint64_t minute = 60ull * 1000000000ull;
  for (int i = 0; i < 60; i++) {
    app::Reading r;
    r.TS = start + static_cast<uint64_t>(i) * minute;
    r.Sensor = i % 2 ? "roof" : "cellar";
    r.Celsius = static_cast<int32_t>(200 + i);
    if (Error e = readings.Insert(&r)) return fail("insert", e);
  }

  // A reading by its time.
  auto [at10, ferr] = readings.Find(start + 10 * minute);
  if (ferr) return fail("find", ferr);
  std::printf("at minute 10: %s %.1f C\n", at10.Sensor.c_str(), at10.Celsius / 10.0);

  // A time range: minutes 20 to 24, both included, in time order.
  auto [window, qerr] = readings.Where("_ts", ">=", start + 20 * minute)
                            .Where("_ts", "<=", start + 24 * minute)
                            .OrderBy("_ts")
                            .Find();
  if (qerr) return fail("query", qerr);
  std::printf("minutes 20 to 24:\n");
  for (const app::Reading& r : window) {
    std::printf("  minute %llu: %s %.1f C\n", static_cast<unsigned long long>((r.TS - start) / minute),
                r.Sensor.c_str(), r.Celsius / 10.0);
  }

  auto [n, cerr] = readings.Count();
  if (cerr) return fail("count", cerr);
  std::printf("%lld readings\n", static_cast<long long>(n));
  if (Error e = db->Close()) return fail("close", e);
  return 0;
}
