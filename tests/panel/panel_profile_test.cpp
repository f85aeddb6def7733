// Profiles in the panel: Ctrl+O fills the fields and sends nothing until SetSpd, Ctrl+S saves
// what the fields give and tells what it left out, a bad file changes no field, and the fields
// remembered at the end come back on the next start with --restore.

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <sstream>
#include <string>
#include <vector>

#include "chip/register_map.h"
#include "panel/dialog_template.h"
#include "panel/panel_combo_box.h"
#include "panel/profile_io.h"
#include "panel/register_window.h"
#include "tests/panel/panel_fixture.h"
#include "tests/support/test_folder.h"

namespace vmx::paneltest {
namespace {

class PanelProfileTest : public PanelTest {
  protected:
    void StartWithProfiles() {
        Start();
        profiles = new PanelProfiles(*dialog);  // a child of the dialog
        profiles->SetChooseFile([this](bool save) {
            chosen.push_back(save);
            return answer;
        });
        profiles->SetTell([this](const QString& title, const QString& text) {
            told.push_back(title + ": " + text);
        });
    }
    QString Write(const QString& name, const QByteArray& text) {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return path;
    }
    // What the operator sees in every field.
    std::vector<QString> Fields() const {
        return {Text(item::kFl),
                Text(item::kFh),
                Text(item::kAcc),
                Text(item::kDec),
                Text(item::kAmount),
                QString::number(Item<QCheckBox>(item::kSCurve)->isChecked()),
                QString::number(Item<PanelComboBox>(item::kStartMode)->selectedIndex()),
                QString::number(Item<PanelComboBox>(item::kStopMode)->selectedIndex()),
                QString::number(Item<PanelComboBox>(item::kDirection)->selectedIndex())};
    }
    // Ctrl and a letter, pressed on the dialog.
    void CtrlKey(Qt::Key key) { QTest::keyClick(dialog.get(), key, Qt::ControlModifier); }

    QTemporaryDir folder{QString::fromStdString(testsupport::TestFile("profiles"))};
    PanelProfiles* profiles = nullptr;
    std::vector<bool> chosen;
    QString answer;
    std::vector<QString> told;
};

TEST_F(PanelProfileTest, CtrlOFillsTheFieldsAndSetSpdSendsThem) {
    StartWithProfiles();
    answer = Write("rig.json", R"({"format": 1, "fl_hz": 200, "fh_hz": 4000, "acc_s": 0.25,
        "s_curve": true, "start_mode": "ud", "direction": "minus", "amount": -12000})");
    const uint32_t fhBefore = board->chip().ReadRegisterValue(reg::FH_SPEED.number);
    CtrlKey(Qt::Key_O);
    ASSERT_EQ(chosen, std::vector<bool>{false}) << "Ctrl+O asks for a file to load";
    EXPECT_TRUE(told.empty());
    // The keys the file has; Dec and StopMode keep the defaults.
    EXPECT_EQ(Fields(),
              (std::vector<QString>{"200", "4000", "0.25", "0.5", "-12000", "1", "1", "0", "1"}));
    EXPECT_EQ(board->chip().ReadRegisterValue(reg::FH_SPEED.number), fhBefore)
        << "loading sends nothing";
    EXPECT_TRUE(board->chip().commandLog().empty());

    Click(item::kSetSpd);
    EXPECT_EQ(Text(item::kResult), "0");
    EXPECT_EQ(board->chip().ReadRegisterValue(reg::RATE_MULT.number), 2399u);  // 0.5 Hz a count
    EXPECT_EQ(board->chip().ReadRegisterValue(reg::FH_SPEED.number), 8000u);
    EXPECT_EQ(board->chip().ReadRegisterValue(reg::FL_SPEED.number), 400u);
}

TEST_F(PanelProfileTest, CtrlSSavesWhatTheFieldsGiveAndSaysWhatItLeftOut) {
    StartWithProfiles();
    Type(item::kFh, "fast");
    Type(item::kStopMode, "nothing selected");
    Type(item::kAcc, "0.75s");
    answer = folder.filePath("saved.json");
    CtrlKey(Qt::Key_S);
    ASSERT_EQ(chosen, std::vector<bool>{true});
    QFile file(answer);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(),
              "{\n  \"format\": 1,\n  \"fl_hz\": 100,\n  \"acc_s\": 0.75,\n  \"dec_s\": 0.5,\n"
              "  \"s_curve\": false,\n  \"start_mode\": \"ud\",\n  \"direction\": \"plus\",\n"
              "  \"amount\": 5000\n}\n");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].toStdString(), "Profile saved: Saved " + answer.toStdString() +
                                         ".\nfh_hz left out: the field holds no number\n"
                                         "stop_mode left out: nothing is selected");

    // Loading it back into changed fields gives the fields that were saved, the two left out
    // as they are now.
    Type(item::kFl, "1");
    Type(item::kFh, "2");
    const std::vector<QString> before = Fields();
    ASSERT_TRUE(profiles->LoadFrom(answer));
    std::vector<QString> expected = before;
    expected[0] = "100";
    expected[2] = "0.75";
    expected[7] = "-1";
    EXPECT_EQ(Fields(), expected);
}

TEST_F(PanelProfileTest, ABadFileChangesNoFieldAndSaysWhy) {
    const struct {
        const char* what;
        const char* name;  // nullptr: a file that is not there
        const char* text;
        const char* error;
    } cases[] = {
        {"not JSON", "a.json", "fl_hz = 100", "not JSON at line 1, column 1"},
        {"a key of the wrong type", "b.json", R"({"format": 1, "fl_hz": "100"})",
         "key \"fl_hz\": a string where a number is expected"},
        {"a number out of range", "c.json", R"({"format": 1, "fl_hz": 300, "amount": 3e9})",
         "key \"amount\": 3e9 is not a whole number of pulses"},
        {"an unknown key late in the file", "d.json", R"({"format": 1, "fl_hz": 300, "fl": 1})",
         "unknown key \"fl\""},
        {"a file that is not there", nullptr, "", "cannot be read"},
    };
    for (const auto& c : cases) {
        StartWithProfiles();
        Type(item::kFl, "123");
        const std::vector<QString> before = Fields();
        answer = c.name != nullptr ? Write(c.name, c.text) : folder.filePath("missing.json");
        profiles->Load();
        EXPECT_EQ(Fields(), before) << c.what;
        ASSERT_EQ(told.size(), 1u) << c.what;
        const std::string message = told[0].toStdString();
        EXPECT_NE(message.find(answer.toStdString() + ": "), std::string::npos)
            << c.what << ": names the file: " << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << c.what << ": " << message;
        EXPECT_TRUE(board->chip().commandLog().empty()) << c.what;
        told.clear();
        chosen.clear();
        TearDown();
    }
}

TEST_F(PanelProfileTest, EachSetSpdRemembersTheFields) {
    StartWithProfiles();
    Type(item::kFh, "1500");
    Click(item::kSetSpd);
    ASSERT_EQ(Text(item::kResult), "0");
    // Written on the window's thread once SetSpd is over.
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return QSettings(kSettingsName, kSettingsName).value("fields/fh_hz") == "1500"; },
        5000));
    Type(item::kFh, "1600");  // typed, not sent: the settings keep what SetSpd sent
    QCoreApplication::processEvents();
    EXPECT_EQ(QSettings(kSettingsName, kSettingsName).value("fields/fh_hz"), "1500");
}

TEST_F(PanelProfileTest, FieldsRememberedAtTheEndComeBackWithRestore) {
    StartWithProfiles();
    Type(item::kFl, "250");
    Type(item::kAmount, "-42");
    QTest::mouseClick(Item<QCheckBox>(item::kSCurve), Qt::LeftButton);
    Item<PanelComboBox>(item::kStopMode)->selectIndex(1);
    const std::vector<QString> remembered = Fields();
    dialog->done(0);
    TearDown();

    // A plain start fills the defaults.
    StartWithProfiles();
    EXPECT_EQ(Fields(),
              (std::vector<QString>{"100", "1000", "0.5", "0.5", "5000", "0", "1", "0", "0"}));
    std::ostringstream errors;
    RestoreFields(*dialog, errors);
    EXPECT_EQ(Fields(), remembered);
    EXPECT_EQ(errors.str(), "");
    TearDown();

    // A remembered value that no longer reads is left out with a line; the rest still fill.
    {
        QSettings settings(kSettingsName, kSettingsName);
        settings.setValue("fields/fh_hz", "1e999");
        settings.setValue("fields/direction", "\"up\"");
    }
    StartWithProfiles();
    RestoreFields(*dialog, errors);
    EXPECT_EQ(Text(item::kFl), "250");
    EXPECT_EQ(Text(item::kFh), "1000");
    const std::string lines = errors.str();
    EXPECT_NE(lines.find("a remembered field is ignored: "), std::string::npos) << lines;
    EXPECT_NE(lines.find("key \"fh_hz\": 1e999 is out of range (the field keeps its value; "
                         "the next SetSpd remembers it anew)\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("key \"direction\": \"up\" is not \"plus\" or \"minus\" ("),
              std::string::npos)
        << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

// Field texts the panel accepts, the longest among them, come back into the fields as they
// were, from a saved profile and from the remembered fields.
TEST_F(PanelProfileTest, EveryFieldTextComesBackFromAProfileAndTheRememberedFields) {
    StartWithProfiles();
    const char* const texts[] = {".1234567890123", "-.123456789012", "100.50",
                                 "2.5E+3",         "12345678901234", "-1e-7"};
    const int fields[] = {item::kFl, item::kFh, item::kAcc, item::kDec};
    int saved = 0;
    for (const char* text : texts) {
        const auto typeAll = [&](const char* t) {
            for (const int id : fields) Type(id, t);
        };
        const auto expectAll = [&](const char* how) {
            for (const int id : fields) EXPECT_EQ(Text(id).toStdString(), text) << how;
        };
        typeAll(text);
        const QString path = folder.filePath(QStringLiteral("saved%1.json").arg(++saved));
        ASSERT_TRUE(profiles->SaveTo(path));
        typeAll("1");
        ASSERT_TRUE(profiles->LoadFrom(path));
        expectAll("from the profile");

        RememberFields(*dialog);
        typeAll("1");
        std::ostringstream errors;
        RestoreFields(*dialog, errors);
        EXPECT_EQ(errors.str(), "") << text;
        expectAll("from the remembered fields");
    }
}

// F3, Ctrl+S and Ctrl+O belong to the dialog: the sequence drops them like any other input,
// and they act again after it.
TEST_F(PanelProfileTest, TheSequenceDropsF3AndTheProfileKeys) {
    StartWithProfiles();
    auto* registers = new RegisterWindowController(*dialog, *session);  // a child of the dialog
    answer = folder.filePath("unused.json");
    auto* button = Item<QPushButton>(item::kSequence);
    bool pressed = false;
    access->OnAccess([&](const LoggedAccess& a) {
        if (pressed || button->isEnabled() || a.write || a.number != reg::STATUS.number) return;
        pressed = true;
        QTest::keyClick(dialog.get(), Qt::Key_F3);
        CtrlKey(Qt::Key_S);
        CtrlKey(Qt::Key_O);
    });
    Click(item::kSequence);
    access->OnAccess(nullptr);
    ASSERT_TRUE(pressed);
    QCoreApplication::processEvents();
    EXPECT_EQ(registers->window(), nullptr) << "F3 was dropped";
    EXPECT_TRUE(chosen.empty()) << "Ctrl+S and Ctrl+O were dropped";

    // After the run F3 opens the window beside the dialog, never over it.
    QTest::keyClick(dialog.get(), Qt::Key_F3);
    ASSERT_NE(registers->window(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(registers->window()));
    // The offscreen screen has no room right of the dialog: the window goes below it.
    EXPECT_FALSE(registers->window()->frameGeometry().intersects(dialog->frameGeometry()));
    EXPECT_EQ(registers->window()->refreshCount(), 1) << "read once as it opens";
}

}  // namespace
}  // namespace vmx::paneltest
