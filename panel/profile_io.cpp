/*
 * Moves the panel's input values between three places: the dialog's widgets, profile files and the
 * per-user settings. Reading goes from widgets through ReadFieldTexts and ProfileFromFields to a
 * Profile, which is then saved to a file or to the settings; the way back parses into a Profile
 * first and ends in FillFields. PanelProfiles ties this to the dialog: Ctrl+S and Ctrl+O run the
 * file paths, while a SetSpd command or the dialog's end remembers the fields. Widgets and
 * settings are touched on the window's thread, so a command seen by the session observer is posted
 * there first.
 */
#include "panel/profile_io.h"

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QShortcut>

#include "panel/VMX7804Dlg.h"
#include "panel/dialog_template.h"
#include "panel/panel_combo_box.h"
#include "text/outside_text.h"

namespace vmx {
namespace {

// The length is passed explicitly because a string_view need not end in a NUL.
QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Text for a message box that may quote outside text (a file's name, a profile's key).
QString Shown(std::string_view text) {
    return Q(EscapeForDisplay(text));
}

// An id that names no line edit reads as empty text, the same as an empty field.
std::string FieldText(const PanelDialog& dialog, int id) {
    const auto* edit = qobject_cast<const QLineEdit*>(dialog.item(id));
    return edit != nullptr ? edit->text().toStdString() : std::string();
}

void SetField(PanelDialog& dialog, int id, const std::string& text) {
    if (auto* edit = qobject_cast<QLineEdit*>(dialog.item(id))) edit->setText(Q(text));
}

// Gives -1 when the operator has typed over the selected item, as well as when the id names no
// PanelComboBox.
int Selected(const PanelDialog& dialog, int id) {
    const auto* combo = qobject_cast<const PanelComboBox*>(dialog.item(id));
    return combo != nullptr ? combo->selectedIndex() : -1;
}

// Goes through selectIndex, which also clears the combo box's edited mark; setCurrentIndex alone
// would leave selectedIndex() at -1 after typing.
void Select(PanelDialog& dialog, int id, int index) {
    if (auto* combo = qobject_cast<PanelComboBox*>(dialog.item(id))) combo->selectIndex(index);
}

QSettings Settings() {
    return QSettings(QString::fromLatin1(kSettingsName), QString::fromLatin1(kSettingsName));
}

}  // namespace

ProfileFieldTexts ReadFieldTexts(const PanelDialog& dialog) {
    ProfileFieldTexts fields;
    fields.fl = FieldText(dialog, item::kFl);
    fields.fh = FieldText(dialog, item::kFh);
    fields.acc = FieldText(dialog, item::kAcc);
    fields.dec = FieldText(dialog, item::kDec);
    fields.amount = FieldText(dialog, item::kAmount);
    const auto* box = qobject_cast<const QCheckBox*>(dialog.item(item::kSCurve));
    fields.sCurve = box != nullptr && box->isChecked();
    fields.startModeIndex = Selected(dialog, item::kStartMode);
    fields.stopModeIndex = Selected(dialog, item::kStopMode);
    fields.directionIndex = Selected(dialog, item::kDirection);
    return fields;
}

// Sets just the fields the profile holds; the others keep what they show, so a partial profile
// changes part of the panel.
void FillFields(PanelDialog& dialog, const Profile& profile) {
    if (profile.flHz) SetField(dialog, item::kFl, profile.flHz->text);
    if (profile.fhHz) SetField(dialog, item::kFh, profile.fhHz->text);
    if (profile.accS) SetField(dialog, item::kAcc, profile.accS->text);
    if (profile.decS) SetField(dialog, item::kDec, profile.decS->text);
    if (profile.sCurve) {
        if (auto* box = qobject_cast<QCheckBox*>(dialog.item(item::kSCurve))) {
            box->setChecked(*profile.sCurve);
        }
    }
    // The enumerator's number is used as the item's position, so a mode of value 1 selects the
    // second item. The enums and the combo boxes' item order must change together.
    if (profile.startMode) Select(dialog, item::kStartMode, int(*profile.startMode));
    if (profile.stopMode) Select(dialog, item::kStopMode, int(*profile.stopMode));
    if (profile.direction) Select(dialog, item::kDirection, int(*profile.direction));
    if (profile.amount) SetField(dialog, item::kAmount, AmountText(*profile.amount));
}

// Stores the current fields in the settings group that RestoreFields reads. Notes about the fields
// are collected but not shown, since nobody asked for this save.
void RememberFields(const PanelDialog& dialog) {
    std::vector<std::string> notes;
    const Profile profile = ProfileFromFields(ReadFieldTexts(dialog), notes);
    QSettings settings = Settings();
    settings.beginGroup(QString::fromLatin1(kSettingsFieldsGroup));
    const auto values = ProfileValues(profile);
    // Unchanged fields (the common end, after a SetSpd remembered them) write nothing: a write
    // syncs the file to the disk twice, its lock and itself, which on a busy disk is what the
    // panel's close would wait for.
    bool same = settings.childKeys().size() == qsizetype(values.size());
    // Equal counts are not enough: with the same number of keys, one changed text still makes the
    // group differ. A key not stored yet reads as an empty string, so it differs from any
    // non-empty value.
    for (const auto& [key, value] : values) {
        same = same && settings.value(Q(key)).toString() == Q(value);
    }
    if (same) return;
    // An empty key removes everything in the current group, so this must stay between beginGroup
    // and endGroup; outside a group it would clear all the settings.
    settings.remove(QString());  // the keys the fields no longer give go too
    for (const auto& [key, value] : values) settings.setValue(Q(key), Q(value));
    settings.endGroup();
    settings.sync();
}

// Each key is parsed on its own, so one bad value is reported and the loop goes on with the rest.
// The widgets are filled once, after the loop.
void RestoreFields(PanelDialog& dialog, std::ostream& errors) {
    QSettings settings = Settings();
    settings.beginGroup(QString::fromLatin1(kSettingsFieldsGroup));
    Profile profile;
    for (const std::string_view key : kProfileKeys) {
        if (key == "format") continue;
        const QString name = Q(key);
        if (!settings.contains(name)) continue;
        const std::string where =
            settings.fileName().toStdString() + " [" + std::string(kSettingsFieldsGroup) + "]";
        std::string error;
        if (!ParseProfileValue(key, settings.value(name).toString().toStdString(), where, profile,
                               error)) {
            errors << "vmx7804: a remembered field is ignored: " << EscapeForTerminal(error)
                   << " (the field keeps its value; the next SetSpd remembers it anew)\n";
        }
    }
    settings.endGroup();
    FillFields(dialog, profile);
}

// Being a child of the dialog, the object is deleted with it at the latest.
PanelProfiles::PanelProfiles(PanelDialog& dialog)
    : QObject(&dialog), dialog_(dialog), session_(dialog.session()) {
    choose_ = [this](bool save) {
        const QString filter = tr("Profiles (*.json);;All files (*)");
        return save
                   ? QFileDialog::getSaveFileName(&dialog_, tr("Save profile"), lastFolder_, filter)
                   : QFileDialog::getOpenFileName(&dialog_, tr("Load profile"), lastFolder_,
                                                  filter);
    };
    tell_ = [this](const QString& title, const QString& text) {
        QMessageBox::information(&dialog_, title, text);
    };
    saveShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), &dialog_);
    connect(saveShortcut_, &QShortcut::activated, this, &PanelProfiles::Save);
    loadShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), &dialog_);
    connect(loadShortcut_, &QShortcut::activated, this, &PanelProfiles::Load);
    connect(&dialog_, &QDialog::finished, this, [this] { RememberFields(dialog_); });
    // Registered last, when the members and connections that OnCommand relies on are in place.
    session_.AddObserver(this);
}

// The session must still exist here, because the observer is taken off its list.
PanelProfiles::~PanelProfiles() {
    session_.RemoveObserver(this);
}

// The result is ignored, so the fields are remembered whatever SetSpd returned.
void PanelProfiles::OnCommand(std::string_view name, int32_t /*result*/,
                              std::chrono::nanoseconds /*at*/) {
    // The session's lock is held here; the settings are written on the window's thread.
    if (name == "SetSpd") {
        // Queued, so the caller does not wait for the disk with the lock held. The fields are read
        // when the call is delivered, not when the command ran, and a call still pending when this
        // object is destroyed is dropped.
        QMetaObject::invokeMethod(
            this, [this] { RememberFields(dialog_); }, Qt::QueuedConnection);
    }
}

void PanelProfiles::Save() {
    const QString path = choose_(true);
    // An empty path means the file dialog was cancelled.
    if (!path.isEmpty()) SaveTo(path);
}

void PanelProfiles::Load() {
    const QString path = choose_(false);
    if (!path.isEmpty()) LoadFrom(path);
}

bool PanelProfiles::SaveTo(const QString& path) {
    // The next file dialog opens here, even if this save fails: for /home/a/x.json that is
    // /home/a.
    lastFolder_ = QFileInfo(path).absolutePath();
    std::vector<std::string> notes;
    const Profile profile = ProfileFromFields(ReadFieldTexts(dialog_), notes);
    std::vector<std::string> leftOut;
    std::string error;
    if (!SaveProfile(path.toStdString(), profile, leftOut, error)) {
        tell_(tr("Profile not saved"), Shown(error));
        return false;
    }
    QString text = tr("Saved %1.").arg(Shown(path.toStdString()));
    for (const std::string& note : notes) text += QLatin1Char('\n') + Shown(note);
    tell_(tr("Profile saved"), text);
    return true;
}

bool PanelProfiles::LoadFrom(const QString& path) {
    lastFolder_ = QFileInfo(path).absolutePath();
    Profile profile;
    std::string error;
    // Loaded into a local Profile, so a file that fails leaves every widget as it was.
    if (!LoadProfile(path.toStdString(), profile, error)) {
        tell_(tr("Profile not loaded"),
              Shown(error) + QLatin1Char('\n') + tr("The fields keep their values."));
        return false;
    }
    FillFields(dialog_, profile);
    return true;
}

}  // namespace vmx
