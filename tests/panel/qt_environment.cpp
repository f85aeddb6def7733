// One QApplication for a whole GUI test program, on Qt's offscreen platform unless the
// environment chooses another. Linked into every test program that builds widgets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>

namespace {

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
        for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
            QSettings::setPath(QSettings::NativeFormat, scope, settingsFolder_->path());
            QSettings::setPath(QSettings::IniFormat, scope, settingsFolder_->path());
        }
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
