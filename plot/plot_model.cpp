/*
 * Keeps a bounded history of samples and markers in time order, derives condition bands from it,
 * chooses round axis steps, and writes and reads samples as CSV. Add packs each sample into a ring
 * where first_ is the slot of the oldest and count_ the number held; readers address samples by
 * age, 0 being the oldest. Samples and markers share latest_, the revision counters and
 * TrimMarkers, so both ways of adding must maintain them. Bands are worked out anew on each call,
 * by searching the ordered times. The axis and CSV functions keep no state.
 */
#include "plot/plot_model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <system_error>

namespace vmx {

// Each value has its own result code, so one failed read leaves only that field empty and does not
// record a false value.
PlotSample SampleFromReading(const MonitorReading& reading, std::chrono::nanoseconds at) {
    PlotSample sample;
    sample.at = at;
    if (reading.counterResult == RESULT_OK) sample.counter = reading.counter;
    if (reading.speedResult == RESULT_OK) sample.speed = reading.speed;
    if (reading.statusResult == RESULT_OK) sample.status = reading.status;
    if (reading.bitsResult == RESULT_OK) sample.condition = reading.bits.condition;
    return sample;
}

const char* BandName(ConditionBand band) {
    switch (band) {
        case ConditionBand::Stopped:
            return "Stopped";
        case ConditionBand::FlConstant:
            return "FL const";
        case ConditionBand::Accelerating:
            return "Accelerating";
        case ConditionBand::AtFh:
            return "At FH";
        case ConditionBand::Decelerating:
            return "Decelerating";
        case ConditionBand::Other:
            break;
    }
    return "Other";
}

namespace {

// Leaves out the time, so a repeated reading counts as the same. Absent fields can be compared as
// well, because Add zeroes them first. A NaN speed differs even from itself.
bool SameValues(const PlotModel::Stored& a, const PlotModel::Stored& b) {
    return a.present == b.present && a.counter == b.counter && a.speed == b.speed &&
           a.status == b.status && a.condition == b.condition;
}

}  // namespace

// At least one slot, since the ring index is taken modulo the capacity.
PlotModel::PlotModel(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {
    ring_.reserve(capacity_);
}

bool PlotModel::Add(const PlotSample& sample) {
    // LowerBound relies on this order. Equal times are accepted; an earlier sample is refused and
    // changes nothing.
    if (count_ != 0 && sample.at.count() < At(count_ - 1).at) return false;
    Stored stored{};
    stored.at = sample.at.count();
    if (sample.counter) {
        stored.counter = *sample.counter;
        stored.present |= kHasCounter;
    }
    if (sample.speed) {
        stored.speed = *sample.speed;
        stored.present |= kHasSpeed;
    }
    if (sample.status) {
        stored.status = *sample.status;
        stored.present |= kHasStatus;
    }
    if (sample.condition) {
        // Only the low byte is kept: 0x105 would come back as 5.
        stored.condition = static_cast<uint8_t>(*sample.condition & 0xff);
        stored.present |= kHasCondition;
    }
    // Must come before the write, after which the last entry would be the new sample itself.
    // Unlike revision_, this counter stays put when only the time has moved on.
    if (count_ == 0 || !SameValues(At(count_ - 1), stored)) ++contentRevision_;
    // While the ring is still growing first_ is 0, so appending keeps slot order and time order
    // the same.
    if (ring_.size() < capacity_) {
        ring_.push_back(stored);
        ++count_;
    } else if (count_ < capacity_) {
        ring_[(first_ + count_) % capacity_] = stored;
        ++count_;
    } else {
        // With capacity 3 and first_ at 0, the new sample takes slot 0 and first_ becomes 1; the
        // order by age is then slots 1, 2, 0.
        ring_[first_] = stored;  // the oldest goes
        first_ = (first_ + 1) % capacity_;
    }
    // A marker may already have moved latest_ past this sample.
    latest_ = std::max(latest_, sample.at);
    ++revision_;
    TrimMarkers();
    return true;
}

// Counter and speed stay empty. Add makes the decision, so a time before the last sample returns
// false.
bool PlotModel::AddConditionSample(std::chrono::nanoseconds at, int condition,
                                   std::optional<uint32_t> status) {
    PlotSample sample;
    sample.at = at;
    sample.status = status;
    sample.condition = condition;
    return Add(sample);
}

// The presence bits tell a value of zero from one that was not read. `index` must be below the
// sample count.
PlotSample PlotModel::sample(std::size_t index) const {
    const Stored& s = At(index);
    PlotSample out;
    out.at = std::chrono::nanoseconds(s.at);
    if (s.present & kHasCounter) out.counter = s.counter;
    if (s.present & kHasSpeed) out.speed = s.speed;
    if (s.present & kHasStatus) out.status = s.status;
    if (s.present & kHasCondition) out.condition = s.condition;
    return out;
}

// Binary search for the first sample at or after `t`, or count_ when there is none. For times 10,
// 20, 20, 30, a `t` of 20 gives 1, 25 gives 3 and 40 gives 4.
std::size_t PlotModel::LowerBound(std::chrono::nanoseconds t) const {
    std::size_t low = 0, high = count_;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (At(mid).at < t.count()) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

std::vector<PlotSample> PlotModel::Samples() const {
    std::vector<PlotSample> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(sample(i));
    return out;
}

std::chrono::nanoseconds PlotModel::earliest() const {
    std::optional<std::chrono::nanoseconds> first;
    if (count_ != 0) first = timeAt(0);
    // A command may have been recorded before the first sample. With neither samples nor markers
    // the result is zero.
    if (!markers_.empty() && (!first || markers_.front().at < *first)) first = markers_.front().at;
    return first.value_or(std::chrono::nanoseconds{0});
}

void PlotModel::AddMarker(const PlotMarker& marker) {
    // Markers keep time order too; the panel issues commands one after another.
    auto at =
        std::upper_bound(markers_.begin(), markers_.end(), marker.at,
                         [](std::chrono::nanoseconds t, const PlotMarker& m) { return t < m.at; });
    markers_.insert(at, marker);
    latest_ = std::max(latest_, marker.at);
    ++revision_;
    ++contentRevision_;
    // In a full history, a marker older than the oldest sample is removed again at once, though
    // the revisions have already moved.
    TrimMarkers();
}

void PlotModel::Clear() {
    ring_.clear();
    first_ = 0;
    count_ = 0;
    markers_.clear();
    latest_ = std::chrono::nanoseconds{0};
    // The revisions go on counting instead of restarting, so a caller comparing with a remembered
    // number sees the change.
    ++revision_;
    ++contentRevision_;
}

void PlotModel::TrimMarkers() {
    while (markers_.size() > kMarkerCapacity) markers_.pop_front();
    // A full history has lost the time of the older markers.
    if (count_ < capacity_) return;
    // A marker at exactly the time of the oldest sample stays.
    const auto oldest = timeAt(0);
    while (!markers_.empty() && markers_.front().at < oldest) markers_.pop_front();
}

// Works on sample indexes from `begin` up to but not including `end`. A band lasts until the
// sample that ends it, not the last one that shared it: band A at 0 s and 1 s, B at 2 s and no
// condition at 3 s give A from 0 to 2 and B from 2 to 3.
std::vector<PlotBand> PlotModel::BandsOf(std::size_t begin, std::size_t end) const {
    std::vector<PlotBand> bands;
    bool open = false;
    for (std::size_t i = begin; i < end; ++i) {
        const Stored& s = At(i);
        const std::chrono::nanoseconds at(s.at);
        // Samples are grouped by band and not by condition number, so a change between conditions
        // of one band does not split it.
        const std::optional<ConditionBand> band = (s.present & kHasCondition)
                                                      ? std::optional(ConditionOf(s.condition).band)
                                                      : std::nullopt;
        if (open && (!band || *band != bands.back().band)) {
            bands.back().end = at;
            open = false;
        }
        if (band && !open) {
            bands.push_back(PlotBand{at, at, *band});
            open = true;
        }
    }
    // The last band has no closing sample and ends at the last one seen. A single sample thus
    // gives a band of zero length.
    if (open) bands.back().end = std::chrono::nanoseconds(At(end - 1).at);
    return bands;
}

std::vector<PlotBand> PlotModel::Bands() const {
    return BandsOf(0, count_);
}

std::vector<PlotBand> PlotModel::Bands(std::chrono::nanoseconds from,
                                       std::chrono::nanoseconds to) const {
    // From the reading before `from`, which may open the first band; to the first after `to`,
    // which closes the last.
    std::size_t begin = LowerBound(from);
    if (begin > 0) --begin;
    std::size_t end = LowerBound(to);
    // `end` is exclusive, so this step takes in the closing reading. With samples at 0, 10, 20 and
    // 30, a range of 12 to 18 uses those at 10 and 20.
    if (end < count_) ++end;
    return BandsOf(begin, end);
}

namespace {

// The smallest 1, 2 or 5 times a power of ten that is at least `raw`.
double NiceStepAtLeast(double raw) {
    // `raw` must be above zero for the logarithm. For 0.03 the power is 0.01, and 5 is the first
    // multiple that reaches it: 0.05.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        // The tolerance keeps a value a rounding error above 0.2 from jumping to 0.5.
        if (m * power >= raw * (1.0 - 1e-9)) return m * power;
    }
    return 10.0 * power;
}

// For 0.05 the logarithm is about -1.3, its floor -2, hence 2 decimals; steps of 1 or more need
// none. The small addend keeps rounding just below a whole power from adding a decimal.
int DecimalsOf(double step) {
    // A step of 1, 2 or 5 times 10^-k needs k decimals to tell its ticks apart.
    return std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
}

}  // namespace

// Chooses the step but leaves the limits where they are, apart from swapping a reversed pair;
// NiceTicks widens them. From 0 to 97 with 6 ticks there are 5 intervals of 19.4, so the step is
// 20.
AxisTicks NiceStep(double low, double high, int maxTicks, double minStep) {
    AxisTicks ticks;
    if (!std::isfinite(low) || !std::isfinite(high)) {
        low = 0.0;
        high = 1.0;
    }
    if (high < low) std::swap(low, high);
    const int intervals = std::max(1, maxTicks - 1);
    double raw = (high - low) / intervals;
    // Far below the values' own resolution the labels could not differ: 1e-12 of the value.
    const double floorStep = std::max({minStep, std::abs(high) * 1e-12, std::abs(low) * 1e-12,
                                       std::numeric_limits<double>::min()});
    // Equal limits give a `raw` of zero. The floor is at least the smallest normal double, which
    // keeps the logarithm finite.
    if (!(raw > floorStep)) raw = floorStep;
    ticks.step = NiceStepAtLeast(raw);
    ticks.decimals = DecimalsOf(ticks.step);
    ticks.low = low;
    ticks.high = high;
    return ticks;
}

AxisTicks NiceTicks(double low, double high, int maxTicks, double minStep) {
    if (!std::isfinite(low) || !std::isfinite(high)) {
        low = 0.0;
        high = 1.0;
    }
    if (low == high) {
        // A flat curve: its value in the middle, a unit (or a tenth of it) either side.
        const double width = minStep > 0.0 ? minStep : low != 0.0 ? std::abs(low) / 10 : 1.0;
        low -= width;
        high += width;
    }
    AxisTicks ticks = NiceStep(low, high, maxTicks, minStep);
    // Widening to whole steps may add an interval at either end; a coarser step then.
    for (;;) {
        // The limits move outwards to multiples of the step. The 1e-9 keeps a limit already on a
        // multiple from gaining an extra interval through rounding.
        const double first = std::floor(ticks.low / ticks.step + 1e-9) * ticks.step;
        const double last = std::ceil(ticks.high / ticks.step - 1e-9) * ticks.step;
        // For 19 to 101 with 6 ticks the first step is 20, but 0 to 120 takes 6 intervals where 5
        // are allowed. The next step, 50, gives 0 to 150 in 3.
        if ((last - first) / ticks.step <= std::max(1, maxTicks - 1) + 1e-9) {
            ticks.low = first;
            ticks.high = last > first ? last : first + ticks.step;
            return ticks;
        }
        // Half as much again lands on the next step in the series: 1 goes to 2, 2 to 5 and 5 to
        // 10.
        ticks.step = NiceStepAtLeast(ticks.step * 1.5);
        ticks.decimals = DecimalsOf(ticks.step);
    }
}

namespace {

// Seconds with nine decimals: exact for a whole number of nanoseconds.
std::string FormatSeconds(std::chrono::nanoseconds t) {
    const long long ns = t.count();
    // Negating as unsigned is defined even for the smallest 64-bit value. The sign is printed
    // separately, or -0.5 s would lose it with its whole part of 0.
    const unsigned long long magnitude =
        ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    char text[32];
    std::snprintf(text, sizeof text, "%s%llu.%09llu", ns < 0 ? "-" : "", magnitude / 1000000000ULL,
                  magnitude % 1000000000ULL);
    return text;
}

// to_chars without a precision writes the shortest text that reads back as the same double, so
// speeds survive the CSV unchanged.
std::string FormatDouble(double value) {
    std::array<char, 32> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), result.ptr);
}

// Uses integers throughout, so nothing is rounded, and writes `t` only on success.
bool ParseSeconds(std::string_view text, std::chrono::nanoseconds& t) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // A digit is needed before the point, and a tenth decimal is refused because it cannot be
    // kept. "5." passes as 5 seconds.
    if (whole.empty() || fraction.size() > 9) return false;
    unsigned long long seconds = 0, nanos = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    if (ec != std::errc() || end != whole.data() + whole.size()) return false;
    if (!fraction.empty()) {
        std::string padded(fraction);
        // Padding on the right turns the fraction into nanoseconds: "5" from "1.5" becomes
        // 500000000.
        padded.resize(9, '0');
        auto [fend, fec] = std::from_chars(padded.data(), padded.data() + padded.size(), nanos);
        if (fec != std::errc() || fend != padded.data() + padded.size()) return false;
    }
    // Nine billion seconds is far beyond any run and keeps the product inside 64 bits.
    if (seconds > 9000000000ULL) return false;
    const long long value = static_cast<long long>(seconds * 1000000000ULL + nanos);
    t = std::chrono::nanoseconds(negative ? -value : value);
    return true;
}

// The whole text must be used up, so "12x" and an empty field fail. `base` has no effect on
// floating-point types, whose from_chars overload takes a format instead.
template <class T>
bool ParseNumber(std::string_view text, T& value, int base = 10) {
    std::from_chars_result result{};
    if constexpr (std::is_floating_point_v<T>) {
        result = std::from_chars(text.data(), text.data() + text.size(), value);
    } else {
        result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    }
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Empty fields are kept: "1,,,," gives 5. The views point into `line`, which must outlive them.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t comma = line.find(',');
        fields.push_back(line.substr(0, comma));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    return fields;
}

// One data line into a sample; the empty string on success, else what is wrong.
std::string ParseLine(std::string_view line, std::chrono::nanoseconds origin, PlotSample& sample) {
    const std::vector<std::string_view> f = SplitFields(line);
    if (f.size() != 5) return "expected 5 fields, found " + std::to_string(f.size());
    std::chrono::nanoseconds t{0};
    if (!ParseSeconds(f[0], t)) return "bad time '" + std::string(f[0]) + "'";
    // Starts from an empty sample, so a blank field stays absent and does not become zero. On an
    // error the sample may be partly filled; ReadPlotCsv then discards it.
    sample = PlotSample{};
    sample.at = origin + t;
    if (!f[1].empty()) {
        int32_t counter = 0;
        if (!ParseNumber(f[1], counter)) return "bad counter '" + std::string(f[1]) + "'";
        sample.counter = counter;
    }
    if (!f[2].empty()) {
        double speed = 0.0;
        if (!ParseNumber(f[2], speed)) return "bad speed '" + std::string(f[2]) + "'";
        sample.speed = speed;
    }
    if (!f[3].empty()) {
        uint32_t status = 0;
        std::string_view hex = f[3];
        // from_chars does not accept the "0x" itself, so it is checked and cut off. The length
        // test demands at least one digit after it.
        if (hex.size() < 3 || hex.substr(0, 2) != "0x" || !ParseNumber(hex.substr(2), status, 16)) {
            return "bad status '" + std::string(f[3]) + "'";
        }
        sample.status = status;
    }
    if (!f[4].empty()) {
        int condition = 0;
        if (!ParseNumber(f[4], condition) || condition < 0 || condition > 15) {
            return "bad condition '" + std::string(f[4]) + "'";
        }
        sample.condition = condition;
    }
    return {};
}

}  // namespace

// An absent value leaves its field blank but keeps the comma, so a sample with only condition 3 at
// 0.25 s reads "0.250000000,,,,3". Times are relative to `origin`, which ReadPlotCsv adds back.
void WritePlotCsv(std::ostream& out, const PlotModel& model, std::chrono::nanoseconds origin) {
    out << kPlotCsvHeader << '\n';
    for (std::size_t i = 0; i < model.size(); ++i) {
        const PlotSample s = model.sample(i);
        out << FormatSeconds(s.at - origin) << ',';
        if (s.counter) out << *s.counter;
        out << ',';
        if (s.speed) out << FormatDouble(*s.speed);
        out << ',';
        if (s.status) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(*s.status));
            out << hex;
        }
        out << ',';
        if (s.condition) out << *s.condition;
        out << '\n';
    }
}

// Collects into a local vector and hands it over at the end, so a failure at any line leaves the
// caller's `samples` as they were. `error` is written only on failure.
bool ReadPlotCsv(std::istream& in, std::chrono::nanoseconds origin,
                 std::vector<PlotSample>& samples, std::string& error) {
    std::vector<PlotSample> read;
    std::string line;
    int number = 0;
    bool header = false;
    while (std::getline(in, line)) {
        // Blank lines are counted too, so the number in a message matches the line in the file.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();  // written on another system
        if (!header) {
            if (line != kPlotCsvHeader) {
                error = "line 1: expected the header '" + std::string(kPlotCsvHeader) + "'";
                return false;
            }
            header = true;
            continue;
        }
        if (line.empty()) continue;
        PlotSample sample;
        const std::string problem = ParseLine(line, origin, sample);
        if (!problem.empty()) {
            error = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
        // The same order that PlotModel::Add demands; equal times pass.
        if (!read.empty() && sample.at < read.back().at) {
            error = "line " + std::to_string(number) + ": time runs backwards";
            return false;
        }
        read.push_back(sample);
    }
    // getline stops the loop for the end of the input and for a failed read alike; bad() tells
    // them apart.
    if (in.bad()) {
        error = "read error";
        return false;
    }
    // Reached only when there was no line at all, since the first line either is the header or has
    // already failed.
    if (!header) {
        error = "empty file: no header";
        return false;
    }
    samples = std::move(read);
    return true;
}

}  // namespace vmx
