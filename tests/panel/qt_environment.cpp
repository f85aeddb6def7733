// One QApplication for a whole GUI test program, on Qt's offscreen platform unless the
// environment chooses another. Linked into every test program that builds widgets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>

#include "tests/panel/panel_fixture.h"

namespace {

QString g_programSettingsFolder;

void PointSettingsAt(const QString& folder) {
    for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
        QSettings::setPath(QSettings::NativeFormat, scope, folder);
        QSettings::setPath(QSettings::IniFormat, scope, folder);
    }
}

class QtEnvironment final : public ::testing::Environment {
  public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        application_ = std::make_unique<QApplication>(argc_, argv_);
        // The panel's remembered settings go to a folder of this run, never the user's.
        settingsFolder_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(settingsFolder_->isValid());
        g_programSettingsFolder = settingsFolder_->path();
        PointSettingsAt(g_programSettingsFolder);
    }
    void TearDown() override {
        application_.reset();
        settingsFolder_.reset();
    }

  private:
    int argc_ = 1;
    char name_[16] = "vmx_gui_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<QTemporaryDir> settingsFolder_;
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

namespace vmx::paneltest {

// A test's own settings folder, under TEST_TMPDIR when set; the run's folder again after it.
FreshSettings::FreshSettings()
    : folder_(qEnvironmentVariableIsEmpty("TEST_TMPDIR")
                  ? QDir::tempPath() + QStringLiteral("/vmx-settings-XXXXXX")
                  : qEnvironmentVariable("TEST_TMPDIR") + QStringLiteral("/vmx-settings-XXXXXX")) {
    EXPECT_TRUE(folder_.isValid());
    PointSettingsAt(folder_.path());
}

FreshSettings::~FreshSettings() {
    PointSettingsAt(g_programSettingsFolder);
}

}  // namespace vmx::paneltest
