// The configuration cache file as every PHP process loads it at start and after each
// configuration change: the bytes of the file are the input. What loads must write back
// the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "config/korvaphp_cache.h"
#include "fuzz_support.h"

using KorvaPHP::Cache;
using KorvaPHP::ConfRecords;

namespace {

constexpr const char* kFileName = ".quorix_config_cache";

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The file `records` make under `name`, written by a cache that starts from nothing.
std::string written(const Fuzz::ScratchDirectory& directory, const char* name, std::uint32_t id,
                    const ConfRecords& records) {
    ::unlink(directory.file(name).c_str());
    Cache cache(name, directory.path());
    Fuzz::require(cache.set_records(id, records), "records that were read can be written");
    return readFile(cache.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fuzz::ScratchDirectory directory;
    Fuzz::logEverything();
    std::ofstream(directory.file(kFileName), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    Cache cache(kFileName, directory.path());
    const std::uint32_t fileId = cache.conf_id();
    std::uint32_t id = 0;
    ConfRecords records;
    if (!cache.get_records(id, records) || id == 0) return 0;
    Fuzz::require(id == fileId, "the id read alone is the id read with the records");

    // Rewriting what was read is stable: a second round gives the same file.
    const std::string first = written(directory, ".first", id, records);
    Cache again(".first", directory.path());
    std::uint32_t againId = 0;
    ConfRecords againRecords;
    Fuzz::require(again.get_records(againId, againRecords) && againId == id, "a written file reads back");
    Fuzz::require(written(directory, ".second", againId, againRecords) == first, "rewriting is stable");
    return 0;
}
