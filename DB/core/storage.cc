#include "DB/core/storage.h"

#include <algorithm>
#include <cstring>

namespace orvn::core {

Error Storage::Open(env::Env* env, const std::string& path, std::unique_ptr<Storage>* out) {
  return Open(env, path, Options(), out);
}

Error Storage::Open(env::Env* env, const std::string& path, const Options& opt, std::unique_ptr<Storage>* out) {
  std::unique_ptr<Storage> s(new Storage());
  s->env_ = env;
  s->opt_ = opt;
  if (opt.readOnly) {
    if (Error e = File::OpenFileReadOnly(env, path, &s->file_)) return e;
  } else {
    if (Error e = File::OpenFile(env, path, &s->file_)) return e;
  }
  // One writer or any number of readers per file. The lock comes before the
  // first read or write, so a refused open leaves the file as it found it.
  // (A missing file has just been created by the open; if the lock is then
  // refused, its holder created the file first, so there is nothing to undo.)
  if (Error e = s->file_->Lock(!opt.readOnly)) {
    if (e.Is(env::ErrLocked)) return Error::Wrap("open " + path + ": in use by another process or handle", e);
    return Error::Wrap("open " + path, e);
  }
  s->file_->InitBufferPool(opt.poolCapacity);
  uint64_t size = 0;
  if (Error e = s->file_->Size(&size)) return Error::Wrap("open " + path, e);
  HeaderPage h;
  if (size == 0 && opt.readOnly) {
    return Error::Wrap("open " + path + ": empty file", ErrNotDatabase);
  } else if (size == 0) {
    if (Error e = newHeader("orvn", &h, env)) return e;
    if (Error e = s->file_->WriteHeader(h)) return Error::Wrap("open " + path, e);
    if (Error e = s->file_->sync()) return Error::Wrap("open " + path, e);
  } else {
    if (size < page::kHeaderSize) {
      return Error::Wrap(util::Sprintf("open %s: file of %llu bytes is shorter than a header", path.c_str(),
                                       static_cast<unsigned long long>(size)),
                         ErrNotDatabase);
    }
    if (Error e = s->file_->ReadHeader(&h)) return Error::Wrap("open " + path, e);
    if (opt.readOnly) {
      s->pendingLogNamed_ = h.FirstWALPage != 0;
    } else if (Error e = RecoverWAL(s->file_.get(), &h, &s->recovery_)) return Error::Wrap("open " + path, e);
  }
  s->header_ = h;
  s->diskHeader_ = h;
  s->setPendingLog(s->recovery_.pendingLog);
  // A header whose pages cannot lie in the file would open as an empty or
  // half-empty database. Recovery has run by now (its log may add pages);
  // a read-only handle leaves a pending log alone, and its pages may not be
  // written yet, so such a file is taken as it is.
  if (size != 0 && !(opt.readOnly && s->pendingLogNamed_)) {
    if (Error e = s->file_->Size(&size)) return Error::Wrap("open " + path, e);
    const uint64_t filePages = size < page::kHeaderSize ? 0 : (size - page::kHeaderSize) / page::kPageSize + 1;
    if (h.TablePage == 0) {
      // A file whose first commit never happened has allocated nothing
      // (NextFreePage 2). The open puts the directory at the high-water
      // mark, so a damaged mark would have it written anywhere.
      if (h.NextFreePage > std::max<uint64_t>(filePages, 2)) {
        return Error::Wrap(util::Sprintf("open %s: header: no table directory, but %u pages", path.c_str(),
                                         h.NextFreePage - 1),
                           page::ErrCorrupt);
      }
    } else if (h.TablePage < 2 || h.TablePage >= h.NextFreePage) {
      return Error::Wrap(util::Sprintf("open %s: header: table directory page %u is not an allocated page",
                                       path.c_str(), h.TablePage),
                         page::ErrCorrupt);
    } else if (h.NextFreePage > filePages) {
      return Error::Wrap(util::Sprintf("open %s: header: %u pages, but the file holds %llu", path.c_str(),
                                       h.NextFreePage - 1, static_cast<unsigned long long>(filePages - 1)),
                         page::ErrCorrupt);
    }
  }

  *out = std::move(s);
  return Error();
}

Storage::~Storage() {
  if (!closed_ && file_) (void)file_->Close();
}

Error Storage::checkPid(uint32_t pid, const char* op) const {
  if (closed_) return ErrDatabaseClosed;
  if (pid < 2 || pid >= header_.NextFreePage) {
    return Error::Format("%s page %u: not an allocated page (next free page %u)", op, pid, header_.NextFreePage);
  }
  if (pendingSet_.count(pid)) return Error::Format("%s page %u: a page of the last commit's log", op, pid);
  return Error();
}

void Storage::checkLock(const char* call) const {
  if (opt_.lock) opt_.lock->AssertHeld(call);
}

uint32_t Storage::NewPage() const {
  checkLock("page allocation");
  if (closed_ || opt_.readOnly) return 0;
  return header_.newPageWithReader([this](uint32_t pid, std::span<uint8_t> buf) { return file_->ReadPage(pid, buf); });
}

uint32_t Storage::NewPageNoReader() {
  checkLock("page allocation");
  if (closed_ || opt_.readOnly) return 0;
  return header_.newPage([this](uint32_t pid, std::span<uint8_t> buf) { return file_->ReadPage(pid, buf); });
}

void Storage::FreePage(uint32_t pid) const {
  checkLock("page free");
  if (opt_.readOnly) return;
  if (checkPid(pid, "free") || pid == header_.FreePageStart) return;
  notePage(pid);
  (void)header_.recyclePage(pid, [this](uint32_t p, Bytes&& img) { return file_->WritePageOwned(p, std::move(img)); });
}

Error Storage::SavePage(uint32_t pid, std::span<const uint8_t> data) const {
  checkLock("page save");
  if (data.size() > page::kPageSize) return Error::Format("save page %u: image of %zu bytes", pid, data.size());
  Bytes img(page::kPageSize, 0);
  if (!data.empty()) std::memcpy(img.data(), data.data(), data.size());
  return savePage(pid, std::move(img));
}

Error Storage::SavePageOwned(uint32_t pid, Bytes&& img) const {
  checkLock("page save");
  return savePage(pid, std::move(img));
}

Error Storage::savePage(uint32_t pid, Bytes&& img) const {
  if (closed_) return ErrDatabaseClosed;
  if (opt_.readOnly) return Error::Wrap(util::Sprintf("save page %u", pid), ErrReadOnly);
  if (Error e = checkPid(pid, "save")) return e;
  if (img.size() > page::kPageSize) return Error::Format("save page %u: image of %zu bytes", pid, img.size());
  notePage(pid);
  img.resize(page::kPageSize, 0);
  // The image was just made and is still in the CPU cache: measure its used
  // length now rather than at the commit.
  uint32_t used = TrimmedLength(img);
  return file_->WritePageOwned(pid, std::move(img), used);
}

Error Storage::EditPage(uint32_t pid, const page::PageEditFn& edit) const {
  checkLock("page edit");
  if (closed_) return ErrDatabaseClosed;
  if (opt_.readOnly) return Error::Wrap(util::Sprintf("save page %u", pid), ErrReadOnly);
  if (Error e = checkPid(pid, "save")) return e;
  notePage(pid);
  // No used length: the pages edited in place (B+tree leaves, the table
  // record) change on nearly every row, so measuring them once at the
  // commit is cheaper than after every edit.
  return file_->EditPage(pid, edit, nullptr);
}

Error Storage::ReadPage(uint32_t pid, std::span<uint8_t> buf) const {
  checkLock("page read");
  if (Error e = checkPid(pid, "read")) return e;
  return file_->ReadPage(pid, buf);
}

Error Storage::ReadPageRef(uint32_t pid, page::PageRef* out) const {
  checkLock("page read");
  if (Error e = checkPid(pid, "read")) return e;
  return file_->ReadPageRef(pid, out);
}

void Storage::setPendingLog(std::vector<uint32_t> pages) {
  pendingLog_ = std::move(pages);
  pendingSet_.clear();
  pendingSet_.insert(pendingLog_.begin(), pendingLog_.end());
}

namespace {
// Up to this many pages a level finds a page by scanning its list.
constexpr size_t kLevelScan = 16;
}  // namespace

bool Storage::Level::has(uint32_t pid) const {
  if (pages.size() <= kLevelScan) {
    for (const SavedPage& p : pages) {
      if (p.pid == pid) return true;
    }
    return false;
  }
  return index.count(pid) != 0;
}

void Storage::Level::add(SavedPage&& p) {
  pages.push_back(std::move(p));
  if (pages.size() <= kLevelScan) return;
  if (index.empty()) {
    for (const SavedPage& q : pages) index.insert(q.pid);
  } else {
    index.insert(pages.back().pid);
  }
}

void Storage::notePage(uint32_t pid) const {
  if (depth_ == 0) return;
  Level& l = levels_[depth_ - 1];
  // Pages at or above the level's high-water mark did not exist when it
  // began: undoing it drops them whole.
  if (pid >= l.header.NextFreePage || l.has(pid)) return;
  SavedPage p;
  p.pid = pid;
  p.data = file_->Pool()->PeekDirty(pid, &p.len, &p.used);
  l.add(std::move(p));
}

void Storage::BeginLevel() {
  checkLock("level begin");
  if (levels_.size() <= depth_) levels_.emplace_back();
  levels_[depth_++].header = header_;
}

void Storage::EndLevel(bool undo) {
  checkLock("level end");
  if (depth_ == 0) return;
  Level& l = levels_[--depth_];
  pool::BufferPool* bp = file_->Pool();
  if (undo) {
    for (const SavedPage& p : l.pages) bp->Restore(p.pid, p.data, p.len, p.used);
    bp->DropRange(l.header.NextFreePage, header_.NextFreePage);
    header_ = l.header;
  } else if (depth_ > 0) {
    // The enclosing level needs what it had not touched itself, as this
    // level found it (which is how the enclosing one left it).
    Level& outer = levels_[depth_ - 1];
    for (SavedPage& p : l.pages) {
      if (p.pid < outer.header.NextFreePage && !outer.has(p.pid)) outer.add(std::move(p));
    }
  }
  l.pages.clear();
  l.index.clear();
}

void Storage::Rollback() {
  checkLock("rollback");
  if (closed_ || opt_.readOnly) return;
  pool::BufferPool* bp = file_->Pool();
  bp->DropDirty();
  if (unfinished_) {
    // Committed, but not yet in place: the pool holds the only images of
    // what the log made durable.
    bp->Redirty(unfinished_->pages);
    for (const auto& [pid, img] : unfinished_->freeImages) (void)bp->WritePage(pid, img);
    header_ = unfinished_->next;
  } else {
    header_ = diskHeader_;
  }
}

bool Storage::HasPendingChanges() const {
  return file_->Pool()->DirtyCount() > 0 || !(header_ == diskHeader_);
}

uint32_t Storage::DebugFreePageCount() const {
  return header_.FreePageCount + static_cast<uint32_t>(pendingLog_.size());
}

Error Storage::settleHeader(int* syncs) {
  if (headerState_ == 2) {
    if (Error e = file_->WriteHeader(diskHeader_)) return e;
  }
  if (Error e = file_->sync()) return e;
  (*syncs)++;
  headerState_ = 0;
  return Error();
}

Error Storage::finish(const std::vector<pool::DirtyPage>& pages,
                      const std::vector<std::pair<uint32_t, Bytes>>& freeImages, int* syncs, uint64_t* bytes) {
  // Every in-place image, by page number.
  struct Target {
    uint32_t pid;
    const uint8_t* data;
    size_t len;
  };
  std::vector<Target> targets;
  targets.reserve(pages.size() + freeImages.size());
  for (const auto& d : pages) targets.push_back({d.PageID, d.Data->data(), std::min(d.PageLen, d.Data->size())});
  for (const auto& [pid, img] : freeImages) targets.push_back({pid, img.data(), img.size()});
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.pid < b.pid; });

  std::vector<Bytes> padded;  // images shorter than a page, zero-padded
  std::vector<std::span<const uint8_t>> run;
  size_t i = 0;
  while (i < targets.size()) {
    size_t j = i;
    run.clear();
    do {
      const Target& t = targets[j];
      if (t.len == page::kPageSize) {
        run.emplace_back(t.data, t.len);
      } else {
        padded.emplace_back(page::kPageSize, 0);
        if (t.len > 0) std::memcpy(padded.back().data(), t.data, std::min<size_t>(t.len, page::kPageSize));
        run.emplace_back(padded.back().data(), page::kPageSize);
      }
      j++;
    } while (j < targets.size() && targets[j].pid == targets[j - 1].pid + 1);
    if (Error e = file_->WritePagesDirect(targets[i].pid, run)) return e;
    *bytes += run.size() * uint64_t{page::kPageSize};
    padded.clear();
    i = j;
  }
  if (Error e = file_->sync()) return e;
  (*syncs)++;
  return Error();
}

Error Storage::finishUnfinished() {
  Unfinished& u = *unfinished_;
  int syncs = 0;
  uint64_t bytes = 0;
  if (Error e = finish(u.pages, u.freeImages, &syncs, &bytes)) return e;
  if (Error e = file_->WriteHeader(u.next)) return e;
  diskHeader_ = u.next;
  headerState_ = 1;
  unfinished_.reset();
  return Error();
}

Error Storage::Commit() {
  checkLock("commit");
  if (closed_) return ErrDatabaseClosed;
  if (opt_.readOnly) return ErrReadOnly;
  if (depth_ > 1) return Error::New("commit: an operation is running");
  if (unfinished_) {
    if (Error e = finishUnfinished()) return Error::Wrap("commit", e);
  }
  pool::BufferPool* bp = file_->Pool();
  std::vector<pool::DirtyPage> dirty = file_->CollectDirty();
  if (dirty.empty() && header_ == diskHeader_) return Error();
  stats_ = CommitStats();
  const int64_t t0 = env_->MonotonicNanos();

  const HeaderPage saved = header_;
  const std::vector<uint32_t> savedPending = pendingLog_;
  auto abandon = [&](const Error& e, bool headerWritten) {
    bp->Redirty(dirty);
    header_ = saved;
    setPendingLog(savedPending);
    if (headerWritten) headerState_ = 2;
    return Error::Wrap("commit", e);
  };

  // b. Entries: the pages by number; the free images and the header follow.
  std::sort(dirty.begin(), dirty.end(),
            [](const pool::DirtyPage& a, const pool::DirtyPage& b) { return a.PageID < b.PageID; });
  const uint64_t txn = header_.NextTxnID;
  WALWriter w(txn);
  for (const auto& d : dirty) {
    size_t len = std::min(d.PageLen, d.Data->size());
    if (d.Used != pool::DirtyPage::kUsedUnknown && d.Used <= len) {
      w.RecordSized(d.PageID, d.Data->data(), d.Used);
    } else {
      w.RecordPage(d.PageID, std::span<const uint8_t>(d.Data->data(), len));
    }
  }

  // The log's size, counting every page left by a recovered log as a free
  // image and the header whole; pages left over stay empty.
  WALWriter probe = w;
  for (uint32_t p : pendingLog_) probe.RecordSized(p, nullptr, 4);
  probe.RecordSized(0, nullptr, page::kHeaderSize);
  const size_t k = probe.PagesNeeded();

  // c. Log pages: the pages at and above the high-water mark, which neither
  // the committed state nor the new one counts as allocated. Whenever the
  // process dies, the log is beyond the high-water mark of the state the
  // file is left in, so it never holds a page back; the pages allocated
  // next overwrite it, and only after the next commit point.
  std::vector<uint32_t> logPages(k);
  for (size_t i = 0; i < k; i++) logPages[i] = header_.NextFreePage + static_cast<uint32_t>(i);
  for (uint32_t p : logPages) bp->Drop(p);

  // d. The durable header must not name a log whose pages we overwrite (the
  // previous commit's log lies where this one goes unless pages were
  // allocated since).
  int syncs = 0;
  if (headerState_ != 0) {
    if (Error e = settleHeader(&syncs)) return abandon(e, false);
  }

  // e. The new state.
  HeaderPage next = header_;
  next.NextTxnID = txn + 1;
  next.FirstWALPage = 0;
  next.LastWALPage = 0;
  std::vector<std::pair<uint32_t, Bytes>> freeImages;
  for (size_t i = 0; i < pendingLog_.size(); i++) {
    (void)next.recyclePage(pendingLog_[i], [&](uint32_t pid, Bytes&& img) {
      freeImages.emplace_back(pid, std::move(img));
      return Error();
    });
  }
  for (const auto& [pid, img] : freeImages) w.RecordPage(pid, img);
  const Bytes headerImg = next.Encode();
  w.RecordPage(0, headerImg);

  // f. The log, then the header naming it, then sync: the commit point.
  if (Error e = w.writeWALPages(file_.get(), logPages, opt_.logBatchPages)) return abandon(e, false);
  HeaderPage named = diskHeader_;
  named.FirstWALPage = logPages.front();
  named.LastWALPage = logPages.back();
  if (Error e = file_->WriteHeader(named)) return abandon(e, true);
  if (Error e = file_->sync()) return abandon(e, true);
  syncs++;

  // From here the commit is durable. The pages of a recovered log are on
  // the new state's free list.
  header_ = next;
  setPendingLog({});
  for (std::unordered_set<uint32_t>* w : watches_) {
    for (const auto& d : dirty) w->insert(d.PageID);
    for (const auto& f : freeImages) w->insert(f.first);
  }
  stats_.txnID = txn;
  stats_.pages = dirty.size() + freeImages.size();
  stats_.logPages = logPages.size();
  stats_.firstLogPage = logPages.front();
  stats_.logBytes = logPages.size() * uint64_t{page::kPageSize};

  // g. In place; h. the new header (synced by the next commit or Close).
  const int64_t t1 = env_->MonotonicNanos();
  stats_.logNs = t1 - t0;
  uint64_t bytes = 0;
  Error e = finish(dirty, freeImages, &syncs, &bytes);
  if (!e) e = file_->WriteHeader(next);
  stats_.inPlaceBytes = bytes;
  stats_.syncs = syncs;
  stats_.inPlaceNs = env_->MonotonicNanos() - t1;
  if (e) {
    // Keep what the next Commit or Close needs to finish it, and keep the
    // images visible (dirty pages are never evicted) until then.
    bp->Redirty(dirty);
    for (const auto& [pid, img] : freeImages) (void)bp->WritePage(pid, img);
    unfinished_ = Unfinished{std::move(dirty), std::move(freeImages), next};
    return Error::Wrap("commit", e);
  }
  diskHeader_ = next;
  headerState_ = 1;
  bp->Trim();
  return Error();
}

void Storage::WatchCommits(std::unordered_set<uint32_t>* rewritten) {
  checkLock("watch commits");
  watches_.push_back(rewritten);
}

void Storage::UnwatchCommits(std::unordered_set<uint32_t>* rewritten) {
  checkLock("unwatch commits");
  std::erase(watches_, rewritten);
}

Error Storage::Close() {
  checkLock("close");
  if (closed_) return ErrDatabaseClosed;
  if (opt_.readOnly) {
    closed_ = true;
    return file_->Close();
  }
  Error e = Commit();
  if (!e && pendingLog_.empty() && headerState_ != 0) {
    // Leave a durable header that names no log.
    int syncs = 0;
    e = Error::Wrap("close", settleHeader(&syncs));
  }
  if (!e && !pendingLog_.empty()) {
    // Free the recovered log: the durable header must name no log first.
    int syncs = 0;
    if (headerState_ != 0) e = settleHeader(&syncs);
    HeaderPage h = header_;
    for (size_t i = 0; i < pendingLog_.size() && !e; i++) {
      e = h.recyclePage(pendingLog_[i], [this](uint32_t pid, Bytes&& img) { return file_->WritePageDirect(pid, img); });
    }
    if (!e) e = file_->sync();
    if (!e) e = file_->WriteHeader(h);
    if (!e) e = file_->sync();
    if (!e) {
      header_ = h;
      diskHeader_ = h;
      setPendingLog({});
      headerState_ = 0;
    }
    e = Error::Wrap("close", e);
  }
  closed_ = true;
  Error ce = file_->Close();
  return e ? e : ce;
}

}  // namespace orvn::core
