#pragma once
// A register access that writes one line per access to a stream and passes the access on:
//
//   # time_us access register/width value result
//   # bridge: DLP-USB2 ready.
//   1520 read OP_MODE/2 0x0100 0 RESULT_OK
//   1580 write RATE_MULT/2 0x095f 0 RESULT_OK
//   1610 command COMMAND/1 0x43 0 RESULT_OK
//   1650 read STATUS/4 - ffffffff ERR_READ
//
// The time is when the access began, in microseconds since the trace was made; a failed read
// has no value. The reads of one batch go to the chip together and carry the batch's time.
// Each line is flushed as it is written, so the trace holds every access up to the moment the
// program ends or the bridge goes away. Front ends build the driver on this only when asked
// to trace; otherwise the driver sits on the bridge link directly.

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string_view>

#include "chip/register_access.h"
#include "chip/time_source.h"

namespace vmx {

class TracedRegisterAccess final : public RegisterAccess {
  public:
    // `inner` and `out` must outlive the trace. Writes the column header at once.
    TracedRegisterAccess(RegisterAccess& inner, std::ostream& out, TimeSource now);

    // A comment line ("# text"), such as the bring-up's status text; line breaks, other
    // controls and bytes that are no UTF-8 in `text` are written as "\xHH", a backslash as "\\".
    void Note(std::string_view text);

    // Called once, at the first line the stream failed to take (a full disk, a closed pipe);
    // the trace goes on trying every later line. A failure before the handler was set (the
    // column header) calls it at once.
    void SetFailureHandler(std::function<void()> handler) {
        onFailure_ = std::move(handler);
        if (failed_ && onFailure_) onFailure_();
    }
    bool failed() const { return failed_; }

    int32_t ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) override;
    int32_t WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) override;
    void ReadRegisters(std::span<RegisterRead> reads) override;

  private:
    enum class Kind { Read, Write };
    void Flushed();
    void Line(std::chrono::nanoseconds at, Kind kind, uint8_t registerNumber, uint16_t byteCount,
              const uint32_t* value, int32_t result);

    RegisterAccess& inner_;
    std::ostream& out_;
    TimeSource now_;
    std::chrono::nanoseconds start_;
    std::function<void()> onFailure_;
    bool failed_ = false;
};

}  // namespace vmx
