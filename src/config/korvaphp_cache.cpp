/*
 * Keeps one configuration cache file per host that PHP processes share, each through its own
 * unbuffered stdio stream. The constructor makes the directory and the lock file, then opens or
 * creates the cache file under an exclusive host lock. Each public call takes the process mutex,
 * reopens the stream in a forked child, and holds the host lock shared for reads or exclusive for
 * writes. Record reads are bounded by dataEnd_, which read_whole sets only while it reads. A
 * failed host lock or write turns the cache off through disable(), and is_open() then stays false.
 */
#include "config/korvaphp_cache.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "support/klogger.h"
#include "support/kshared_file.h"
#include "support/kutils.h"

namespace KorvaPHP {

namespace {

// Six bytes with no terminating NUL, so they are compared with memcmp, never as a C string.
constexpr char kMagic[6] = {'Q', 'U', 'O', 'R', 'I', 'X'};
// The id comes right after the 8-byte header, so the records start at offset 12.
constexpr long kIdOffset = 8;

// Mirrors the 8 bytes on disk: 6 magic bytes, then a 2-byte version with no padding, which the
// static_assert checks.
struct Header {
    char magic[6];
    uint16_t version;
};
static_assert(sizeof(Header) == 8);

// kDefault is static so that the returned reference outlives the call when the default is chosen.
const std::string& directoryOrDefault(const std::string& directory) {
    static const std::string kDefault = Cache::kDefaultDirectory;
    return directory.empty() ? kDefault : directory;
}

// The directory exists or was made; otherwise the one line that says why there is no cache.
bool make_cache_directory(const std::string& directory) {
    if (KSharedFile::make_directory(directory)) return true;
    KLOG(1, "The CONF cache cannot be used: its directory {} (\"quorix.cache_dir\") could not be made: {}",
         directory, KUtils::strerror(errno));
    return false;
}

// Holds the host-wide lock for one operation. Without a lock file (it could not be
// created) the cache goes on unlocked, as it did before locks existed.
class HostLock {
  public:
    // A lock file that was never created leaves lock_ null: nothing is locked and failed() stays
    // false.
    HostLock(KSharedReadWriteLock& lock, bool exclusive) : lock_(lock.created() ? &lock : nullptr) {
        if (!lock_) return;
        if (exclusive ? lock_->lock_for_write(Cache::kLockTimeout)
                      : lock_->lock_for_read(Cache::kLockTimeout))
            return;
        if (errno == ETIMEDOUT) {
            KLOG(1, "Timed out after {} ms waiting for the CONF cache lock {}", Cache::kLockTimeout.count(),
                 lock_->path());
        } else {
            KLOG(1, "Failed to lock the CONF cache : {}", KUtils::strerror(errno));
        }
        // Cleared so that the destructor does not unlock a lock this object never got.
        lock_ = nullptr;
        failed_ = true;
    }
    ~HostLock() {
        if (lock_) lock_->unlock();
    }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;
    bool failed() const { return failed_; }

  private:
    KSharedReadWriteLock* lock_;
    bool failed_ = false;
};

}  // namespace

// Members are initialised in declaration order, so the directory exists before lock_ creates its
// file in it. Example: an empty directory with fileName ".quorix_config_cache" gives path_
// "/opt/korva/korvaphp/var/cache/.quorix_config_cache".
Cache::Cache(const std::string& fileName, const std::string& directory)
    : path_(fmt::format("{}/{}", directoryOrDefault(directory), fileName)),
      directoryMade_(make_cache_directory(directoryOrDefault(directory))),
      lock_(fmt::format("/{}.lock", fileName), directoryOrDefault(directory)) {
    // open_ keeps its initial false, so every public call returns at once.
    if (!directoryMade_) return;
    if (!lock_.created()) KLOG(0, "Failed to create file lock: {}", lock_.error());
    bool opened;
    {
        // Exclusive, so that no process reads a file another one is still creating or clearing.
        HostLock hostLock(lock_, true);
        // Without a lock file the lock does not fail and the file is opened unlocked.
        opened = !hostLock.failed() && open(path_);
    }
    if (!opened) KLOG(1, "CONF cache disabled");
    // Release pairs with the acquire in is_open(), so a thread that sees true also sees file_ set.
    open_.store(opened, std::memory_order_release);
}

Cache::~Cache() {
    close_file();
}

void Cache::close_file() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

// Returns false so that callers can end with `return disable();`.
bool Cache::disable() {
    KLOG(1, "CONF cache disabled");
    open_.store(false, std::memory_order_release);
    return false;
}

// owner_ records the opening process, so that follow_fork() can tell when it runs in a child.
bool Cache::open_stream(bool& created) {
    owner_ = getpid();
    const int fd = KSharedFile::open(path_, created);
    if (fd >= 0) file_ = fdopen(fd, "r+b");
    if (!file_) {
        KLOG(1, "Failed to open CONF cache file {} : {}", path_, KUtils::strerror(errno));
        // fdopen failed, so the descriptor still belongs to this function and must be closed here.
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Unbuffered: a buffer could keep bytes that another process has rewritten since.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    // position_ tracks the stream offset for the bound checks in read_bytes and read_string; a new
    // stream restarts it.
    position_ = 0;
    return true;
}

bool Cache::open(const std::string& path) {
    KLOG(4, "trying to open an existing CONF cache file {}", path);
    bool created = false;
    if (!open_stream(created)) return false;
    if (created) KLOG(4, "trying to create a new CONF cache file {}", path);
    // A new file gets a header; an existing one is checked, and a bad header is rewritten there.
    if (!(created ? write_header() : verify_header())) {
        close_file();
        return false;
    }
    KLOG(3, "CONF cache file {} opened", path);
    return true;
}

bool Cache::follow_fork() {
    // Only a process whose pid differs from the opener's, which is a forked child, reopens.
    if (owner_ == getpid()) return true;
    // The stream came from the parent and shares its file position: use a stream of our own.
    HostLock hostLock(lock_, true);
    if (hostLock.failed()) return disable();
    close_file();
    bool created = false;
    // The file may have been removed since the parent opened it; a new one then needs its header.
    if (!open_stream(created) || (created && !write_header())) return disable();
    return true;
}

bool Cache::read_bytes(void* data, std::size_t size) {
    // The check is written to avoid overflow: position_ is first held at or below dataEnd_. With
    // dataEnd_ at its kNoEnd default it never fails. Example: dataEnd_ 20, position_ 16, size 8
    // gives 8 > 4, which fails without touching the stream.
    if (position_ > dataEnd_ || size > dataEnd_ - position_) {
        error_ = "unexpected end of file";
        return false;
    }
    if (size == 0 || std::fread(data, 1, size, file_) == size) {
        position_ += size;
        return true;
    }
    // ferror separates an I/O error from a short file, and clearerr keeps the flag from affecting
    // later calls.
    error_ = std::ferror(file_) ? KUtils::strerror(errno) : "unexpected end of file";
    std::clearerr(file_);
    return false;
}

bool Cache::write_bytes(const void* data, std::size_t size) {
    if (size == 0 || std::fwrite(data, 1, size, file_) == size) {
        position_ += size;
        return true;
    }
    error_ = KUtils::strerror(errno);
    std::clearerr(file_);
    return false;
}

bool Cache::seek_to(long offset) {
    if (std::fseek(file_, offset, SEEK_SET) == 0) {
        // Keeps position_ in step with the stream after every successful seek.
        position_ = static_cast<uint64_t>(offset);
        return true;
    }
    KLOG(1, "Failed to seek : {}", KUtils::strerror(errno));
    return false;
}

uint64_t Cache::data_end() const {
    const int fd = fileno(file_);
    struct stat status {};
    // A failed fstat returns 0, so every bounded read after it fails.
    if (fstat(fd, &status) != 0) return 0;
    // Our writers never leave holes: a sparse file's data ends at its first one. The stream
    // keeps its own idea of the offset, so the descriptor's is put back.
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    const off_t hole = lseek(fd, 0, SEEK_HOLE);
    if (offset >= 0) lseek(fd, offset, SEEK_SET);
    // Example: a 100-byte file whose first hole starts at 40 gives 40. Without a hole, SEEK_HOLE
    // reports the file end, 100.
    return static_cast<uint64_t>(hole >= 0 ? std::min(hole, status.st_size) : status.st_size);
}

bool Cache::truncate_to(off_t size) {
    if (ftruncate(fileno(file_), size) == 0) return true;
    KLOG(1, "Failed to ftruncate : {}", KUtils::strerror(errno));
    return false;
}

bool Cache::flush() {
    if (std::fflush(file_) == 0) return true;
    KLOG(1, "Failed to flush the CONF cache file : {}", KUtils::strerror(errno));
    return false;
}

bool Cache::verify_header() {
    Header header{};
    if (!seek_to(0)) return false;
    if (!read_value(header)) {
        // An empty or cut header (a creator that died early) would otherwise disable the
        // cache of every process for good: rewrite it like any foreign header.
        KLOG(1, "Failed to read CONF cache header : {}", error_);
        return clear_cache();
    }
    // A mismatched magic, a mismatched version and an unreadable header all lead to the same
    // rewrite. The call then succeeds with an empty cache.
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) {
        KLOG(1, "Invalid CONF cache magic");
        return clear_cache();
    }
    if (header.version != kVersion) {
        KLOG(2, "CONF cache versions do not match; expected {}, got {}", kVersion, header.version);
        return clear_cache();
    }
    return true;
}

// Writes at the current position; each caller has the stream at offset 0 when it calls.
bool Cache::write_header() {
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = kVersion;
    if (!write_value(header)) {
        KLOG(1, "Failed to write CONF cache header : {}", error_);
        return false;
    }
    return flush();
}

bool Cache::clear_cache() {
    KLOG(2, "Clearing the CONF cache");
    // Leaves only the 8-byte header, which read_cache_id reads as id 0.
    return seek_to(0) && truncate_to(0) && write_header();
}

bool Cache::read_cache_id(uint32_t& id) {
    // A file too short to hold an id still returns true with id 0. Only a failed seek returns
    // false.
    if (!seek_to(kIdOffset)) return false;
    id = 0;
    if (!read_value(id)) {
        // A short fread may have filled some of the bytes, so the id is zeroed again.
        id = 0;
        KLOG(3, "CONF cache is empty");
    }
    return true;
}

// Writes at the current position; callers seek to kIdOffset first, directly or through
// write_cache_id.
bool Cache::store_id(uint32_t id) {
    if (write_value(id)) return true;
    KLOG(1, "Failed to write CONF ID value : {}", error_);
    return false;
}

bool Cache::write_cache_id(uint32_t id) {
    // Truncating to 8 drops the old id and all records, so the file ends as 12 bytes holding `id`.
    return truncate_to(kIdOffset) && seek_to(kIdOffset) && store_id(id);
}

bool Cache::read_string(std::string& text) {
    uint64_t length = 0;
    if (!read_value(length)) {
        KLOG(1, "Failed to read CONF cache string size : {}", error_);
        return false;
    }
    // A corrupt length must not cost memory the file does not back.
    if (position_ > dataEnd_ || length > dataEnd_ - position_) {
        KLOG(1, "Failed to read CONF cache string : {}", "unexpected end of file");
        return false;
    }
    // Example: a stored length of 2^40 in a 100-byte file fails the check above, so it is never
    // resized.
    text.resize(length);
    if (!read_bytes(text.data(), length)) {
        KLOG(1, "Failed to read CONF cache string : {}", error_);
        return false;
    }
    return true;
}

bool Cache::write_string(const std::string& text) {
    if (!write_value(uint64_t{text.size()})) {
        KLOG(1, "Failed to write CONF cache string size : {}", error_);
        return false;
    }
    if (!write_bytes(text.data(), text.size())) {
        KLOG(1, "Failed to write CONF cache string : {}", error_);
        return false;
    }
    return true;
}

bool Cache::read_conf_value(KVariant& value) {
    uint8_t tag = 0;
    if (!read_value(tag)) {
        KLOG(1, "Failed to read CONF cache value type : {}", error_);
        return false;
    }
    // Reads a fixed-size payload into a value of its kind; the bool is one byte.
    const auto fixed = [&](auto payload) {
        if (!read_value(payload)) {
            KLOG(1, "Failed to read CONF cache value : {}", error_);
            return false;
        }
        if constexpr (std::is_same_v<decltype(payload), uint8_t>) {
            // Any nonzero byte reads as true.
            value = KVariant(payload != 0);
        } else {
            value = KVariant(payload);
        }
        return true;
    };
    switch (tag) {
        case KVariant::kBool:
            return fixed(uint8_t{});
        case KVariant::kInt32:
            return fixed(int32_t{});
        case KVariant::kUInt32:
            return fixed(uint32_t{});
        case KVariant::kInt64:
            return fixed(int64_t{});
        case KVariant::kUInt64:
            return fixed(uint64_t{});
        case KVariant::kDouble:
            return fixed(double{});
        case KVariant::kString:
        case KVariant::kJson: {
            std::string text;
            if (!read_string(text)) return false;
            if (tag == KVariant::kString) {
                value = KVariant(std::move(text));
                return true;
            }
            // Empty is what the worker stores for a JSON value the daemon left unset.
            if (!text.empty() && !nlohmann::json::accept(text)) {
                KLOG(1, "Failed to read CONF cache value : {}", "invalid JSON text");
                return false;
            }
            value = KVariant::createJson(std::move(text));
            return true;
        }
        default:
            // Kinds without data, and kinds this version does not know, read as empty.
            value = KVariant();
            return true;
    }
}

bool Cache::write_conf_value(const KVariant& value) {
    // The kind is written as its one-byte tag, followed by the payload in host byte order.
    const uint8_t tag = value.kind();
    if (!write_value(tag)) {
        KLOG(1, "Failed to write CONF cache value type : {}", error_);
        return false;
    }
    bool written = true;
    switch (value.kind()) {
        case KVariant::kBool:
            // Written as 0 or 1 to match the one-byte read in read_conf_value.
            written = write_value(uint8_t{value.asBool()});
            break;
        case KVariant::kInt32:
            written = write_value(value.asInt32());
            break;
        case KVariant::kUInt32:
            written = write_value(value.asUInt32());
            break;
        case KVariant::kInt64:
            written = write_value(value.asInt64());
            break;
        case KVariant::kUInt64:
            written = write_value(value.asUInt64());
            break;
        case KVariant::kDouble:
            written = write_value(value.asDouble());
            break;
        case KVariant::kString:
        case KVariant::kJson:
            // Both kinds are stored as a length-prefixed text; the tag already written tells the
            // reader which one it is.
            return write_string(value.text());
        case KVariant::kEmpty:
        case KVariant::kNull:
            // These kinds write only their tag, and read_conf_value reads them back as empty.
            break;
    }
    if (!written) KLOG(1, "Failed to write CONF cache value : {}", error_);
    return written;
}

bool Cache::read_cache_records(ConfRecords& records) {
    // A writer always writes the count, so an id without one is a file cut short.
    uint64_t namespaceCount = 0;
    if (!read_value(namespaceCount)) {
        KLOG(1, "Failed to read CONF cache number of namespaces : {}", error_);
        return false;
    }
    // Checked before the loop, so a corrupt count fails at once instead of running a huge loop.
    if (namespaceCount > kMaxNamespaces) {
        KLOG(1, "Too many CONF cache namespaces ({})", namespaceCount);
        return false;
    }
    for (uint64_t n = 0; n < namespaceCount; ++n) {
        std::string namespaceName;
        if (!read_string(namespaceName)) return false;
        uint64_t valueCount = 0;
        if (!read_value(valueCount)) {
            KLOG(1, "Failed to read CONF cache number of values : {}", error_);
            return false;
        }
        if (valueCount > kMaxValues) {
            KLOG(1, "Too many CONF cache values ({})", valueCount);
            return false;
        }
        // Creates the namespace even when it has no values. A repeated namespace name merges into
        // the same map.
        auto& values = records[namespaceName];
        for (uint64_t v = 0; v < valueCount; ++v) {
            std::string name;
            KVariant value;
            if (!read_string(name) || !read_conf_value(value)) return false;
            values.emplace(std::move(name), std::move(value));  // a repeated name keeps the first
        }
    }
    // The records must end exactly at the data end; any trailing byte makes the whole read fail.
    if (position_ != dataEnd_) {
        KLOG(1, "Unexpected data after the CONF cache records at offset {}", position_);
        return false;
    }
    return true;
}

bool Cache::write_cache_records(const ConfRecords& records) {
    // What read_cache_records refuses must not be written: it would disable every reader.
    if (records.size() > kMaxNamespaces) {
        KLOG(1, "Too many CONF cache namespaces ({})", records.size());
        return false;
    }
    for (const auto& [namespaceName, values] : records) {
        if (values.size() > kMaxValues) {
            KLOG(1, "Too many CONF cache values ({})", values.size());
            return false;
        }
    }
    if (!write_value(uint64_t{records.size()})) {
        KLOG(1, "Failed to write CONF cache number of namespaces : {}", error_);
        return false;
    }
    for (const auto& [namespaceName, values] : records) {
        if (!write_string(namespaceName)) return false;
        if (!write_value(uint64_t{values.size()})) {
            KLOG(1, "Failed to write CONF cache number of values : {}", error_);
            return false;
        }
        for (const auto& [name, value] : values) {
            if (!write_string(name) || !write_conf_value(value)) return false;
        }
    }
    return flush();
}

uint32_t Cache::conf_id() {
    std::lock_guard<std::mutex> guard(mutex_);
    // A failed id read also returns 0, which callers treat as no configuration.
    if (!is_open() || !follow_fork()) return 0;
    HostLock hostLock(lock_, false);
    if (hostLock.failed()) {
        disable();
        return 0;
    }
    uint32_t id = 0;
    return read_cache_id(id) ? id : 0;
}

bool Cache::read_whole(uint32_t& id, ConfRecords& records) {
    // The bound lasts only for this read and is reset below, so that writes and the id reads in
    // conf_id() and set_records() are not bounded.
    dataEnd_ = data_end();
    id = 0;
    records.clear();
    // Id 0 means no configuration: any bytes after it are not read and do not fail the read.
    const bool whole = read_cache_id(id) && (id == 0 || read_cache_records(records));
    dataEnd_ = kNoEnd;
    return whole;
}

bool Cache::clear_records() {
    KLOG(1, "Clearing the unreadable CONF cache records");
    // Truncates to the header plus id 0, so the next reader sees an empty cache.
    return write_cache_id(0) && flush();
}

bool Cache::get_records(uint32_t& id, ConfRecords& records) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!is_open() || !follow_fork()) return false;
    uint32_t fileId = 0;
    ConfRecords fileRecords;
    bool whole;
    {
        HostLock hostLock(lock_, false);
        if (hostLock.failed()) return disable();
        whole = read_whole(fileId, fileRecords);
    }
    if (!whole) {
        // Records that cannot be read count as none: clear them, so that every process fetches
        // the configuration again and the next commit writes it whole. Unless a writer has
        // replaced them in between.
        HostLock hostLock(lock_, true);
        if (hostLock.failed()) return disable();
        // The shared lock was released before the exclusive one was taken, so the file is read
        // again before anything is cleared.
        if (!read_whole(fileId, fileRecords)) {
            if (!clear_records()) return disable();
            fileId = 0;
            fileRecords.clear();
        }
    }
    // The caller's outputs are assigned only here, so a failed or disabled call leaves them
    // unchanged.
    id = fileId;
    records = std::move(fileRecords);
    return true;
}

bool Cache::set_records(uint32_t id, const ConfRecords& records) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!is_open() || !follow_fork()) return false;
    HostLock hostLock(lock_, true);
    if (hostLock.failed()) return disable();
    uint32_t fileId = 0;
    // Example: the file holds 7 and the call passes 7, so nothing is written. A call with id 0 on
    // a file without an id also writes nothing.
    if (read_cache_id(fileId) && fileId == id) {
        KLOG(3, "CONF cache is already up-to-date with CONF ID = {}", id);
        return true;
    }
    KLOG(4, "old CACHE ID = {}, new CACHE ID = {}", fileId, id);
    // The id goes in last: a writer killed half-way leaves id 0, which every reader
    // ignores, instead of a new id in front of records that are cut short.
    if (!write_cache_id(0) || !write_cache_records(records) || !seek_to(kIdOffset) || !store_id(id) ||
        !flush()) {
        return disable();
    }
    return true;
}

}  // namespace KorvaPHP
