// Reading back the log of an interrupted commit at open.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "DB/core/wal.h"

namespace orvn::core {

namespace {

struct recoveryEntry {
  uint32_t pageID = 0;
  Bytes data;
};

// The log as read from the file.
struct ParsedLog {
  uint64_t txn = 0;
  uint32_t total = 0;
  uint8_t mark = 0;
  std::vector<uint32_t> chain;  // every log page reached, in order
  std::vector<bool> verified;   // per chain page: a verified entry head starts on it
  std::vector<recoveryEntry> entries;
  bool intact = false;  // every entry of the total was read and checked
};

bool isFirstWALPage(uint32_t pid, const HeaderPage& h) { return pid == h.FirstWALPage; }

uint16_t readEntryCount(const uint8_t* pg, bool first) {
  return util::LoadLE16(pg + (first ? kWalFirstCountOff : kWalCountOff));
}

uint32_t readNextWalPage(const uint8_t* pg, bool first) {
  return util::LoadLE32(pg + (first ? kWalFirstNextOff : kWalNextOff));
}

// Reads the chain from the header's FirstWALPage, checking everything. Stops at
// the first fault in what the pages hold; `out->intact` tells whether the
// whole log was read. A page the file does not reach is such a fault (a power
// cut kept the header naming the log but not every log page). A read that
// fails is not: the page may well hold the rest of a complete log, so the
// error is returned and nothing may be decided.
Error readLog(File* file, const HeaderPage& h, uint64_t fileSize, ParsedLog* out) {
  const uint64_t maxPages = fileSize / page::kPageSize + 1;
  std::unordered_set<uint32_t> visited;
  Bytes pg(page::kPageSize);

  // The entry being assembled (its data may continue on later pages).
  bool pending = false;
  recoveryEntry cur;
  uint32_t curCrc = 0;
  uint32_t curLen = 0;
  size_t curHeadPage = 0;
  bool broken = false;

  auto finishEntry = [&]() -> bool {
    pending = false;
    if (walEntryCrc(out->txn, cur.pageID, cur.data.data(), cur.data.size()) != curCrc) return false;
    out->verified[curHeadPage] = true;
    out->entries.push_back(std::move(cur));
    cur = recoveryEntry();
    return true;
  };

  uint32_t pid = h.FirstWALPage;
  while (pid != 0 && !broken) {
    if (pid < 2 || visited.count(pid) || visited.size() >= maxPages) break;
    if (page::PageOffset(pid) + page::kPageSize > fileSize) break;
    if (Error e = file->readPageDisk(pid, pg)) return e;
    page::PageHdr ph = page::PageHdr::Decode(pg.data());
    if (ph.Type != page::kPageTypeWal || ph.PageID != pid) break;
    visited.insert(pid);
    bool first = isFirstWALPage(pid, h);
    if (first) {
      out->txn = util::LoadLE64(pg.data() + 20);
      out->total = util::LoadLE32(pg.data() + 28);
      out->mark = pg[32];
      // A log of another transaction (stale, or named by a damaged header)
      // is not ours to replay, and its pages are nobody's to reuse.
      if (out->txn != h.NextTxnID) break;
    }
    out->chain.push_back(pid);
    out->verified.push_back(false);
    size_t pageIdx = out->chain.size() - 1;
    uint32_t off = first ? kWalFirstEntryOff : kWalEntryOff;
    uint32_t use = ph.UseSize;
    if (use < off || use > page::kPageSize) {
      broken = true;
      break;
    }
    if (pending) {
      uint32_t n = std::min<uint32_t>(curLen - static_cast<uint32_t>(cur.data.size()), use - off);
      cur.data.insert(cur.data.end(), pg.begin() + off, pg.begin() + off + n);
      off += n;
      if (cur.data.size() == curLen && !finishEntry()) {
        broken = true;
        break;
      }
    }
    uint16_t count = readEntryCount(pg.data(), first);
    for (uint16_t i = 0; i < count; i++) {
      if (pending || use - off < kWalEntryHead || out->entries.size() + 1 > out->total) {
        broken = true;
        break;
      }
      cur.pageID = util::LoadLE32(pg.data() + off);
      curLen = util::LoadLE32(pg.data() + off + 4);
      curCrc = util::LoadLE32(pg.data() + off + 8);
      off += kWalEntryHead;
      uint32_t limit = cur.pageID == 0 ? page::kHeaderSize : page::kPageSize;
      if (curLen > limit) {
        broken = true;
        break;
      }
      pending = true;
      curHeadPage = pageIdx;
      uint32_t n = std::min<uint32_t>(curLen, use - off);
      cur.data.assign(pg.begin() + off, pg.begin() + off + n);
      off += n;
      if (cur.data.size() == curLen && !finishEntry()) {
        broken = true;
        break;
      }
    }
    if (broken) break;
    pid = readNextWalPage(pg.data(), first);
  }
  out->intact = !broken && !pending && !out->chain.empty() && out->total > 0 && out->entries.size() == out->total &&
                out->entries.back().pageID == 0;
  return Error();
}

Error writeHeaderSynced(File* file, const HeaderPage& h) {
  if (Error e = file->WriteHeader(h)) return e;
  return file->sync();
}

}  // namespace

Error RecoverWAL(File* file, HeaderPage* header, RecoveryResult* result) {
  *result = RecoveryResult();
  if (header->FirstWALPage == 0) {
    if (header->LastWALPage == 0) return Error();
    // Half a log field: nothing to read; clear it.
    header->LastWALPage = 0;
    return Error::Wrap("recovery", writeHeaderSynced(file, *header));
  }
  result->found = true;
  result->firstLogPage = header->FirstWALPage;
  result->lastLogPage = header->LastWALPage;
  uint64_t size = 0;
  if (Error e = file->Size(&size)) return Error::Wrap("recovery", e);

  ParsedLog log;
  // An I/O error leaves the file as it is: discarding a log that may be
  // complete would undo a commit that passed its commit point.
  if (Error e = readLog(file, *header, size, &log)) return Error::Wrap("recovery: read the log", e);

  // Decide whether the log can be replayed.
  HeaderPage logged;
  bool replay = log.intact && log.mark == 1;
  if (replay) {
    const Bytes& hd = log.entries.back().data;
    Bytes img(page::kHeaderSize, 0);
    if (!hd.empty()) std::memcpy(img.data(), hd.data(), hd.size());
    replay = HeaderPage::Decode(img, &logged).ok();
  }
  if (replay) {
    std::unordered_set<uint32_t> logPages(log.chain.begin(), log.chain.end());
    for (size_t i = 0; i + 1 < log.entries.size() && replay; i++) {
      uint32_t p = log.entries[i].pageID;
      if (p < 2 || p >= logged.NextFreePage || logPages.count(p)) replay = false;
    }
  }

  if (replay) {
    Bytes img(page::kPageSize);
    for (size_t i = 0; i + 1 < log.entries.size(); i++) {
      const recoveryEntry& e = log.entries[i];
      if (!e.data.empty()) std::memcpy(img.data(), e.data.data(), e.data.size());
      std::memset(img.data() + e.data.size(), 0, page::kPageSize - e.data.size());
      // The used prefix, the rest punched out: the commit reserved the
      // prefix's space before its commit point, so a replay on a full disk
      // needs none.
      if (Error err = file->WritePageSparse(e.pageID, img, size)) return Error::Wrap("recovery: replay", err);
    }
    if (Error err = file->sync()) return Error::Wrap("recovery: replay", err);
    logged.FirstWALPage = 0;
    logged.LastWALPage = 0;
    if (Error err = writeHeaderSynced(file, logged)) return Error::Wrap("recovery: replay", err);
    *header = logged;
    result->replayed = true;
    for (uint32_t p : log.chain) {
      if (p < logged.NextFreePage) result->pendingLog.push_back(p);
    }
    return Error();
  }

  // Discard: the committed state stays; log pages below its high-water mark
  // that held a verified entry of this log are in use by nobody and can be
  // freed; the rest lies above the high-water mark (or, in a damaged log,
  // cannot be told from pages in use and is left alone).
  HeaderPage kept = *header;
  kept.FirstWALPage = 0;
  kept.LastWALPage = 0;
  if (Error err = writeHeaderSynced(file, kept)) return Error::Wrap("recovery: discard", err);
  *header = kept;
  for (size_t i = 0; i < log.chain.size(); i++) {
    uint32_t p = log.chain[i];
    if (log.verified[i] && p >= 2 && p < kept.NextFreePage) result->pendingLog.push_back(p);
  }
  return Error();
}

}  // namespace orvn::core
