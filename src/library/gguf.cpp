#include "library/gguf.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "support/sha256.h"

namespace lorvane::library {
namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read little-endian
constexpr std::string_view kTokensKey = "tokenizer.ggml.tokens";

enum : std::uint32_t {
  kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64,
};

// Bytes one element of a fixed-width type takes; 0 for strings, arrays and unknown codes.
int widthOf(std::uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// 32-bit floats travel as the shortest decimal that reads back to the same float, so that
// 0.1f shows as 0.1 and not as the nearest double's 17 digits.
Json floatValue(float f) {
  if (!std::isfinite(f)) return Json(static_cast<double>(f));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  *res.ptr = '\0';
  return Json(std::strtod(buf, nullptr));
}

// Reader state over one input: a file descriptor or bytes in memory, cut off at kInputLimit and
// read through one 64 KiB buffer. The first error is sticky: once set, reads return zero or
// empty values and leave it unchanged.
class header {
 public:
  explicit header(int fd) : fd_(fd) {}
  explicit header(std::string_view bytes) : mem_(bytes) {}

  const std::optional<std::string>& error() const { return err_; }

  // Sets the error unless one is already set.
  void setError(std::string message) {
    if (!err_) err_ = std::move(message);
  }

  // n (1..8) bytes as an unsigned little-endian number.
  std::uint64_t uint(int n) {
    unsigned char b[8] = {};
    if (len_ - pos_ >= static_cast<std::size_t>(n) && !err_) {
      std::memcpy(b, buf_ + pos_, static_cast<std::size_t>(n));  // the common case: no refill
      pos_ += static_cast<std::size_t>(n);
    } else if (!take(reinterpret_cast<char*>(b), static_cast<std::uint64_t>(n))) {
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }

  // A GGUF string, or "" after an error. With keep false the bytes are passed over unstored.
  std::string text(bool keep = true) {
    std::uint64_t len = uint(8);
    if (err_) return {};
    if (len > kMaxString) {
      setError("oversized GGUF string");
      return {};
    }
    if (!keep) {
      take(nullptr, len);
      return {};
    }
    if (len > textLeft_) {
      setError("GGUF header holds more than 64 MiB of text");
      return {};
    }
    textLeft_ -= len;
    std::string s(len, '\0');
    if (!take(s.data(), len)) return {};
    return s;
  }

  // One value of `type`. `key` names the pair so that the token list is recognised; with keep
  // false the value is only moved past (null is returned).
  Json value(std::uint32_t type, std::string_view key, bool keep) {
    if (err_) return nullptr;
    switch (type) {
      case kU8: case kU16: case kU32: case kU64:
        return Json(uint(widthOf(type)));
      case kI8: return Json(static_cast<std::int64_t>(static_cast<std::int8_t>(uint(1))));
      case kI16: return Json(static_cast<std::int64_t>(static_cast<std::int16_t>(uint(2))));
      case kI32: return Json(static_cast<std::int64_t>(static_cast<std::int32_t>(uint(4))));
      case kI64: return Json(static_cast<std::int64_t>(uint(8)));
      case kF32: return floatValue(std::bit_cast<float>(static_cast<std::uint32_t>(uint(4))));
      case kF64: return Json(std::bit_cast<double>(uint(8)));
      case kBool: return Json(uint(1) != 0);
      case kString: {
        std::string s = text(keep);
        if (err_ || !keep) return nullptr;
        return Json(std::move(s));
      }
      case kArray: return array(key, keep);
      default:
        setError("unknown GGUF field type");
        return nullptr;
    }
  }

 private:
  Json array(std::string_view key, bool keep) {
    auto type = static_cast<std::uint32_t>(uint(4));
    std::uint64_t count = uint(8);
    if (err_) return nullptr;
    if (type == kArray || count > kMaxArray) {
      setError("invalid GGUF array");
      return nullptr;
    }
    if (key == kTokensKey && type == kString) return fingerprint(count);
    if (keep && count > 0 && count <= kMaxKeptArray && count <= keptLeft_) {
      keptLeft_ -= count;
      Json list = Json::array();
      for (std::uint64_t i = 0; i < count && !err_; ++i) list.push_back(value(type, {}, true));
      if (err_) return nullptr;
      return list;
    }
    if (int w = widthOf(type)) {
      skipElements(count, w);
    } else if (type == kString) {
      skipStrings(count, "oversized GGUF string");
    } else {
      for (std::uint64_t i = 0; i < count && !err_; ++i) value(type, {}, false);
    }
    return nullptr;
  }

  // The token list as stored (each 8-byte length, then the bytes) is one contiguous span of
  // the file, so hashing the consumed bytes equals feeding each length and token in turn.
  Json fingerprint(std::uint64_t count) {
    Sha256 digest;
    startHash(&digest);
    skipStrings(count, "oversized token");
    stopHash();
    if (err_) return nullptr;
    return Json{{"size", count}, {"sha256", digest.hex().substr(0, 16)}};
  }

  // Moves past count strings, each longer than kMaxString failing with `oversized`. Merge and
  // token lists hold a hundred thousand short strings, so while a string lies whole in the
  // buffer its length is read straight from it; one that crosses a refill goes through take.
  void skipStrings(std::uint64_t count, const char* oversized) {
    while (count > 0 && !err_) {
      std::size_t pos = pos_;
      while (count > 0 && len_ - pos >= 8) {
        std::uint64_t n;
        std::memcpy(&n, buf_ + pos, 8);
        if constexpr (std::endian::native == std::endian::big) n = std::byteswap(n);
        if (n > kMaxString) {
          pos_ = pos + 8;
          setError(oversized);
          return;
        }
        if (len_ - pos - 8 < n) break;
        pos += 8 + static_cast<std::size_t>(n);
        --count;
      }
      pos_ = pos;
      if (count == 0) return;
      std::uint64_t n = uint(8);
      if (err_) return;
      if (n > kMaxString) {
        setError(oversized);
        return;
      }
      take(nullptr, n);
      --count;
    }
  }

  // Moves past count elements of width w; an input that ends on an element boundary gives
  // "EOF", one that ends inside an element "unexpected EOF", as element-wise reads would.
  void skipElements(std::uint64_t count, int w) {
    std::uint64_t want = count * static_cast<std::uint64_t>(w);
    std::uint64_t got = consume(nullptr, want);
    if (got < want && !err_) setError(got % w == 0 ? "EOF" : "unexpected EOF");
  }

  // Copies exactly n bytes to dst (or passes over them when dst is null). A short input sets
  // "EOF" when nothing was read and "unexpected EOF" otherwise.
  bool take(char* dst, std::uint64_t n) {
    if (err_) return false;
    if (len_ - pos_ >= n) {
      if (dst) std::memcpy(dst, buf_ + pos_, static_cast<std::size_t>(n));
      pos_ += static_cast<std::size_t>(n);
      return true;
    }
    std::uint64_t got = consume(dst, n);
    if (got == n) return true;
    setError(got == 0 ? "EOF" : "unexpected EOF");
    return false;
  }

  // Up to n bytes from the input; returns how many were had. A read error is set here.
  std::uint64_t consume(char* dst, std::uint64_t n) {
    std::uint64_t got = 0;
    while (got < n) {
      if (pos_ == len_ && !fill()) break;
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(len_ - pos_, n - got));
      if (dst) std::memcpy(dst + got, buf_ + pos_, k);
      pos_ += k;
      got += k;
    }
    return got;
  }

  bool fill() {
    if (err_ || left_ == 0) return false;
    if (hash_) {
      hash_->update(std::string_view(buf_ + hashFrom_, len_ - hashFrom_));
      hashFrom_ = 0;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, left_));
    ssize_t n;
    if (fd_ >= 0) {
      do n = ::read(fd_, buf_, want);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        setError(std::strerror(errno));
        return false;
      }
    } else {
      n = static_cast<ssize_t>(std::min(want, mem_.size()));
      std::memcpy(buf_, mem_.data(), static_cast<std::size_t>(n));
      mem_.remove_prefix(static_cast<std::size_t>(n));
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
    return n > 0;
  }

  void startHash(Sha256* h) {
    hash_ = h;
    hashFrom_ = pos_;
  }

  void stopHash() {
    hash_->update(std::string_view(buf_ + hashFrom_, pos_ - hashFrom_));
    hash_ = nullptr;
  }

  int fd_ = -1;
  std::string_view mem_;                  // unread bytes when reading from memory
  std::uint64_t left_ = kInputLimit;      // bytes the input may still yield
  // Headers run to megabytes (vocabularies, merge lists): 64 KiB reads take a fraction of the
  // system calls that 4 KiB ones do. On the heap: the reader may run on a small thread stack.
  static constexpr std::size_t kBuffer = 65536;
  std::unique_ptr<char[]> bufOwner_ = std::make_unique<char[]>(kBuffer);
  char* buf_ = bufOwner_.get();
  std::size_t pos_ = 0, len_ = 0;         // unread bytes are buf_[pos_, len_)
  Sha256* hash_ = nullptr;                // while set, consumed bytes from hashFrom_ are digested
  std::size_t hashFrom_ = 0;
  std::uint64_t keptLeft_ = kMaxKeptElements;  // array elements the map may still keep
  std::uint64_t textLeft_ = kMaxHeaderText;    // string bytes the map may still keep
  std::optional<std::string> err_;
};

Result<Json> readHeader(header& h) {
  bool magicOk = h.uint(4) == kMagic;
  bool versionOk = h.uint(4) >= 2;
  if (!magicOk || !versionOk) return fail("unsupported GGUF");
  h.uint(8);  // tensor count: tensor infos are never read
  std::uint64_t pairs = h.uint(8);
  if (h.error()) return fail(*h.error());
  if (pairs > kMaxPairs) return fail("oversized GGUF header");

  Json map = Json::object();
  for (std::uint64_t i = 0; i < pairs && !h.error(); ++i) {
    std::string key = h.text();
    // llama.cpp refuses an empty key too: a parse that lost its place reads zero padding as
    // empty keys, and would return a header with real keys silently missing.
    if (!h.error() && key.empty()) h.setError("invalid GGUF key");
    auto type = static_cast<std::uint32_t>(h.uint(4));
    if (h.error()) break;
    if (key == kTokensKey) {
      Json v = h.value(type, key, true);
      if (!h.error()) map["_vocab"] = std::move(v);
    } else if (key.starts_with("tokenizer.")) {
      h.value(type, key, false);
    } else {
      Json v = h.value(type, key, true);
      if (!h.error()) map[key] = std::move(v);
    }
  }
  if (h.error()) return fail(*h.error());
  return map;
}

}  // namespace

Result<Json> gguf(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO named like a model file from blocking the scan; it has no effect on
  // regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open " + path.string() + ": " + std::strerror(errno));
  header h(fd);
  auto result = readHeader(h);
  ::close(fd);
  return result;
}

Result<Json> ggufBytes(std::string_view bytes) {
  header h(bytes);
  return readHeader(h);
}

}  // namespace lorvane::library
