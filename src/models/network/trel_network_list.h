// The network list as JSON text (GET /trelnets), kept between requests as one text, so that a
// list asked for while nothing changed costs one look at the folder watch's queue and the running
// states from one process-table reading, and is sent as the text it was written as.
//
// What is kept: the registry's order of the networks (its version), the folder watch's mark taken
// before the folder's scan (kept/folder_watch.h), each network's settings reading from the store
// of kept per-file state (models/network_settings_cache.h, kept/kept_files.h) and the text of
// the whole list written from them with the running states it shows. While the watch says that
// nothing changed since the mark and the registry keeps its version, the text holds but for the
// running states, which are read at every request and never kept: when they are those of the
// text, the text itself is the list. After a change of some files (no name created, deleted or
// moved), the watch tells which: only their readings are taken again, from the store. Otherwise
// (the names changed, the registry moved on, or the watch cannot vouch: off, a file system it does
// not cover, an overflow, a file it cannot watch) the list is made afresh, each network's reading
// through the store; it is kept only when the watch vouches for the scan and for every reading.
//
// Thread-safety: any thread. The kept list is an immutable snapshot, replaced under a mutex held
// only for the exchange of a pointer; requests use it without any lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kept/process_table.h"

namespace trel::models {

// Writes the body of the list's reply around the list's JSON array `list` (the reply's envelope,
// with its line end).
using ListEnvelope = std::string (*)(std::string_view list);

// The JSON array of the stored networks' descriptions, in registration order, each as
// network_description::append_list_entry writes it, the running tests answered by `table`. Throws
// trel::Error when the network folder cannot be opened or listed.
std::string network_list_text(process_table::ProcessTable& table);
// The body that `envelope` writes around that text, shared: while nothing changed, the same text
// for every request.
std::shared_ptr<const std::string> network_list_body(process_table::ProcessTable& table, ListEnvelope envelope);

// The most networks that ready_network_list_text lists: a caller that must not block (an event
// loop) keeps its other connections waiting meanwhile.
inline constexpr std::size_t MOST_NETWORKS_LISTED_READY = 100;

// The list as network_list_text writes it, when the kept list answers it with nothing that may
// block or take long: the registry unchanged, the watch vouching for the names and for every
// reading (a changed file's reading kept anew in the store already), at most
// MOST_NETWORKS_LISTED_READY networks and MAX_LOOP_REPLY_BYTES of text, the running states from an
// ended reading that `table` is ready with (ProcessTable::ready), and no running network whose
// workers or notification thread would first have to be started
// (TrelNetworkRuns::running with Workers::DECLINE). Nullopt otherwise: the caller then asks
// network_list_text from a thread that may block. Never throws for the folder or the files.
std::optional<std::string> ready_network_list_text(process_table::ProcessTable& table);
// The body that `envelope` writes around that text, shared; null where the text is nullopt.
std::shared_ptr<const std::string> ready_network_list_body(process_table::ProcessTable& table, ListEnvelope envelope);

// Drops the kept list (after a delete or rename; for tests).
void forget_network_list();

}  // namespace trel::models
