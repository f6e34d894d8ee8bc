// The index handler of the secondary B+tree (index types 3 and 5): maps the
// key of an indexed field to the primary ids of the rows holding it. The
// bytes handed out by Search and RangeScan are primary ids, 8 bytes
// big-endian. The tree holds no rows, so it has no data pages.
//
// Its leaves hold the entries (key, primary id) in key order, so it offers
// the ordered key scan: a reader that wants keys in order (an ORDER BY on
// the field) reads whole leaves and resolves only the rows it keeps.
#pragma once

#include "DB/core/index/btree/secondary.h"
#include "DB/core/index/ientry.h"

namespace orvn::index {

class BTreeHandler : public IndexHandler {
 public:
  // `split`: where full leaves split on insert (btree::SBTSplit). The
  // registry's handler splits in halves; the catalogue of a packed table
  // uses one that splits at the end of runs.
  explicit BTreeHandler(btree::SBTSplit split = btree::SBTSplit::kHalves) : split_(split) {}

  // Removes one entry with the key (the first in key order). ErrNotFound when
  // the tree is empty or holds no such key.
  Error Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t keyLen) override;
  std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t entryPage) override;
  // Enters (first keyLen bytes of key, pk). The first insert fixes the key
  // length of the index; keys of another length are refused. On error the
  // entry page is left unchanged.
  Error Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk, std::span<const uint8_t> row,
               size_t keyLen) override;
  Error RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end, bool startInclusive,
                  bool endInclusive, bool reverse, const ScanCallback& cb) override;
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, uint32_t dataPage) override;
  // The primary id of the first entry with the key, 8 bytes big-endian.
  std::optional<Bytes> Search(const HandleDb& h, uint32_t entryPage, Key key, size_t keyLen) override;
  // Makes `key` the row's key in the index: afterwards the row `pk` has
  // exactly one entry, under `key`. When (key, pk) is present nothing
  // changes (deleting and re-entering the pair would give the same tree);
  // when the row's entry is under another key (the field changed),
  // that entry is removed and (key, pk) inserted. ErrNotFound when the index
  // holds no entry of the row at all; nothing is inserted then.
  Error Update(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> row, uint64_t pk,
               size_t keyLen) override;
  // Removes exactly the entry (key, pk), even among many equal keys.
  Error DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) override;
  // Every page the index occupies (see IndexHandler).
  void CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) override;
  // The leaves one by one, each leaf's entries as stored (see IndexHandler).
  Error ScanKeyBatches(const HandleDb& h, uint32_t entryPage, bool reverse, const KeyBatchCallback& cb) override;

 private:
  btree::SBTSplit split_;
};

}  // namespace orvn::index
