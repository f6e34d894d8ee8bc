// The record types of the console program's workload, as the benchmarks
// that replay it (vs_sqlite, drop_bench) declare them: one employee table
// and one order table.
#pragma once

#include <cstdint>
#include <string>

#include "orvn/db.h"
#include "orvn/model.h"

namespace benchmodels {

struct Employee : orvn::DB::BaseModel {
  std::string Name;
  int64_t Age = 0;
  int64_t Score = 0;
  std::string Dept;
};
ORVN_MODEL(Employee, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Name, "32byte"), ORVN_FIELD(Age, "8byte"),
           ORVN_FIELD(Score, "8byte"), ORVN_FIELD(Dept, "16byte"))

struct Order : orvn::DB::BaseModel {
  int64_t EmployeeID = 0;
  int64_t Amount = 0;
  int64_t Status = 0;
};
ORVN_MODEL(Order, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(EmployeeID, "8byte"), ORVN_FIELD(Amount, "8byte"),
           ORVN_FIELD(Status, "8byte"))

// The workload's i-th order (from 1), as its order load inserts it.
inline Order OrderAt(int i) {
  Order o;
  o.EmployeeID = i % 100000 + 1;
  o.Amount = i % 500 + 100;
  o.Status = i % 4;
  return o;
}

}  // namespace benchmodels
