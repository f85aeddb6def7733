// vmx7804ctl on the emulated FT2232 through the real FtdiLibrary, libftdi1 and libusb: a script
// whose part is pulled under a command fails there, and the failure's stop goes to the part
// once it is back, or says it may not have reached the chip when the part stays away.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chip/register_access.h"
#include "chip/register_map.h"
#include "cli/program.h"
#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/virtual_clock.h"
#include "tests/support/case_name.h"

namespace vmx::clitest {
namespace {

// Pulls the part at the first STATUS read after the jog's start, as a cable pulled during the
// wait; `after` runs once that read has failed.
class PullAtTheWait final : public RegisterAccess {
  public:
    PullAtTheWait(RegisterAccess& inner, emu::EmulatedBus& bus, std::function<void()> after)
        : inner_(inner), bus_(bus), after_(std::move(after)) {}
    int32_t ReadRegister(uint8_t number, uint16_t width, uint32_t& value) override {
        const bool pull = jogged_ && !pulled_ && number == reg::STATUS.number;
        if (pull) {
            pulled_ = true;
            bus_.Unplug();
        }
        const int32_t result = inner_.ReadRegister(number, width, value);
        if (pull && after_) after_();
        return result;
    }
    int32_t WriteRegister(uint8_t number, uint16_t width, uint32_t value) override {
        if (number == reg::COMMAND.number && value == CMD_START_FL) jogged_ = true;
        return inner_.WriteRegister(number, width, value);
    }

  private:
    RegisterAccess& inner_;
    emu::EmulatedBus& bus_;
    std::function<void()> after_;
    bool jogged_ = false;
    bool pulled_ = false;
};

struct ReplugRow {
    const char* what;
    bool comesBack;
    std::vector<uint8_t> commands;  // that reached the chip
    std::string stopLine;           // the text's last line
    bool confirmed;
};

class FailureStopOnEmulatedUsb : public ::testing::TestWithParam<ReplugRow> {};

TEST_P(FailureStopOnEmulatedUsb, ReachesThePartBackOrSaysItMayNot) {
    const ReplugRow& row = GetParam();
    ASSERT_TRUE(emu::PreloadActive())
        << "the emulated USB tests need libumockdev-preload.so in LD_PRELOAD";
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        emu::VirtualClock clock;
        emu::Ft2232Device device(emu::DeviceConfig{}, clock);
        emu::EmulatedBus bus(device);
        std::istringstream in("set-speed --fl 500 --start fl\njog plus\nwait --timeout 30\n");
        std::ostringstream out;
        std::ostringstream err;
        cli::ProgramEnvironment env{in, out, err, clock};
        env.decorate = [&](RegisterAccess& link) {
            return std::make_unique<PullAtTheWait>(link, bus, [&] {
                if (row.comesBack) bus.Replug();
            });
        };
        std::vector<std::string> args{"run", "-"};
        if (json) args.insert(args.begin(), "--json");
        EXPECT_EQ(cli::RunProgram(args, env), 1) << out.str() << err.str();

        const std::vector<uint8_t> commands =
            device.WithChip([](sim::SimChip& chip) { return chip.commandLog(); });
        EXPECT_EQ(commands, row.commands);
        const std::string text = out.str();
        const std::size_t lastLine = text.rfind('\n', text.size() - 2);
        const std::string last = text.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
        if (json) {
            // The stop line comes before the end line.
            const std::size_t stop = text.find("{\"type\":\"stop\"");
            ASSERT_NE(stop, std::string::npos) << text;
            const std::string stopJson = text.substr(stop, text.find('\n', stop) - stop);
            EXPECT_NE(
                stopJson.find(std::string("\"confirmed\":") + (row.confirmed ? "true" : "false")),
                std::string::npos)
                << stopJson;
            EXPECT_NE(stopJson.find(std::string("\"brought_back\":") +
                                    (row.comesBack ? "true" : "false")),
                      std::string::npos)
                << stopJson;
        } else {
            EXPECT_EQ(last, row.stopLine + "\n") << text;
        }
    }
}

const ReplugRow kReplugRows[] = {
    {"back before the stop",
     true,
     {CMD_START_FL, CMD_STOP},
     "stop after the failure of line 3: 0 RESULT_OK, stop confirmed",
     true},
    {"away for good",
     false,
     {CMD_START_FL},
     "stop after the failure of line 3: fffffffe ERR_WRITE, the stop may not have reached the "
     "chip: bridge gone: the axis may still be moving",
     false},
};

INSTANTIATE_TEST_SUITE_P(Cli, FailureStopOnEmulatedUsb, ::testing::ValuesIn(kReplugRows),
                         testsupport::NameFromWhat{});

}  // namespace
}  // namespace vmx::clitest
