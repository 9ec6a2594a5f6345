// The snapshot format and the snapshot file set, on real files in a scratch folder.
#include "cache_keeper.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/scratch.h"

namespace trel::cache_keeper {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;

// A scratch snapshot folder named by the settings for the life of the fixture.
class SnapshotFolder : public ::testing::Test {
 protected:
  // The folder and its parents a and b are not created here, so a test can check that the code
  // under test makes them.
  SnapshotFolder() : dir(scratch.path() + "/a/b/cache") {
    env.set("CACHED_DEVICE_DATA_DIR", dir);
    env.set("CACHED_DEVICE_DATA_FILE", "device_data_cache");
    env.set("CACHED_DEVICE_DATA_FILE_EXT", ".cache");
    // No bound by default. Tests that need one set it themselves before the call that has to obey
    // it.
    env.set("MAX_SNAPSHOT_PAYLOAD_BYTES", std::nullopt);
  }
  std::string path_of(const std::string& name) const { return dir + "/" + name; }
  // Creates the folder first, so a test can place files before any snapshot call has run.
  std::string write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(dir);
    return scratch.write("a/b/cache/" + name, bytes);
  }
  // Sets a file's modification time to `seconds` after the epoch (plus `nanos`).
  static void set_mtime(const std::string& path, long seconds, long nanos = 0) {
    // The first entry is the access time and the second the modification time; the listing order
    // depends on the second.
    timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // Declared before dir because the constructor builds dir from scratch.path(), and members are
  // initialised in declaration order.
  ScratchDir scratch;
  ScopedEnv env;
  std::string dir;
};

// Header followed by payload, which is the layout of the file on disk.
std::string bytes_of(const SnapshotContent& content) {
  std::string out(content.header.begin(), content.header.end());
  out.append(content.payload.begin(), content.payload.end());
  return out;
}

// Reads from the highest byte down, so 10 02 00 00 gives 0x0210 = 528. The cast to an unsigned
// byte stops values from 0x80 up being sign-extended into the higher bits.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// A file of the snapshot layout around any payload bytes, with their true CRC-32.
std::string framed(const std::string& payload, std::uint8_t version = CURRENT_VERSION) {
  // The checksum covers the payload as stored, before any decompression. With a true CRC here, a
  // bad payload gets past the checksum test and reaches the later stages of loading.
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(payload.data()),
                                                    static_cast<uInt>(payload.size())));
  std::string out = "CACHE";
  out += static_cast<char>(version);
  // The length lands at offset 6 and the CRC at offset 10, both little-endian, so the header is 5
  // + 1 + 4 + 4 = 14 bytes.
  for (std::uint32_t v : {static_cast<std::uint32_t>(payload.size()), crc}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return out + payload;
}

// The same around the zlib compression of `raw`.
std::string crafted(const std::vector<std::uint8_t>& raw, std::uint8_t version = CURRENT_VERSION) {
  // compressBound gives the largest size the result can have, and compress2 overwrites it with the
  // real one. Without the resize below, the unused zero bytes would count in the length and the
  // CRC.
  uLongf size = compressBound(raw.size());
  std::string payload(size, '\0');
  compress2(reinterpret_cast<Bytef*>(payload.data()), &size, raw.data(), raw.size(), Z_DEFAULT_COMPRESSION);
  payload.resize(size);
  return framed(payload, version);
}

// Values chosen to be easy to lose in a conversion: the largest 64-bit unsigned integer, a tiny
// negative float, a float with a whole value, null, empty maps at two levels, and keys that are
// not in sorted order.
ordered_json sample_cache() {
  return ordered_json::parse(R"({
    "net-b": {
      "0xCAFE0002": {"ip": "10.0.0.2", "battery_percent": 87, "flags": [true, false, null],
                     "firmware_versions": {"zeta": "2.1", "alpha": {"build": 18446744073709551615}},
                     "x": 0.1, "y": -2.5e-300, "z": 3.0, "timestamp": "2024-05-01T12:00:00.5+00:00"},
      "0xCAFE0001": {}
    },
    "net-a": {"dev": {"ip": "10.0.0.9", "x": -7}},
    "empty-net": {}
  })");
}

TEST_F(SnapshotFolder, HeaderBytesDescribeThePayload) {
  // The first save into a folder that does not exist yet, so it also has to create the folder and
  // start with index 1.
  const std::string path = write_snapshot(build_snapshot_content(sample_cache()));
  EXPECT_EQ(path, dir + "/device_data_cache_1.cache");
  const std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), HEADER_SIZE);
  EXPECT_EQ(bytes.substr(0, 5), "CACHE");
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[5]), 2);
  EXPECT_EQ(le32(bytes, 6), bytes.size() - 14);
  const std::string payload = bytes.substr(14);
  EXPECT_EQ(le32(bytes, 10), crc32(0, reinterpret_cast<const Bytef*>(payload.data()), payload.size()));
  // The low four bits of the first byte of a zlib stream name the compression method.
  EXPECT_EQ(static_cast<std::uint8_t>(payload[0]) & 0x0F, Z_DEFLATED);  // a zlib stream
  // The file is written under a .tmp name first; a finished save leaves none behind.
  EXPECT_FALSE(fs::exists(dir + "/device_data_cache_1.tmp"));
}

TEST_F(SnapshotFolder, ValueKindsAndKeyOrderSurviveASaveAndALoad) {
  const ordered_json cache = sample_cache();
  // No filter is applied on this path, so "ip" survives too. Leaving it out is a separate step,
  // tested below.
  const ordered_json loaded = load_individual_snapshot(write_snapshot(build_snapshot_content(cache)));
  EXPECT_EQ(loaded, cache);
  // JSON equality treats 3 and 3.0 as the same number, so the printed text is compared as well.
  EXPECT_EQ(loaded.dump(), cache.dump());  // same key order at every level, same numbers
  const auto& device = loaded["net-b"]["0xCAFE0002"];
  EXPECT_TRUE(device["battery_percent"].is_number_integer());
  EXPECT_TRUE(device["z"].is_number_float());
  EXPECT_EQ(device["x"].get<double>(), 0.1);
  EXPECT_EQ(device["y"].get<double>(), -2.5e-300);
  // 2^64 - 1 fits only an unsigned 64-bit integer; a signed or floating-point detour would change
  // it.
  EXPECT_EQ(device["firmware_versions"]["alpha"]["build"].get<std::uint64_t>(), 18446744073709551615ULL);
  // An empty cache is a valid snapshot and comes back as an empty map, not as null.
  EXPECT_EQ(load_individual_snapshot(write_snapshot(build_snapshot_content(ordered_json::object()))),
            ordered_json::object());
}

TEST_F(SnapshotFolder, FilterCacheDropsOnlyTheFilteredProperties) {
  // "ip" is used as a network name, a device serial and a property name at once. Only the property
  // may go, and a device left without properties stays as an empty map.
  ordered_json cache = ordered_json::parse(R"({"ip": {"ip": {"ip": "1.2.3.4", "timestamp": "t"},
                                                      "only-ip": {"ip": "5.6.7.8"}}})");
  filter_cache(cache, SNAPSHOT_FILTERED_KEYS);
  EXPECT_EQ(cache, ordered_json::parse(R"({"ip": {"ip": {"timestamp": "t"}, "only-ip": {}}})"));
}

TEST_F(SnapshotFolder, TheLiveEncodingEqualsTheEncodingOfAFilteredCopy) {
  ordered_json cache = sample_cache();
  // 70000 characters exceed 65535, so CBOR needs a four-byte length for this string.
  cache["long"]["dev"]["flags"] = std::string(70000, 'f');  // longer heads
  // 300 devices need a two-byte count for the map, and the numbers 0 to 299 cover integers held in
  // the head itself and in one and two extra bytes.
  for (int i = 0; i < 300; ++i) cache["many"]["dev-" + std::to_string(i)] = {{"ip", "x"}, {"x", i}};
  // Encodes with the filter applied on the way and must run before filter_cache changes the map.
  // The result has to match the library's own encoding of the filtered map byte for byte.
  const std::vector<std::uint8_t> live = encode_cache(cache_from_json(ordered_json(cache)), SNAPSHOT_FILTERED_KEYS);
  filter_cache(cache, SNAPSHOT_FILTERED_KEYS);
  EXPECT_EQ(live, ordered_json::to_cbor(cache));
}

TEST_F(SnapshotFolder, DamagedFilesAreRefusedWithTheirTexts) {
  // An undamaged file, from which the damaged ones below are derived.
  const std::string good = bytes_of(build_snapshot_content(sample_cache()));
  const std::vector<std::uint8_t> array_cbor = ordered_json::to_cbor(ordered_json::array({1, 2}));
  std::vector<std::uint8_t> deep;
  // 0x81 opens a CBOR list of one item, so 10000 of them nest 10000 levels deep around the closing
  // null, 0xF6.
  for (int i = 0; i < 10000; ++i) deep.push_back(0x81);  // a list in a list in a list ...
  deep.push_back(0xF6);
  const std::vector<std::uint8_t> wrapped_deep = [&] {
    // Encodes {"n": {}}, whose last byte is the empty inner map. Exchanging that byte for a
    // one-entry map keeps the network and device levels well formed, so the depth limit is what
    // refuses the file and not the shape check.
    std::vector<std::uint8_t> v = ordered_json::to_cbor(ordered_json::object({{"n", ordered_json::object()}}));
    v.pop_back();  // replace the innermost {} by {"d": [[[...]]]}
    v.push_back(0xA1);
    v.push_back(0x61);
    v.push_back('d');
    v.insert(v.end(), deep.begin(), deep.end());
    return v;
  }();
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    std::string expected;
  };
  // The expected texts also fix the order of the checks. Nine bytes are too short for a header,
  // whereas five wrong letters and nine zeros make a full one and fail on the signature. A payload
  // cut short shows up as a checksum mismatch.
  const std::vector<Case> cases = {
      {"bad signature", [&] { return "CACHF" + good.substr(5); }, "Invalid File Signature."},
      {"signature only", [&] { return std::string("XXXXX") + std::string(9, '\0'); }, "Invalid File Signature."},
      {"changed payload byte",
       [&] {
         std::string b = good;
         // Offset 20 lies behind the 14 header bytes, so the payload no longer matches its stored
         // CRC.
         b[20] ^= 0x01;
         return b;
       },
       "Checksum Mismatch."},
      {"changed checksum",
       [&] {
         std::string b = good;
         // Offset 10 is the first byte of the stored CRC, so here the payload is intact and the
         // checksum is wrong.
         b[10] ^= 0x80;
         return b;
       },
       "Checksum Mismatch."},
      {"cut in the payload", [&] { return good.substr(0, good.size() - 3); }, "Checksum Mismatch."},
      {"cut in the header", [&] { return good.substr(0, 9); }, "shorter than 14 bytes"},
      {"other version, sound payload",
       [&] {
         std::string b = good;
         // Offset 5 is the version byte. The CRC covers only the payload, so this change passes
         // the checksum and is reported as a version problem.
         b[5] = 3;
         return b;
       },
       "Incompatible Version."},
      {"other version, payload not CBOR",
       [&] {
         // 0xFF cannot start a CBOR value. The version is wrong as well, yet the parse error is
         // expected, which shows that the payload is decoded before the version is judged.
         return crafted({0xFF, 0xFF, 0x00}, 3);
       },
       "parse_error"},
      {"payload not zlib", [&] { return framed("plain bytes"); }, "zlib:"},
      {"zlib stream cut short",
       [&] {
         // Drops the 14 header bytes, keeps the first four bytes of the zlib stream and frames
         // them anew, so the checksum passes and the decompression fails.
         std::string z = crafted({0xA0}).substr(14);
         return framed(z.substr(0, 4));
       },
       "zlib:"},
      {"not a cache map", [&] { return crafted(array_cbor); }, "not a device cache map"},
      {"nested without end", [&] { return crafted(wrapped_deep); }, "nests deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    const std::string path = write("device_data_cache_1.cache", c.bytes());
    try {
      load_individual_snapshot(path);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.what << ": " << e.what();
      // An expected text ending in a full stop is the whole message and must match exactly; the
      // others are fragments of a longer one.
      if (c.expected.back() == '.') {
        EXPECT_EQ(e.what(), c.expected) << c.what;
      }
    }
  }
}

TEST_F(SnapshotFolder, APayloadOverTheCapIsRefusedAndAppendedBytesAreNeverRead) {
  ordered_json cache = ordered_json::object();
  for (int i = 0; i < 2000; ++i) cache["net"]["dev" + std::to_string(i)] = {{"x", i}};
  const std::string good = bytes_of(build_snapshot_content(cache));
  // The header's length decides how much is read, so bytes appended behind the payload do not
  // disturb the checksum.
  const std::string path = write("device_data_cache_1.cache", good + "trailing bytes");
  EXPECT_EQ(load_individual_snapshot(path), cache);

  // Each of the 2000 devices needs at least 9 bytes of CBOR, so the content is over 18000 bytes
  // and well above this cap.
  env.set("MAX_SNAPSHOT_PAYLOAD_BYTES", "4096");
  try {
    load_individual_snapshot(path);
    ADD_FAILURE() << "loaded over the cap";
  } catch (const DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds the limit of 4096 bytes"), std::string::npos) << e.what();
  }
  // A header announcing far more than the cap can compress to is refused before reading.
  std::string huge = good.substr(0, 14);
  // Offsets 6 to 9 hold the payload length, now 4294967295. The file ends after its header, so had
  // the payload been read first, a checksum mismatch would have been reported instead of the
  // limit.
  huge[6] = huge[7] = huge[8] = huge[9] = '\xFF';
  try {
    load_individual_snapshot(write("device_data_cache_2.cache", huge));
    ADD_FAILURE() << "loaded a payload announced as 4 GiB";
  } catch (const DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos) << e.what();
  }
}

TEST_F(SnapshotFolder, TheSetIsListedByModificationTimeAndTheMissingFolderIsMade) {
  // Listing a folder that is not there creates it and returns an empty set instead of failing.
  EXPECT_TRUE(get_snapshots().empty());
  EXPECT_TRUE(fs::is_directory(dir));
  // These three must not be listed: one has another extension, one another prefix and one an extra
  // ending after the extension.
  write("device_data_cache_1.tmp", "leftover");
  write("other_1.cache", "x");
  write("device_data_cache_1.cache.bak", "x");
  const std::string a = write("device_data_cache_1.cache", "a");
  const std::string b = write("device_data_cache_2.cache", "b");
  // The listing looks only at prefix and extension, so a name whose last part is not a number, or
  // is empty, still belongs to the set.
  const std::string c = write("device_data_cache_x.cache", "c");
  const std::string d = write("device_data_cache_.cache", "d");
  // a and b share the second and differ only in nanoseconds, so an order based on whole seconds
  // could not tell them apart.
  set_mtime(a, 1000, 500);
  set_mtime(b, 1000, 200);
  set_mtime(c, 999);
  set_mtime(d, 1001);
  // true asks for the newest first and false for the oldest first.
  EXPECT_EQ(get_snapshots(true), (std::vector<std::string>{d, a, b, c}));
  EXPECT_EQ(get_snapshots(false), (std::vector<std::string>{c, b, a, d}));
}

TEST_F(SnapshotFolder, AnEntryWhoseTimeCannotBeReadIsSkipped) {
  const std::string a = write("device_data_cache_1.cache", "a");
  // Both links match the name pattern, but their target's time cannot be read. They are left out,
  // and the listing neither throws nor loses the sound file.
  fs::create_symlink(dir + "/gone", path_of("device_data_cache_9.cache"));                         // dangling
  fs::create_symlink(path_of("device_data_cache_8.cache"), path_of("device_data_cache_8.cache"));  // a loop
  EXPECT_EQ(get_snapshots(true), std::vector<std::string>{a});
  EXPECT_EQ(get_snapshots(false), std::vector<std::string>{a});
}

TEST(SnapshotFileIndex, IsTheIntegerAfterTheLastUnderscore) {
  // Spaces around the number, a sign and leading zeros are accepted, and the extension plays no
  // part. Only the last underscore counts, so a_b_c_5.x gives 5.
  const std::vector<std::pair<std::string, long long>> good = {{"/d/device_data_cache_1.cache", 1},
                                                               {"/d/device_data_cache_12.cache", 12},
                                                               {"/d/device_data_cache_ 2 .cache", 2},
                                                               {"/d/device_data_cache_+3.cache", 3},
                                                               {"/d/device_data_cache_-1.cache", -1},
                                                               {"/d/device_data_cache_007.cache", 7},
                                                               {"/d/a_b_c_5.x", 5}};
  for (const auto& [path, index] : good) EXPECT_EQ(get_snapshot_file_index(path), index) << path;
  // A part that is not wholly a number is refused: 1x does not count as 1, and an empty part or a
  // bare sign does not count as 0.
  for (std::string path : {"/d/device_data_cache_abc.cache", "/d/device_data_cache_.cache",
                           "/d/device_data_cache_1x.cache", "/d/device_data_cache_+.cache"}) {
    EXPECT_THROW(get_snapshot_file_index(path), DecodeError) << path;
  }
}

// Saves content naming its round, giving each written file a later modification time than the
// last, and returns the written file's name.
class Rotation : public SnapshotFolder {
 protected:
  // The round goes up before it is stored, so the first save holds n = 1 and a test can tell from
  // n which save a file came from.
  std::string save() {
    ordered_json cache = {{"round", {{"dev", {{"n", ++round}}}}}};
    const std::string path = write_snapshot(build_snapshot_content(cache));
    // Saves in quick succession could get equal times from the file system. Spacing them a second
    // apart makes it certain which file is the oldest, and the next save depends on that.
    set_mtime(path, 10000 + round);
    return fs::path(path).filename().string();
  }
  std::string file(int index) { return "device_data_cache_" + std::to_string(index) + ".cache"; }
  int round = 0;
};

TEST_F(Rotation, SavesAlternateBetweenTwoFiles) {
  // The first two saves fill indexes 1 and 2. From then on the older file is overwritten, so the
  // newest snapshot survives while the next is being written.
  EXPECT_EQ(save(), file(1));
  EXPECT_EQ(save(), file(2));
  EXPECT_EQ(save(), file(1));
  EXPECT_EQ(save(), file(2));
  EXPECT_EQ(get_snapshots().size(), 2u);
  EXPECT_EQ(load_individual_snapshot(path_of(file(2)))["round"]["dev"]["n"], 4);
}

TEST_F(Rotation, TheNextFileDependsOnTheSetPresent) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // oldest first
    std::string written;
    std::size_t files_after;
  };
  // With a single numbered file the free index of 1 and 2 is taken; with two or more the oldest is
  // overwritten under its own index. A name without a number is listed by get_snapshots() but
  // takes no part in the choice, even when it is the oldest.
  const std::vector<Case> cases = {
      {"only index 2", {file(2)}, file(1), 2},
      {"only index 1", {file(1)}, file(2), 2},
      {"indexes 1 and 3: the older is overwritten", {file(3), file(1)}, file(3), 2},
      {"three files: the oldest is overwritten", {file(2), file(1), file(5)}, file(2), 3},
      {"a stray name alone is ignored", {"device_data_cache_abc.cache"}, file(1), 2},
      {"a stray name is never overwritten", {"device_data_cache_abc.cache", file(1)}, file(2), 3},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty set. The round counter carries on, which does no harm because
    // only names and counts are compared.
    fs::remove_all(dir);
    long t = 100;
    // Times 101, 102 and so on follow the order in the table and lie far before those that save()
    // sets. The content "old" is no valid snapshot, so the choice cannot depend on reading the
    // files.
    for (const auto& name : c.present) set_mtime(write(name, "old"), ++t);
    EXPECT_EQ(save(), c.written) << c.what;
    EXPECT_EQ(get_snapshots().size(), c.files_after) << c.what;
    for (const auto& name : c.present) {
      if (name != c.written) {
        EXPECT_EQ(read_file(path_of(name)), "old") << c.what << ": " << name;
      }
    }
  }
}

TEST_F(Rotation, ALeftoverTemporaryFileOrLinkIsReplacedNotFollowed) {
  const std::string outside = scratch.write("outside.txt", "keep me");
  fs::create_directories(dir);
  // The link sits where the next save puts its temporary file. Writing through it would destroy
  // the file outside the folder, so the link itself has to be replaced.
  fs::create_symlink(outside, path_of("device_data_cache_1.tmp"));
  EXPECT_EQ(save(), file(1));
  EXPECT_EQ(read_file(outside), "keep me");
  write("device_data_cache_2.tmp", "leftover of a cut-off save");
  // A leftover .tmp file is not part of the set, so the next save still sees only index 1 and
  // picks index 2.
  EXPECT_EQ(get_snapshots().size(), 1u);
  EXPECT_EQ(save(), file(2));
  EXPECT_FALSE(fs::exists(path_of("device_data_cache_2.tmp")));
  EXPECT_EQ(load_individual_snapshot(path_of(file(2)))["round"]["dev"]["n"], 2);
}

// Drops the calling thread's right to write where file modes forbid it (root has it), for a scope.
class NoDacOverride {
 public:
  NoDacOverride() {
    // Version 3 of the interface spreads the capability bits over two structures, hence the arrays
    // of two. The header's zero pid means the calling thread.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // The three bits lie in the first 32, so the first structure is enough. Only the effective set
    // shrinks; the permitted set stays, which is what lets the destructor put the rights back.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    ::syscall(SYS_capset, &header_, reduced);
  }
  // Restores the saved sets, so code after the scope has its former rights again.
  ~NoDacOverride() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

TEST_F(Rotation, AFailedWriteLeavesTheFilesUntouched) {
  // Two saves fill both indexes, so the attempts below aim at index 1, the older file, and would
  // use its .tmp name.
  save();
  save();
  struct stat before1 {
  }, before2{};
  ::stat(path_of(file(1)).c_str(), &before1);
  ::stat(path_of(file(2)).c_str(), &before2);
  const std::string content1 = read_file(path_of(file(1)));
  const std::string content2 = read_file(path_of(file(2)));
  struct Block {
    const char* what;
    std::function<void()> set, clear;
  };
  // Two ways for a write to fail: no new file can be created in the folder, or the temporary name
  // is held by a folder that is not empty and cannot be removed like a file.
  const std::vector<Block> blocks = {
      {"read-only folder", [&] { fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec); },
       [&] { fs::permissions(dir, fs::perms::owner_all); }},
      {"a folder in the temporary file's place", [&] { write("device_data_cache_1.tmp/inside", "x"); },
       [&] { fs::remove_all(path_of("device_data_cache_1.tmp")); }},
  };
  for (const auto& b : blocks) {
    b.set();
    {
      // Without this a test run as root would write into the read-only folder regardless. The
      // scope closes before clear() runs, so the clean-up has full rights.
      NoDacOverride no_override;
      EXPECT_THROW(write_snapshot(build_snapshot_content(ordered_json::object())), StorageError) << b.what;
    }
    b.clear();
    struct stat after1 {
    }, after2{};
    ::stat(path_of(file(1)).c_str(), &after1);
    ::stat(path_of(file(2)).c_str(), &after2);
    EXPECT_EQ(read_file(path_of(file(1))), content1) << b.what;
    EXPECT_EQ(read_file(path_of(file(2))), content2) << b.what;
    // The times were set to seconds 10001 and 10002, so a file rewritten with equal content would
    // still show up here.
    EXPECT_EQ(after1.st_mtim.tv_sec, before1.st_mtim.tv_sec) << b.what;
    EXPECT_EQ(after2.st_mtim.tv_sec, before2.st_mtim.tv_sec) << b.what;
  }
  // The failed attempts did not move the rotation on: index 1 is still the next to be written.
  EXPECT_EQ(save(), file(1));  // writing works again once the block is gone
}

TEST_F(Rotation, APayloadOverTheLoadBoundIsNotSavedAndThePreviousFilesStay) {
  ordered_json big = ordered_json::object();
  for (int i = 0; i < 2000; ++i) big["net"]["dev" + std::to_string(i)] = {{"x", i}};
  // The bound is measured against this uncompressed encoding, so the test needs its exact size and
  // not that of the file.
  const std::vector<std::uint8_t> encoded = ordered_json::to_cbor(big);
  save();
  save();
  const std::string content1 = read_file(path_of(file(1)));
  const std::string content2 = read_file(path_of(file(2)));
  struct Case {
    std::size_t bound;
    bool saved;
  };
  // One byte below the size is refused and the exact size is accepted, so the bound is inclusive.
  for (const Case c : {Case{encoded.size() - 1, false}, Case{encoded.size(), true}}) {
    env.set("MAX_SNAPSHOT_PAYLOAD_BYTES", std::to_string(c.bound));
    if (!c.saved) {
      try {
        write_snapshot(compress_snapshot(encoded));
        ADD_FAILURE() << "saved over the bound";
      } catch (const EncodeError& e) {
        // The message must name the bound in force, which shows that the setting is read anew and
        // not kept from an earlier save.
        EXPECT_NE(std::string(e.what()).find("exceeds the limit of " + std::to_string(c.bound) + " bytes"),
                  std::string::npos)
            << e.what();
      }
      // The refusal comes before the rotation touches anything: both files keep their content and
      // no third one appears.
      EXPECT_EQ(read_file(path_of(file(1))), content1);
      EXPECT_EQ(read_file(path_of(file(2))), content2);
      EXPECT_EQ(get_snapshots().size(), 2u);
    } else {
      // At the bound, what is saved loads back under the same bound.
      const std::string path = write_snapshot(compress_snapshot(encoded));
      EXPECT_EQ(load_individual_snapshot(path), big);
    }
  }
}

TEST(TimeStamp, IsIsoUtcWithMicrosecondsUnlessZero) {
  using namespace std::chrono;
  // 1714564800 seconds after the epoch is noon UTC on 1 May 2024.
  const system_clock::time_point whole{seconds(1714564800)};
  EXPECT_EQ(time_stamp(whole), "2024-05-01T12:00:00+00:00");
  // The fraction is padded to six digits, so 5 microseconds read .000005. With a zero fraction the
  // point is left out too.
  EXPECT_EQ(time_stamp(whole + microseconds(5)), "2024-05-01T12:00:00.000005+00:00");
  // 1500 milliseconds carry one second over and leave 500000 microseconds.
  EXPECT_EQ(time_stamp(whole + milliseconds(1500)), "2024-05-01T12:00:01.500000+00:00");
}

}  // namespace
}  // namespace trel::cache_keeper
