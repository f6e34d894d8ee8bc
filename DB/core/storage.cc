#include "DB/core/storage.h"

#include <algorithm>
#include <cstring>

namespace orvn::core {

namespace {

// How many leading bytes of a page image the pool keeps in memory (the rest
// are zeros; an image shorter than a page reads as zero-padded to one). A data page holds one row or a few, so most of its 16 KiB are
// zeros: it is kept at its used length, and never shorter than the length
// its header says is in use, since the readers of data pages bound their
// accesses by both. Other pages are kept whole: the trees edit theirs in
// place, which needs the whole page, and their readers want it whole. A data
// page more than half full is not worth a copy of its own.
uint32_t keepInMemory(std::span<const uint8_t> img, uint32_t used) {
  if (img.size() < page::kPageHdrSize || img[page::off::kType] != page::kPageTypeData) return page::kPageSize;
  if (used == pool::DirtyPage::kUsedUnknown || used > img.size()) used = TrimmedLength(img);
  const uint32_t keep = std::max(used, std::min(util::LoadLE32(img.data() + page::off::kUseSize), page::kPageSize));
  return keep <= page::kPageSize / 2 ? keep : page::kPageSize;
}

uint32_t keepReadImage(std::span<const uint8_t> img) { return keepInMemory(img, pool::DirtyPage::kUsedUnknown); }

}  // namespace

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
  s->file_->InitBufferPool(opt.poolCapacity, opt.poolBytes);
  s->file_->Pool()->SetKeepFn(keepReadImage);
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
      if (h.FirstWALPage != 0 || h.LastWALPage != 0) {
        // The pages a complete log names may be half written in place, and
        // the header is the one before them: the state is the one recovery
        // makes of the file, so recovery runs, its writes kept in memory.
        s->file_->KeepWritesInMemory();
        if (Error e = RecoverWAL(s->file_.get(), &h, &s->recovery_)) return Error::Wrap("open " + path, e);
      }
    } else if (Error e = RecoverWAL(s->file_.get(), &h, &s->recovery_)) return Error::Wrap("open " + path, e);
  }
  s->header_ = h;
  s->diskHeader_ = h;
  s->committedHWM_ = h.NextFreePage;
  if (Error e = s->file_->Size(&s->fileLen_)) return Error::Wrap("open " + path, e);
  s->setPendingLog(s->recovery_.pendingLog);
  if (!opt.readOnly && size != 0 && !s->recovery_.found) {
    // The last handle on this file may have closed without syncing the
    // header of its last commit (see Close): the durable header may still
    // name that commit's log, somewhere at or above the high-water mark.
    // Nothing may be written there before that header is synced, which the
    // first spill or commit of this handle does.
    s->headerState_ = 1;
    s->namedFirst_ = s->committedHWM_;
    s->namedLast_ = kLogPlaceUnknown;
  }
  if (!opt.readOnly && size != 0) {
    // The last handle may also have left the log of a failed or cut commit
    // of the transaction number this handle commits first, where this
    // handle puts its log: also when recovery replayed the commit before
    // it, whose number that try had followed.
    s->logLeftBehind_ = true;
  }
  // A header whose pages cannot lie in the file would open as an empty or
  // half-empty database. Recovery has run by now (its log may add pages).
  if (size != 0) {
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
  if (!opt.readOnly) {
    Storage* self = s.get();
    pool::BufferPool* bp = s->file_->Pool();
    bp->SetSpillFn([self](const std::vector<pool::DirtyPage>& pages) { return self->spill(pages); });
    bp->SetSpillFloor(s->committedHWM_);
  }

  *out = std::move(s);
  return Error();
}

Storage::~Storage() {
  if (!closed_ && file_) (void)file_->Close();
}

Error Storage::checkPid(uint32_t pid, const char* op) const {
  if (closed_) return ErrDatabaseClosed;
  if (pid < 2) {
    return Error::Format("%s page %u: not an allocated page (next free page %u)", op, pid, header_.NextFreePage);
  }
  if (pid >= header_.NextFreePage) {
    // Every page a link in the file names was allocated before the link was
    // written, so a link at or past the high-water mark means the mark or the
    // link is damaged. Following it would read, or overwrite, a page that the
    // allocator will hand out again.
    return Error::Wrap(
        util::Sprintf("%s page %u: not an allocated page (next free page %u)", op, pid, header_.NextFreePage),
        page::ErrCorrupt);
  }
  if (pendingSet_.count(pid)) return Error::Format("%s page %u: a page of the last commit's log", op, pid);
  return Error();
}

Error Storage::checkReadPid(uint32_t pid) const {
  if (pid < readPastMarkEnd_ && pid >= header_.NextFreePage && !closed_) return Error();
  return checkPid(pid, "read");
}

Error Storage::FirstForeignPagePastMark(uint32_t* first) {
  *first = 0;
  if (closed_) return ErrDatabaseClosed;
  uint64_t size = 0;
  if (Error e = file_->Size(&size)) return e;
  uint8_t head[page::kPageHdrSize];
  for (uint32_t pid = header_.NextFreePage; page::PageOffset(pid) + sizeof head <= size; pid++) {
    if (Error e = file_->readPageDisk(pid, head)) return e;
    if (head[0] == page::kPageTypeWal) continue;
    if (std::all_of(std::begin(head), std::end(head), [](uint8_t b) { return b == 0; })) continue;
    *first = pid;
    return Error();
  }
  return Error();
}

void Storage::ReadPastMark(bool on) {
  if (on) {
    uint64_t size = 0;
    if (file_->Size(&size) || size < page::kHeaderSize) return;
    readPastMarkEnd_ = static_cast<uint32_t>(std::min<uint64_t>((size - page::kHeaderSize) / page::kPageSize + 1, UINT32_MAX));
    return;
  }
  if (readPastMarkEnd_ > header_.NextFreePage) file_->Pool()->DropRange(header_.NextFreePage, readPastMarkEnd_);
  readPastMarkEnd_ = 0;
}

Error Storage::CheckFreeListBelow(uint32_t end) const {
  uint32_t pid = header_.FreePageStart;
  std::unordered_set<uint32_t> seen;
  for (uint32_t n = 0; pid != 0 && n < header_.FreePageCount && seen.insert(pid).second; n++) {
    if (pid >= end) {
      return Error::Wrap(util::Sprintf("free page %u lies past the last allocated page (next free page %u)", pid, end),
                         page::ErrCorrupt);
    }
    // A free page is kept as its link: its prefix image is all there is to
    // look at. A list that stops being one is not followed by the
    // allocation either.
    page::PageRef img;
    if (pid < 2 || checkReadPid(pid) || file_->ReadPagePrefix(pid, &img) || !img || !IsFreeImage(*img)) break;
    pid = util::LoadBE32(img->data());
  }
  return Error();
}

void Storage::checkLock(const char* call) const {
  if (opt_.lock) opt_.lock->AssertHeld(call);
}

void Storage::checkReadLock(const char* call) const {
  if (opt_.lock) opt_.lock->AssertReaderHeld(call);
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
  // The copy is made at the length the pool will keep, not as a whole page
  // first.
  const uint32_t used = TrimmedLength(data);
  Bytes img(keepInMemory(data, used), 0);
  std::copy_n(data.begin(), std::min(data.size(), img.size()), img.begin());
  return savePage(pid, std::move(img), used);
}

Error Storage::SavePageOwned(uint32_t pid, Bytes&& img) const {
  checkLock("page save");
  return savePage(pid, std::move(img), pool::DirtyPage::kUsedUnknown);
}

Error Storage::savePage(uint32_t pid, Bytes&& img, uint32_t used) const {
  if (closed_) return ErrDatabaseClosed;
  if (opt_.readOnly) return Error::Wrap(util::Sprintf("save page %u", pid), ErrReadOnly);
  if (committedButFailed_) return Error::Wrap(util::Sprintf("save page %u", pid), ErrCommittedButFailed);
  if (Error e = checkPid(pid, "save")) return e;
  if (img.size() > page::kPageSize) return Error::Format("save page %u: image of %zu bytes", pid, img.size());
  notePage(pid);
  // The image was just made and is still in the CPU cache: measure its used
  // length now rather than at the commit.
  if (used == pool::DirtyPage::kUsedUnknown) used = TrimmedLength(img);
  const uint32_t keep = keepInMemory(img, used);
  if (keep < img.size()) {
    img.resize(keep);
    img.shrink_to_fit();
  } else {
    img.resize(keep, 0);
  }
  return file_->WritePageOwned(pid, std::move(img), used);
}

Error Storage::EditPage(uint32_t pid, const page::PageEditFn& edit) const {
  checkLock("page edit");
  if (closed_) return ErrDatabaseClosed;
  if (opt_.readOnly) return Error::Wrap(util::Sprintf("save page %u", pid), ErrReadOnly);
  if (committedButFailed_) return Error::Wrap(util::Sprintf("save page %u", pid), ErrCommittedButFailed);
  if (Error e = checkPid(pid, "save")) return e;
  notePage(pid);
  // No used length: the pages edited in place (B+tree leaves, the table
  // record) change on nearly every row, so measuring them once at the
  // commit is cheaper than after every edit.
  return file_->EditPage(pid, edit, nullptr);
}

Error Storage::ReadPage(uint32_t pid, std::span<uint8_t> buf) const {
  checkReadLock("page read");
  if (Error e = checkReadPid(pid)) return e;
  return file_->ReadPage(pid, buf);
}

Error Storage::ReadPageRef(uint32_t pid, page::PageRef* out) const {
  checkReadLock("page read");
  if (Error e = checkReadPid(pid)) return e;
  return file_->ReadPageRef(pid, out);
}

Error Storage::ReadPagePrefix(uint32_t pid, page::PageRef* out) const {
  checkReadLock("page read");
  if (Error e = checkReadPid(pid)) return e;
  return file_->ReadPagePrefix(pid, out);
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

Storage::SavedPage* Storage::Level::find(uint32_t pid) {
  if (pages.size() <= kLevelScan) {
    for (SavedPage& p : pages) {
      if (p.pid == pid) return &p;
    }
    return nullptr;
  }
  auto it = index.find(pid);
  return it == index.end() ? nullptr : &pages[it->second];
}

bool Storage::Level::has(uint32_t pid) const { return const_cast<Level*>(this)->find(pid) != nullptr; }

void Storage::Level::add(SavedPage&& p) {
  pages.push_back(std::move(p));
  if (pages.size() <= kLevelScan) return;
  if (index.empty()) {
    for (size_t i = 0; i < pages.size(); i++) index.emplace(pages[i].pid, i);
  } else {
    index.emplace(pages.back().pid, pages.size() - 1);
  }
}

Error Storage::keepLevelImages(const std::vector<Target>& targets) {
  // Runs under the pool's lock when the pool spills: straight to the file.
  if (depth_ == 0) return Error();
  if (Error e = refreshLength()) return e;
  page::PageRef img;
  for (const Target& t : targets) {
    img.reset();
    for (size_t i = 0; i < depth_; i++) {
      SavedPage* p = levels_[i].find(t.pid);
      if (!p || p->data) continue;
      if (!img) {
        auto buf = std::make_shared<Bytes>(page::kPageSize, 0);
        // A page that never reached the file reads as zeros.
        if (page::PageOffset(t.pid) < fileLen_) {
          if (Error e = file_->readPageDisk(t.pid, *buf)) return e;
        }
        img = std::move(buf);
      }
      p->data = img;
      p->len = page::kPageSize;
      p->used = pool::DirtyPage::kUsedUnknown;
    }
  }
  return Error();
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
    if (depth_ == 0) giveBackAbandoned();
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
  // Fresh pages written ahead are unreferenced bytes past the committed
  // high-water mark from here on; a page allocated there again is saved
  // before it is read.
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
  // After a failed commit or sync the header on disk may name a log that
  // must never be replayed: the committed header goes back over it now.
  // Should that fail too, commits stay refused and the next Commit, Rollback
  // or Close tries again.
  if (!committedButFailed_) {
    syncFailed_ = false;
    if (headerState_ == 2) {
      int syncs = 0;
      (void)settleHeader(&syncs);
    }
  }
  giveBackAbandoned();
}

void Storage::giveBackAbandoned() {
  // Nothing at or below the committed high-water mark is ever given back.
  const uint32_t from = std::max(header_.NextFreePage, committedHWM_);
  // A commit past its commit point: the durable header names its log.
  if (aheadEnd_ <= from || unfinished_ || closed_ || opt_.readOnly) return;
  if (Error e = refreshLength()) return;
  const uint64_t end = page::PageOffset(from);
  if (fileLen_ > end) {
    if (headerState_ != 0) {
      int syncs = 0;
      if (settleHeader(&syncs)) return;
    }
    // Past the working high-water mark lie only abandoned pages and old logs,
    // none named by the durable header any more.
    file_->Pool()->DropRange(from, aheadEnd_);
    if (file_->SetLength(end)) return;
    fileLen_ = end;
  }
  aheadEnd_ = from;
}

bool Storage::HasPendingChanges() const {
  return file_->Pool()->DirtyCount() > 0 || !(header_ == diskHeader_);
}

uint32_t Storage::DebugFreePageCount() const {
  return header_.FreePageCount + static_cast<uint32_t>(pendingLog_.size());
}

Error Storage::syncFile() {
  if (Error e = file_->sync()) {
    // Whatever the sync covered may be lost for good, a header written
    // since the last good sync too: the committed header must be written
    // again, not only synced, before the durable one can be trusted.
    syncFailed_ = true;
    headerState_ = 2;
    return Error::Wrap(e.message(), ErrSyncFailed);
  }
  freshUnsynced_ = false;
  return Error();
}

Error Storage::settleHeader(int* syncs) {
  if (headerState_ == 2) {
    if (Error e = file_->WriteHeader(diskHeader_)) return e;
  }
  if (Error e = syncFile()) return e;
  (*syncs)++;
  headerState_ = 0;
  return Error();
}

Error Storage::refreshLength() {
  if (file_->TakeFailedWrite()) lengthStale_ = true;
  if (!lengthStale_) return Error();
  uint64_t len = 0;
  if (Error e = file_->Size(&len)) return Error::Wrap("file length", e);
  fileLen_ = len;
  lengthStale_ = false;
  return Error();
}

namespace {
const std::vector<uint8_t> kZeroBlock(File::kBlock, 0);
}  // namespace

Error Storage::writeTargets(std::vector<Target>& targets, uint64_t* bytes) {
  // Each image's used prefix, rounded up to the file system's block, is
  // written; the rest of the page is punched out where the file held bytes
  // (a freed page gives its space back) and left a hole past the file's end.
  // Whole pages next to each other go out in one vectored write.
  if (Error e = refreshLength()) return e;
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.pid < b.pid; });
  std::vector<std::span<const uint8_t>> run;
  uint64_t runStart = 0, runEnd = 0;
  auto flush = [&]() -> Error {
    if (run.empty()) return Error();
    Error e = file_->WriteAtV(runStart, run);
    run.clear();
    return e;
  };
  uint64_t newLen = fileLen_;
  for (const Target& t : targets) {
    if (t.pid >= committedHWM_) aheadEnd_ = std::max(aheadEnd_, t.pid + 1);
  }
  for (const Target& t : targets) {
    const uint64_t off = page::PageOffset(t.pid);
    const std::span<const uint8_t> img(t.data, std::min<size_t>(t.len, page::kPageSize));
    const uint32_t used = File::KeepLength(img, t.used);
    // An image kept shorter than a page (a free page's link) is padded with
    // zeros to the block, like any other page's used prefix.
    const uint32_t keep = std::min<uint32_t>(
        std::max<uint32_t>((used + File::kBlock - 1) / File::kBlock * File::kBlock, File::kBlock), page::kPageSize);
    if (run.empty() || off != runEnd) {
      if (Error e = flush()) return e;
      runStart = off;
    }
    if (used > 0) run.push_back(img.first(used));
    if (keep > used) run.push_back(std::span<const uint8_t>(kZeroBlock.data(), keep - used));
    runEnd = off + keep;
    *bytes += keep;
    if (keep < page::kPageSize) {
      if (Error e = flush()) return e;
      const uint64_t end = std::min<uint64_t>(off + page::kPageSize, fileLen_);
      if (off + keep < end) {
        if (Error e = file_->ZeroRange(off + keep, end - off - keep)) return Error::Wrap(util::Sprintf("page %u", t.pid), e);
      }
    }
    newLen = std::max<uint64_t>(newLen, off + page::kPageSize);
  }
  if (Error e = flush()) return e;
  if (newLen > fileLen_) {
    // The file covers every page, the last one's hole included.
    if (Error e = file_->SetLength(newLen)) return e;
    fileLen_ = newLen;
  }
  return Error();
}

Error Storage::reserveTargets(const std::vector<Target>& targets) {
  // A page below the committed high-water mark has its first block
  // allocated (every page write keeps it, and the file's pages from before
  // sparse writes are whole): only the blocks beyond it, which a page with
  // more bytes than before may need, are reserved. Runs of whole pages
  // become one reservation each.
  uint64_t start = 0, end = 0;
  auto reserve = [&]() -> Error {
    Error e = end > start ? file_->Reserve(start, end - start) : Error();
    start = end = 0;
    return e;
  };
  for (const Target& t : targets) {
    const uint64_t off = page::PageOffset(t.pid);
    const uint32_t keep =
        File::KeepLength(std::span<const uint8_t>(t.data, std::min<size_t>(t.len, page::kPageSize)), t.used);
    if (keep <= File::kBlock) continue;
    const uint64_t from = t.pid < committedHWM_ && end != off ? off + File::kBlock : off;
    if (from != end) {
      if (Error e = reserve()) return e;
      start = from;
    }
    end = off + keep;
    if (keep < page::kPageSize) {
      if (Error e = reserve()) return e;
    }
  }
  return reserve();
}

Error Storage::finish(const std::vector<pool::DirtyPage>& pages,
                      const std::vector<std::pair<uint32_t, Bytes>>& freeImages, int* syncs, uint64_t* bytes) {
  std::vector<Target> targets;
  targets.reserve(pages.size() + freeImages.size());
  for (const auto& d : pages) targets.push_back(targetOf(d));
  for (const auto& [pid, img] : freeImages) targets.push_back({pid, img.data(), img.size()});
  if (Error e = writeTargets(targets, bytes)) return e;
  if (Error e = syncFile()) return e;
  (*syncs)++;
  return Error();
}

Error Storage::spill(const std::vector<pool::DirtyPage>& pages) {
  // Runs under the pool's lock, called from a page save: no pool calls.
  if (closed_ || opt_.readOnly) return ErrDatabaseClosed;
  // A commit past its commit point but not finished: its log lies where
  // fresh pages go and the durable header names it.
  if (unfinished_) return Error::New("spill: a commit is unfinished");
  bool overlaps = headerState_ == 2;
  for (const auto& d : pages) {
    if (d.PageID < committedHWM_ || d.PageID >= header_.NextFreePage) {
      return Error::Format("spill page %u: not a fresh page", d.PageID);
    }
    overlaps = overlaps || inNamedLog(d.PageID);
  }
  if (overlaps) {
    // The durable header must stop naming the last log before its pages are
    // overwritten.
    int syncs = 0;
    if (Error e = settleHeader(&syncs)) return e;
  }
  std::vector<Target> targets;
  targets.reserve(pages.size());
  for (const auto& d : pages) targets.push_back(targetOf(d));
  if (Error e = keepLevelImages(targets)) return e;
  uint64_t bytes = 0;
  freshUnsynced_ = true;
  return writeTargets(targets, &bytes);
}

void Storage::SetDirtyLimit(size_t pages) { file_->Pool()->SetDirtyLimit(pages); }

uint64_t Storage::SpilledPages() const { return file_->Pool()->SpilledPages(); }

uint64_t Storage::FailedSpills() const { return file_->Pool()->FailedSpills(); }

Error Storage::Commit() {
  checkLock("commit");
  if (closed_) return ErrDatabaseClosed;
  if (opt_.readOnly) return ErrReadOnly;
  if (depth_ > 1) return Error::New("commit: an operation is running");
  if (committedButFailed_) return Error::Wrap("commit", ErrCommittedButFailed);
  if (syncFailed_) return Error::Wrap("commit", ErrSyncFailed);
  // A header that may name an abandoned commit's log is put right even when
  // there is nothing to commit.
  int syncs = 0;
  if (headerState_ == 2) {
    if (Error e = settleHeader(&syncs)) return Error::Wrap("commit", e);
  }
  pool::BufferPool* bp = file_->Pool();
  std::vector<pool::DirtyPage> dirty = file_->CollectDirty();
  if (dirty.empty() && header_ == diskHeader_) return Error();
  stats_ = CommitStats();
  const int64_t t0 = env_->MonotonicNanos();

  const HeaderPage saved = header_;
  const std::vector<uint32_t> savedPending = pendingLog_;
  bool logWritten = false;
  auto abandon = [&](const Error& e, bool headerWritten) {
    // A log of this transaction number may now lie, whole, where the next
    // try puts its own (see logLeftBehind_).
    if (logWritten) logLeftBehind_ = true;
    bp->Redirty(dirty);
    header_ = saved;
    setPendingLog(savedPending);
    if (headerWritten) {
      // The header naming this commit's complete log may be in the file,
      // and may yet reach the disk: replayed, it would bring back a commit
      // reported as failed. The committed header goes over it at once (and
      // whenever this fails, by the next Commit, Rollback or Close).
      headerState_ = 2;
      int s = 0;
      (void)settleHeader(&s);
    }
    return Error::Wrap("commit", e);
  };

  // A log this handle did not write, whose place it does not know (see
  // Open), may be named by the durable header: its first commit syncs the
  // header first.
  if (headerState_ == 1 && namedLast_ == kLogPlaceUnknown) {
    if (Error e = settleHeader(&syncs)) return abandon(e, false);
  }

  // b. Fresh pages (allocated since the last commit, at or above its
  // high-water mark) are no part of the committed state: they go to their
  // places before the commit point, without the log. The pages of the last
  // log, which a durable header may still name, are logged like the others.
  std::sort(dirty.begin(), dirty.end(),
            [](const pool::DirtyPage& a, const pool::DirtyPage& b) { return a.PageID < b.PageID; });
  std::vector<pool::DirtyPage> ahead;
  std::vector<pool::DirtyPage> logged;
  for (auto& d : dirty) {
    if (d.PageID >= committedHWM_ && !inNamedLog(d.PageID)) {
      ahead.push_back(d);
    } else {
      logged.push_back(d);
    }
  }

  // c. Entries: the logged pages by number; the free images and the header
  // follow.
  const uint64_t txn = header_.NextTxnID;
  WALWriter w(txn);
  for (const auto& d : logged) {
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
  const uint32_t k = probe.PagesNeeded();

  // d. Log pages: the pages at and above the high-water mark, which neither
  // the committed state nor the new one counts as allocated. Whenever the
  // process dies, the log is beyond the high-water mark of the state the
  // file is left in, so it never holds a page back; the pages allocated
  // next overwrite it, and only after the next commit point. While the
  // durable header may still name the last log, this one goes past it
  // rather than over it (which would need a sync first), so commits
  // alternate between two places.
  uint32_t logStart = header_.NextFreePage;
  if (headerState_ != 0 && namedFirst_ != 0 && logStart <= namedLast_ && logStart + k > namedFirst_) {
    logStart = namedLast_ + 1;
  }
  std::vector<uint32_t> logPages(k);
  for (uint32_t i = 0; i < k; i++) logPages[i] = logStart + i;
  for (uint32_t p : logPages) bp->Drop(p);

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

  // f. The fresh pages, the log, then the header naming the log, then sync:
  // the commit point.
  uint64_t aheadBytes = 0;
  {
    std::vector<Target> targets;
    targets.reserve(ahead.size());
    for (const auto& d : ahead) targets.push_back(targetOf(d));
    // A transaction's commit runs inside its level, which is undone if the
    // commit fails.
    if (Error e = keepLevelImages(targets)) return abandon(e, false);
    if (!targets.empty()) freshUnsynced_ = true;
    if (Error e = writeTargets(targets, &aheadBytes)) return abandon(e, false);
  }
  // Space for every byte the in-place phase will write, so that a full disk
  // fails the commit here, with nothing changed, and the in-place writes and
  // a replay at open never need new space.
  {
    std::vector<Target> targets;
    targets.reserve(logged.size() + freeImages.size());
    for (const auto& d : logged) targets.push_back(targetOf(d));
    for (const auto& [pid, img] : freeImages) targets.push_back({pid, img.data(), img.size()});
    std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.pid < b.pid; });
    if (Error e = reserveTargets(targets)) return abandon(e, false);
  }
  logWritten = true;
  if (Error e = w.writeWALPages(file_.get(), logPages, opt_.logBatchPages)) {
    // Some of the log may be in the file, past the length known so far: the
    // file noted the failed write, and the next write asks its length anew.
    return abandon(e, false);
  }
  fileLen_ = std::max<uint64_t>(fileLen_, page::PageOffset(logPages.back()) + page::kPageSize);
  // The log's entries carry checksums, so a log torn by a power cut is
  // discarded at open; the fresh pages have none, and the disk may keep the
  // header and the log of one sync while losing them. So they are made
  // durable first, the log with them.
  // So is the log after a failed try of the same transaction: its log
  // carries the same number, and a header naming this one could otherwise
  // reach the disk while this log does not, over the old one, which would
  // pass the checks and bring back the commit that failed.
  if (freshUnsynced_ || logLeftBehind_) {
    if (Error e = syncFile()) return abandon(e, false);
    syncs++;
    logLeftBehind_ = false;
  }
  HeaderPage named = diskHeader_;
  // The file's format version is the newer of the two: a commit that brings
  // the first packed table must not have its log discarded by a reader that
  // takes the file for the older format.
  named.Version = std::max(named.Version, next.Version);
  named.FirstWALPage = logPages.front();
  named.LastWALPage = logPages.back();
  if (Error e = file_->WriteHeader(named)) return abandon(e, true);
  if (Error e = syncFile()) return abandon(e, true);
  syncs++;

  // From here the commit is durable. The pages of a recovered log are on
  // the new state's free list.
  header_ = next;
  committedHWM_ = next.NextFreePage;
  namedFirst_ = logPages.front();
  namedLast_ = logPages.back();
  bp->SetSpillFloor(committedHWM_);
  setPendingLog({});
  for (std::unordered_set<uint32_t>* w : watches_) {
    for (const auto& d : dirty) w->insert(d.PageID);
    for (const auto& f : freeImages) w->insert(f.first);
  }
  stats_.txnID = txn;
  stats_.pages = logged.size() + freeImages.size();
  stats_.aheadPages = ahead.size();
  stats_.aheadBytes = aheadBytes;
  stats_.logPages = logPages.size();
  stats_.firstLogPage = logPages.front();
  stats_.logBytes = logPages.size() * uint64_t{page::kPageSize};

  // g. In place; h. the new header (synced by the next commit or Close).
  const int64_t t1 = env_->MonotonicNanos();
  stats_.logNs = t1 - t0;
  uint64_t bytes = 0;
  Error e = finish(logged, freeImages, &syncs, &bytes);
  if (!e) e = file_->WriteHeader(next);
  stats_.inPlaceBytes = bytes;
  stats_.syncs = syncs;
  stats_.inPlaceNs = env_->MonotonicNanos() - t1;
  if (e) {
    // Durable, but the file may now hold any mix of old and new images (a
    // failed sync may even have dropped some for good): only the replay of
    // the log at the next open puts it right. Keep the images visible
    // (dirty pages are never evicted) and refuse every further write.
    bp->Redirty(logged);
    for (const auto& [pid, img] : freeImages) (void)bp->WritePage(pid, img);
    unfinished_ = Unfinished{std::move(logged), std::move(freeImages), next};
    committedButFailed_ = true;
    return Error::Wrap("commit: " + e.message(), ErrCommittedButFailed);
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
  // The header the last commit wrote (naming no log) needs no sync of its
  // own: until it is durable the durable header names that commit's log,
  // which lies past the high-water mark where nothing overwrites it once
  // this handle is gone, and the next open replays it, to the same pages.
  // A header that may name an abandoned commit's log is another matter:
  // replayed, that log would make a commit reported as failed durable, so
  // the committed header is written over it and synced, also when this
  // close's commit failed. (After a commit that failed past its commit
  // point the durable header names its log, which the next open replays.)
  if (!committedButFailed_ && headerState_ == 2 && (e || pendingLog_.empty())) {
    int syncs = 0;
    Error se = settleHeader(&syncs);
    if (!e) e = Error::Wrap("close", se);
  }
  if (!e && !pendingLog_.empty()) {
    // Free the recovered log: the durable header must name no log first.
    int syncs = 0;
    if (headerState_ != 0) e = settleHeader(&syncs);
    HeaderPage h = header_;
    // Free images are a page's link alone: written like a commit's pages,
    // with the rest of each page (log bytes) punched out.
    std::vector<Bytes> images;
    std::vector<Target> targets;
    images.reserve(pendingLog_.size());
    for (size_t i = 0; i < pendingLog_.size() && !e; i++) {
      e = h.recyclePage(pendingLog_[i], [&](uint32_t pid, Bytes&& img) {
        images.push_back(std::move(img));
        targets.push_back({pid, images.back().data(), images.back().size()});
        return Error();
      });
    }
    uint64_t bytes = 0;
    if (!e) e = writeTargets(targets, &bytes);
    if (!e) e = syncFile();
    if (!e) e = file_->WriteHeader(h);
    if (!e) e = syncFile();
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
