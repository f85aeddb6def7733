#pragma once
// The simulated MPSSE engine of channel A: decodes the host's command stream, drives the
// low and high byte lines, frames SPI transactions by chip select and queues the answers.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "sim/spi_target.h"

namespace vmx::sim {

class MpsseEngine {
  public:
    explicit MpsseEngine(SpiTarget& target);

    void SetBitMode(uint8_t lineMask, uint8_t mode);  // commands act only in MPSSE mode
    void ResetDevice();                               // default mode, partial command dropped
    void Write(std::span<const uint8_t> data);        // decodes; answers are queued
    std::size_t Read(std::span<uint8_t> out);         // drains up to out.size() queued bytes
    std::size_t pending() const;
    void PurgeRx();  // drops queued answers
    void PurgeTx();  // drops a partly received command

    bool mpsseMode() const;
    uint8_t lowValue() const;
    uint8_t lowDirection() const;
    uint8_t highValue() const;
    uint8_t highDirection() const;
    uint16_t clockDivisor() const;
    bool loopback() const;
    bool chipSelected() const;  // CS driven low
    // Bits clocked by data commands since the last reset, selected or not.
    uint64_t clockedBits() const;
    // Send-immediate commands (0x87) executed since construction; a USB front end flushes its
    // packet when this moves.
    uint64_t sendImmediateCount() const;

    // Levels the board gives the lines that are inputs (pull-ups: all high by default).
    // DI is the exception: it comes from the SPI target or, with loopback, from DO.
    void SetInputLevels(uint8_t low, uint8_t high);

    // Hooks for the board's fault cases: keep only the first `keep` queued answer bytes, or
    // queue bytes as if the engine had answered them.
    void DiscardAnswersAfter(std::size_t keep);
    void QueueAnswer(std::span<const uint8_t> bytes);

  private:
    // An answer byte whose bits may still wait for the SPI target: MISO bits of a byte are
    // known only once all eight of its bits have been clocked out to the target.
    struct Answer {
        uint8_t value = 0;
        uint8_t unknown = 0;  // bits not yet clocked in or still owed by the target
    };
    struct WaitingBit {
        uint64_t answer;    // serial number of the answer byte
        uint8_t answerBit;  // where the bit goes in that byte
        uint8_t spiBit;     // which bit of the current SPI byte (7 = first clocked)
    };

    void Execute(std::span<const uint8_t> command);
    void SetLowByte(uint8_t value, uint8_t direction);
    void ClockBytes(std::span<const uint8_t> command);
    void ClockBits(std::span<const uint8_t> command);
    void ClockTms(std::span<const uint8_t> command);
    uint8_t ClockWholeByte(uint8_t outByte, bool lsbFirst);
    void ClockOneBit(bool out, uint64_t answer, uint8_t answerBit);
    void FinishSpiByte(uint8_t miso);
    void AbandonSpiByte();
    void ReleaseLines();
    void Settle();
    uint64_t NewAnswer(uint8_t bits);  // `bits`: the positions the command will fill
    void QueueByte(uint8_t value);
    bool DoLevel() const;
    bool DiLevel() const;

    SpiTarget& target_;
    uint8_t mode_ = 0;
    uint8_t lowValue_ = 0;
    uint8_t lowDirection_ = 0;
    uint8_t highValue_ = 0;
    uint8_t highDirection_ = 0;
    uint8_t lowInputs_ = 0xFF;
    uint8_t highInputs_ = 0xFF;
    uint16_t divisor_ = 0;
    bool loopback_ = false;
    bool selected_ = false;
    bool lastMiso_ = true;
    uint64_t clockedBits_ = 0;
    uint64_t sendImmediates_ = 0;

    std::vector<uint8_t> partial_;  // bytes of a command not yet complete
    std::deque<uint8_t> ready_;     // answers the host can read
    std::deque<Answer> waiting_;    // answers behind one whose bits are still unknown
    uint64_t waitingBase_ = 0;      // serial number of waiting_.front()

    uint8_t spiOut_ = 0;  // MOSI bits of the current SPI byte, first bit highest
    uint8_t spiBitCount_ = 0;
    std::vector<WaitingBit> waitingBits_;
};

}  // namespace vmx::sim
