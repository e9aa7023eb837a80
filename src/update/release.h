// Release records: which installer this build uses, and whether the website offers a newer
// release than the running one. Pure functions over values; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace lorvane::update {

// Longest release record read; the rest of a longer body is cut off (and the record then fails
// to decode).
inline constexpr std::size_t kRecordLimit = 65536;
// Installer sizes offered: from one byte up to 1 GiB.
inline constexpr std::int64_t kMaxInstallerSize = 1073741824;

// One row of the release asset table.
struct Asset {
  std::string_view row;           // operating system/architecture, e.g. "linux/amd64"
  std::string_view installerKey;  // key of the row's entry in the record's `installers`
  std::string_view fileFormat;    // installer file name, %s standing for the version
};

// The rows every build knows, and the one this build uses ("linux/amd64").
const std::vector<Asset>& assetTable();
const Asset& thisBuildAsset();

// The installer file name of `asset` for `version`.
std::string installerFileName(const Asset& asset, std::string_view version);

// One offered release.
struct Update {
  std::string version;
  std::optional<std::vector<std::string>> improvements;  // absent when the record has none
  std::int64_t size = 0;                                 // bytes, 1 to kMaxInstallerSize
  std::string sha256;                                    // 64 lower-case hexadecimal digits
};

// Whether `text` is three dot-separated numbers of 1 to 6 ASCII digits each ("1.10.0").
bool isVersion(std::string_view text);

// Whether `text` is 64 lower-case hexadecimal digits.
bool isChecksum(std::string_view text);

// Whether version `a` is newer than `b`, comparing the three numbers in turn. Both must satisfy
// isVersion; equal versions are not newer.
bool newerVersion(std::string_view a, std::string_view b);

// Reads the release record `record` (JSON bytes; member names matched without regard to case)
// for the installer `installerKey`, against the running version `current`. Returns nothing when
// the record has no entry for that key or its version is not newer than `current`; the offered
// release otherwise. Fails with "the website's update information is damaged" when the record
// does not decode (a member of the wrong type included), a version does not match the pattern,
// or the offered entry's size or checksum is out of bounds.
Result<std::optional<Update>> findUpdate(std::string_view record, std::string_view current,
                                         std::string_view installerKey);

}  // namespace lorvane::update
