#pragma once
// What the plot window draws, kept apart from any widget: a bounded history of monitor
// readings, the chip's condition as bands over time, the commands as markers, the axes'
// ticks, and the readings as CSV. Plain C++ so that tests can check it directly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "chip/conditions.h"
#include "chip/monitor_reading.h"

namespace vmx {

// One reading as the plot hands it out; a field that was not read, or whose read failed, is
// empty. The sequence's own polls read the condition only: their counter and speed are empty.
struct PlotSample {
    std::chrono::nanoseconds at{0};  // on the panel's clock
    std::optional<int32_t> counter;  // pulses
    std::optional<double> speed;     // Hz
    std::optional<uint32_t> status;  // raw STATUS
    std::optional<int> condition;    // STATUS bits 24..27, from the decoded status bits

    bool operator==(const PlotSample&) const = default;
};

PlotSample SampleFromReading(const MonitorReading& reading, std::chrono::nanoseconds at);

// The name the legend shows for a band.
const char* BandName(ConditionBand band);

// A stretch of time in one band: from the first reading in it to the first reading of the
// next band (or to the latest reading), so a band is at most one reading interval off.
struct PlotBand {
    std::chrono::nanoseconds begin{0};
    std::chrono::nanoseconds end{0};
    ConditionBand band = ConditionBand::Stopped;
};

// A command as the panel issued it.
struct PlotMarker {
    std::chrono::nanoseconds at{0};
    std::string name;
    int32_t result = 0;
};

class PlotModel {
  public:
    // A reading as the history keeps it: 32 bytes (see kBytesPerSample).
    struct Stored {
        int64_t at;    // ns
        double speed;  // Hz
        int32_t counter;
        uint32_t status;
        uint8_t condition;
        uint8_t present;  // which of the fields above hold a value (kHas...)
    };
    static constexpr std::size_t kBytesPerSample = sizeof(Stored);
    // 131 072 readings: 21 min 50 s at the finest reading interval (10 ms), 3 h 38 min at the
    // monitor's 100 ms, in 4 MiB allocated once.
    static constexpr std::size_t kHistoryCapacity = std::size_t{1} << 17;
    // Commands kept; older ones go with the readings of their time, or when there are more.
    static constexpr std::size_t kMarkerCapacity = 4096;
    static_assert(kBytesPerSample == 32);
    static_assert(kHistoryCapacity * kBytesPerSample + kMarkerCapacity * sizeof(PlotMarker) <=
                  std::size_t{16} << 20);

    explicit PlotModel(std::size_t capacity = kHistoryCapacity);

    // Readings arrive in time order; one that lies before the latest is dropped (false). When
    // the history is full the oldest reading goes.
    bool Add(const PlotSample& sample);
    // A status poll that read the condition only (the sequence's): it bands the time and
    // leaves the counter and speed curves a gap.
    bool AddConditionSample(std::chrono::nanoseconds at, int condition,
                            std::optional<uint32_t> status = std::nullopt);
    void AddMarker(const PlotMarker& marker);
    void Clear();

    std::size_t capacity() const { return capacity_; }
    // Readings kept, oldest first: sample(0) is the oldest.
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    PlotSample sample(std::size_t index) const;
    std::chrono::nanoseconds timeAt(std::size_t index) const {
        return std::chrono::nanoseconds(At(index).at);
    }
    // The index of the first reading at or after `t` (size() if none).
    std::size_t LowerBound(std::chrono::nanoseconds t) const;
    // A copy of every reading kept, oldest first.
    std::vector<PlotSample> Samples() const;
    // Markers in time order, none older than the oldest reading kept.
    const std::deque<PlotMarker>& markers() const { return markers_; }
    // The time of the latest reading or marker, 0 before any.
    std::chrono::nanoseconds latest() const { return latest_; }
    // The time of the oldest reading or marker kept, 0 before any.
    std::chrono::nanoseconds earliest() const;
    // Bumped on every change, so a view redraws only when something changed.
    uint64_t revision() const { return revision_; }
    // Bumped only when a reading differs from the one before it (other than in time), or on
    // a marker: a chip at rest leaves it alone.
    uint64_t contentRevision() const { return contentRevision_; }

    // Readings without a condition (a failed status read) end a band and start none.
    std::vector<PlotBand> Bands() const;
    // The bands that reach into [from, to]; the first may begin before `from`.
    std::vector<PlotBand> Bands(std::chrono::nanoseconds from, std::chrono::nanoseconds to) const;

  private:
    static constexpr uint8_t kHasCounter = 1, kHasSpeed = 2, kHasStatus = 4, kHasCondition = 8;

    const Stored& At(std::size_t index) const { return ring_[(first_ + index) % capacity_]; }
    std::vector<PlotBand> BandsOf(std::size_t begin, std::size_t end) const;
    void TrimMarkers();

    std::size_t capacity_;
    std::vector<Stored> ring_;  // capacity_ entries once full, never more
    std::size_t first_ = 0;     // the oldest reading's place in ring_
    std::size_t count_ = 0;
    std::deque<PlotMarker> markers_;
    std::chrono::nanoseconds latest_{0};
    uint64_t revision_ = 0;
    uint64_t contentRevision_ = 0;
};

// Ticks of an axis that never repeat a label: from `low` to `high` (both multiples of `step`),
// `step` a 1, 2 or 5 times a power of ten, at least `minStep`, labels with `decimals` decimals.
struct AxisTicks {
    double low = 0.0;
    double high = 1.0;
    double step = 1.0;
    int decimals = 0;
};
// At most `maxTicks` ticks (at least 2) over [low, high] widened to multiples of the step; a
// range of zero width becomes one step either side.
AxisTicks NiceTicks(double low, double high, int maxTicks, double minStep = 0.0);
// The step only, for an axis whose range stays as given (the time axis of a view).
AxisTicks NiceStep(double low, double high, int maxTicks, double minStep = 0.0);

// CSV of readings: a header line, then one line per reading with the time in seconds (on the
// panel's clock, relative to `origin`), the counter, the speed in Hz, raw STATUS as 0x and
// eight hex digits, and the condition; a field not read is left empty.
inline constexpr const char* kPlotCsvHeader = "time_s,counter,speed_hz,status,condition";
void WritePlotCsv(std::ostream& out, const PlotModel& model, std::chrono::nanoseconds origin);
// Reads what WritePlotCsv wrote (times relative to `origin`). On bad input returns false with
// the line number and what is wrong in `error`, and leaves `samples` untouched.
bool ReadPlotCsv(std::istream& in, std::chrono::nanoseconds origin,
                 std::vector<PlotSample>& samples, std::string& error);

}  // namespace vmx
