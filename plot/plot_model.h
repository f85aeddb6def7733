#pragma once
// What the plot window draws, kept apart from any widget: the monitor readings of the last
// window of time, the chip's condition as bands over time, the commands as markers, and the
// readings as CSV. Plain C++ so that tests can check it directly.

#include <chrono>
#include <cstdint>
#include <deque>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "chip/monitor_reading.h"

namespace vmx {

// One reading as the plot keeps it; a field whose read failed is empty.
struct PlotSample {
    std::chrono::nanoseconds at{0};  // on the panel's clock
    std::optional<int32_t> counter;  // pulses
    std::optional<double> speed;     // Hz
    std::optional<uint32_t> status;  // raw STATUS
    std::optional<int> condition;    // STATUS bits 24..27, from the decoded status bits

    bool operator==(const PlotSample&) const = default;
};

PlotSample SampleFromReading(const MonitorReading& reading, std::chrono::nanoseconds at);

// The conditions the bands tell apart.
enum class Phase : uint8_t {
    Stopped,       // 0
    FlConstant,    // 7
    Accelerating,  // 8
    AtFh,          // 9, 10
    Decelerating,  // 11
    Other,         // waits, timers, start control
};
Phase PhaseOf(int condition);
const char* PhaseName(Phase phase);

// A stretch of time in one phase: from the first reading in it to the first reading of the
// next phase (or to the latest reading), so a band is at most one reading interval off.
struct PlotBand {
    std::chrono::nanoseconds begin{0};
    std::chrono::nanoseconds end{0};
    Phase phase = Phase::Stopped;
};

// A command as the panel issued it.
struct PlotMarker {
    std::chrono::nanoseconds at{0};
    std::string name;
    int32_t result = 0;
};

class PlotModel {
  public:
    static constexpr std::chrono::seconds kDefaultSpan{30};

    explicit PlotModel(std::chrono::nanoseconds span = kDefaultSpan) : span_(span) {}

    // Readings arrive in time order; one that lies before the latest is dropped (false).
    bool Add(const PlotSample& sample);
    void AddMarker(const PlotMarker& marker);
    void Clear();

    std::chrono::nanoseconds span() const { return span_; }
    // Readings and markers of the last `span`, oldest first; older ones are dropped as newer
    // ones come.
    const std::deque<PlotSample>& samples() const { return samples_; }
    const std::deque<PlotMarker>& markers() const { return markers_; }
    // The time of the latest reading or marker, 0 before any.
    std::chrono::nanoseconds latest() const { return latest_; }
    // Bumped on every change, so a view redraws only when something changed.
    uint64_t revision() const { return revision_; }
    // Bumped only when a reading differs from the one before it (other than in time), or on
    // a marker: a chip at rest leaves it alone.
    uint64_t contentRevision() const { return contentRevision_; }

    // Readings without a condition (a failed status read) end a band and start none.
    std::vector<PlotBand> Bands() const;

  private:
    void Trim();

    std::chrono::nanoseconds span_;
    std::deque<PlotSample> samples_;
    std::deque<PlotMarker> markers_;
    std::chrono::nanoseconds latest_{0};
    uint64_t revision_ = 0;
    uint64_t contentRevision_ = 0;
};

// CSV of readings: a header line, then one line per reading with the time in seconds (on the
// panel's clock, relative to `origin`), the counter, the speed in Hz, raw STATUS as 0x and
// eight hex digits, and the condition; a failed field is left empty.
inline constexpr const char* kPlotCsvHeader = "time_s,counter,speed_hz,status,condition";
void WritePlotCsv(std::ostream& out, const std::deque<PlotSample>& samples,
                  std::chrono::nanoseconds origin);
// Reads what WritePlotCsv wrote (times relative to `origin`). On bad input returns false with
// the line number and what is wrong in `error`, and leaves `samples` untouched.
bool ReadPlotCsv(std::istream& in, std::chrono::nanoseconds origin,
                 std::vector<PlotSample>& samples, std::string& error);

}  // namespace vmx
