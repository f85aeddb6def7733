/*
 * Overrides Qt's hit test so that the whole widget rectangle takes clicks.
 */
#include "panel/panel_check_box.h"

namespace vmx {

PanelCheckBox::PanelCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

bool PanelCheckBox::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

}  // namespace vmx
