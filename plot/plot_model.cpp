#include "plot/plot_model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace vmx {

PlotSample SampleFromReading(const MonitorReading& reading, std::chrono::nanoseconds at) {
    PlotSample sample;
    sample.at = at;
    if (reading.counterResult == RESULT_OK) sample.counter = reading.counter;
    if (reading.speedResult == RESULT_OK) sample.speed = reading.speed;
    if (reading.statusResult == RESULT_OK) sample.status = reading.status;
    if (reading.bitsResult == RESULT_OK) sample.condition = reading.bits.condition;
    return sample;
}

Phase PhaseOf(int condition) {
    switch (condition) {
        case 0:
            return Phase::Stopped;
        case 7:
            return Phase::FlConstant;
        case 8:
            return Phase::Accelerating;
        case 9:
        case 10:
            return Phase::AtFh;
        case 11:
            return Phase::Decelerating;
        default:
            return Phase::Other;
    }
}

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Stopped:
            return "Stopped";
        case Phase::FlConstant:
            return "FL const";
        case Phase::Accelerating:
            return "Accelerating";
        case Phase::AtFh:
            return "At FH";
        case Phase::Decelerating:
            return "Decelerating";
        case Phase::Other:
            break;
    }
    return "Other";
}

namespace {

bool SameValues(const PlotSample& a, const PlotSample& b) {
    return a.counter == b.counter && a.speed == b.speed && a.status == b.status &&
           a.condition == b.condition;
}

}  // namespace

bool PlotModel::Add(const PlotSample& sample) {
    if (!samples_.empty() && sample.at < samples_.back().at) return false;
    if (samples_.empty() || !SameValues(samples_.back(), sample)) ++contentRevision_;
    samples_.push_back(sample);
    latest_ = std::max(latest_, sample.at);
    ++revision_;
    Trim();
    return true;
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
    Trim();
}

void PlotModel::Clear() {
    samples_.clear();
    markers_.clear();
    latest_ = std::chrono::nanoseconds{0};
    ++revision_;
    ++contentRevision_;
}

void PlotModel::Trim() {
    const auto oldest = latest_ - span_;
    while (!samples_.empty() && samples_.front().at < oldest) samples_.pop_front();
    while (!markers_.empty() && markers_.front().at < oldest) markers_.pop_front();
}

std::vector<PlotBand> PlotModel::Bands() const {
    std::vector<PlotBand> bands;
    bool open = false;
    for (const PlotSample& sample : samples_) {
        const std::optional<Phase> phase =
            sample.condition ? std::optional<Phase>(PhaseOf(*sample.condition)) : std::nullopt;
        if (open && (!phase || *phase != bands.back().phase)) {
            bands.back().end = sample.at;
            open = false;
        }
        if (phase && !open) {
            bands.push_back(PlotBand{sample.at, sample.at, *phase});
            open = true;
        }
    }
    if (open) bands.back().end = samples_.back().at;
    return bands;
}

namespace {

// Seconds with nine decimals: exact for a whole number of nanoseconds.
std::string FormatSeconds(std::chrono::nanoseconds t) {
    const long long ns = t.count();
    const unsigned long long magnitude =
        ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    char text[32];
    std::snprintf(text, sizeof text, "%s%llu.%09llu", ns < 0 ? "-" : "", magnitude / 1000000000ULL,
                  magnitude % 1000000000ULL);
    return text;
}

std::string FormatDouble(double value) {
    std::array<char, 32> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), result.ptr);
}

bool ParseSeconds(std::string_view text, std::chrono::nanoseconds& t) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    if (whole.empty() || fraction.size() > 9) return false;
    unsigned long long seconds = 0, nanos = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    if (ec != std::errc() || end != whole.data() + whole.size()) return false;
    if (!fraction.empty()) {
        std::string padded(fraction);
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

void WritePlotCsv(std::ostream& out, const std::deque<PlotSample>& samples,
                  std::chrono::nanoseconds origin) {
    out << kPlotCsvHeader << '\n';
    for (const PlotSample& s : samples) {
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

bool ReadPlotCsv(std::istream& in, std::chrono::nanoseconds origin,
                 std::vector<PlotSample>& samples, std::string& error) {
    std::vector<PlotSample> read;
    std::string line;
    int number = 0;
    bool header = false;
    while (std::getline(in, line)) {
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
        if (!read.empty() && sample.at < read.back().at) {
            error = "line " + std::to_string(number) + ": time runs backwards";
            return false;
        }
        read.push_back(sample);
    }
    if (in.bad()) {
        error = "read error";
        return false;
    }
    if (!header) {
        error = "empty file: no header";
        return false;
    }
    samples = std::move(read);
    return true;
}

}  // namespace vmx
