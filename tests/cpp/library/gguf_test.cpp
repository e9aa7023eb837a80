/*
 * Feeds the GGUF header reader with headers built byte by byte and compares the JSON or the error
 * text it returns. Most tests hand the bytes to ggufBytes(); the last one writes files and goes
 * through gguf(). start() writes the fixed part with a declared pair count, and chained calls
 * append the pairs. Nothing ties that count to the pairs that follow, so a test can make a header
 * lie about it, and a test that wants a valid header must keep the two in step.
 */
#include "library/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/sha256.h"

namespace lorvane::library {
namespace {

using testing::GgufBytes;
using testing::TempDir;

// "ok" stands for success, so accepted and refused inputs can share one table.
std::string errorOf(const std::string& bytes) {
  auto r = ggufBytes(bytes);
  return r ? "ok" : r.error().message;
}

// Version 1 is refused, while 2, 3 and even 1000 are read. Input too short for the magic and
// version gets the same error as a wrong magic, not an EOF.
TEST(Gguf, MagicAndVersion) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"version 1", GgufBytes::start(0, 1).b, "unsupported GGUF"},
      {"version 2", GgufBytes::start(0, 2).b, "ok"},
      {"version 3", GgufBytes::start(0, 3).b, "ok"},
      {"far future version", GgufBytes::start(0, 1000).b, "ok"},
      {"wrong magic", "GGML" + GgufBytes::start(0).b.substr(4), "unsupported GGUF"},
      {"shorter than magic and version", "GGU", "unsupported GGUF"},
      {"empty", "", "unsupported GGUF"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.bytes), c.want) << c.name;
}

// "EOF" means that the bytes ended just where the next item would begin, "unexpected EOF" that
// they ended inside one. The fixed part takes 4 + 4 + 8 + 8 = 24 bytes, the base of the first two
// cuts.
TEST(Gguf, TruncationAndFirstErrorWins) {
  std::string whole = GgufBytes::start(2).kvString("general.name", "Tiny").kvU32("llama.block_count", 32).b;
  ASSERT_EQ(errorOf(whole), "ok");
  // The size of the header with its first pair alone, which is the offset of the second key in
  // whole.
  std::size_t secondKey = GgufBytes::start(2).kvString("general.name", "Tiny").b.size();
  // The last token takes 8 bytes of length and 2 of text, so cutting 10 bytes ends the data
  // exactly between the tokens.
  std::string tokens = GgufBytes::start(1).kvStrings("tokenizer.ggml.tokens", std::vector<std::string>{"ab", "cd"}).b;
  // 2000 floats of 4 bytes are 8000 bytes, and an array this long is skipped, not kept. A cut 400
  // bytes in falls after element 100; one at 401 falls inside the next.
  std::string floats = GgufBytes::start(1).str("scores").u32(9).u32(6).u64(2000).raw(std::string(8000, '\0')).b;
  std::size_t floatsStart = floats.size() - 8000;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"inside the first key's bytes", whole.substr(0, 24 + 8 + 5), "unexpected EOF"},
      {"inside a key's length", whole.substr(0, 24 + 3), "unexpected EOF"},
      {"at a pair boundary", whole.substr(0, secondKey), "EOF"},
      {"at the value boundary", whole.substr(0, whole.size() - 4), "EOF"},
      {"inside the last value", whole.substr(0, whole.size() - 1), "unexpected EOF"},
      {"between tokens", tokens.substr(0, tokens.size() - 10), "EOF"},
      {"inside a token", tokens.substr(0, tokens.size() - 1), "unexpected EOF"},
      {"skipped array on an element boundary", floats.substr(0, floatsStart + 400), "EOF"},
      {"skipped array inside an element", floats.substr(0, floatsStart + 401), "unexpected EOF"},
      // The pair count is checked before the missing pairs are noticed.
      {"oversized pair count beats EOF", GgufBytes::start(1000001).b, "oversized GGUF header"},
      {"pair count at the limit", GgufBytes::start(1000000).b, "EOF"},
      // The first problem is reported even when a later one would also fail.
      {"first error is sticky", GgufBytes::start(2).str("k").u32(99).str("x").u32(9).u32(9).u64(1).b,
       "unknown GGUF field type"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.bytes), c.want) << c.name;
}

TEST(Gguf, Limits) {
  // Starts a header that declares one pair, lets the caller append it and returns the bytes.
  auto one = [](auto build) {
    GgufBytes g = GgufBytes::start(1);
    build(g);
    return g.b;
  };
  // The oversized rows hold a length or count with no data behind it. The limit must be checked
  // before reading, or these rows would end in "EOF", as the rows exactly at a limit do. Element
  // types are checked even for an array of no elements, and dropped keys get the same checks as
  // kept ones.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"string above 16 MiB", one([](GgufBytes& g) { g.str("k").u32(8).u64(kMaxString + 1); }), "oversized GGUF string"},
      {"string at 16 MiB", one([](GgufBytes& g) { g.str("k").u32(8).u64(kMaxString); }), "EOF"},
      {"key above 16 MiB", one([](GgufBytes& g) { g.u64(kMaxString + 1); }), "oversized GGUF string"},
      {"array of arrays", one([](GgufBytes& g) { g.str("k").u32(9).u32(9).u64(1); }), "invalid GGUF array"},
      {"empty array of arrays", one([](GgufBytes& g) { g.str("k").u32(9).u32(9).u64(0); }), "invalid GGUF array"},
      {"array count above the limit", one([](GgufBytes& g) { g.str("k").u32(9).u32(0).u64(kMaxArray + 1); }),
       "invalid GGUF array"},
      {"array count at the limit", one([](GgufBytes& g) { g.str("k").u32(9).u32(0).u64(kMaxArray); }), "EOF"},
      {"token above 16 MiB", one([](GgufBytes& g) { g.str("tokenizer.ggml.tokens").u32(9).u32(8).u64(2).str("a").u64(kMaxString + 1); }),
       "oversized token"},
      {"long string in a dropped key",
       one([](GgufBytes& g) { g.str("tokenizer.chat_template").u32(8).u64(kMaxString + 1); }), "oversized GGUF string"},
      {"type code 13", one([](GgufBytes& g) { g.str("k").u32(13); }), "unknown GGUF field type"},
      {"element type 13", one([](GgufBytes& g) { g.str("k").u32(9).u32(13).u64(1); }), "unknown GGUF field type"},
      {"element type 13 in a long array", one([](GgufBytes& g) { g.str("k").u32(9).u32(13).u64(2000); }),
       "unknown GGUF field type"},
      {"empty key", one([](GgufBytes& g) { g.str("").u32(4).u32(1); }), "invalid GGUF key"},
      // A pair count past the real pairs reads the zero padding after them as empty keys.
      {"zero padding read as pairs", GgufBytes::start(3).kvU32("llama.block_count", 32).raw(std::string(64, '\0')).b,
       "invalid GGUF key"},
      {"string in a long dropped list above 16 MiB",
       one([](GgufBytes& g) { g.str("tokenizer.ggml.merges").u32(9).u32(8).u64(2000).str("a b").u64(kMaxString + 1); }),
       "oversized GGUF string"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.bytes), c.want) << c.name;
}

// Long dropped lists and the token list cross many buffer refills; every string, whole or split
// at a refill, must be passed over exactly, or the keys after it are misread.
TEST(Gguf, LongStringListsAcrossBufferRefills) {
  std::vector<std::string> merges, tokens;
  // Texts of 3 to 15 bytes, each after an 8-byte length, so the strings meet the buffer's edge at
  // changing offsets.
  for (int i = 0; i < 30000; ++i) merges.push_back(std::string(1 + i % 13, 'a' + i % 26) + " x");
  for (int i = 0; i < 20000; ++i) tokens.push_back("tok" + std::to_string(i));
  tokens.push_back(std::string(200000, 'z'));  // one token longer than the buffer
  // The small number comes last on purpose: if any list before it were passed over one byte wrong,
  // this key would not be found.
  std::string bytes = GgufBytes::start(4)
                          .kvStrings("tokenizer.ggml.merges", merges)
                          .kvStrings("tokenizer.ggml.tokens", tokens)
                          .kvStrings("general.tags", merges)
                          .kvU32("llama.block_count", 32)
                          .b;
  auto meta = ggufBytes(bytes);
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ((*meta)["llama.block_count"], 32);
  // 30000 strings are too many to keep, so the key stays with a null value.
  EXPECT_TRUE((*meta)["general.tags"].is_null());
  EXPECT_EQ((*meta)["_vocab"]["size"], tokens.size());
  // The fingerprint is of the list's bytes: the same list alone gives the same digest.
  auto alone = ggufBytes(GgufBytes::start(1).kvStrings("tokenizer.ggml.tokens", tokens).b);
  ASSERT_TRUE(alone);
  EXPECT_EQ((*meta)["_vocab"], (*alone)["_vocab"]);
  // Cut anywhere inside, the read fails instead of returning a short header.
  for (std::size_t cut : {bytes.size() - 5, bytes.size() / 2, std::size_t(70000)})
    EXPECT_FALSE(ggufBytes(bytes.substr(0, cut))) << cut;
}

TEST(Gguf, ValuesKeepTheirTypes) {
  // The 13 pairs cover the type codes 0 to 12 except 9, the array, with bool twice.
  GgufBytes g = GgufBytes::start(13);
  g.str("u8").u32(0).uint(0xff, 1);
  // The same byte as above: 255 as unsigned, -1 as signed.
  g.str("i8").u32(1).uint(0xff, 1);
  g.str("u16").u32(2).uint(0xffff, 2);
  g.str("i16").u32(3).uint(0x8000, 2);
  g.str("u32").u32(4).u32(0xffffffff);
  g.str("i32").u32(5).u32(0xfffffffe);
  g.str("f32").u32(6).u32(0x3dcccccd);  // 0.1f
  g.str("bool0").u32(7).uint(0, 1);
  // A byte of 2 must read as true, so the test is for nonzero and not for 1.
  g.str("bool2").u32(7).uint(2, 1);
  g.str("s").u32(8).str("text");
  g.str("u64").u32(10).u64(~0ull);
  g.str("i64").u32(11).u64(~0ull);
  g.str("f64").u32(12).u64(0x3fb999999999999aull);  // 0.1
  auto r = ggufBytes(g.b);
  ASSERT_TRUE(r) << r.error().message;
  // The 32-bit float must print as 0.1; simply widened to a double it would print as
  // 0.10000000149011612.
  EXPECT_EQ(dumpSafe(*r),
            R"({"bool0":false,"bool2":true,"f32":0.1,"f64":0.1,"i16":-32768,"i32":-2,"i64":-1,"i8":-1,)"
            R"("s":"text","u16":65535,"u32":4294967295,"u64":18446744073709551615,"u8":255})");
  // The largest 64-bit value does not fit a signed integer, so the number has to stay unsigned in
  // the JSON.
  EXPECT_TRUE((*r)["u64"].is_number_unsigned());
  EXPECT_TRUE((*r)["i8"].is_number_integer() && !(*r)["i8"].is_number_unsigned());
  // Narrowing the stored double gives back the same float, so the shorter decimal loses nothing.
  EXPECT_EQ(static_cast<float>((*r)["f32"].get<double>()), 0.1f);
}

TEST(Gguf, ArraysUpTo1024AreKept) {
  // A float array of n elements, followed by one more pair.
  auto floats = [](std::uint64_t n) {
    GgufBytes g = GgufBytes::start(2);
    g.str("a").u32(9).u32(6).u64(n);
    for (std::uint64_t i = 0; i < n; ++i) g.u32(0x3f800000);  // 1.0f
    return *ggufBytes(g.kvU32("after", 7).b);
  };
  Json kept = floats(1024);
  ASSERT_TRUE(kept["a"].is_array());
  EXPECT_EQ(kept["a"].size(), 1024u);
  EXPECT_EQ(kept["a"][1023], 1.0);

  // An empty array and one of 1025 elements both give null, with the key still present.
  for (std::uint64_t n : {0ull, 1025ull}) {
    Json r = floats(n);
    EXPECT_TRUE(r.contains("a") && r["a"].is_null()) << n;
    // The pair after the long array is read too: the array was streamed past, not abandoned.
    EXPECT_EQ(r["after"], 7u) << n;
  }

  // Kept elements are counted over the whole header, so short arrays cannot multiply the
  // header's size in memory: once the total is spent, arrays are null like long ones.
  constexpr std::uint64_t full = kMaxKeptElements / kMaxKeptArray;
  // The first full arrays use up the allowance. One more array and the "after" pair make full + 2.
  GgufBytes many = GgufBytes::start(full + 2);
  // The loop runs full + 1 times, the last time for the array that no longer fits. Elements of
  // type 0 take one byte each, so the payload is kMaxKeptArray bytes long.
  for (std::uint64_t i = 0; i <= full; ++i)
    many.str("a" + std::to_string(i)).u32(9).u32(0).u64(kMaxKeptArray).raw(std::string(kMaxKeptArray, '\1'));
  Json spent = *ggufBytes(many.kvU32("after", 7).b);
  // The arrays from index 0 to full - 1 are kept whole; the one at index full is null.
  EXPECT_EQ(spent["a0"].size(), kMaxKeptArray);
  EXPECT_EQ(spent["a" + std::to_string(full - 1)].size(), kMaxKeptArray);
  EXPECT_TRUE(spent.contains("a" + std::to_string(full)) && spent["a" + std::to_string(full)].is_null());
  EXPECT_EQ(spent["after"], 7u);

  GgufBytes s = GgufBytes::start(1);
  s.kvStrings("general.tags", std::vector<std::string>{"chat", "code"});
  EXPECT_EQ(dumpSafe(*ggufBytes(s.b)), R"({"general.tags":["chat","code"]})");
}

TEST(Gguf, TokenizerKeysAreFilteredAndTokensFingerprinted) {
  std::vector<std::string> tokens{"<s>", "hello", "\xe2\x96\x81world"};
  // Six pairs go in and two keys come out: the template, the merges and the token id are dropped,
  // the tokens turn into "_vocab" and the architecture is stored once.
  GgufBytes g = GgufBytes::start(6);
  g.kvString("general.architecture", "llama");
  g.kvString("tokenizer.chat_template", "{{ messages }}");
  g.kvStrings("tokenizer.ggml.tokens", tokens);
  g.kvStrings("tokenizer.ggml.merges", std::vector<std::string>{"h e", "l l"});
  g.kvU32("tokenizer.ggml.bos_token_id", 1);
  g.kvString("general.architecture", "qwen2");  // a repeated key overwrites
  auto r = ggufBytes(g.b);
  ASSERT_TRUE(r) << r.error().message;

  // The digest covers each token's 8-byte length and bytes, exactly as stored.
  std::string stored;
  for (const auto& t : tokens) stored += GgufBytes().str(t).b;
  // The fingerprint is the first 16 hex digits of the SHA-256. The array's type codes and count
  // are not part of the hashed bytes.
  Json want{{"general.architecture", "qwen2"},
            {"_vocab", {{"size", 3}, {"sha256", sha256Hex(stored).substr(0, 16)}}}};
  EXPECT_EQ(*r, want);
}

TEST(Gguf, FingerprintDependsOnTokensOnly) {
  // Returns the digest alone, so the comparisons below do not see the token count stored beside
  // it.
  auto file = [](const std::string& arch, const std::vector<std::string>& tokens) {
    GgufBytes g = GgufBytes::start(2);
    g.kvString("general.architecture", arch).kvStrings("tokenizer.ggml.tokens", tokens);
    return (*ggufBytes(g.b))["_vocab"]["sha256"].get<std::string>();
  };
  std::vector<std::string> base{"a", "bc", "def"};
  std::string sha = file("llama", base);
  EXPECT_EQ(sha.size(), 16u);
  EXPECT_EQ(file("qwen2", base), sha);
  EXPECT_NE(file("llama", {"a", "bd", "def"}), sha);
  EXPECT_NE(file("llama", {"a", "bcdef"}), sha);  // same bytes, other split
}

TEST(Gguf, TokensThatAreNotStrings) {
  // Integer tokens get no fingerprint: "_vocab" then holds the plain value under the usual array
  // rules, so 3 elements are kept and 1025 give null.
  auto ints = [](std::uint64_t n) {
    GgufBytes g = GgufBytes::start(1);
    g.str("tokenizer.ggml.tokens").u32(9).u32(5).u64(n);
    for (std::uint64_t i = 0; i < n; ++i) g.u32(static_cast<std::uint32_t>(i));
    return *ggufBytes(g.b);
  };
  EXPECT_EQ(ints(3), (Json{{"_vocab", {0, 1, 2}}}));
  EXPECT_EQ(ints(1025), (Json{{"_vocab", nullptr}}));
  GgufBytes scalar = GgufBytes::start(1);
  scalar.kvU32("tokenizer.ggml.tokens", 5);
  EXPECT_EQ(*ggufBytes(scalar.b), (Json{{"_vocab", 5u}}));
}

TEST(Gguf, BytesKeptAndReplacedOnlyInJson) {
  // 0xff cannot occur in UTF-8, and the 0xc3 that ends the value opens a two-byte character that
  // never finishes. The parsed JSON keeps both bytes as they are; dumpSafe writes U+FFFD, the
  // bytes ef bf bd, for each.
  std::string badKey = "general.n\xff" "me";
  GgufBytes g = GgufBytes::start(1);
  g.kvString(badKey, "caf\xc3");
  auto r = ggufBytes(g.b);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->contains(badKey));
  EXPECT_EQ((*r)[badKey], "caf\xc3");
  EXPECT_EQ(dumpSafe(*r), "{\"general.n\xef\xbf\xbdme\":\"caf\xef\xbf\xbd\"}");
}

// The strings are 16 MiB each, so seventeen make 272 MiB, more than the 256 MiB that are read.
TEST(Gguf, FilesAndTheReadLimit) {
  TempDir dir;
  EXPECT_EQ(gguf(dir.path() / "missing.gguf").error().message,
            "open " + (dir.path() / "missing.gguf").string() + ": No such file or directory");

  GgufBytes ok = GgufBytes::start(1);
  ok.kvU32("llama.block_count", 32);
  auto small = dir.write("m.gguf", ok.b);
  EXPECT_EQ(*gguf(small), (Json{{"llama.block_count", 32u}}));

  // n strings of 16 MiB (sparse zeros) under keys beginning with `prefix`.
  auto sparse = [&](const char* name, const std::string& prefix, int n) {
    auto path = dir.path() / name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    off_t at = 0;
    auto put = [&](const std::string& bytes) {
      EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
      at += static_cast<off_t>(bytes.size());
    };
    put(GgufBytes::start(static_cast<std::uint64_t>(n)).b);
    for (int i = 0; i < n; ++i) {
      put(GgufBytes().str(prefix + std::to_string(i)).u32(8).u64(kMaxString).b);
      // Moves on without writing, which leaves a hole that reads as zeros, so the files can be
      // large without storing their contents.
      at += static_cast<off_t>(kMaxString);
    }
    // Extends the file over the last hole. Without it the file would end at the last string's
    // length, and that string would have no bytes.
    EXPECT_EQ(::ftruncate(fd, at), 0);
    ::close(fd);
    return path;
  };
  // Seventeen dropped strings run past the first 256 MiB: the read stops there.
  EXPECT_EQ(gguf(sparse("big.gguf", "tokenizer.t", 17)).error().message, "unexpected EOF");
  // Kept strings stop at 64 MiB of text in all, before the string past it is read.
  auto kept = gguf(sparse("three.gguf", "k", 3));
  // Three strings are 48 MiB of text, under the limit of 64.
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->size(), 3u);
  // Fifteen strings are 240 MiB, still within the read limit, so the error can come from the limit
  // on kept text alone.
  EXPECT_EQ(gguf(sparse("fifteen.gguf", "k", 15)).error().message, "GGUF header holds more than 64 MiB of text");
}

}  // namespace
}  // namespace lorvane::library
