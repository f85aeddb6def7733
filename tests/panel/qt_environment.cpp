// One QApplication for a whole GUI test program, on Qt's offscreen platform unless the
// environment chooses another, and the settings of each test case in that case's own folder.
// Linked into every test program that builds widgets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <filesystem>
#include <memory>

#include "tests/panel/panel_fixture.h"
#include "tests/support/test_folder.h"

namespace {

void PointSettingsAt(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const QString path = QString::fromStdString(folder.string());
    for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
        QSettings::setPath(QSettings::NativeFormat, scope, path);
        QSettings::setPath(QSettings::IniFormat, scope, path);
    }
}

class QtEnvironment final : public ::testing::Environment {
  public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        application_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { application_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "vmx_gui_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

// The panel's remembered settings go to a folder of the test case, never the user's, and a
// case starts with none. QSettings' own paths, not XDG_CONFIG_HOME: fontconfig reads that too,
// and leaks a little (a failure under the leak checker) when the path is long.
class SettingsPerCase final : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo& /*test*/) override {
        PointSettingsAt(vmx::testsupport::TestFolder() / "config");
    }
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);
[[maybe_unused]] const bool kSettingsPerCase =
    (::testing::UnitTest::GetInstance()->listeners().Append(new SettingsPerCase), true);

}  // namespace

namespace vmx::paneltest {

// Settings of their own within the test case (a second "run" of the panel that must start
// with none), and the case's own settings again after.
FreshSettings::FreshSettings() {
    static int made = 0;
    PointSettingsAt(testsupport::TestFolder() / ("config-" + std::to_string(++made)));
}

FreshSettings::~FreshSettings() {
    PointSettingsAt(testsupport::TestFolder() / "config");
}

}  // namespace vmx::paneltest
