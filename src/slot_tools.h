// Instance ids of the stored networks: the static server id of each network process, stored as the
// settings row "static_server_id" of the network's own database. This module chooses free ids of
// the automatic range, tests a candidate against the ids of the other networks, and writes or
// changes the stored row.
//
// The stored ids are kept between calls while the folder watch vouches for them
// (kept/folder_watch.h): a call reads again only the network files that were changed, made,
// deleted or renamed since the previous call, so a create costs what changed, not a reading of
// every network; where the watch cannot tell, every network is read again, as the first call does.
//
// Threads: the operations run on the caller's thread; stored ids are read through the network
// settings cache, which opens a network's database only when its file changed, under the kept
// ids' own mutex (one refresh at a time). Choose and store ids in one sequence (choose,
// store, choose the next): two choices made before either is stored may return the same id. The
// random source may be replaced from any thread (tests do).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trel::slot_tools {

inline constexpr std::string_view TRELNET_INSTANCE_ID_KEY = "static_server_id";
// Any server: never the id of one network; always counts as in use.
inline constexpr std::uint32_t ID_SERVER_ANY = 0xFE000000;
inline constexpr std::uint32_t AUTO_ASSIGN_RANGE_START = 0xFE000001;
inline constexpr std::uint32_t AUTO_ASSIGN_RANGE_END = 0xFEFFFFFE;
inline constexpr int RANDOM_INSTANCE_ID_RETRIES = 1000;
inline constexpr std::string_view RANDOM_FAILED_MESSAGE = "Unable to Generate Unique Instance ID Randomly";
// Printed, with the network's name after it, when the instance-id pass cannot store a new id.
inline constexpr std::string_view ASSIGN_FAILED_MESSAGE = "Failed to assign instance id to TRELNet ";

// A uniform draw from [low, high], both included.
using RandomSource = std::function<std::uint32_t(std::uint32_t low, std::uint32_t high)>;
// Replaces the process's pseudo-random source; an empty function restores the default one.
void set_random_source(RandomSource source);

// Stores `instance` as a new "static_server_id" row of the network and commits; the unit of work is
// closed in every case, and an error of the save or commit is raised after the close.
void assign_trelnet_instance(const std::string& trelnet_file_name, std::uint32_t instance);
// Sets the network's existing "static_server_id" row to `instance` and commits; closes the unit of
// work in every case. Throws NotFound when the network has no such row.
void update_trelnet_instance(const std::string& trelnet_file_name, std::uint32_t instance);
// A free id of the automatic range: none of the stored networks holds it. Throws Conflict when the
// range is full, StorageError for a stored id that is not a decimal integer.
std::uint32_t get_available_instance();
// An id of the automatic range that is not in trelnet_ids: up to RANDOM_INSTANCE_ID_RETRIES random
// draws, then (after printing RANDOM_FAILED_MESSAGE) the first gap of the list, which is sorted in
// place. Throws Conflict when every id of the range is in the list.
std::uint32_t generate_unique_trelnet_id(std::vector<std::uint32_t>& trelnet_ids);
// The smallest id of the automatic range not in ray[start_idx..end_idx], by halving; ray must be
// ascending, free of duplicates and inside the range. For a list with no gap the id after its last
// place (0xFEFFFFFF for the whole range).
std::uint64_t find_first_available_trelnet_id(const std::vector<std::uint32_t>& ray, std::int64_t start_idx,
                                              std::int64_t end_idx);
// Whether a stored network other than those in ignored_trelnets holds the candidate; ID_SERVER_ANY
// is always taken. Throws StorageError for a stored id that is not a decimal integer.
bool is_instance_conflicting(std::uint32_t potential_trelnet_id,
                             const std::optional<std::set<std::string>>& ignored_trelnets = std::nullopt);

// The instance-id pass of the start-up (the application runs it once, before it serves): gives
// every stored network an instance id that no other network holds. Of networks that share one, the
// first in the registry's order keeps it; the others, and networks without one, get a free id of
// the automatic range. Never throws for one network: a broken one is logged and skipped, and a
// full automatic range leaves the rest as they are (logged).
void instance_id_pass();

// The number of network files whose id was read so far in this process (for tests that prove the
// kept ids are used and read again where something changed).
std::uint64_t stored_ids_read();

}  // namespace trel::slot_tools
