/*
 * Layers changes over an open file without passing them on to it. WriteAt and PunchHole change a
 * block through own(), which fills it from the file with readBase() on first touch; ReadAt looks
 * up each block in the map and falls back to readBase(). The length is the larger of the file's
 * own and size_. No mutex guards the map or size_, so a call that changes them must not run
 * alongside another on the same handle.
 */
#include "DB/core/env/overlay_file.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "DB/core/util/util.h"

namespace orvn::env {

namespace {

class OverlayFile final : public RandomAccessFile {
 public:
  explicit OverlayFile(std::unique_ptr<RandomAccessFile> base) : base_(std::move(base)) {}

  Error ReadAt(uint64_t offset, std::span<uint8_t> buf) override {
    // Nothing written yet: the file underneath as it is.
    if (blocks_.empty() && size_ == 0) return base_->ReadAt(offset, buf);
    uint64_t baseSize = 0;
    if (Error e = base_->Size(&baseSize)) return e;
    // The subtraction runs only once offset is known to be in range, so it cannot wrap. With a
    // length of 10000, reading 2000 bytes at 9000 fails because 1000 remain.
    if (offset > std::max(baseSize, size_) || buf.size() > std::max(baseSize, size_) - offset) {
      return Error::New("overlay: read past the end of the file");
    }
    for (size_t done = 0; done < buf.size();) {
      const uint64_t at = offset + done;
      const uint64_t block = at / kBlock, in = at % kBlock;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock - in, buf.size() - done));
      if (auto it = blocks_.find(block); it != blocks_.end()) {
        if (it->second.empty()) {
          std::memset(buf.data() + done, 0, n);
        } else {
          std::memcpy(buf.data() + done, it->second.data() + in, n);
        }
      } else if (Error e = readBase(at, buf.subspan(done, n), baseSize)) {
        return e;
      }
      done += n;
    }
    return Error();
  }

  Error WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
    uint64_t baseSize = 0;
    if (Error e = base_->Size(&baseSize)) return e;
    for (size_t done = 0; done < data.size();) {
      const uint64_t at = offset + done;
      const uint64_t block = at / kBlock, in = at % kBlock;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock - in, data.size() - done));
      util::Bytes* b = nullptr;
      if (Error e = own(block, baseSize, &b)) return e;
      std::memcpy(b->data() + in, data.data() + done, n);
      done += n;
    }
    size_ = std::max({size_, baseSize, offset + data.size()});
    return Error();
  }

  Error PunchHole(uint64_t offset, uint64_t len) override {
    uint64_t size = 0;
    if (Error e = Size(&size)) return e;
    if (offset >= size) return Error();
    len = std::min(len, size - offset);
    uint64_t baseSize = 0;
    if (Error e = base_->Size(&baseSize)) return e;
    for (uint64_t done = 0; done < len;) {
      const uint64_t at = offset + done;
      const uint64_t block = at / kBlock, in = at % kBlock;
      const uint64_t n = std::min<uint64_t>(kBlock - in, len - done);
      // Only a whole block becomes an empty entry; at the edges the other bytes must survive.
      // Punching 8000 bytes at 1000 in a 20000-byte file zeroes 3096 bytes of block 0, empties
      // block 1 and zeroes the first 808 bytes of block 2.
      if (n == kBlock) {
        blocks_[block].clear();
      } else {
        util::Bytes* b = nullptr;
        if (Error e = own(block, baseSize, &b)) return e;
        std::memset(b->data() + in, 0, n);
      }
      done += n;
    }
    size_ = std::max(size_, size);
    return Error();
  }

  Error Size(uint64_t* size) override {
    uint64_t baseSize = 0;
    if (Error e = base_->Size(&baseSize)) return e;
    *size = std::max(baseSize, size_);
    return Error();
  }

  Error Truncate(uint64_t size) override {
    uint64_t cur = 0;
    if (Error e = Size(&cur)) return e;
    if (size < cur) return Error::New("overlay: cannot cut the file");
    // Growing adds no blocks, because readBase() supplies zeros past the file's end.
    size_ = size;
    return Error();
  }

  Error Sync() override { return Error(); }
  Error Close() override { return base_->Close(); }
  Error Lock(bool /*exclusive*/) override { return base_->Lock(false); }

 private:
  static constexpr uint64_t kBlock = 4096;

  // The block's bytes in memory, made from the file's (or zeros) first.
  Error own(uint64_t block, uint64_t baseSize, util::Bytes** out) {
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
      util::Bytes b(kBlock, 0);
      // The read comes before the insertion: an entry left by a failed read would hide the file's
      // bytes from later reads.
      if (Error e = readBase(block * kBlock, b, baseSize)) return e;
      it = blocks_.emplace(block, std::move(b)).first;
    } else if (it->second.empty()) {
      it->second.assign(kBlock, 0);  // punched: zeros
    }
    *out = &it->second;
    return Error();
  }

  // The part of `buf` the file holds is read from it; the rest is zero.
  Error readBase(uint64_t at, std::span<uint8_t> buf, uint64_t baseSize) {
    // Zeroing first covers what the file is too short for. With a 5000-byte file, block 1 takes
    // 904 bytes from it and keeps 3192 zeros.
    std::fill(buf.begin(), buf.end(), 0);
    if (at >= baseSize) return Error();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), baseSize - at));
    return base_->ReadAt(at, buf.first(n));
  }

  std::unique_ptr<RandomAccessFile> base_;
  // Blocks written or punched; an empty one reads as zeros.
  std::unordered_map<uint64_t, util::Bytes> blocks_;
  uint64_t size_ = 0;
};

}  // namespace

std::unique_ptr<RandomAccessFile> NewOverlayFile(std::unique_ptr<RandomAccessFile> base) {
  return std::make_unique<OverlayFile>(std::move(base));
}

}  // namespace orvn::env
