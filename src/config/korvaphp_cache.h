#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "support/kshared_read_write_lock.h"
#include "support/kvariant.h"

namespace KorvaPHP {

// Namespace -> name -> value; std::string orders byte-wise, as the file does.
using ConfRecords = std::map<std::string, std::map<std::string, KVariant>>;

// The configuration cache file shared by all PHP processes of a host.
//
// Layout (host byte order): "QUORIX", version u16 = 1, configuration id u32, namespace
// count u64, then per namespace its name, value count u64 and per value its name, a kind
// byte and the payload. Strings are a u64 length and the bytes.
//
// Every access runs under a lock file beside the cache file ("<dir>/.<name>.lock"),
// shared for reading, exclusive for writing. A process that cannot get the lock within
// kLockTimeout (another one holds it and hangs) goes on without the cache. Within a process
// one thread at a time uses the stream. A forked child reopens the file before its first
// access, so processes never share a file position. Both files are shared as KSharedFile
// says, so that the children of a root parent can use them.
//
// Records are checked strictly: every length must stay within the data the file holds
// (a sparse file's holes hold none), the records must end where the file does, and a JSON
// value must be JSON. A cache whose records fail that is cleared, which makes it absent:
// the store starts without a configuration, its worker fetches it from the daemon, and the
// commit writes the file again.
class Cache {
  public:
    static constexpr const char* kDefaultDirectory = "/opt/korva/korvaphp/var/cache";
    static constexpr uint16_t kVersion = 1;
    static constexpr uint64_t kMaxNamespaces = 1000;
    static constexpr uint64_t kMaxValues = 10000;
    static constexpr std::chrono::milliseconds kLockTimeout{50};

    // Opens (or creates) `directory`/`fileName`; an empty directory means kDefaultDirectory.
    Cache(const std::string& fileName, const std::string& directory);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Usable; goes from true to false for good on the first failed read or write.
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    const std::string& path() const { return path_; }

    // The file's configuration id; 0 when it has none or cannot be read.
    uint32_t conf_id();
    // The id and all records. Nothing is stored into `records` unless every record was read;
    // unreadable records clear the file and read as id 0 without records.
    bool get_records(uint32_t& id, ConfRecords& records);
    // Replaces the file's content; writes nothing when the file already holds `id`.
    bool set_records(uint32_t id, const ConfRecords& records);

  private:
    bool open(const std::string& path);
    bool open_stream(bool& created);
    bool verify_header();
    bool write_header();
    bool clear_cache();
    bool read_cache_id(uint32_t& id);
    bool write_cache_id(uint32_t id);
    bool read_string(std::string& text);
    bool write_string(const std::string& text);
    bool read_conf_value(KVariant& value);
    bool write_conf_value(const KVariant& value);
    bool read_cache_records(ConfRecords& records);
    bool write_cache_records(const ConfRecords& records);
    bool read_whole(uint32_t& id, ConfRecords& records);
    bool clear_records();
    uint64_t data_end() const;

    bool read_bytes(void* data, std::size_t size);
    bool write_bytes(const void* data, std::size_t size);
    template <typename T>
    bool read_value(T& value) {
        return read_bytes(&value, sizeof value);
    }
    template <typename T>
    bool write_value(const T& value) {
        return write_bytes(&value, sizeof value);
    }
    bool seek_to(long offset);
    bool truncate_to(off_t size);
    bool flush();
    bool store_id(uint32_t id);
    bool follow_fork();
    bool disable();
    void close_file();

    std::FILE* file_ = nullptr;
    std::atomic<bool> open_{false};
    std::string path_;
    bool directoryMade_;  // before lock_, whose file goes into the directory
    KSharedReadWriteLock lock_;

    std::mutex mutex_;   // one stream position and one read buffer per process
    pid_t owner_ = 0;    // the process that opened file_
    std::string error_;  // text of the last failed read or write
    uint64_t position_ = 0;
    static constexpr uint64_t kNoEnd = ~uint64_t{0};
    uint64_t dataEnd_ = kNoEnd;  // reads stop here; set while reading the records
};

}  // namespace KorvaPHP
