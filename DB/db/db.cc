/*
 * Opens a database and gives callers a handle over the engine. Open has core::DB::Open build the
 * engine object, then moves it into a new DB together with the chosen layout. The other calls pass
 * on to that object, coreDB, except that Backup also prefixes its errors and DebugDBState reads
 * the storage header itself under the engine's lock.
 */
#include "orvn/db.h"

#include <cstdio>

#include "DB/core/HeadPage.h"
#include "DB/core/db_internal.h"
#include "DB/core/env/env.h"
#include "DB/core/storage.h"

namespace orvn::DB {

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& opt) {
  return Open(env::Env::Default(), path, opt);
}

Result<std::unique_ptr<DB>> DB::Open(env::Env* env, const std::string& path, const OpenOptions& opt) {
  std::unique_ptr<core::DB> db;
  util::Error err = core::DB::Open(env, path, &db);
  // On failure the handle is null and the path goes into the message, so a caller must look at the
  // error before using the pointer.
  if (err) return {nullptr, util::Error::Wrap(util::Sprintf("orvn: open %s", path.c_str()), err)};
  return {std::unique_ptr<DB>(new DB(std::move(db), opt.layout)), util::Error()};
}

util::Error DB::Close() { return coreDB->Close(); }

util::Error DB::Commit() { return coreDB->Commit(); }

util::Error DB::Backup(const std::string& path, const core::BackupOptions& opt) {
  if (util::Error e = coreDB->Backup(path, opt)) return util::Error::Wrap("orvn", e);
  return util::Error();
}

util::Error DB::Rollback() { return coreDB->Rollback(); }

Transaction DB::Begin() { return coreDB->Begin(); }

util::Error DB::InTransaction(const std::function<util::Error()>& fn) { return coreDB->InTransaction(fn); }

void DB::SetAutoCommitDelay(int64_t ns) { coreDB->SetAutoCommitDelay(ns); }

void DB::SetPoolCapacity(size_t pages) { coreDB->SetPoolCapacity(pages); }

util::Error DB::DropTable(std::string_view name) { return coreDB->DropTable(name); }

void DB::DebugDBState() const {
  // The header changes under a running commit: read it under the lock.
  core::OpGuard g(core::DBInternal::Gate(*coreDB), core::OpGuard::kRead);
  // A null pointer here means the database is closed, so it has to be tested before Header() is
  // called.
  const core::Storage* st = core::DBInternal::storage(*coreDB);
  if (st == nullptr) {
    std::printf("orvn: database is closed\n");
    return;
  }
  const core::HeaderPage& h = st->Header();
  std::printf("orvn: tables %u, next free page %u, free-list pages %u, free pages %u\n", h.TableCount,
              h.NextFreePage, h.FreePageCount, coreDB->DebugFreePageCount());
}

}  // namespace orvn::DB
