#include "DB/core/env/mem_env.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace orvn::env {

namespace {

// A file's bytes in chunks that copies share: copying the bytes copies
// pointers, and a write copies only the chunks it touches that another copy
// also holds. So the durable and the current bytes of a file share all but
// what was written since the last sync, a sync costs no copy of the file,
// and a file copied from another MemEnv costs nothing until it is written.
// A missing chunk reads as zeros.
//
// A chunk that has been shared is never written again, by either side: each
// copy that writes it takes a private copy first. So no two threads ever
// touch one chunk but to read it, whichever MemEnv they work in.
class ChunkedBytes {
 public:
  static constexpr uint64_t kChunk = 4096;  // the block of the file system modelled

  ChunkedBytes() = default;
  ChunkedBytes(const ChunkedBytes& o) : chunks_(o.chunks_), size_(o.size_) { o.markShared(); markShared(); }
  ChunkedBytes& operator=(const ChunkedBytes& o) {
    if (this != &o) {
      chunks_ = o.chunks_;
      size_ = o.size_;
      o.markShared();
      markShared();
    }
    return *this;
  }
  ChunkedBytes(ChunkedBytes&&) = default;
  ChunkedBytes& operator=(ChunkedBytes&&) = default;

  uint64_t size() const { return size_; }

  // REQUIRES: off + n <= size().
  void Read(uint64_t off, uint8_t* out, uint64_t n) const {
    while (n > 0) {
      const uint64_t c = off / kChunk, in = off % kChunk, k = std::min(n, kChunk - in);
      if (chunks_[c]) {
        std::memcpy(out, chunks_[c]->data() + in, k);
      } else {
        std::memset(out, 0, k);
      }
      out += k;
      off += k;
      n -= k;
    }
  }

  // Grows the file (with zeros) as needed.
  void Write(uint64_t off, const uint8_t* p, uint64_t n) {
    if (off + n > size_) Resize(off + n);
    while (n > 0) {
      const uint64_t c = off / kChunk, in = off % kChunk, k = std::min(n, kChunk - in);
      std::memcpy(own(c) + in, p, k);
      p += k;
      off += k;
      n -= k;
    }
  }

  // Zeros the range; whole chunks in it are dropped (they take no space).
  // REQUIRES: off + n <= size().
  void Punch(uint64_t off, uint64_t n) {
    while (n > 0) {
      const uint64_t c = off / kChunk, in = off % kChunk, k = std::min(n, kChunk - in);
      if (k == kChunk) {
        chunks_[c].reset();
        shared_[c] = false;
      } else if (chunks_[c]) {
        std::memset(own(c) + in, 0, k);
      }
      off += k;
      n -= k;
    }
  }

  // Gives every chunk of the range (clamped to the size) its space.
  void Allocate(uint64_t off, uint64_t n) {
    const uint64_t end = std::min(off + n, size_);
    for (uint64_t c = off / kChunk; c * kChunk < end; c++) (void)own(c);
  }

  // Chunks that take space, and those a write or an allocation of the range
  // would add.
  uint64_t Allocated() const {
    uint64_t n = 0;
    for (const auto& c : chunks_) n += c != nullptr;
    return n;
  }
  uint64_t Missing(uint64_t off, uint64_t n) const {
    if (n == 0) return 0;
    uint64_t m = 0;
    for (uint64_t c = off / kChunk; c * kChunk < off + n; c++) m += c >= chunks_.size() || !chunks_[c];
    return m;
  }

  void Resize(uint64_t n) {
    const uint64_t oldSize = size_;
    chunks_.resize((n + kChunk - 1) / kChunk);
    shared_.resize(chunks_.size(), false);
    size_ = n;
    // Bytes cut off must read as zeros should the file grow again.
    if (n < oldSize && n % kChunk != 0 && chunks_.back()) {
      std::memset(own(n / kChunk) + n % kChunk, 0, kChunk - n % kChunk);
    }
  }

  util::Bytes ToBytes() const {
    util::Bytes b(size_);
    Read(0, b.data(), size_);
    return b;
  }

  static ChunkedBytes FromBytes(const util::Bytes& b) {
    ChunkedBytes c;
    c.Write(0, b.data(), b.size());
    return c;
  }

 private:
  void markShared() const { shared_.assign(chunks_.size(), true); }

  // The chunk, made this copy's own (allocated, or copied when shared).
  uint8_t* own(uint64_t c) {
    std::shared_ptr<util::Bytes>& p = chunks_[c];
    if (!p) {
      p = std::make_shared<util::Bytes>(kChunk, 0);
    } else if (shared_[c]) {
      p = std::make_shared<util::Bytes>(*p);
    }
    shared_[c] = false;
    return p->data();
  }

  std::vector<std::shared_ptr<util::Bytes>> chunks_;
  // Per chunk: it has been shared with another copy (so is read-only here).
  // Marked on the source of a copy as well, hence mutable; the MemEnv's
  // mutex guards every copy.
  mutable std::vector<bool> shared_;
  uint64_t size_ = 0;
};

}  // namespace

struct MemEnv::FileState {
  ChunkedBytes durable;  // contents as of the last sync
  ChunkedBytes current;  // durable + the unsynced writes
  // An unsynced change: a write of `data`, a punch of `len` bytes, or a
  // truncation to `offset`.
  struct Write {
    enum Kind { kData, kPunch, kTruncate } kind = kData;
    uint64_t offset = 0;
    util::Bytes data;
    uint64_t len = 0;
    uint64_t Length() const { return kind == kData ? data.size() : len; }
  };
  std::vector<Write> unsynced;
  // A failed sync dropped writes that `current` still shows: `durable` is
  // then no longer `current` minus `unsynced`, and a sync applies the
  // unsynced writes to it instead of copying `current`.
  bool diverged = false;
  uint64_t epoch = 0;  // bumped by a power cut or a delete: older handles die
  // Locks held by live handles of this epoch (a power cut ends them all, as
  // the death of their process would).
  int sharedLocks = 0;
  bool exclusiveLock = false;
  // Whether the name survives a power cut (see "Names" in mem_env.h).
  bool nameDurable = true;
};

struct MemEnv::Shared {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<FileState>> files;
  FaultHook hook;
  uint64_t counts[static_cast<int>(Op::kCount)] = {};
  // FailNth bookkeeping per op kind: fail when counts reaches fail_at.
  uint64_t fail_at[static_cast<int>(Op::kCount)] = {};
  bool fail_sticky[static_cast<int>(Op::kCount)] = {};
  uint64_t mutating = 0;
  uint64_t crash_at = 0;  // 0: none
  bool crashed = false;
  uint64_t spaceLimit = 0;  // bytes of all files together; 0: none
  bool failedSyncDrops = false;
  std::mt19937_64 dropRng;
  bool loseUnsyncedNames = false;

  // Fails when `extra` more chunks would pass the space limit; the caller
  // holds mu.
  Error Space(const std::string& path, uint64_t extra) const {
    if (spaceLimit == 0 || extra == 0) return Error();
    uint64_t used = 0;
    for (const auto& [p, st] : files) used += st->current.Allocated();
    if ((used + extra) * ChunkedBytes::kChunk > spaceLimit) {
      return Error::New("write " + path + ": no space left on device");
    }
    return Error();
  }

  // Runs the fault checks for one operation; the caller holds mu.
  Error Check(Op op, const std::string& path, uint64_t off, uint64_t len) {
    int k = static_cast<int>(op);
    counts[k]++;
    bool mut = (op == Op::kWrite || op == Op::kSync);
    if (mut) {
      mutating++;
      if (crash_at != 0 && mutating >= crash_at) crashed = true;
    }
    if (crashed && (mut || op == Op::kRead || op == Op::kSize)) return Error::New("power lost");
    if (fail_at[k] != 0 && counts[k] >= fail_at[k]) {
      if (counts[k] == fail_at[k] || fail_sticky[k]) {
        return Error::Format("injected I/O error (op %d #%llu) on %s", k, static_cast<unsigned long long>(counts[k]),
                             path.c_str());
      }
    }
    if (hook) return hook(op, path, off, len);
    return Error();
  }
};

namespace {

// Applies the unsynced writes of `st` to `to`, in the order made, keeping
// each piece for which `keep(kind)` says so: a data write is cut at the
// file's block boundaries and each piece asked for, so is each block of a
// punch; a truncation is asked once.
template <typename Keep>
void ApplyWrites(const MemEnv::FileState& st, ChunkedBytes& to, Keep&& keep) {
  using W = MemEnv::FileState::Write;
  constexpr uint64_t kB = ChunkedBytes::kChunk;
  for (const W& w : st.unsynced) {
    if (w.kind == W::kTruncate) {
      if (keep(w.kind)) to.Resize(w.offset);
      continue;
    }
    const uint64_t end = w.offset + w.Length();
    for (uint64_t off = w.offset; off < end;) {
      const uint64_t next = std::min(end, (off / kB + 1) * kB);
      if (keep(w.kind)) {
        if (w.kind == W::kData) {
          to.Write(off, w.data.data() + (off - w.offset), next - off);
        } else if (off < to.size()) {
          to.Punch(off, std::min(next, to.size()) - off);
        }
      }
      off = next;
    }
  }
}

class MemFile final : public RandomAccessFile {
 public:
  MemFile(std::shared_ptr<MemEnv::Shared> shared, std::shared_ptr<MemEnv::FileState> st, std::string path,
          bool writable)
      : shared_(std::move(shared)), st_(std::move(st)), path_(std::move(path)), epoch_(st_->epoch),
        writable_(writable) {}
  ~MemFile() override {
    std::lock_guard<std::mutex> g(shared_->mu);
    unlock();
  }

  Error ReadAt(uint64_t offset, std::span<uint8_t> buf) override {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = Alive()) return e;
    if (Error e = shared_->Check(MemEnv::Op::kRead, path_, offset, buf.size())) return e;
    const ChunkedBytes& cur = st_->current;
    if (offset > cur.size() || buf.size() > cur.size() - offset) {
      return Error::Format("read %s at offset %llu: EOF", path_.c_str(), static_cast<unsigned long long>(offset));
    }
    cur.Read(offset, buf.data(), buf.size());
    return Error();
  }

  Error WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = Alive()) return e;
    if (!writable_) return Error::New("write " + path_ + ": bad file descriptor");
    if (Error e = shared_->Check(MemEnv::Op::kWrite, path_, offset, data.size())) return e;
    if (offset > MemEnv::kMaxFileSize || data.size() > MemEnv::kMaxFileSize - offset) {
      return Error::Format("write %s at offset %llu: file too large", path_.c_str(),
                           static_cast<unsigned long long>(offset));
    }
    if (Error e = shared_->Space(path_, st_->current.Missing(offset, data.size()))) return e;
    st_->current.Write(offset, data.data(), data.size());
    st_->unsynced.push_back({MemEnv::FileState::Write::kData, offset, util::Bytes(data.begin(), data.end()), 0});
    return Error();
  }

  Error Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = Alive()) return e;
    if (!writable_) return Error::New("truncate " + path_ + ": bad file descriptor");
    if (Error e = shared_->Check(MemEnv::Op::kWrite, path_, size, 0)) return e;
    if (size > MemEnv::kMaxFileSize) return Error::New("truncate " + path_ + ": file too large");
    st_->current.Resize(size);
    st_->unsynced.push_back({MemEnv::FileState::Write::kTruncate, size, {}, 0});
    return Error();
  }

  Error PunchHole(uint64_t offset, uint64_t len) override {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = Alive()) return e;
    if (!writable_) return Error::New("punch " + path_ + ": bad file descriptor");
    if (Error e = shared_->Check(MemEnv::Op::kWrite, path_, offset, len)) return e;
    const uint64_t size = st_->current.size();
    if (offset >= size) return Error();
    len = std::min(len, size - offset);
    st_->current.Punch(offset, len);
    st_->unsynced.push_back({MemEnv::FileState::Write::kPunch, offset, {}, len});
    return Error();
  }

  Error Allocate(uint64_t offset, uint64_t len) override {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = Alive()) return e;
    if (!writable_) return Error::New("allocate " + path_ + ": bad file descriptor");
    if (Error e = shared_->Check(MemEnv::Op::kWrite, path_, offset, len)) return e;
    const uint64_t size = st_->current.size();
    if (offset >= size) return Error();
    len = std::min(len, size - offset);
    if (Error e = shared_->Space(path_, st_->current.Missing(offset, len))) return e;
    // Space only: nothing to lose at a power cut but the reservation.
    st_->current.Allocate(offset, len);
    return Error();
  }

  Error Size(uint64_t* size) override {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = Alive()) return e;
    if (Error e = shared_->Check(MemEnv::Op::kSize, path_, 0, 0)) return e;
    *size = st_->current.size();
    return Error();
  }

  Error Sync() override {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = Alive()) return e;
    if (Error e = shared_->Check(MemEnv::Op::kSync, path_, 0, 0)) {
      if (shared_->failedSyncDrops && !shared_->crashed) {
        // Some data blocks reached the disk before the failure; the others
        // are marked clean and never will. Length changes and punched holes
        // are the file system's own records, which its journal commits
        // (a file system that cannot write its journal stops taking writes
        // at all): they take effect, in order with the data kept.
        using W = MemEnv::FileState::Write;
        std::mt19937_64& rng = shared_->dropRng;
        const uint64_t rate = rng() % 5;
        ApplyWrites(*st_, st_->durable, [&](W::Kind kind) { return kind != W::kData || rng() % 4 < rate; });
        st_->unsynced.clear();
        st_->diverged = true;
      }
      return e;
    }
    if (st_->diverged) {
      ApplyWrites(*st_, st_->durable, [](MemEnv::FileState::Write::Kind) { return true; });
    } else {
      st_->durable = st_->current;  // shares the chunks
    }
    st_->unsynced.clear();
    return Error();
  }

  Error Close() override {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (closed_) return Error::New("close " + path_ + ": invalid argument");
    closed_ = true;
    unlock();
    return shared_->Check(MemEnv::Op::kClose, path_, 0, 0);
  }

  Error Lock(bool exclusive) override {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = Alive()) return e;
    if (lock_ != kNone) return Error::New("lock " + path_ + ": already locked");
    if (st_->exclusiveLock || (exclusive && st_->sharedLocks > 0)) return ErrLocked;
    if (exclusive) {
      st_->exclusiveLock = true;
      lock_ = kExclusive;
    } else {
      st_->sharedLocks++;
      lock_ = kShared;
    }
    return Error();
  }

 private:
  enum LockMode { kNone, kShared, kExclusive };

  // Gives the handle's lock back; the caller holds shared_->mu. A handle of
  // an earlier epoch lost its lock with the power cut or the delete.
  void unlock() {
    if (lock_ != kNone && st_->epoch == epoch_) {
      if (lock_ == kExclusive) st_->exclusiveLock = false;
      else st_->sharedLocks--;
    }
    lock_ = kNone;
  }

  Error Alive() const {
    if (closed_) return Error::New(path_ + ": file is closed");
    if (st_->epoch != epoch_) return Error::New(path_ + ": power lost");
    return Error();
  }

  std::shared_ptr<MemEnv::Shared> shared_;
  std::shared_ptr<MemEnv::FileState> st_;
  std::string path_;
  uint64_t epoch_;
  bool writable_;
  bool closed_ = false;
  LockMode lock_ = kNone;
};

}  // namespace

MemEnv::MemEnv(Env* base) : base_(base), shared_(std::make_shared<Shared>()) {}
MemEnv::~MemEnv() = default;

// The new handle is handed out after the mutex is released: replacing the
// caller's previous handle destroys it, which takes the mutex to give its
// lock back.
Error MemEnv::OpenFile(const std::string& path, std::unique_ptr<RandomAccessFile>* out) {
  std::unique_ptr<RandomAccessFile> f;
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = shared_->Check(Op::kOpen, path, 0, 0)) return e;
    auto& st = shared_->files[path];
    if (!st) {
      st = std::make_shared<FileState>();
      st->nameDurable = false;
    }
    f = std::make_unique<MemFile>(shared_, st, path, true);
  }
  *out = std::move(f);
  return Error();
}

Error MemEnv::CreateFileExclusive(const std::string& path, std::unique_ptr<RandomAccessFile>* out) {
  std::unique_ptr<RandomAccessFile> f;
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = shared_->Check(Op::kOpen, path, 0, 0)) return e;
    if (shared_->files.count(path) != 0) return ErrFileExists;
    auto& st = shared_->files[path];
    st = std::make_shared<FileState>();
    st->nameDurable = false;
    f = std::make_unique<MemFile>(shared_, st, path, true);
  }
  *out = std::move(f);
  return Error();
}

Error MemEnv::SyncDir(const std::string& dir) {
  std::lock_guard<std::mutex> g(shared_->mu);
  const std::string d = dir.empty() ? "." : dir;
  for (auto& [path, st] : shared_->files) {
    if (DirName(path) == d) st->nameDurable = true;
  }
  return Error();
}

void MemEnv::LoseUnsyncedNames(bool on) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->loseUnsyncedNames = on;
}

Error MemEnv::OpenFileReadOnly(const std::string& path, std::unique_ptr<RandomAccessFile>* out) {
  std::unique_ptr<RandomAccessFile> f;
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    if (Error e = shared_->Check(Op::kOpen, path, 0, 0)) return e;
    auto it = shared_->files.find(path);
    if (it == shared_->files.end()) return Error::New("open " + path + ": no such file or directory");
    f = std::make_unique<MemFile>(shared_, it->second, path, false);
  }
  *out = std::move(f);
  return Error();
}

Error MemEnv::DeleteFile(const std::string& path) {
  std::lock_guard<std::mutex> g(shared_->mu);
  if (Error e = shared_->Check(Op::kDelete, path, 0, 0)) return e;
  auto it = shared_->files.find(path);
  if (it == shared_->files.end()) return Error::New("remove " + path + ": no such file or directory");
  it->second->epoch++;
  shared_->files.erase(it);
  return Error();
}

bool MemEnv::FileExists(const std::string& path) {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->files.count(path) != 0;
}

void MemEnv::SetFaultHook(FaultHook hook) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->hook = std::move(hook);
}

void MemEnv::FailNth(Op op, uint64_t n, bool sticky) {
  std::lock_guard<std::mutex> g(shared_->mu);
  int k = static_cast<int>(op);
  shared_->fail_at[k] = shared_->counts[k] + n;
  shared_->fail_sticky[k] = sticky;
}

void MemEnv::ClearFaults() {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->hook = nullptr;
  for (auto& f : shared_->fail_at) f = 0;
  for (auto& s : shared_->fail_sticky) s = false;
  shared_->crash_at = 0;
  shared_->crashed = false;
}

uint64_t MemEnv::Count(Op op) const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->counts[static_cast<int>(op)];
}

uint64_t MemEnv::MutatingOps() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->mutating;
}

void MemEnv::SetSpaceLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->spaceLimit = bytes;
}

uint64_t MemEnv::AllocatedBytes(const std::string& path) const {
  std::lock_guard<std::mutex> g(shared_->mu);
  auto it = shared_->files.find(path);
  return it == shared_->files.end() ? 0 : it->second->current.Allocated() * ChunkedBytes::kChunk;
}

void MemEnv::CrashAfter(uint64_t n) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->crash_at = shared_->mutating + n + 1;
  shared_->crashed = false;
}

void MemEnv::PowerCut(const KeepFn& keep) {
  std::lock_guard<std::mutex> g(shared_->mu);
  for (auto& [path, st] : shared_->files) {
    ChunkedBytes next = st->durable;
    for (size_t i = 0; i < st->unsynced.size(); i++) {
      const auto& w = st->unsynced[i];
      const uint64_t len = w.Length();
      uint64_t n = keep ? std::min<uint64_t>(keep(path, i, w.offset, len), len) : 0;
      switch (w.kind) {
        case FileState::Write::kData:
          if (n > 0) next.Write(w.offset, w.data.data(), n);
          break;
        case FileState::Write::kPunch:
          // Kept or lost whole (a torn punch is still a punch of whole
          // blocks, or none).
          if (n > 0 && w.offset < next.size()) next.Punch(w.offset, std::min(len, next.size() - w.offset));
          break;
        case FileState::Write::kTruncate:
          if (keep && keep(path, i, w.offset, 0) > 0) next.Resize(w.offset);
          break;
      }
    }
    st->durable = next;
    st->current = std::move(next);
    st->unsynced.clear();
    st->diverged = false;
    st->epoch++;
    st->sharedLocks = 0;
    st->exclusiveLock = false;
  }
  if (shared_->loseUnsyncedNames) {
    std::erase_if(shared_->files, [](const auto& kv) { return !kv.second->nameDurable; });
  }
  shared_->crash_at = 0;
  shared_->crashed = false;
}

void MemEnv::PowerCutRandom(uint64_t seed) {
  std::lock_guard<std::mutex> g(shared_->mu);
  std::mt19937_64 rng(seed);
  for (auto& [path, st] : shared_->files) {
    const uint64_t rate = rng() % 5;  // blocks kept, in quarters
    ChunkedBytes next = st->durable;
    ApplyWrites(*st, next, [&](FileState::Write::Kind) { return rng() % 4 < rate; });
    st->durable = next;
    st->current = std::move(next);
    st->unsynced.clear();
    st->diverged = false;
    st->epoch++;
    st->sharedLocks = 0;
    st->exclusiveLock = false;
  }
  shared_->crash_at = 0;
  shared_->crashed = false;
}

void MemEnv::SetFailedSyncDrops(bool on, uint64_t seed) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->failedSyncDrops = on;
  shared_->dropRng.seed(seed);
}

std::vector<std::pair<uint64_t, uint64_t>> MemEnv::UnsyncedWrites(const std::string& path) const {
  std::lock_guard<std::mutex> g(shared_->mu);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  auto it = shared_->files.find(path);
  if (it == shared_->files.end()) return out;
  for (const auto& w : it->second->unsynced) out.emplace_back(w.offset, w.Length());
  return out;
}

util::Bytes MemEnv::Contents(const std::string& path) const {
  std::lock_guard<std::mutex> g(shared_->mu);
  auto it = shared_->files.find(path);
  return it == shared_->files.end() ? util::Bytes() : it->second->current.ToBytes();
}

void MemEnv::SetContents(const std::string& path, util::Bytes data) {
  ChunkedBytes c = ChunkedBytes::FromBytes(data);
  std::lock_guard<std::mutex> g(shared_->mu);
  auto& st = shared_->files[path];
  if (!st) st = std::make_shared<FileState>();
  st->durable = c;
  st->current = std::move(c);
  st->unsynced.clear();
  st->diverged = false;
}

void MemEnv::CopyFileFrom(const MemEnv& from, const std::string& fromPath, const std::string& path) {
  ChunkedBytes c;
  {
    std::lock_guard<std::mutex> g(from.shared_->mu);
    auto it = from.shared_->files.find(fromPath);
    if (it != from.shared_->files.end()) c = it->second->current;
  }
  std::lock_guard<std::mutex> g(shared_->mu);
  auto& st = shared_->files[path];
  if (!st) st = std::make_shared<FileState>();
  st->durable = c;
  st->current = std::move(c);
  st->unsynced.clear();
  st->diverged = false;
}

void MemEnv::PatchContents(const std::string& path, uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> g(shared_->mu);
  auto& st = shared_->files[path];
  if (!st) st = std::make_shared<FileState>();
  st->durable.Write(offset, data.data(), data.size());
  st->current.Write(offset, data.data(), data.size());
}

void MemEnv::ResizeContents(const std::string& path, uint64_t size) {
  std::lock_guard<std::mutex> g(shared_->mu);
  auto& st = shared_->files[path];
  if (!st) st = std::make_shared<FileState>();
  st->durable.Resize(size);
  st->current.Resize(size);
}

}  // namespace orvn::env
