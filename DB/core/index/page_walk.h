// Walks over the pages of an index that list what the index occupies, for
// reclaiming them. Nothing read is trusted: a page is followed only when its
// header says it is what the walk expects, and every walk stops on a cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "DB/core/page/page.h"

namespace orvn::index {

// True when page `pid` reads, is a data page and carries its own number.
bool isDataPage(const page::HandleDb& h, uint32_t pid);

// Walks a chain of entry pages (index node pages along NextPage) from
// `first`, calling onPage(pid, image) for each sound page. A page that cannot
// be read or is not an entry page ends the walk, as does a page met twice.
void walkEntryChain(const page::HandleDb& h, uint32_t first,
                    const std::function<void(uint32_t, const page::Bytes&)>& onPage);

// The data page ids named by the entries of one entry page (the last four
// bytes of each entry, big-endian), zeros left out. REQUIRES: `img` passed
// walkEntryChain's checks.
std::vector<uint32_t> entryDataPages(const page::Bytes& img);

}  // namespace orvn::index
