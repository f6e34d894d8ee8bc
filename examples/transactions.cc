// Transactions and rollback with a typed table.
//
// Changes made between Begin and Commit reach the file together or not at
// all; a transaction left without Commit rolls back; Rollback on the
// database discards everything since the last commit. The program starts
// from a fresh transactions.db in the working directory every time.
#include <orvn.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace app {

struct Account : orvn::DB::BaseModel {
  std::string Owner;
  int64_t Balance = 0;
};
ORVN_MODEL(Account, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Owner, "16byte"), ORVN_FIELD(Balance, "8byte"))

}  // namespace app

using orvn::util::Error;

static int fail(const char* what, const Error& err) {
  std::printf("%s: %s\n", what, err.ToString().c_str());
  return 1;
}

int main() {
  std::remove("transactions.db");
  auto [opened, err] = orvn::DB::DB::Open("transactions.db");
  if (err) return fail("open", err);
  auto [bound, uerr] = orvn::DB::UseTable<app::Account>(*opened, "accounts");
  if (uerr) return fail("use table", uerr);
  // Plain references, not the bindings, go into the lambdas below.
  auto& db = opened;
  auto& accounts = bound;
  app::Account ann{{}, "Ann", 100};
  app::Account bob{{}, "Bob", 20};
  if (Error e = accounts.Insert(&ann)) return fail("insert", e);
  if (Error e = accounts.Insert(&bob)) return fail("insert", e);
  if (Error e = db->Commit()) return fail("commit", e);

  // A transfer: both updates are committed together.
  auto transfer = [&](int64_t amount) -> Error {
    orvn::DB::Transaction tx = db->Begin();
    if (Error e = tx.Err()) return e;
    ann.Balance -= amount;
    bob.Balance += amount;
    if (ann.Balance < 0) return Error::New("insufficient funds");  // rolls back
    if (Error e = accounts.Update(ann)) return e;
    if (Error e = accounts.Update(bob)) return e;
    return tx.Commit();
  };
  if (Error e = transfer(30)) return fail("transfer", e);
  Error refused = transfer(500);
  std::printf("transfer of 500: %s\n", refused ? refused.ToString().c_str() : "done");
  // The records in memory were changed before the refusal; the table was not.
  ann = accounts.Find(ann.ID).value;
  bob = accounts.Find(bob.ID).value;
  std::printf("Ann %lld, Bob %lld\n", static_cast<long long>(ann.Balance), static_cast<long long>(bob.Balance));

  // InTransaction: commit when the function succeeds, roll back otherwise.
  err = db->InTransaction([&]() -> Error {
    app::Account cy{{}, "Cy", 5};
    return accounts.Insert(&cy);
  });
  if (err) return fail("in transaction", err);

  // Rollback discards every change since the last commit.
  app::Account tmp{{}, "Temp", 1};
  if (Error e = accounts.Insert(&tmp)) return fail("insert", e);
  if (Error e = db->Rollback()) return fail("rollback", e);
  auto [n, cerr] = accounts.Count();
  if (cerr) return fail("count", cerr);
  std::printf("%lld accounts after the rollback\n", static_cast<long long>(n));

  if (Error e = db->Close()) return fail("close", e);
  return 0;
}
