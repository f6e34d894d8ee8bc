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
// exactly one commit. Writers that keep adding or rewriting pages faster
// than the steps copy them would keep the copy going for ever: once it has
// taken as many steps as the state at its start needs, and a few more, the
// next step is the last whatever is still owed, so the copy ends in bounded
// time (the last step holding the lock longer).
//
// The target is created exclusively (a file of that name, however it came
// to be, is never written into) and written sparsely, as the database
// writes its own file: blocks of zeros are holes. Once synced, its
// directory is synced too, so that a power cut keeps its name.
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
    std::unique_ptr<env::RandomAccessFile> f;
    if (Error e = env_->CreateFileExclusive(path_, &f)) return e.Is(env::ErrFileExists) ? ErrBackupTargetExists : e;
    f_ = std::move(f);
    return Error();
  }
  Error Write(uint64_t offset, std::span<const uint8_t> data) {
    if (Error e = f_->WriteAt(offset, data)) return e;
    end_ = std::max<uint64_t>(end_, offset + data.size());
    return Error();
  }
  // Writes a page image at `offset`, its runs of zero blocks left out: in
  // the part of the file never written they are holes already; where an
  // earlier copy of the page lies they are punched out (or, where the file
  // system cannot punch, written as zeros).
  Error WriteSparse(uint64_t offset, std::span<const uint8_t> img) {
    size_t b = 0;
    while (b < img.size()) {
      const bool zero = isZero(img.subspan(b, std::min(kBlock, img.size() - b)));
      size_t e = b;
      while (e < img.size() && isZero(img.subspan(e, std::min(kBlock, img.size() - e))) == zero) e += kBlock;
      e = std::min(e, img.size());
      const std::span<const uint8_t> run = img.subspan(b, e - b);
      if (!zero) {
        if (Error err = Write(offset + b, run)) return err;
      } else if (offset + b < end_) {
        const uint64_t len = std::min<uint64_t>(run.size(), end_ - (offset + b));
        Error err = f_->PunchHole(offset + b, len);
        if (err.Is(env::ErrNotSupported)) err = f_->WriteAt(offset + b, run.first(len));
        if (err) return err;
      }
      b = e;
    }
    return Error();
  }
  // Syncs the copy, whose length is made `length` (the holes at its end
  // included), and its directory.
  Error Finish(uint64_t length) {
    uint64_t size = 0;
    if (Error e = f_->Size(&size)) return e;
    if (size < length) {
      if (Error e = f_->Truncate(length)) return e;
    }
    if (Error e = f_->Sync()) return e;
    if (Error e = env_->SyncDir(env::DirName(path_)); e && !e.Is(env::ErrNotSupported)) return e;
    Error e = f_->Close();
    if (!e) f_.reset();
    return e;
  }

 private:
  static constexpr size_t kBlock = 4096;
  static bool isZero(std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
  }

  env::Env* env_;
  std::string path_;
  std::unique_ptr<env::RandomAccessFile> f_;
  uint64_t end_ = 0;  // past the last byte written
};

// Steps allowed beyond those the state at the copy's start needs.
constexpr uint64_t kExtraSteps = 4;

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
      // Never refused: the watch below was not, and the thread holds no
      // shared hold now it did not hold then.
      OpGuard g(db->rep_->gate_, OpGuard::kNoTxnWait);
      if (!g.closed()) db->rep_->storage_->UnwatchCommits(set);
    }
  };
  {
    OpGuard g(rep_->gate_);
    if (Error e = g.Refusal()) return Error::Wrap(what, e);
    rep_->storage_->WatchCommits(&rewritten);
  }
  Unwatch unwatch{this, &rewritten};

  Bytes img(page::kPageSize);
  uint32_t next = 1;    // pages below this were copied once
  uint64_t copied = 0;  // pages copied, again ones included
  uint64_t again = 0;   // pages copied again
  uint64_t steps = 0, maxSteps = 0;
  uint32_t copiedEnd = 1;  // the high-water mark of the state copied
  bool done = false;
  while (!done) {
    uint64_t total = 0;
    {
      // A step only reads (the file, the committed header, the set of
      // rewritten pages, which only this thread takes from and commits, with
      // the lock exclusive, add to): other readers run beside it.
      OpGuard g(rep_->gate_, OpGuard::kRead);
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
      if (steps == 0) maxSteps = owed / step + kExtraSteps;
      const bool last = owed <= step || again > total || ++steps > maxSteps;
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
        if (Error e = out.WriteSparse(off, img)) return Error::Wrap(what, e);
      }
      copied += pages.size();
      if (last) {
        copiedEnd = hwm;
        HeaderPage copy = h;
        copy.FirstWALPage = 0;
        copy.LastWALPage = 0;
        if (Error e = out.Write(0, copy.Encode())) return Error::Wrap(what, e);
        done = true;
      }
    }
    if (opt.progress) opt.progress(std::min(copied, total), total);
  }
  if (Error e = out.Finish(page::PageOffset(copiedEnd))) return Error::Wrap(what, e);
  return Error();
}

}  // namespace orvn::core
