// GGUF header reader: the key/value header of a llama.cpp model file as a plain metadata map.
//
// The reader is bounded: at most the first 256 MiB of a file are read, through one 64 KiB
// buffer, and every length taken from the file is checked against a fixed limit before any
// memory is reserved for it. Tensor infos and tensor data are never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace lorvane::library {

// Limits applied while reading; exposed so that tests can build files just past them.
inline constexpr std::uint64_t kInputLimit = 268435456;    // bytes of a file ever read
inline constexpr std::uint64_t kMaxPairs = 1000000;        // key/value pairs
inline constexpr std::uint64_t kMaxString = 16777216;      // bytes of one string or token
inline constexpr std::uint64_t kMaxArray = 16777216;       // elements of one array
inline constexpr std::uint64_t kMaxKeptArray = 1024;       // longer arrays are stored as null
// Array elements kept over the whole header. Each kept element costs a JSON value of 16 bytes
// or more for as little as one byte of file, so without a total a 256 MiB header of short
// arrays would take gigabytes; real headers keep a few thousand. Past it, arrays are null.
inline constexpr std::uint64_t kMaxKeptElements = 1048576;
// Bytes of the strings kept over the whole header (keys and values). A few sparse 16 MiB
// strings in a file of kilobytes would otherwise cost hundreds of megabytes each, copied into
// the scan reply; real headers keep well under a megabyte outside the lists stepped over.
inline constexpr std::uint64_t kMaxHeaderText = 67108864;

// Reads the GGUF header of the file at `path` and returns its metadata map: every key to its
// value, except that `tokenizer.ggml.tokens` is stored as `_vocab` (the vocabulary
// fingerprint {`size`, `sha256`} when it is a list of strings, else the value as read) and
// every other `tokenizer.` key is dropped.
//
// Values: unsigned integers as JSON unsigned numbers, signed ones as signed numbers, 32-bit
// floats as the shortest decimal that reads back to the same 32-bit float, strings byte for
// byte (serialise with dumpSafe: they may not be UTF-8), arrays of at most 1,024 elements as
// lists, longer or empty arrays, and any array past kMaxKeptElements in total, as null.
//
// On failure returns only the first problem met: the open error ("open <path>: <reason>"),
// "unsupported GGUF", "oversized GGUF header", "invalid GGUF key" (a key of zero length, as
// llama.cpp refuses it), "oversized GGUF string", "GGUF header holds more than 64 MiB of text"
// (kMaxHeaderText, checked before the string is read), "invalid GGUF array", "oversized token",
// "unknown GGUF field type", "EOF" (the file ends where a value starts) or
// "unexpected EOF" (it ends inside one), or the system's read error.
Result<Json> gguf(const std::filesystem::path& path);

// The same reader over bytes already in memory (used by the fuzz target and tests); the
// 256 MiB input limit applies as for a file.
Result<Json> ggufBytes(std::string_view bytes);

}  // namespace lorvane::library
