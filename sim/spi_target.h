#pragma once
// What the simulated MPSSE engine drives: an SPI slave framed by chip select.

#include <cstdint>

namespace vmx::sim {

class SpiTarget {
  public:
    virtual ~SpiTarget() = default;
    virtual void Select() = 0;                   // CS went low: a transaction begins
    virtual uint8_t Transfer(uint8_t mosi) = 0;  // one byte clocked both ways
    virtual void Deselect() = 0;                 // CS went high: the transaction ends
};

}  // namespace vmx::sim
