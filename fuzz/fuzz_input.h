#pragma once
// Helpers shared by the fuzz targets. FuzzInput reads an input front to back as the script
// of operations a target runs, so that a seed can be written byte by byte by hand; past the
// end every read gives zeros and the script ends. Fail reports a broken property and aborts,
// which libFuzzer records as a crash with the input that caused it.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace vmx::fuzz {

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, std::size_t size) : data_(data, size) {}

    bool empty() const { return pos_ >= data_.size(); }

    uint8_t U8() { return empty() ? 0 : data_[pos_++]; }
    bool Bool() { return (U8() & 1) != 0; }
    // Little-endian, as a hand-written seed spells them.
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (uint32_t{U16()} << 16); }
    uint64_t U64() { return U32() | (uint64_t{U32()} << 32); }
    int16_t I16() { return static_cast<int16_t>(U16()); }
    int32_t I32() { return static_cast<int32_t>(U32()); }

    // A tag byte, then either any bit pattern (odd tag: NaN, infinities, subnormals) or a
    // 32-bit integer in 1/64 steps (even tag), which keeps most values in ranges where the
    // code under test does more than reject them.
    double Double() {
        if (Bool()) {
            const uint64_t bits = U64();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        return static_cast<double>(I32()) / 64.0;
    }

    // Up to `count` bytes; fewer at the end of the input.
    std::span<const uint8_t> Bytes(std::size_t count) {
        const std::size_t available = empty() ? 0 : data_.size() - pos_;
        const std::size_t n = count < available ? count : available;
        const std::span<const uint8_t> bytes = data_.subspan(pos_, n);
        pos_ += n;
        return bytes;
    }

  private:
    std::span<const uint8_t> data_;
    std::size_t pos_ = 0;
};

[[noreturn]] inline void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void Fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("fuzz property broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

}  // namespace vmx::fuzz
