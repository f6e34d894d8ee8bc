#include "DB/core/db_internal.h"

#include <cstdio>
#include <cstdlib>

namespace orvn::core {

DB::DB() : rep_(std::make_unique<Rep>()) {}

bool DB::ReadOnly() const { return rep_->readOnly_; }

Error DB::Open(const std::string& path, std::unique_ptr<DB>* out) { return Open(env::Env::Default(), path, out); }

Error DB::Open(env::Env* env, const std::string& path, std::unique_ptr<DB>* out) {
  return open(env, path, false, out);
}

Error DB::OpenReadOnly(const std::string& path, std::unique_ptr<DB>* out) {
  return OpenReadOnly(env::Env::Default(), path, out);
}

Error DB::OpenReadOnly(env::Env* env, const std::string& path, std::unique_ptr<DB>* out) {
  return open(env, path, true, out);
}

Error DB::open(env::Env* env, const std::string& path, bool readOnly, std::unique_ptr<DB>* out, bool keepDamaged) {
  auto gate = std::make_shared<OpGate>();
  gate->readOnly = readOnly;
  gate->ownerPid = ::getpid();
  // The storage refuses a foreign file and replays an interrupted commit
  // before any page is read; nothing here writes before it has done so.
  std::unique_ptr<Storage> st;
  Storage::Options opt;
  opt.readOnly = readOnly;
  opt.lock = &gate->mu;
  if (Error e = Storage::Open(env, path, opt, &st)) return e;

  std::unique_ptr<DB> db(new DB());
  db->rep_->env_ = env;
  db->rep_->readOnly_ = readOnly;
  db->rep_->gate_ = std::move(gate);
  db->rep_->storage_ = std::move(st);
  db->rep_->autoCommitTimer_ = env->NewTimer();
  // Loading the tables reads pages: like any operation it holds the lock.
  OpGuard g(db->rep_->gate_);
  db->rep_->tables_.handle = db->rep_->storage_.get();
  db->rep_->pool_ = db->rep_->storage_->file()->Pool();
  db->rep_->journal_ = std::make_unique<Journal>(db->rep_->storage_.get(), &db->rep_->tables_);
  db->rep_->gate_->journal = db->rep_->journal_.get();

  // A failed open writes nothing more: the handle is dropped without Close.
  auto fail = [&db](Error e) {
    util::MutexLock l(&db->rep_->autoCommitMu_);
    db->rep_->closing_ = true;
    return e;
  };
  HeaderPage& hdr = db->rep_->storage_->Header();
  // Without a directory the file holds no table; a header that counts
  // tables but names no directory has lost it.
  if (hdr.TablePage == 0 && hdr.TableCount != 0 && !keepDamaged) {
    return fail(Error::Wrap(util::Sprintf("open %s: header counts %u tables but names no table directory",
                                          path.c_str(), hdr.TableCount),
                            ErrCorrupt));
  }
  const bool fresh = hdr.TablePage == 0 && hdr.TableCount == 0 && !readOnly;
  if (fresh) {
    // A file whose first commit never happened: give it its directory page.
    const uint32_t pid = db->rep_->storage_->NewPageNoReader();
    if (pid == 0) return fail(Error::Format("open %s: no page for the table directory", path.c_str()));
    if (Error e = db->rep_->tables_.InitHeader(pid)) return fail(Error::Wrap("open " + path, e));
    hdr.TablePage = pid;
  }
  if (hdr.TablePage != 0) {
    db->rep_->tables_.Init(hdr.TablePage);
    // Tables (or their indexes) past a damaged page would be missing: the
    // file is refused rather than shown without them.
    if (const Error& e = db->rep_->tables_.loadDamage; e && !keepDamaged) return fail(Error::Wrap("open " + path, e));
    // Pages the directory names past the high-water mark: the mark is damaged,
    // and pages handed out from it would be live ones.
    if (!keepDamaged) {
      if (Error e = db->rep_->tables_.CheckPageNumbers(hdr.NextFreePage)) return fail(Error::Wrap("open " + path, e));
    }
    if (!keepDamaged && !readOnly) {
      if (Error e = db->rep_->checkNothingInUsePastMark()) return fail(Error::Wrap("open " + path, e));
    }
  }
  for (const auto& t : db->rep_->tables_.tables) db->rep_->attach(t.get());
  if (fresh) {
    // A new database is complete on disk from the start, its name included:
    // without the directory synced a power cut may lose the file whole.
    if (Error e = db->rep_->commitLocked()) return fail(Error::Wrap("open " + path, e));
    if (Error e = env->SyncDir(env::DirName(path)); e && !e.Is(env::ErrNotSupported)) {
      return fail(Error::Wrap("open " + path, e));
    }
  }
  *out = std::move(db);
  return Error();
}

DB::~DB() {
  if (rep_->gate_->Forked()) {
    // A forked child: the storage, the timer and the pool belong to the
    // parent's threads and file state. Closing them here could commit
    // (writing over the parent's file) or wait for a timer thread that does
    // not exist in this process; they are left alone, and so is their memory.
    {
      OpGuard g(rep_->gate_, OpGuard::kNoTxnWait);
      rep_->gate_->closed = true;
      rep_->gate_->journal = nullptr;
    }
    (void)rep_.release();
    return;
  }
  {
    // A transaction this thread left open was never committed.
    OpGuard g(rep_->gate_, OpGuard::kNoTxnWait);
    if (!rep_->gate_->closed && rep_->gate_->OwnTxnOpen() && rep_->journal_->Depth() == 1) rep_->rollbackTxn();
  }
  bool closing;
  {
    util::MutexLock l(&rep_->autoCommitMu_);
    closing = rep_->closing_;
  }
  if (!closing && rep_->storage_) (void)Close();
  // Whatever happened above, objects that outlive the handle (transactions,
  // the typed layer's tables) must see it gone.
  OpGuard g(rep_->gate_, OpGuard::kNoTxnWait);
  rep_->gate_->closed = true;
  rep_->gate_->journal = nullptr;
}

Error DB::Rep::checkNothingInUsePastMark() {
  // Pages past the mark that are not logs are, after a crash, what a dead
  // process wrote ahead of a commit that never happened: garbage that the
  // allocation reuses. Or the mark is damaged and they are in use, which
  // only a walk of everything in use tells: it runs in that case only.
  uint32_t foreign = 0;
  if (Error e = storage_->FirstForeignPagePastMark(&foreign)) return e;
  if (foreign == 0) return Error();
  const uint32_t mark = storage_->Header().NextFreePage;
  storage_->ReadPastMark(true);
  Error e = tables_.CheckPagesInUseBelow(mark);
  if (!e) e = storage_->CheckFreeListBelow(mark);
  storage_->ReadPastMark(false);
  return e;
}

void DB::Rep::attach(Table* t) {
  t->gate = gate_;
  t->onWrite = [this] { NotifyWrite(); };
  t->requireFormat = [this](uint32_t version) { requireFormat(version); };
}

void DB::Rep::requireFormat(uint32_t version) {
  OpGuard g(gate_);
  if (g.closed()) return;
  HeaderPage& h = storage_->Header();
  if (h.Version < version) h.Version = version;
}

void DB::Rep::settleFormatLocked() {
  HeaderPage& h = storage_->Header();
  if (h.Version != kHeaderVersionPacked) return;
  for (const auto& t : tables_.tables) {
    for (const IndexMeta& m : TableInternal::indexMeta(*t).metas) {
      if (!m.Deleted() && m.IndexType == page::kIndexPrimaryPacked) return;
    }
  }
  // No packed table is left: the state is one that code knowing only the
  // first version reads right.
  h.Version = kHeaderVersion;
}

Table* DB::FindTable(std::string_view name) {
  // A read: every table the directory holds was given its lock and write
  // notification when it was loaded or created (attach).
  OpGuard g(rep_->gate_, OpGuard::kRead);
  if (g.closed()) return nullptr;
  return rep_->tables_.Find(name);
}

std::vector<std::string> DB::TableNames() {
  OpGuard g(rep_->gate_, OpGuard::kRead);
  std::vector<std::string> names;
  if (g.closed()) return names;
  for (const auto& t : rep_->tables_.tables) names.push_back(t->info.StoredName());
  return names;
}

Error DB::CreateTable(std::string_view name, const std::vector<types::FieldInfo>& fields, Table** out) {
  OpGuard g(rep_->gate_);
  if (Error e = g.Refusal()) return e;
  if (rep_->readOnly_) return ErrReadOnly;
  if (g.forked()) return ErrForked;
  WriteOp op(rep_->gate_);
  op.TouchDirectory();
  Table* t = nullptr;
  Error e = rep_->tables_.Create(name, fields, &t);
  if (!e) {
    rep_->attach(t);
    rep_->storage_->Header().TableCount++;
    rep_->updateTimeLocked();
  }
  if ((e = op.End(e))) return e;
  if (out) *out = t;
  return Error();
}

Error DB::DropTable(std::string_view name) {
  OpGuard g(rep_->gate_);
  if (Error e = g.Refusal()) return e;
  if (rep_->readOnly_) return ErrReadOnly;
  if (g.forked()) return ErrForked;
  if (rep_->gate_->scans > 0) return ErrInsideOperation;
  WriteOp op(rep_->gate_);
  op.TouchDirectory();
  Error e = rep_->tables_.Drop(name);
  if (!e) {
    HeaderPage& hdr = rep_->storage_->Header();
    // A damaged count must not wrap around.
    if (hdr.TableCount > 0) hdr.TableCount--;
    rep_->updateTimeLocked();
    rep_->settleFormatLocked();
  }
  return op.End(e);
}

void DB::Rep::updateTime() {
  OpGuard g(gate_);
  if (!g.closed()) updateTimeLocked();
}

void DB::Rep::updateTimeLocked() { storage_->Header().ModifyTime = env_->NowNanos(); }

Error DB::Commit() {
  OpGuard g(rep_->gate_);
  if (Error e = g.Refusal()) return e;
  if (g.forked()) return ErrForked;
  if (rep_->gate_->OwnTxnOpen()) return ErrTransactionOpen;
  if (rep_->journal_->Depth() > 0 || rep_->gate_->scans > 0) return ErrInsideOperation;
  return rep_->commitLocked();
}

Error DB::Rep::commitLocked() {
  {
    // Whatever was pending is part of this commit.
    util::MutexLock l(&autoCommitMu_);
    autoCommitTimer_->Stop();
  }
  const uint64_t txn = storage_->Header().NextTxnID;
  Error e = storage_->Commit();
  // Past the commit point (the transaction number moved on) the changes are
  // durable even when the in-place writes failed; with nothing to write
  // there was nothing to keep either.
  const bool committed = storage_->Header().NextTxnID != txn;
  if (committed) commits_++;
  if ((committed || (!e && !storage_->HasPendingChanges())) && journal_->Depth() == 0) journal_->Committed();
  return e;
}

void DB::Rep::autoCommit() {
  // Never waits for a transaction: while one is open its changes are not
  // for this commit to write, and its end re-arms the timer if changes
  // remain.
  OpGuard g(gate_, OpGuard::kNoTxnWait);
  if (g.closed() || gate_->txnThread != std::thread::id() || journal_->Depth() > 0) return;
  // A failed automatic commit leaves the pages dirty; the next commit or
  // Close tries again and reports.
  (void)commitLocked();
}

Error DB::Rollback() {
  OpGuard g(rep_->gate_);
  if (Error e = g.Refusal()) return e;
  if (rep_->gate_->OwnTxnOpen()) return ErrTransactionOpen;
  if (rep_->journal_->Depth() > 0 || rep_->gate_->scans > 0) return ErrInsideOperation;
  if (rep_->readOnly_) return Error();
  {
    util::MutexLock l(&rep_->autoCommitMu_);
    rep_->autoCommitTimer_->Stop();
  }
  rep_->journal_->RollbackAll();
  return Error();
}

Error DB::Atomically(const std::function<Error()>& fn) {
  OpGuard g(rep_->gate_);
  if (Error e = g.Refusal()) return e;
  WriteOp op(rep_->gate_);
  return op.End(fn());
}

Transaction DB::Begin() {
  Transaction tx;
  OpGuard g(rep_->gate_);
  if (g.Refusal()) {
    tx.err_ = g.Refusal();
  } else if (rep_->gate_->OwnTxnOpen()) {
    tx.err_ = ErrTransactionOpen;
  } else if (rep_->journal_->Depth() > 0 || rep_->gate_->scans > 0) {
    tx.err_ = ErrInsideOperation;
  } else {
    rep_->gate_->SetTxnThread(std::this_thread::get_id());
    tx.serial_ = ++rep_->gate_->txnSerial;
    rep_->journal_->Begin();
    tx.gate_ = rep_->gate_;
    tx.db_ = this;
  }
  return tx;
}

Error DB::InTransaction(const std::function<Error()>& fn) {
  Transaction tx = Begin();
  if (Error e = tx.Err()) return e;
  if (Error e = fn()) {
    (void)tx.Rollback();
    return e;
  }
  return tx.Commit();
}

void DB::Rep::endTxn() {
  gate_->SetTxnThread(std::thread::id());
  // Changes made before the transaction began may have had their automatic
  // commit skipped while it was open.
  if (!readOnly_ && storage_->HasPendingChanges()) NotifyWrite();
}

Error DB::Rep::commitTxn() {
  if (journal_->Depth() != 1) return ErrInsideOperation;
  Error e;
  if (readOnly_) {
    journal_->End(false);
  } else {
    {
      util::MutexLock l(&autoCommitMu_);
      autoCommitTimer_->Stop();
    }
    const uint64_t txn = storage_->Header().NextTxnID;
    e = storage_->Commit();
    const bool committed = storage_->Header().NextTxnID != txn;
    if (committed) commits_++;
    if (committed || !e) {
      journal_->End(false);
      if (committed || !storage_->HasPendingChanges()) journal_->Committed();
    } else {
      // Not durable: the transaction's changes go; those made before it
      // stay pending.
      journal_->End(true);
    }
  }
  endTxn();
  return e;
}

void DB::Rep::rollbackTxn() {
  journal_->End(true);
  endTxn();
}

Error DB::Close() {
  if (rep_->gate_->Forked()) {
    // Closing in a forked child would commit into the parent's file (see
    // ~DB): the handle is only marked closed here.
    OpGuard g(rep_->gate_, OpGuard::kNoTxnWait);
    if (g.refused()) return ErrInsideOperation;
    if (rep_->gate_->closed) return ErrDatabaseClosed;
    rep_->gate_->closed = true;
    return ErrForked;
  }
  {
    OpGuard g(rep_->gate_, OpGuard::kNoTxnWait);
    if (g.refused() || rep_->gate_->mu.Depth() > 1) return ErrInsideOperation;
    if (!rep_->gate_->closed && rep_->gate_->OwnTxnOpen()) return ErrTransactionOpen;
  }
  {
    util::MutexLock l(&rep_->autoCommitMu_);
    if (rep_->closing_) return ErrDatabaseClosed;
    rep_->closing_ = true;  // from now on writes arm no timer
    rep_->autoCommitTimer_->Stop();
  }
  // Wait for an automatic commit that is running; not under the operation
  // lock, which that commit needs.
  rep_->autoCommitTimer_->Shutdown();

  // Waits for another thread's transaction to end.
  OpGuard g(rep_->gate_);
  const uint64_t txn = rep_->storage_->Header().NextTxnID;
  Error e = rep_->storage_->Close();
  if (rep_->storage_->Header().NextTxnID != txn) rep_->commits_++;
  rep_->gate_->closed = true;
  rep_->gate_->journal = nullptr;
  return e;
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept
    : gate_(std::move(other.gate_)), db_(other.db_), serial_(other.serial_), err_(std::move(other.err_)) {
  other.db_ = nullptr;
  other.serial_ = 0;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The transaction held so far ends as a destroyed object's does: rolled
    // back, on whichever thread this runs (Rollback would refuse another
    // thread's and leave it open with nobody to end it).
    { Transaction old(std::move(*this)); }
    gate_ = std::move(other.gate_);
    db_ = other.db_;
    serial_ = other.serial_;
    err_ = std::move(other.err_);
    other.db_ = nullptr;
    other.serial_ = 0;
  }
  return *this;
}

Transaction::~Transaction() {
  if (!gate_) return;
  OpGuard g(gate_, OpGuard::kNoTxnWait);
  if (g.refused()) {
    // Inside a read (a ForEach callback) the transaction cannot be ended,
    // and leaving it open with nobody to end it would be worse.
    std::fprintf(stderr, "orvn: a transaction destroyed inside an operation\n");
    std::abort();
  }
  if (g.closed() || gate_->txnSerial != serial_ || gate_->txnThread == std::thread::id()) return;
  // Left without Commit: roll back, on whatever thread the object ends.
  // Inside an operation of the owner's (the function given to Atomically)
  // the transaction's level lies under the operation's: it cannot be undone
  // there, and ending it silently would be worse.
  db_->rep_->gate_->mu.AssertHeld("a transaction's rollback");
  if (db_->rep_->journal_->Depth() != 1) {
    std::fprintf(stderr, "orvn: a transaction destroyed inside an operation\n");
    std::abort();
  }
  db_->rep_->rollbackTxn();
}

void Transaction::release() {
  gate_.reset();
  db_ = nullptr;
}

bool Transaction::Active() const {
  if (!gate_) return false;
  OpGuard g(gate_, OpGuard::kReadNoTxnWait);
  return !g.closed() && gate_->txnSerial == serial_ && gate_->txnThread != std::thread::id();
}

// The checks Commit and Rollback share; null when the caller may end it.
Error Transaction::checkEnd() {
  if (!gate_) return err_ ? err_ : ErrTransactionEnded;
  if (!gate_->mu.HeldByCurrentThread()) return ErrInsideOperation;  // the guard was refused
  gate_->mu.AssertHeld("ending a transaction");
  if (gate_->closed) {
    release();
    return ErrDatabaseClosed;
  }
  if (gate_->txnSerial != serial_ || gate_->txnThread == std::thread::id()) {
    release();
    return ErrTransactionEnded;
  }
  if (!gate_->OwnTxnOpen()) return ErrTransactionThread;
  db_->rep_->gate_->mu.AssertHeld("ending a transaction");
  if (db_->rep_->journal_->Depth() != 1 || gate_->scans > 0) return ErrInsideOperation;
  return Error();
}

Error Transaction::Commit() {
  if (!gate_) return err_ ? err_ : ErrTransactionEnded;
  std::shared_ptr<OpGate> gate = gate_;
  OpGuard g(gate, OpGuard::kNoTxnWait);
  if (Error e = checkEnd()) return e;
  db_->rep_->gate_->mu.AssertHeld("a transaction's commit");
  Error e = db_->rep_->commitTxn();
  release();
  return e;
}

Error Transaction::Rollback() {
  if (!gate_) return err_ ? err_ : ErrTransactionEnded;
  std::shared_ptr<OpGate> gate = gate_;
  OpGuard g(gate, OpGuard::kNoTxnWait);
  if (Error e = checkEnd()) return e;
  db_->rep_->gate_->mu.AssertHeld("a transaction's rollback");
  db_->rep_->rollbackTxn();
  release();
  return Error();
}

void DB::SetAutoCommitDelay(int64_t ns) {
  util::MutexLock l(&rep_->autoCommitMu_);
  rep_->autoCommitDelay_ = ns;
  rep_->autoCommitTimer_->Stop();
}

void DB::SetPoolCapacity(size_t pages) {
  if (rep_->pool_) rep_->pool_->SetCapacity(pages);
}

bool DB::HasPendingLog() const {
  OpGuard g(rep_->gate_, OpGuard::kRead);
  return rep_->storage_->HasPendingLog();
}

void DB::Rep::NotifyWrite() {
  util::MutexLock l(&autoCommitMu_);
  if (closing_ || readOnly_ || autoCommitDelay_ <= 0) return;
  autoCommitTimer_->Schedule(autoCommitDelay_, [this] { autoCommit(); });
}

void DB::Rep::stopAutoCommit() {
  util::MutexLock l(&autoCommitMu_);
  autoCommitTimer_->Stop();
}

uint32_t DB::DebugFreePageCount() {
  OpGuard g(rep_->gate_, OpGuard::kRead);
  return rep_->storage_->DebugFreePageCount();
}

uint64_t DB::Rep::DebugCommitCount() {
  OpGuard g(gate_, OpGuard::kRead);
  return commits_;
}

}  // namespace orvn::core
