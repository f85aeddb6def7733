// The panel, offscreen, on the emulated FT2232 without --simulate: FtdiLibrary, libftdi1 and
// libusb under the dialog, exactly as with hardware. Everything runs on the virtual clock that
// the device moves with its USB frames, so motion and the sequence's bound are exact.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTimerEvent>
#include <chrono>
#include <cstdio>
#include <memory>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "chip/register_map.h"
#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/virtual_clock.h"
#include "panel/VMX7804Dlg.h"
#include "panel/dialog_template.h"
#include "session/chip_session.h"
#include "tests/support/test_folder.h"
#include "usb/ftdi_library.h"

namespace vmx::emutest {
namespace {

using namespace std::chrono_literals;

class PanelOnEmulatedUsb : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(emu::PreloadActive())
            << "the emulated USB tests need libumockdev-preload.so in LD_PRELOAD";
        device = std::make_unique<emu::Ft2232Device>(emu::DeviceConfig{}, clock);
        bus = std::make_unique<emu::EmulatedBus>(*device);
        // The session opens the real libftdi path, as the panel does without --simulate.
        session = std::make_unique<ChipSession>(SessionOptions{}, clock);
        dialog = std::make_unique<PanelDialog>(PanelContext{*session});
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        // The bridge comes up after the window's first frame.
        ASSERT_TRUE(QTest::qWaitFor([this] { return dialog->bringUpDone(); }, 10000));
    }
    void TearDown() override {
        dialog.reset();
        session.reset();
        bus.reset();
        device.reset();
    }

    QString Text(int id) const { return dialog->itemText(id); }
    void Click(int id) {
        auto* button = qobject_cast<QPushButton*>(dialog->item(id));
        ASSERT_NE(button, nullptr) << "item " << id;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // One monitor tick, delivered as the timer event the monitor runs on.
    void Tick() {
        QTimerEvent tick(15);
        QCoreApplication::sendEvent(dialog.get(), &tick);
    }
    uint32_t Chip(const Register& r) {
        return device->WithChip(
            [&](sim::SimChip& chip) { return chip.ReadRegisterValue(r.number); });
    }

    emu::VirtualClock clock;
    std::unique_ptr<emu::Ft2232Device> device;
    std::unique_ptr<emu::EmulatedBus> bus;
    std::unique_ptr<ChipSession> session;
    std::unique_ptr<PanelDialog> dialog;
};

TEST_F(PanelOnEmulatedUsb, MonitorShowsAMovingCounterAndAScreenshotIsWritten) {
    EXPECT_EQ(Text(item::kBridgeStatus), kTextReady);
    EXPECT_TRUE(dialog->monitorRunning());
    EXPECT_TRUE(device->claimed(0));
    Tick();
    EXPECT_EQ(Text(item::kCounter), "0");
    EXPECT_EQ(Text(item::kCondition), "Cessation");

    Click(item::kSetSpd);  // the default ramped profile
    Click(item::kJog);
    ASSERT_EQ(Text(item::kResult), "0");
    clock.Advance(700ms);
    Tick();
    EXPECT_GT(Text(item::kCounter).toInt(), 0);
    EXPECT_NE(Text(item::kCondition), "Cessation");
    EXPECT_NE(Text(item::kSpeed), "    0.0");
    const int first = Text(item::kCounter).toInt();
    clock.Advance(100ms);
    Tick();
    EXPECT_GT(Text(item::kCounter).toInt(), first) << "the counter moves from tick to tick";

    const QString directory = QStringLiteral(VMX_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(directory));
    const QString path = directory + "/panel-emulated.png";
    const QPixmap shot = dialog->grab();
    ASSERT_FALSE(shot.isNull());
    // Whole or not at all: another run of the suite may write the same screenshot at once.
    ASSERT_TRUE(testsupport::WriteWhole(path.toStdString(), [&shot](const std::string& part) {
        return shot.save(QString::fromStdString(part), "PNG");
    })) << path.toStdString();
    std::printf("screenshot: %s\n", qPrintable(path));
}

TEST_F(PanelOnEmulatedUsb, SequenceRunsOutAndBackToZero) {
    ASSERT_EQ(Text(item::kBridgeStatus), kTextReady);
    const auto startedAt = clock.Now();
    Click(item::kSequence);
    EXPECT_EQ(Text(item::kResult), "Static") << "a successful test writes nothing";
    EXPECT_GT(clock.Now() - startedAt, 4s) << "both moves were waited for";
    EXPECT_EQ(Chip(reg::COUNTER), 0u);
    Tick();
    EXPECT_EQ(Text(item::kCounter), "0");
    EXPECT_EQ(Text(item::kCondition), "Cessation");
}

TEST_F(PanelOnEmulatedUsb, UnpluggedInARunEveryFieldFailsAndTheBridgeClosesOnce) {
    ASSERT_EQ(Text(item::kBridgeStatus), kTextReady);
    Tick();
    ASSERT_EQ(Text(item::kCounter), "0");
    bus->Unplug();
    Tick();
    EXPECT_EQ(Text(item::kRawStatus), "Fail to read STS!");
    EXPECT_EQ(Text(item::kCounter), "Fail to read CNT!");
    EXPECT_EQ(Text(item::kSpeed), "Fail to read SPD!");
    EXPECT_EQ(Text(item::kCondition), "Fail to read bitdata!");
    Click(item::kStop);
    EXPECT_EQ(Text(item::kResult), "fffffffe");
    dialog.reset();
    EXPECT_EQ(device->releaseCount(), 1);
}

TEST_F(PanelOnEmulatedUsb, UnpluggedAndPluggedBackMidMoveItComesBackAndMovesAgain) {
    ASSERT_EQ(Text(item::kBridgeStatus), kTextReady);
    const QString caption = dialog->windowTitle();
    Click(item::kSetSpd);
    Click(item::kJog);
    clock.Advance(700ms);
    Tick();
    ASSERT_GT(Text(item::kCounter).toInt(), 0);

    for (int unplug = 1; unplug <= 2; ++unplug) {
        SCOPED_TRACE("unplug " + std::to_string(unplug));
        bus->Unplug();
        Tick();  // the reads find it gone
        Tick();  // the session closes it
        EXPECT_EQ(Text(item::kCounter), "Fail to read CNT!");
        EXPECT_TRUE(dialog->windowTitle().contains("bridge gone: the axis may still be moving"))
            << dialog->windowTitle().toStdString();
        EXPECT_EQ(device->releaseCount(), unplug) << "closed once per unplug";
        for (int i = 0; i < 15; ++i) {  // 1.5 s away: nothing comes back
            clock.Advance(100ms);
            Tick();
        }
        EXPECT_EQ(Text(item::kCounter), "Fail to read CNT!");

        bus->Replug();
        // Within a look period and a tick the bring-up has run again.
        for (int i = 0; i < 12 && Text(item::kCounter) == "Fail to read CNT!"; ++i) {
            clock.Advance(100ms);
            Tick();
        }
        EXPECT_EQ(Text(item::kBridgeStatus), kTextReady);
        EXPECT_EQ(dialog->windowTitle(), caption);
        // A re-plugged part is a fresh one: the move is not restarted by itself.
        Click(item::kSetSpd);
        Click(item::kJog);
        ASSERT_EQ(Text(item::kResult), "0");
        clock.Advance(700ms);
        Tick();
        const int moving = Text(item::kCounter).toInt();
        clock.Advance(100ms);
        Tick();
        EXPECT_GT(Text(item::kCounter).toInt(), moving) << "the counter moves again";
    }
}

}  // namespace
}  // namespace vmx::emutest
