// The libftdi device layer against the real libftdi on a machine with no bridge attached.
#include "usb/ftdi_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/test_folder.h"

namespace vmx::usb {
namespace {

// Runs against whatever the machine has, so either failure status will do: no bridge found, or USB
// not usable at all, as may happen in a container.
TEST(FtdiLibraryTest, OpenWithoutABridgeFailsCleanly) {
    FtdiLibrary library;
    for (const std::string_view description : {"Dual RS232 A", "Dual RS232 B", "Dual RS232"}) {
        SCOPED_TRACE(description);
        std::unique_ptr<Channel> channel;
        const Status status = library.Open(description, kOpenByDescription, channel);
        // "Dual RS232" lacks the channel letter and must be refused even with a bridge attached,
        // so an Ok for it is not excused by the skip but fails the check below.
        if (status == Status::Ok && description != "Dual RS232") {
            channel->Close();
            GTEST_SKIP() << "a bridge is attached to this machine";
        }
        EXPECT_TRUE(status == Status::DeviceNotFound || status == Status::DeviceNotOpened)
            << static_cast<int>(status);
        EXPECT_EQ(channel, nullptr);
    }
}

// The text must end in a space and a capital A or B, with a non-empty product string before them
// and no NUL byte inside.
TEST(ChannelDescriptionTest, SplitsProductStringAndChannelLetter) {
    struct Row {
        std::string_view text;
        std::optional<std::string_view> product;  // nothing: the text is refused
        BridgeChannel channel;
    };
    using namespace std::string_view_literals;
    // Refused rows give A only to fill the field; it is not compared. The NUL row needs the sv
    // suffix, because a plain literal would be cut at the NUL to "Dual" and refused for lacking a
    // letter instead.
    const Row rows[] = {
        {"Dual RS232 A", "Dual RS232", BridgeChannel::A},
        {"Dual RS232 B", "Dual RS232", BridgeChannel::B},
        {"X A", "X", BridgeChannel::A},
        {"Dual RS232", std::nullopt, BridgeChannel::A},
        {"Dual RS232 C", std::nullopt, BridgeChannel::A},
        {"Dual RS232 a", std::nullopt, BridgeChannel::A},
        {"Dual RS232A", std::nullopt, BridgeChannel::A},
        {"Dual RS232 A ", std::nullopt, BridgeChannel::A},
        {" A", std::nullopt, BridgeChannel::A},
        {"", std::nullopt, BridgeChannel::A},
        {"Dual\0RS232 A"sv, std::nullopt, BridgeChannel::A},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << '"' << row.text << '"');
        const auto parsed = ParseChannelDescription(row.text);
        // Has to be an ASSERT: `row.product` is dereferenced below on the strength of this match.
        ASSERT_EQ(parsed.has_value(), row.product.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->productString, *row.product);
            EXPECT_EQ(parsed->channel, row.channel);
        }
    }
}

// The access a listing reports, from the node and the interface's driver link alone.
TEST(ProbeAccessTest, TellsABusyInterfaceFromAFreeOne) {
    const std::filesystem::path root = testsupport::TestFolder();
    std::filesystem::create_directories(root / "drivers" / "usbfs");
    std::filesystem::create_directories(root / "drivers" / "ftdi_sio");
    const std::string node = (root / "node").string();
    std::ofstream(node).put('\0');
    struct Row {
        const char* what;
        const char* driver;  // nullptr: no driver bound
        BridgeAccess access;
    };
    const Row rows[] = {
        {"no driver bound", nullptr, BridgeAccess::Ok},
        {"held by a program through usbfs", "usbfs", BridgeAccess::Busy},
        {"bound to the kernel's serial driver", "ftdi_sio", BridgeAccess::Ok},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::filesystem::path interface = root / "1-1.2:1.0";
        std::filesystem::remove_all(interface);
        std::filesystem::create_directories(interface);
        if (row.driver) {
            std::filesystem::create_directory_symlink(
                std::filesystem::path("..") / "drivers" / row.driver, interface / "driver");
        }
        EXPECT_EQ(ProbeAccess(node, interface.string()), row.access);
    }
    EXPECT_EQ(ProbeAccess((root / "absent").string(), (root / "absent:1.0").string()),
              BridgeAccess::Ok)
        << "what else is wrong shows at the open";
}

}  // namespace
}  // namespace vmx::usb
