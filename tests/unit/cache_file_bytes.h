/*
 * Helpers that build the expected bytes of a configuration cache file piece by piece in host byte
 * order, read and write whole files, and give each test a temporary directory that is deleted
 * afterwards.
 */
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Builds and inspects configuration cache files byte by byte (host byte order).
namespace CacheFileBytes {

// Copies the value's in-memory bytes, so multi-byte numbers come out in the host's byte order,
// exactly as a cache written on this machine would hold them.
template <typename T>
inline std::string raw(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}
inline std::string u16(uint16_t value) {
    return raw(value);
}
inline std::string u32(uint32_t value) {
    return raw(value);
}
inline std::string u64(uint64_t value) {
    return raw(value);
}
inline std::string tag(uint8_t kind) {
    return std::string(1, static_cast<char>(kind));
}
// A string is written as its 8-byte length followed by its bytes; for example, "ns" becomes the
// length 2 and then "ns".
inline std::string str(const std::string& text) {
    return u64(text.size()) + text;
}
// The magic text followed by version 1 as a 2-byte number, 8 bytes in total.
inline std::string header() {
    return "QUORIX" + u16(1);
}

inline std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDirectory {
  public:
    TempDirectory() {
        // mkdtemp replaces the trailing XXXXXX in the array itself, so the array must stay
        // writable.
        char pattern[] = "/tmp/quorix_conf_test.XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        path_ = pattern;
    }
    ~TempDirectory() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace CacheFileBytes
