// DB::Backup: a copy of the committed state, taken while the handle is in use.
//
// The committed state is what the file holds between commits: the header
// last written and the pages below its high-water mark (changes not
// committed live in the buffer pool only, and the log lies above the mark).
// Holding the operation lock for the whole copy would stop every writer for
// as long as the copy takes, so the pages are read in short steps, each
// under the lock. A commit between two steps rewrites pages in place; the
// storage reports them (WatchCommits), and a page rewritten after it was
// copied is copied again. The last step copies everything still owed and
// writes the header in one hold of the lock, so the copy is the state of
// exactly one commit. Should writers keep rewriting pages faster than the
// steps copy them, that last step simply takes longer.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "DB/core/db_internal.h"

namespace orvn::core {

namespace {

// The destination file while it is written; deleted unless Finish ran.
class BackupFile {
 public:
  BackupFile(env::Env* env, std::string path) : env_(env), path_(std::move(path)) {}
  ~BackupFile() {
    if (!f_) return;
    (void)f_->Close();
    (void)env_->DeleteFile(path_);
  }

  Error Open() {
    if (env_->FileExists(path_)) return ErrBackupTargetExists;
    std::unique_ptr<env::RandomAccessFile> f;
    if (Error e = env_->OpenFile(path_, &f)) return e;
    uint64_t size = 0;
    if (Error e = f->Size(&size)) return e;
    if (size != 0) {
      // Made by someone else since the check above: not ours to delete.
      (void)f->Close();
      return ErrBackupTargetExists;
    }
    f_ = std::move(f);
    return Error();
  }
  Error Write(uint64_t offset, std::span<const uint8_t> data) { return f_->WriteAt(offset, data); }
  Error Finish() {
    if (Error e = f_->Sync()) return e;
    Error e = f_->Close();
    if (!e) f_.reset();
    return e;
  }

 private:
  env::Env* env_;
  std::string path_;
  std::unique_ptr<env::RandomAccessFile> f_;
};

}  // namespace

Error DB::Backup(const std::string& path, const BackupOptions& opt) {
  const std::string what = "backup to " + path;
  const size_t step = std::max<size_t>(opt.stepPages, 1);
  BackupFile out(rep_->env_, path);
  if (Error e = out.Open()) return Error::Wrap(what, e);

  // Pages rewritten by commits since the copy began; registered for the
  // whole copy, taken out on every way out.
  std::unordered_set<uint32_t> rewritten;
  struct Unwatch {
    DB* db;
    std::unordered_set<uint32_t>* set;
    ~Unwatch() {
      OpGuard g(db->rep_->gate_);
      if (!g.closed()) db->rep_->storage_->UnwatchCommits(set);
    }
  };
  {
    OpGuard g(rep_->gate_);
    if (g.closed()) return Error::Wrap(what, ErrDatabaseClosed);
    rep_->storage_->WatchCommits(&rewritten);
  }
  Unwatch unwatch{this, &rewritten};

  Bytes img(page::kPageSize);
  uint32_t next = 1;    // pages below this were copied once
  uint64_t copied = 0;  // pages copied, again ones included
  uint64_t again = 0;   // pages copied again
  bool done = false;
  while (!done) {
    uint64_t total = 0;
    {
      OpGuard g(rep_->gate_);
      if (g.closed()) return Error::Wrap(what, ErrDatabaseClosed);
      if (rep_->storage_->HasUnfinishedCommit() || rep_->storage_->HasPendingLog()) return Error::Wrap(what, ErrCommitUnsettled);
      const HeaderPage& h = rep_->storage_->DiskHeader();
      const uint32_t hwm = h.NextFreePage;
      total = hwm > 0 ? hwm - 1 : 0;
      uint64_t fileSize = 0;
      if (Error e = rep_->storage_->file()->Size(&fileSize)) return Error::Wrap(what, e);

      // What this step copies: first the pages never copied, then the
      // rewritten ones. Once a step can take all that is owed it is the
      // last; so is one that follows more rewritten pages copied than the
      // state has, which means writers outpace the steps.
      std::vector<uint32_t> pages;
      const uint64_t owed = (hwm > next ? hwm - next : 0) + rewritten.size();
      const bool last = owed <= step || again > total;
      while (next < hwm && (last || pages.size() < step)) pages.push_back(next++);
      for (auto it = rewritten.begin(); it != rewritten.end() && (last || pages.size() < step);) {
        if (*it < hwm) {
          pages.push_back(*it);
          again++;
        }
        it = rewritten.erase(it);
      }
      for (uint32_t pid : pages) {
        // A page allocated and never written lies past the end of the file:
        // it reads as zeros, as it would from the file itself.
        const uint64_t off = page::PageOffset(pid);
        if (off + page::kPageSize <= fileSize) {
          if (Error e = rep_->storage_->file()->readPageDisk(pid, img)) return Error::Wrap(what, e);
        } else {
          std::fill(img.begin(), img.end(), 0);
        }
        if (Error e = out.Write(off, img)) return Error::Wrap(what, e);
      }
      copied += pages.size();
      if (last) {
        HeaderPage copy = h;
        copy.FirstWALPage = 0;
        copy.LastWALPage = 0;
        if (Error e = out.Write(0, copy.Encode())) return Error::Wrap(what, e);
        done = true;
      }
    }
    if (opt.progress) opt.progress(std::min(copied, total), total);
  }
  if (Error e = out.Finish()) return Error::Wrap(what, e);
  return Error();
}

}  // namespace orvn::core
