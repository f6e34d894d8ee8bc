// The handler of the composite chain index (index type 4): a secondary index
// kept in a singly linked chain of entry pages. Each entry pairs a key with a
// row's primary id; entries are sorted within a page only, and a new entry
// goes into the first page of the chain that has room. Search and RangeScan
// hand out primary ids, 8 bytes big-endian. The index has no data pages.
//
// Chain walks trust nothing: every page is checked (type, own number, one
// EntryLen for the whole chain, Count within the page) and a chain that comes
// back to a page it already passed is treated as damaged.
#pragma once

#include "DB/core/index/ientry.h"

namespace orvn::index {

class ComposeChainHandler : public IndexHandler {
 public:
  // Removes the first entry with the key found along the chain; ErrNotFound
  // when no page has one. A page that cannot be read is an error.
  Error Delete(const HandleDb& h, uint32_t& entryPage, Key key, size_t keyLen) override;
  std::vector<uint32_t> GetDataPageIDs(const HandleDb& h, uint32_t entryPage) override;
  // Adds (first keyLen bytes of key, pk) to the first page with room, or to a
  // new page at the end of the chain. The first insert fixes the key length;
  // keys of another length are refused. entryPage becomes the first page.
  Error Insert(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk, std::span<const uint8_t> row,
               size_t keyLen) override;
  // Every matching entry of every page, ascending by key (descending with
  // reverse); equal keys in chain and page order (reversed with reverse).
  Error RangeScan(const HandleDb& h, uint32_t entryPage, const Bound& start, const Bound& end, bool startInclusive,
                  bool endInclusive, bool reverse, const ScanCallback& cb) override;
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, uint32_t dataPage) override;
  // The primary id of the first entry with an equal key along the chain.
  std::optional<Bytes> Search(const HandleDb& h, uint32_t entryPage, Key key, size_t keyLen) override;
  // Makes `key` the row's key in the index: when (key, pk) is present nothing
  // changes; when the row's entry is under another key (the field changed) the
  // entry moves to `key`. ErrNotFound when the index has no entry of the row.
  Error Update(const HandleDb& h, uint32_t& entryPage, Key key, std::span<const uint8_t> row, uint64_t pk,
               size_t keyLen) override;
  // Removes exactly the entry (key, pk).
  Error DeleteWithPK(const HandleDb& h, uint32_t& entryPage, Key key, uint64_t pk) override;
  // Every page the index occupies (see IndexHandler).
  void CollectPages(const HandleDb& h, uint32_t entryPage, std::vector<uint32_t>* out) override;
};

}  // namespace orvn::index
