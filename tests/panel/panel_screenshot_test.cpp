// A screenshot of the running panel on the simulated board, for the README and for a look
// at the layout: <build>/screenshots/panel.png.

#include <QDir>
#include <QPixmap>

#include "panel/dialog_template.h"
#include "tests/panel/panel_fixture.h"
#include "tests/support/test_folder.h"

namespace vmx::paneltest {
namespace {

TEST_F(PanelTest, WritesAScreenshotOfTheMovingPanel) {
    Start();
    Click(item::kSetSpd);
    Type(item::kAmount, "-5000");
    Click(item::kInc);
    clock.Advance(std::chrono::milliseconds(700));
    board->chip().SetLimitInputs(false, false, true, false);
    board->chip().SetPortInputs(0x5);
    Tick();
    ASSERT_EQ(Text(item::kResult), "0");

    const QString directory = ScreenshotDirectory();
    ASSERT_TRUE(QDir().mkpath(directory));
    const QString path = directory + "/panel.png";
    const QPixmap shot = dialog->grab();
    ASSERT_FALSE(shot.isNull());
    // Whole or not at all: another run of the suite may write the same screenshot at once.
    ASSERT_TRUE(testsupport::WriteWhole(path.toStdString(), [&shot](const std::string& part) {
        return shot.save(QString::fromStdString(part), "PNG");
    })) << path.toStdString();
    std::printf("screenshot: %s\n", qPrintable(path));
}

}  // namespace
}  // namespace vmx::paneltest
