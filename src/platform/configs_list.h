// The one list of the service's settings: each line is one setting, named as its environment
// variable, with its kind, its installation default and the one-line description that
// `trel-backend --settings` and the installed settings file show. configs.h makes each line an
// accessor of the same name; configs.cpp makes the list that is printed. A new setting is a new
// line here and nothing else.
//
// The kinds (the includer defines each macro before including this file):
//   TREL_TEXT(NAME, DEFAULT, DESCRIPTION)           a text, returned as std::string
//   TREL_SECRET(NAME, DEFAULT, DESCRIPTION)         a text never shown (masked by --settings)
//   TREL_FLAG(NAME, DEFAULT, DESCRIPTION)           "1", "true", "yes", "on" (any case) are true
//   TREL_INTEGER(NAME, TYPE, DEFAULT, LOW, HIGH, DESCRIPTION)
//                                                   an integer held within [LOW, HIGH] and the
//                                                   range of TYPE; a value that is not an integer
//                                                   gives DEFAULT
//   TREL_SECONDS(NAME, DEFAULT, DESCRIPTION)        a finite, non-negative decimal number
// ANY_LOW and ANY_HIGH leave a side unbounded. A DEFAULT may name a setting listed before it.
//
// No include guard: included once by each user of the list.

// Network configurations and their files.
TREL_TEXT(TREL_NETWORK_DIR, "/var/lib/trel/networks", "Folder of the stored network files.")
TREL_TEXT(TREL_NETWORK_EXT, ".trel", "File name ending of a stored network.")
TREL_TEXT(BASE_NETWORK_FILE, "base_network", "File stem of the base network that a new network is copied from.")
TREL_TEXT(BASE_NETWORK_DIR, "/usr/share/trel", "Folder of the base network file.")
TREL_INTEGER(PROCESS_TABLE_WINDOW_MS, long long, 100, ANY_LOW, ANY_HIGH,
             "How long one reading of the process table may serve the network lists and descriptions of several "
             "requests (milliseconds, at most 100).")
TREL_INTEGER(PROCESS_TABLE_KEEP_FRESH_MS, long long, 5000, ANY_LOW, ANY_HIGH,
             "How long after the last request that asked for it the process table is still read in the background "
             "(milliseconds; 0: never in the background).")
TREL_FLAG(FOLDER_WATCH, true,
          "Whether kept readings of network files are validated by change notification on the network folder "
          "(off: nothing of them is kept, every request reads its files).")
TREL_INTEGER(FOLDER_WATCH_FILES, std::size_t, 65536, 0, ANY_HIGH,
             "The most files of one folder that the folder watch vouches for (the kernel's limit of watches "
             "per user bounds it too).")
TREL_INTEGER(FOLDER_WATCH_RECENT_CHANGES, std::size_t, 1024, 0, ANY_HIGH,
             "How many of its last file changes a folder's watch remembers by name (past it, the kept list takes "
             "every reading again).")
TREL_INTEGER(KEPT_REPLY_FILES, std::size_t, 2048, 0, ANY_HIGH,
             "How many network files the store of kept per-file state (settings readings; roles, streams, zone "
             "bounds replies) keeps values for.")
TREL_INTEGER(KEPT_REPLY_BYTES, std::size_t, 64LL << 20, 0, ANY_HIGH,
             "How many bytes of kept values the store of kept per-file state holds over all files; a larger value "
             "is not kept.")
TREL_INTEGER(MAX_LOOP_REPLY_BYTES, std::size_t, 256LL << 10, 0, ANY_HIGH,
             "The longest reply body that an event loop gives itself; a longer one is made or written by a worker.")
TREL_INTEGER(DB_BUSY_TIMEOUT_MS, int, 30000, ANY_LOW, ANY_HIGH,
             "How long a unit of work waits for another writer of the same network database (milliseconds).")
TREL_INTEGER(DB_POOL_CONNECTIONS_PER_FILE, std::size_t, 16, 0, ANY_HIGH,
             "The most idle read connections kept open for reuse for one database file (0 keeps none).")
TREL_INTEGER(DB_POOL_CONNECTIONS, std::size_t, 64, 0, ANY_HIGH,
             "The most idle read connections kept open for reuse over all database files (0 keeps none).")
// An idle connection holds its file (and a WAL file's -wal and -shm) open.
TREL_SECONDS(DB_POOL_IDLE_SECONDS, 5.0, "How long a kept read connection may stay idle before it is closed (seconds).")
TREL_INTEGER(DB_STATEMENTS_PER_CONNECTION, std::size_t, 64, 1, ANY_HIGH,
             "Prepared statements kept by one database connection.")

// Supervisor program files of the network processes and the network logs.
TREL_TEXT(SUPERVISOR_PREFIX, "/etc/supervisor/conf.d/lumend-",
          "Path prefix of a network's supervisor program file (the network's name and CONF_FILE_EXT follow).")
TREL_TEXT(CONF_FILE_EXT, ".conf", "File name ending of a supervisor program file.")
TREL_TEXT(BASE_SUPERVISOR_CONF_PATH, "/usr/share/trel/lumend.conf.template",
          "The template that a network's supervisor program file is made from.")
TREL_TEXT(TREL_LOG_PATH, "/var/log/trel/lumend-", "Path prefix of a network program's log file.")
TREL_TEXT(LUMEND_MANAGER_SCRIPT, "/usr/sbin/lumend-manager",
          "The helper that installs and removes supervisor program files.")
TREL_TEXT(SUPERVISORCTL_CONFIG, "", "Configuration file handed to supervisorctl with -c; empty: its own search.")
// The kernel's own version field (what uname reports as its version), not /proc/version, whose
// compiler text can name a distribution that the kernel does not.
TREL_TEXT(KERNEL_VERSION_PATH, "/proc/sys/kernel/version",
          "The host's kernel version text, read to choose the supervisor command form.")

// The network program, for the tag-capacity calculation: its path and fixed leading words.
TREL_TEXT(TREL_CMD, "lumend", "The network program run by the tag-capacity calculation.")

// The store.
TREL_TEXT(REDIS_HOST, "localhost", "Host name or address of the Redis server.")
TREL_INTEGER(REDIS_PORT, int, 6379, 1, 65535, "Port of the Redis server.")
TREL_SECRET(REDIS_PASSWORD, "", "Password sent with AUTH on every connection to the Redis server (empty: none).")

TREL_INTEGER(MAX_REQUEST_BODY_BYTES, std::size_t, 16LL << 20, 1, ANY_HIGH,
             "The largest request body that the HTTP server reads, in bytes; a longer one is answered 413.")

// Front end and API page folders.
TREL_TEXT(FRONT_END_PATH, "/usr/share/trel/front-end", "Folder of the front end's files.")
TREL_TEXT(SWAGGER_PATH, "/usr/share/trel/swagger-ui", "Folder of the API page's files.")

// Device data cache snapshots.
TREL_TEXT(CACHED_DEVICE_DATA_DIR, "/var/lib/trel/cache", "Folder of the device data cache snapshots.")
TREL_TEXT(CACHED_DEVICE_DATA_FILE, "device_data_cache", "File stem of the device data cache snapshot.")
TREL_TEXT(CACHED_DEVICE_DATA_FILE_EXT, ".cache", "File name ending of the device data cache snapshot.")

TREL_INTEGER(REDIS_LOCK_TIMEOUT, std::chrono::seconds, 30, ANY_LOW, ANY_HIGH,
             "How long a caller waits for a network's store lock before giving up with an error (seconds).")
TREL_INTEGER(REDIS_SUBSCRIBE_TIMEOUT, std::chrono::seconds, 10, ANY_LOW, ANY_HIGH,
             "How long starting a channel listener waits for the store to confirm its subscription (seconds).")
TREL_INTEGER(REDIS_COMMAND_TIMEOUT_MS, std::chrono::milliseconds, 2000, 0, ANY_HIGH,
             "How long the service waits for a connection to the store and for the answer to one command "
             "(milliseconds; 0: without limit); a BLPOP waits its own limit on top of it.")
TREL_INTEGER(LIFE_CYCLE_WAITERS, std::size_t, 2, 0, ANY_HIGH,
             "How many starts or stops of one network may wait while another life-cycle operation of it runs; "
             "one more is answered at once with the operation's failure reply.")

TREL_FLAG(TESTING, false, "When true, the running test answers false at once and the run monitor skips exit handling.")

// Package feed status (feed_status, feed_status_thread).
TREL_TEXT(OS_RELEASE_PATH, "/etc/os-release", "The host's release file, read once when the feed status is first used.")
TREL_TEXT(PPA_SOURCE_LIST_PATH, "/etc/apt/sources.list.d/trel.list",
          "The product's apt source list, which names the archive channel.")
TREL_TEXT(PPA_HOST, "packages.trel.invalid", "Host name (optionally with \":port\") of the product's package archive.")
TREL_TEXT(APT_LISTS_DIR, "/var/lib/apt/lists/", "The folder of apt's cached copies of archive indexes.")
TREL_TEXT(PPA_CA_FILE, "/etc/ssl/certs/ca-certificates.crt",
          "The certificate authorities that the archive's certificate is verified against.")
TREL_INTEGER(PPA_REQUEST_TIMEOUT_SECONDS, int, 30, 1, ANY_HIGH,
             "Time limit of the whole archive request (connecting, sending, reading, redirects), in seconds.")
TREL_INTEGER(MAX_PPA_INDEX_BYTES, std::size_t, 64LL << 20, 1, ANY_HIGH,
             "The largest archive index (fetched or cached) that is read, in bytes; a larger one is refused.")
TREL_INTEGER(INITIAL_DELAY, long long, 30, 0, ANY_HIGH,
             "The feed status worker's wait before its first pass (seconds).")
TREL_INTEGER(INTERVAL_DELAY, long long, 3600, 0, ANY_HIGH, "The feed status worker's wait between passes (seconds).")

// Device data cache keeper.
TREL_INTEGER(WRITE_TO_DISK_INTERVAL_SECONDS, long long, 600, 1, ANY_HIGH,
             "Seconds between device data cache snapshot saves.")
TREL_INTEGER(MAX_MESSAGE_QUEUE_LEN, std::size_t, 10000, 1, ANY_HIGH,
             "Capacity of the device data cache's update queue.")
TREL_INTEGER(MAX_SNAPSHOT_PAYLOAD_BYTES, std::size_t, 64LL << 20, 1, ANY_HIGH,
             "The largest decompressed snapshot payload that a start-up load accepts (bytes).")

// HTTP transport (server/http_server): limits that hold slow, idle and numerous clients. Request
// bodies held at once are counted as they arrive; a text shared by many held replies is counted
// once, and past the bound the connections that have held theirs longest are closed. Every key and
// item of a JSON body takes a byte of its own at least, so by default only the byte limit holds.
TREL_INTEGER(MAX_CONNECTIONS, std::size_t, 16384, 1, ANY_HIGH,
             "The most open connections; beyond it a new one is closed at once.")
TREL_INTEGER(REQUEST_HEAD_TIMEOUT_SECONDS, std::chrono::seconds, 10, 1, ANY_HIGH,
             "How long the head of a request may take to arrive after its first byte (seconds).")
TREL_INTEGER(REQUEST_BODY_TIMEOUT_SECONDS, std::chrono::seconds, 60, 1, ANY_HIGH,
             "How long the body of a request may take to arrive (seconds).")
TREL_INTEGER(KEEP_ALIVE_IDLE_SECONDS, std::chrono::seconds, 30, 1, ANY_HIGH,
             "How long a keep-alive connection may wait for its next request (seconds).")
TREL_INTEGER(STOP_TIMEOUT_SECONDS, std::chrono::seconds, 10, 0, ANY_HIGH,
             "How long a stop waits for the requests in flight (seconds).")
TREL_INTEGER(MAX_BUFFERED_BODY_BYTES, std::size_t, 256LL << 20, 1, ANY_HIGH,
             "The most request body bytes held by all connections together; a body that does not fit is refused "
             "503.")
TREL_INTEGER(MAX_HELD_REPLY_BYTES, std::size_t, 256LL << 20, 1, ANY_HIGH,
             "The most reply bytes held for clients that do not read them yet.")
TREL_INTEGER(MAX_REQUEST_BODY_ITEMS, std::size_t, static_cast<long long>(MAX_REQUEST_BODY_BYTES()), 1, ANY_HIGH,
             "The most keys and items of a JSON request body; more are refused 413 (default: MAX_REQUEST_BODY_BYTES).")
// Read at start-up (server/memory_policy.h).
TREL_INTEGER(MALLOC_MMAP_THRESHOLD_BYTES, long long, 128LL << 10, 0, 32LL << 20,
             "Heap buffers of this many bytes and more get mappings of their own, given back at their free (0: the "
             "C library's own, rising threshold).")
TREL_INTEGER(MEMORY_TRIM_PERIOD_MS, long long, 1000, ANY_LOW, ANY_HIGH,
             "How often the service looks whether it has gone quiet, to give its free heap pages back "
             "(milliseconds; 0: never).")

// Tag capacity (resources.tag_capacity).
TREL_INTEGER(TAG_CAPACITY_TIME_LIMIT_SECONDS, long long, 30, 1, ANY_HIGH,
             "How long one calculation run of the network program may take, in seconds.")
TREL_INTEGER(TAG_CAPACITY_MAX_OUTPUT_BYTES, std::size_t, 1LL << 20, 1, ANY_HIGH,
             "The most output (standard output and error together) read from one calculation run, in bytes.")
TREL_INTEGER(TAG_CAPACITY_MAX_SEEDERS, long long, 10000, 0, ANY_HIGH,
             "The largest \"number_of_seeders\" of a parameterised calculation; a larger one is refused (400).")

// Device discovery listener (address_watch_thread, bxp_listen_socket).
TREL_TEXT(BXP_DISCOVERY_GROUP, "239.255.76.67", "The multicast group of the device discovery datagrams.")
TREL_INTEGER(BXP_DISCOVERY_PORT, int, 7671, ANY_LOW, ANY_HIGH, "The UDP port of the device discovery datagrams.")
TREL_SECONDS(ADDRESS_WATCH_REBIND_SECONDS, 10.0,
             "The silence after which the discovery listener renews its memberships (seconds).")
TREL_SECONDS(ADDRESS_WATCH_BLANK_SECONDS, 30.0, "The age after which a heard device is blanked (seconds).")
TREL_INTEGER(MAX_HEARD_DEVICES, std::size_t, 100000, 1, ANY_HIGH,
             "The most serials that the heard-devices table holds.")
TREL_SECONDS(ADDRESS_WATCH_MAX_BACKOFF_SECONDS, 30.0,
             "The longest wait before a failed discovery listen socket is rebuilt (seconds).")

// Notification history (models.notifications): a longer text is cut at a character boundary and
// ends with "...".
TREL_INTEGER(NOTIFICATION_MAX_TEXT_BYTES, std::size_t, 4096, 16, ANY_HIGH,
             "The most bytes of one stored notification's text, and of a client's value echoed in a reply message.")
