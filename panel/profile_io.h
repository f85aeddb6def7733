#pragma once
// The panel's profiles: Ctrl+S saves the fields to a profile file, Ctrl+O loads one into the
// fields (nothing is sent until SetSpd, as with typed values), and the fields of the last run
// are remembered in the user's settings (organisation and application "vmx7804") at each
// SetSpd and at the end, for --restore. The shortcuts belong to the dialog, so the sequence
// drops them like any other input.

#include <QObject>
#include <QString>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "session/profile.h"
#include "session/session.h"

class QDialog;
class QShortcut;

namespace vmx {

class PanelDialog;

// The settings' organisation and application.
inline constexpr char kSettingsName[] = "vmx7804";
// The group the remembered fields are kept in, one key each, its value as in a profile.
inline constexpr char kSettingsFieldsGroup[] = "fields";

// The dialog's fields as the operator left them.
ProfileFieldTexts ReadFieldTexts(const PanelDialog& dialog);
// Fills the fields of the keys the profile has; the others keep what they show.
void FillFields(PanelDialog& dialog, const Profile& profile);

// Writes the fields to the settings: the keys the fields give, the others removed.
void RememberFields(const PanelDialog& dialog);
// Fills the fields from the settings. A value that no longer reads is left out with a line on
// `errors`; the other values still fill their fields.
void RestoreFields(PanelDialog& dialog, std::ostream& errors);

class PanelProfiles final : public QObject, private SessionObserver {
    Q_OBJECT

  public:
    // The file to save to or load from; empty when the operator cancelled. The default asks
    // with a file dialog; tests answer themselves.
    using ChooseFile = std::function<QString(bool save)>;
    // Tells the operator how a save or load went (title, text); the default is a message box.
    using Tell = std::function<void(const QString& title, const QString& text)>;

    // A child of the dialog; remembers the fields at each SetSpd (the session tells) and when
    // the dialog ends.
    explicit PanelProfiles(PanelDialog& dialog);
    ~PanelProfiles() override;

    void SetChooseFile(ChooseFile choose) { choose_ = std::move(choose); }
    void SetTell(Tell tell) { tell_ = std::move(tell); }

    // Ctrl+S and Ctrl+O: ask for the file, then save or load it and tell how it went.
    void Save();
    void Load();
    // The same for a given file. Saving writes the keys the fields give and says which were
    // left out; loading fills the fields only if the whole file reads.
    bool SaveTo(const QString& path);
    bool LoadFrom(const QString& path);

  private:
    void OnCommand(std::string_view name, int32_t result, std::chrono::nanoseconds at) override;

    PanelDialog& dialog_;
    Session& session_;  // the dialog's, kept for the end: children outlive its members
    ChooseFile choose_;
    Tell tell_;
    QString lastFolder_;
    QShortcut* saveShortcut_ = nullptr;
    QShortcut* loadShortcut_ = nullptr;
};

}  // namespace vmx
