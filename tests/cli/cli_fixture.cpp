/*
 * Runs the command-line program inside the test process, with string streams for its input and
 * errors, a size-limited buffer for its output and a simulated board in place of hardware. Run
 * passes the program a factory that wraps the board in a device library, so the fixture's fault,
 * listing and callbacks reach the board without the test holding it. The helpers after Run turn
 * the captured text into lines, time-free text or JSON objects to compare.
 */
#include "tests/cli/cli_fixture.h"

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>

#include "tests/support/test_folder.h"

namespace vmx::clitest {
namespace {

// Hands the board to the program while keeping it reachable for `inspect` at the end.
class InspectedBoard final : public usb::DeviceLibrary {
  public:
    InspectedBoard(usb::Clock& clock, const sim::FaultPlan& fault,
                   std::function<void(sim::SimulatedBoard&)> inspect,
                   std::vector<usb::BridgeInfo> listed,
                   std::function<void(sim::SimulatedBoard&)> beforeList)
        : board_(clock, kAccessCost),
          inspect_(std::move(inspect)),
          listed_(std::move(listed)),
          beforeList_(std::move(beforeList)) {
        board_.InjectFault(fault);
    }
    // The callback runs in the destructor body, before any member is destroyed, so it sees the
    // board whole and in its final state.
    ~InspectedBoard() override {
        if (inspect_) inspect_(board_);
    }
    usb::Status Open(std::string_view description, uint32_t flags,
                     std::unique_ptr<usb::Channel>& channel) override {
        // Behind a listing, Open takes only the bridge selected, as the USB library does.
        if (!listed_.empty() && !match_.Any()) {
            // The first match in list order decides: if it can't be accessed, Open fails even when
            // a later bridge also matches.
            const auto fits = std::find_if(listed_.begin(), listed_.end(),
                                           [this](const auto& b) { return match_.Matches(b); });
            if (fits == listed_.end()) return usb::Status::DeviceNotFound;
            if (fits->access != usb::BridgeAccess::Ok) return usb::Status::DeviceNotOpened;
        }
        return board_.Open(description, flags, channel);
    }
    void Select(const usb::BridgeMatch& match) override {
        match_ = match;
        // With a listing, the board is not told of the selection; Open checks it against the
        // listing instead.
        if (listed_.empty()) board_.Select(match);
    }
    // The board lists itself unless the test gives bridges of its own.
    usb::Status List(std::vector<usb::BridgeInfo>& found) override {
        // Runs on each call, before either source is read, so a change it makes to the board can
        // show in the board's own list.
        if (beforeList_) beforeList_(board_);
        if (listed_.empty()) return board_.List(found);
        found = listed_;
        return usb::Status::Ok;
    }

  private:
    sim::SimulatedBoard board_;
    std::function<void(sim::SimulatedBoard&)> inspect_;
    std::vector<usb::BridgeInfo> listed_;
    std::function<void(sim::SimulatedBoard&)> beforeList_;
    usb::BridgeMatch match_;
};

// An output that takes `limit` bytes, then fails every write.
class LimitedBuffer final : public std::streambuf {
  public:
    explicit LimitedBuffer(std::size_t limit) : limit_(limit) {}
    std::string text;

  protected:
    // No put area is ever set, so each character arrives here and the limit is exact. With a limit
    // of 5, writing "abcdefg" keeps "abcde"; the sixth character returns eof, which makes the
    // stream go bad.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (text.size() >= limit_) return traits_type::eof();
        text += traits_type::to_char_type(c);
        return c;
    }

  private:
    std::size_t limit_;
};

}  // namespace

CliRun CliTest::Run(std::vector<std::string> args, const std::string& input) {
    std::istringstream in(input);
    LimitedBuffer outBuffer(outputLimit);
    std::ostream out(&outBuffer);
    // Points into a local buffer, so it is valid only while the program runs and is cleared before
    // returning.
    outputSoFar_ = &outBuffer.text;
    std::ostringstream err;
    cli::ProgramEnvironment env{
        in,
        out,
        err,
        clock,
        [this](BoardKind board, usb::Clock& c) -> std::unique_ptr<usb::DeviceLibrary> {
            // Any other kind of board is simulated too, but with NoDevice in place of the test's
            // own fault.
            const bool simulate = board == BoardKind::Simulated;
            return std::make_unique<InspectedBoard>(
                c, simulate ? fault : sim::FaultPlan{sim::Fault::NoDevice}, inspect, listed,
                beforeList);
        },
        interrupted,
        {},
        decorate};
    CliRun run;
    run.status = cli::RunProgram(args, env);
    run.out = outBuffer.text;
    run.err = err.str();
    outputSoFar_ = nullptr;
    return run;
}

std::string CaseTempPath(const std::string& stem, const std::string& extension) {
    return testsupport::TestFile("vmx7804ctl-" + stem + extension);
}

// A final newline adds no empty line, but inner blank lines stay: "a\n\nb\n" gives "a", "" and
// "b". Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Only times with exactly three decimals change: "12.345 s" becomes "#.### s", while "1.2 s"
// stays.
std::string WithoutTimes(const std::string& text) {
    static const std::regex kSeconds("[0-9]+\\.[0-9]{3} s");
    return std::regex_replace(text, kSeconds, "#.### s");
}

std::vector<JsonObject> JsonLines(const std::string& out) {
    std::vector<JsonObject> objects;
    for (const std::string& line : Lines(out)) {
        const std::optional<JsonObject> object = ParseJsonLine(line);
        // A bad line fails the test but doesn't stop it; the line is skipped, so later objects
        // move down one index.
        EXPECT_TRUE(object.has_value()) << "not a JSON object: " << line;
        if (object) objects.push_back(*object);
    }
    return objects;
}

}  // namespace vmx::clitest
