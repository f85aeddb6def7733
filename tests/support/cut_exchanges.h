#pragma once
// The exchanges a cut may hit, for the tests that cut each at every byte position and then
// send the stop: each kind's wire size on a link in step, how to run it, and what the chip
// may be sent by it (the payloads of its frames, clocked with chip select low). Shared by
// the simulated board's and the emulated FT2232's tables.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/register_map.h"
#include "sim/spi_target.h"

namespace vmx::testsupport {

using Bytes = std::vector<uint8_t>;

// What the engine clocked to the chip with chip select low: one entry per select.
class SpiRecorder final : public sim::SpiTarget {
  public:
    void Select() override { transactions.emplace_back(); }
    uint8_t Transfer(uint8_t mosi) override {
        if (!transactions.empty()) transactions.back().push_back(mosi);
        return 0xFF;
    }
    void Deselect() override {}
    std::vector<Bytes> transactions;
};

struct CutExchange {
    const char* what;
    std::size_t size;             // bytes of its one write
    std::vector<Bytes> payloads;  // what each of its frames clocks to the chip
    std::function<void(BridgeLink&)> run;
};

// A frame's payload: the bytes between its clocking command and the deselect.
inline Bytes Payload(const uint8_t* frame, std::size_t size) {
    return Bytes(frame + 6, frame + size - 3);
}

inline std::vector<CutExchange> CutExchanges() {
    const auto read = [](const Register& r) {
        std::array<uint8_t, kMaxFrameBytes> f{};
        return Payload(f.data(), BuildReadFrame(r.number, r.width, f));
    };
    const auto write = [](const Register& r, uint32_t v) {
        std::array<uint8_t, kMaxFrameBytes> f{};
        return Payload(f.data(), BuildWriteFrame(r.number, r.width, v, f));
    };
    return {
        {"batch",
         15 + 15 + 13 + 2,
         {read(reg::COUNTER), read(reg::STATUS), read(reg::OP_MODE)},
         [](BridgeLink& link) {
             RegisterRead reads[] = {ReadOf(reg::COUNTER), ReadOf(reg::STATUS),
                                     ReadOf(reg::OP_MODE)};
             link.ReadRegisters(reads);
         }},
        {"single read",
         13 + 2,
         {read(reg::OP_MODE)},
         [](BridgeLink& link) {
             uint32_t value = 0;
             link.Read(reg::OP_MODE, value);
         }},
        {"register write",
         15,
         {write(reg::PRESET_AMOUNT, 0x01020304)},
         [](BridgeLink& link) { link.Write(reg::PRESET_AMOUNT, 0x01020304); }},
        // A command byte the chip only logs, so that only the stop can stop it.
        {"command",
         12,
         {write(reg::COMMAND, 0x00)},
         [](BridgeLink& link) { link.WriteCommand(0x00); }},
    };
}

// The stop's payload.
inline Bytes StopPayload() {
    std::array<uint8_t, kMaxFrameBytes> f{};
    return Payload(f.data(), BuildWriteFrame(reg::COMMAND.number, 1, CMD_STOP, f));
}

// Whether every transaction clocked since `from` is empty (chip select low, nothing clocked,
// as when a reset released it) or a whole payload the host sent: no byte of a later frame
// was taken into a cut one.
inline std::string StrangeTransactions(const std::vector<Bytes>& transactions, std::size_t from,
                                       const std::vector<Bytes>& sent) {
    std::string strange;
    for (std::size_t i = from; i < transactions.size(); ++i) {
        const Bytes& t = transactions[i];
        bool known = t.empty();
        for (const Bytes& p : sent) known = known || t == p;
        if (known) continue;
        for (uint8_t b : t) strange += std::to_string(b) + " ";
        strange += "| ";
    }
    return strange;
}

}  // namespace vmx::testsupport
