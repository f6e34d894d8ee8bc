// Routines shared by the indexes kept in chains of entry pages (the composite
// chain index and the time index).
//
// An entry page is an index node page (type 5, IndexType 0, IsLeaf 1) whose
// entries of EntryLen bytes lie sorted from byte 32; NextPage links the next
// page of the chain.
#pragma once

#include <cstdint>
#include <span>

#include "DB/core/page/page.h"

namespace orvn::index {

using page::Bytes;
using page::Error;
using page::HandleDb;

inline const Error ErrEntryPageFull = Error::New("entry page full");
inline const Error ErrEntryPageDamaged = Error::New("entry page damaged");
inline const Error ErrEntryLenMismatch = Error::New("entry length does not match the entry page");
inline const Error ErrChainLoop = Error::New("entry page chain loops");
inline const Error ErrNoLinkPage = Error::New("no entry page to link from");
inline const Error ErrNoFreePage = Error::New("no page could be allocated");

// Puts `entry` into the page image at its sorted place: before the first
// entry whose first EntryLen - 4 bytes are not less than the new entry's
// (so it goes before equal keys), then raises Count and UseSize. The caller
// saves the page. Fails without changing the image when the image is not a
// whole page, its header is damaged, the entry's length is not EntryLen or
// the page has no room.
Error insertEntrySorted(std::span<uint8_t> image, std::span<const uint8_t> entry);

// Writes a new entry page holding just `entry` and links it into the chain:
// when entryPage is 0 the new page becomes the chain's first page, otherwise
// page `linkFrom` gets NextPage = the new page. Fails when no page can be
// allocated or a save fails, and when the link cannot be made (`linkFrom` is
// 0, unreadable or not an entry page): the new page would be unreachable, so
// it is freed again.
Error writeToNewIndexPage(const HandleDb& h, uint32_t& entryPage, std::span<const uint8_t> entry, uint32_t linkFrom);

}  // namespace orvn::index
