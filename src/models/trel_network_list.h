// The network list as JSON text (GET /trelnets), kept between requests as ready text per network
// and validated exactly at every use, so that a list costs the folder's status, one status per
// network file and the running states from one process-table reading, and nothing per network
// that repeats for every request (no directory scan, no settings reading, no JSON document).
//
// What is kept: the folder's status (device, inode, size, modification and status-change times
// in nanoseconds) with the registry's version and the models listed under them; per network the
// text of its description without the running states, the status of its file that the text
// belongs to and a handle of the file opened with O_PATH (it reads nothing and takes no lock, so
// closing it never drops a database lock of this process). While the folder has the same settled
// status and the registry the same version, no entry of the folder was added, removed or replaced
// (each changes the folder's times), so each handle still stands for the file of its name. Once
// the folder changed (a rollback journal of any network comes and goes with each write), its scan
// is read again and a handle holds only while the scan shows its inode under its name (the handle
// keeps that inode from being reused). The handles of all kept lists together, in use or
// replaced, are at most NETWORK_LIST_FILE_HANDLES for the process: one list to be kept is made at
// a time (one asked for meanwhile is made by path alone), and a list made while older ones still
// hold handles takes what is left and is made again a second later. A held handle's fstat (no path walk), compared with the kept
// status, tells whether the file changed. Statuses are trusted only when settled
// (file_state::settled): a status taken within that time of the file's or folder's last change
// never is, since coarse file times would hide a second change in the same tick. Everything not
// validated so is listed as network_description::append_list_entry lists it (the settings cache's own exact
// validation). The running and shutting-down states are never kept.
//
// Thread-safety: any thread. The kept list is an immutable snapshot, replaced under a mutex held
// only for the exchange of a pointer; requests use it without any lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "process_table.h"

namespace trel::models {

// The JSON array of the stored networks' descriptions, in registration order, each as
// network_description::append_list_entry writes it, the running tests answered by `table`. Throws
// trel::Error when the network folder cannot be opened or listed.
std::string network_list_text(process_table::ProcessTable& table);

// The most networks that ready_network_list_text lists: each costs an fstat, and a caller that
// must not block (an event loop) keeps its other connections waiting meanwhile.
inline constexpr std::size_t MOST_NETWORKS_LISTED_READY = 100;

// The list as network_list_text writes it, when the kept list answers it with nothing that may
// block or take long: the folder and the registry unchanged and settled, at most
// MOST_NETWORKS_LISTED_READY networks and MAX_LOOP_REPLY_BYTES of text, each file checked by its
// handle, the running states from an ended reading that `table` is ready with
// (ProcessTable::ready), and no running network whose workers or notification thread would first
// have to be started (TrelNetworkRuns::is_running_if_started). Nullopt otherwise (also when the
// folder cannot be looked at): the caller then asks network_list_text from a thread that may block. Never throws
// for the folder or the files; an entry's texts are those that network_list_text would write.
std::optional<std::string> ready_network_list_text(process_table::ProcessTable& table);

// Drops the kept list and its file handles (after a delete or rename, so that a removed file's
// space is given back at once; for tests).
void forget_network_list();

}  // namespace trel::models
