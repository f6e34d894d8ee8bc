#include "DB/core/db.h"

namespace orvn::core {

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

Error DB::open(env::Env* env, const std::string& path, bool readOnly, std::unique_ptr<DB>* out) {
  auto gate = std::make_shared<OpGate>();
  gate->readOnly = readOnly;
  // The storage refuses a foreign file and replays an interrupted commit
  // before any page is read; nothing here writes before it has done so.
  std::unique_ptr<Storage> st;
  Storage::Options opt;
  opt.readOnly = readOnly;
  opt.lock = &gate->mu;
  if (Error e = Storage::Open(env, path, opt, &st)) return e;

  std::unique_ptr<DB> db(new DB());
  db->env_ = env;
  db->readOnly_ = readOnly;
  db->gate_ = std::move(gate);
  db->storage_ = std::move(st);
  db->autoCommitTimer_ = env->NewTimer();
  // Loading the tables reads pages: like any operation it holds the lock.
  OpGuard g(db->gate_);
  db->tables_.handle = db->storage_.get();
  db->pool_ = db->storage_->file()->Pool();

  // A failed open writes nothing more: the handle is dropped without Close.
  auto fail = [&db](Error e) {
    util::MutexLock l(&db->autoCommitMu_);
    db->closing_ = true;
    return e;
  };
  HeaderPage& hdr = db->storage_->Header();
  const bool fresh = hdr.TablePage == 0 && !readOnly;
  if (fresh) {
    // A file whose first commit never happened: give it its directory page.
    const uint32_t pid = db->storage_->NewPageNoReader();
    if (pid == 0) return fail(Error::Format("open %s: no page for the table directory", path.c_str()));
    if (Error e = db->tables_.InitHeader(pid)) return fail(Error::Wrap("open " + path, e));
    hdr.TablePage = pid;
  }
  if (hdr.TablePage != 0) db->tables_.Init(hdr.TablePage);
  for (const auto& t : db->tables_.tables) db->attach(t.get());
  if (fresh) {
    // A new database is complete on disk from the start.
    if (Error e = db->commitLocked()) return fail(Error::Wrap("open " + path, e));
  }
  *out = std::move(db);
  return Error();
}

DB::~DB() {
  bool closing;
  {
    util::MutexLock l(&autoCommitMu_);
    closing = closing_;
  }
  if (!closing && storage_) (void)Close();
}

void DB::attach(Table* t) {
  t->gate = gate_;
  t->onWrite = [this] { NotifyWrite(); };
}

Table* DB::FindTable(std::string_view name) {
  OpGuard g(gate_);
  if (g.closed()) return nullptr;
  Table* t = tables_.Find(name);
  if (t && !t->onWrite) t->onWrite = [this] { NotifyWrite(); };
  return t;
}

std::vector<std::string> DB::TableNames() {
  OpGuard g(gate_);
  std::vector<std::string> names;
  if (g.closed()) return names;
  for (const auto& t : tables_.tables) names.push_back(t->info.StoredName());
  return names;
}

Error DB::CreateTable(std::string_view name, const std::vector<types::FieldInfo>& fields, Table** out) {
  OpGuard g(gate_);
  if (g.closed()) return ErrDatabaseClosed;
  if (readOnly_) return ErrReadOnly;
  Table* t = nullptr;
  if (Error e = tables_.Create(name, fields, &t)) return e;
  attach(t);
  storage_->Header().TableCount++;
  updateTimeLocked();
  if (out) *out = t;
  return Error();
}

Error DB::DropTable(std::string_view name) {
  OpGuard g(gate_);
  if (g.closed()) return ErrDatabaseClosed;
  if (readOnly_) return ErrReadOnly;
  if (Error e = tables_.Drop(name)) return e;
  HeaderPage& hdr = storage_->Header();
  // A damaged count must not wrap around.
  if (hdr.TableCount > 0) hdr.TableCount--;
  updateTimeLocked();
  return Error();
}

void DB::updateTime() {
  OpGuard g(gate_);
  if (!g.closed()) updateTimeLocked();
}

void DB::updateTimeLocked() { storage_->Header().ModifyTime = env_->NowNanos(); }

Error DB::Commit() {
  OpGuard g(gate_);
  if (g.closed()) return ErrDatabaseClosed;
  return commitLocked();
}

Error DB::commitLocked() {
  {
    // Whatever was pending is part of this commit.
    util::MutexLock l(&autoCommitMu_);
    autoCommitTimer_->Stop();
  }
  const uint64_t txn = storage_->Header().NextTxnID;
  Error e = storage_->Commit();
  if (storage_->Header().NextTxnID != txn) commits_++;
  return e;
}

void DB::autoCommit() {
  OpGuard g(gate_);
  if (g.closed()) return;
  // A failed automatic commit leaves the pages dirty; the next commit or
  // Close tries again and reports.
  (void)commitLocked();
}

Error DB::Close() {
  {
    util::MutexLock l(&autoCommitMu_);
    if (closing_) return ErrDatabaseClosed;
    closing_ = true;  // from now on writes arm no timer
    autoCommitTimer_->Stop();
  }
  // Wait for an automatic commit that is running; not under the operation
  // lock, which that commit needs.
  autoCommitTimer_->Shutdown();

  OpGuard g(gate_);
  const uint64_t txn = storage_->Header().NextTxnID;
  Error e = storage_->Close();
  if (storage_->Header().NextTxnID != txn) commits_++;
  gate_->closed = true;
  return e;
}

void DB::SetAutoCommitDelay(int64_t ns) {
  util::MutexLock l(&autoCommitMu_);
  autoCommitDelay_ = ns;
  autoCommitTimer_->Stop();
}

void DB::SetPoolCapacity(size_t pages) {
  if (pool_) pool_->SetCapacity(pages);
}

bool DB::HasPendingLog() const {
  OpGuard g(gate_);
  return storage_->HasPendingLog();
}

void DB::NotifyWrite() {
  util::MutexLock l(&autoCommitMu_);
  if (closing_ || readOnly_ || autoCommitDelay_ <= 0) return;
  autoCommitTimer_->Schedule(autoCommitDelay_, [this] { autoCommit(); });
}

void DB::stopAutoCommit() {
  util::MutexLock l(&autoCommitMu_);
  autoCommitTimer_->Stop();
}

uint32_t DB::DebugFreePageCount() {
  OpGuard g(gate_);
  return storage_->DebugFreePageCount();
}

uint64_t DB::DebugCommitCount() {
  OpGuard g(gate_);
  return commits_;
}

}  // namespace orvn::core
