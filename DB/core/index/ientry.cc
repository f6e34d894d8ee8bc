// The defaults of the handler capabilities, and the ordered first entries
// that every kind with an ordered key scan offers.
#include "DB/core/index/ientry.h"

#include <algorithm>
#include <cstring>

namespace orvn::index {

std::optional<uint64_t> IndexHandler::RowCount(const HandleDb&, uint32_t) { return std::nullopt; }

std::optional<Bytes> IndexHandler::LargestKey(const HandleDb&, uint32_t) { return std::nullopt; }

Error IndexHandler::InsertAndLocate(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk,
                                    std::span<const uint8_t> row, size_t keyLen, InsertResult* out) {
  *out = InsertResult();
  return Insert(h, entryPage, key, pk, row, keyLen);
}

std::optional<Bytes> IndexHandler::SearchWithPK(const HandleDb&, uint32_t, Key, uint64_t) { return std::nullopt; }

std::optional<DataPageIDs> IndexHandler::ReadDataPageIDs(const HandleDb& h, uint32_t dataPage) {
  std::optional<DataPageIDs> ids;
  VisitDataPageRows(h, dataPage, [&](std::span<const uint8_t> stored) {
    if (stored.size() < 8) return true;
    const uint64_t pk = util::LoadBE64(stored.data());
    if (!ids) ids = DataPageIDs{pk, pk, true};
    ids->minPK = std::min(ids->minPK, pk);
    ids->maxPK = std::max(ids->maxPK, pk);
    return true;
  });
  return ids;
}

std::optional<Bytes> IndexHandler::ReadDataPageRow(const HandleDb& h, uint32_t dataPage, uint64_t pk) {
  std::optional<Bytes> found;
  VisitDataPageRows(h, dataPage, [&](std::span<const uint8_t> stored) {
    if (stored.size() < 8 || util::LoadBE64(stored.data()) != pk) return true;
    found.emplace(stored.begin(), stored.end());
    return false;
  });
  return found;
}

Error IndexHandler::ScanKeyBatches(const HandleDb&, uint32_t, bool, const KeyBatchCallback&) {
  return ErrUnsupported;
}

std::optional<OrderedKeys> IndexHandler::FirstInKeyOrder(const HandleDb& h, uint32_t entryPage, size_t keyWidth,
                                                         bool reverse, uint64_t n) {
  if (keyWidth == 0) return std::nullopt;
  OrderedKeys out;
  out.keyWidth = keyWidth;
  const size_t width = keyWidth;
  // Entries are taken up to the end of the run of keys equal to the n-th;
  // each run keeps its key once. groupStarts holds the index in
  // out.entries of each run's first entry.
  std::vector<size_t> groupStarts;
  bool usable = true;
  // Most entries repeat the previous key (a run of ties can hold thousands):
  // the common 8-byte width compares as one load.
  auto sameKey = [width](const uint8_t* a, const uint8_t* b) {
    if (width == 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      return x == y;
    }
    return std::memcmp(a, b, width) == 0;
  };
  out.entries.reserve(4096);
  // One entry; false ends the scan.
  auto take = [&](const uint8_t* entry) {
    const uint8_t* prev = groupStarts.empty() ? nullptr : out.keys.data() + out.keys.size() - width;
    if (prev == nullptr || !sameKey(entry, prev)) {
      // Entries out of key order mean a damaged index: it cannot be trusted
      // for the order.
      if (prev != nullptr) {
        const int c = util::cmp3(std::span<const uint8_t>(entry, width), std::span<const uint8_t>(prev, width));
        if (reverse ? c > 0 : c < 0) {
          usable = false;
          return false;
        }
      }
      if (out.entries.size() >= n) return false;  // the first n and their ties are complete
      groupStarts.push_back(out.entries.size());
      out.keys.insert(out.keys.end(), entry, entry + width);
    }
    out.entries.push_back(OrderedKeys::Entry{util::LoadBE64(entry + width), out.keys.size() - width});
    return true;
  };
  Error err = ScanKeyBatches(h, entryPage, reverse, [&](std::span<const uint8_t> entries, uint16_t el) {
    // Keys of another width than asked for cannot stand for the field.
    if (el != width + 8) {
      usable = false;
      return false;
    }
    const size_t count = entries.size() / el;
    for (size_t i = 0; i < count; i++) {
      if (!take(entries.data() + (reverse ? count - 1 - i : i) * el)) return false;
    }
    return true;
  });
  if (err || !usable) return std::nullopt;

  // Ties in primary id order. Only the first n positions are kept, so a run
  // reaching past them only needs its smallest ids in order (the last run
  // holds every remaining tie).
  auto byPK = [](const OrderedKeys::Entry& a, const OrderedKeys::Entry& b) { return a.pk < b.pk; };
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(n, out.entries.size()));
  for (size_t g = 0; g < groupStarts.size() && groupStarts[g] < wanted; g++) {
    const size_t first = groupStarts[g];
    const size_t last = g + 1 < groupStarts.size() ? groupStarts[g + 1] : out.entries.size();
    std::partial_sort(out.entries.begin() + static_cast<std::ptrdiff_t>(first),
                      out.entries.begin() + static_cast<std::ptrdiff_t>(std::min(last, wanted)),
                      out.entries.begin() + static_cast<std::ptrdiff_t>(last), byPK);
  }
  out.entries.resize(wanted);

  // Each row has one entry: an id seen twice among the first n means entries
  // that do not match their rows.
  std::vector<uint64_t> pks;
  pks.reserve(wanted);
  for (const OrderedKeys::Entry& e : out.entries) pks.push_back(e.pk);
  std::sort(pks.begin(), pks.end());
  if (std::adjacent_find(pks.begin(), pks.end()) != pks.end()) return std::nullopt;
  return out;
}

}  // namespace orvn::index
