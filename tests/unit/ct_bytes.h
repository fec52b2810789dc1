/*
 * Bytes builds a byte vector by appending fields in the order they are called. Each numeric writer
 * copies the value's in-memory bytes, so the byte order is the host's. checkpoint() puts a 32-bit
 * header in front of a body, and cut() writes a length-prefixed string.
 */
#pragma once

// Little-endian byte strings for the code-trace tests, built field by field.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ct_test {

class Bytes {
  public:
    template <typename T>
    Bytes& put(T value) {
        // Copies sizeof(T) bytes straight from the object's storage, without converting them.
        const auto* raw = reinterpret_cast<const uint8_t*>(&value);
        bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
        return *this;
    }
    Bytes& u8(uint8_t v) { return put(v); }
    Bytes& i32(int32_t v) { return put(v); }
    Bytes& u32(uint32_t v) { return put(v); }
    Bytes& i64(int64_t v) { return put(v); }
    Bytes& u64(uint64_t v) { return put(v); }
    Bytes& f64(double v) { return put(v); }
    Bytes& text(std::string_view t) {
        bytes_.insert(bytes_.end(), t.begin(), t.end());
        return *this;
    }
    Bytes& zeros(size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    Bytes& append(const Bytes& other) {
        bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
        return *this;
    }
    // A checkpoint header over `body`.
    static Bytes checkpoint(uint32_t typeAndBits, const Bytes& body) {
        Bytes out;
        // The body size is shifted into bits 8 and up and OR'd with typeAndBits; for example, type
        // 3 over a 5-byte body gives the word 0x503.
        out.u32(typeAndBits | static_cast<uint32_t>(body.size() << 8));
        return out.append(body);
    }
    // A cut string as the writer puts it.
    Bytes& cut(std::string_view t, int32_t max = 48) {
        // A 60-character t with max 48 gives -60, then 48, then the first 48 characters. A
        // 10-character t gives 10 followed by the text.
        if (t.size() > static_cast<size_t>(max))
            return i32(-static_cast<int32_t>(t.size())).i32(max).text(t.substr(0, max));
        return i32(static_cast<int32_t>(t.size())).text(t);
    }

    const std::vector<uint8_t>& vector() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

  private:
    std::vector<uint8_t> bytes_;
};

inline std::vector<uint8_t> to_vector(std::span<const uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace ct_test
